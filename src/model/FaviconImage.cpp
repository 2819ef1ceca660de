/*
 * Decodes downloaded icon bytes into images within size and memory bounds, picks the image that
 * best fits a wanted size, and re-encodes it as PNG. decodeImageRepresentations feeds a
 * QImageReader from an in-memory buffer and checks each image against the limits.
 * bestRepresentation chooses among the decoded images, and normalizedFaviconImage combines the
 * two, scaling when no image has the exact size. Images that are too large or cannot be decoded
 * drop out as empty results rather than errors.
 */
#include "model/FaviconImage.h"

#include "base/Log.h"

#include <QBuffer>
#include <QImageReader>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {

// Both sides must be positive and at most maxSide. With 1024, a 16x16 image passes, while 2048x16
// and 0x0 fail.
bool withinLimits(QSize size, const ImageDecodeLimits& limits)
{
    return size.width() > 0 && size.height() > 0 && size.width() <= limits.maxSide &&
           size.height() <= limits.maxSide;
}

// Reads the reader's current image, refusing it from its header when it is too large.
// Handlers that cannot tell the size up front are held by the allocation limit alone.
QImage readOne(QImageReader& reader, const ImageDecodeLimits& limits)
{
    // An invalid announced size means the header gave none, so only the check after decoding
    // applies.
    const QSize announced = reader.size();
    if (announced.isValid() && !withinLimits(announced, limits))
        return {};
    QImage image;
    if (!reader.read(&image) || !withinLimits(image.size(), limits))
        return {};
    return image;
}

} // namespace

QList<QImage> decodeImageRepresentations(const QByteArray& bytes, const ImageDecodeLimits& limits)
{
    if (bytes.isEmpty())
        return {};
    QByteArray data = bytes; // QBuffer wants a non-const array; this is a shallow copy
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAllocationLimit(limits.allocationLimitMiB);
    // Orientation metadata is not applied, so the decoded size is the stored one that the header
    // announced.
    reader.setAutoTransform(false);
    const QByteArray format = reader.format();
    // An empty format means the reader recognised no image in the bytes.
    if (format.isEmpty())
        return {};

    QList<QImage> images;
    // Icon files hold one picture per size; other formats' further images are
    // animation frames, not representations.
    const bool iconFile = format == "ico" || format == "cur";
    // An icon reporting zero or fewer images is still read once, and one with 40 images is capped
    // at 32 by default.
    const int count = iconFile ? std::min(std::max(reader.imageCount(), 1), limits.maxRepresentations) : 1;
    for (int i = 0; i < count; ++i) {
        // A failed jump ends the loop, keeping the images read so far.
        if (i > 0 && !reader.jumpToImage(i))
            break;
        QImage image = readOne(reader, limits);
        if (!image.isNull())
            images << image;
    }
    return images;
}

// Ties keep the earliest image: the first exact match, and strict comparisons for the area checks.
// Asking for 32x32 from images of 16, 48 and 64 pixels picks 48; asking for 128 from the same list
// picks 64.
QImage bestRepresentation(const QList<QImage>& representations, QSize size)
{
    const QImage* exact = nullptr;
    const QImage* smallestLarger = nullptr;
    const QImage* largest = nullptr;
    auto area = [](const QImage* image) { return qint64(image->width()) * image->height(); };
    for (const QImage& image : representations) {
        if (image.size() == size && !exact)
            exact = &image;
        if (image.width() >= size.width() && image.height() >= size.height() &&
            (!smallestLarger || area(&image) < area(smallestLarger)))
            smallestLarger = &image;
        if (!largest || area(&image) > area(largest))
            largest = &image;
    }
    if (const QImage* best = exact ? exact : smallestLarger ? smallestLarger : largest)
        return *best;
    return {};
}

QByteArray normalizedFaviconImage(const QList<QImage>& representations, int width, int height)
{
    const QSize size(width, height);
    QImage image = bestRepresentation(representations, size);
    if (image.isNull())
        return {};
    // Aspect ratio is ignored, so a non-square source is stretched to exactly width by height.
    if (image.size() != size)
        image = image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QByteArray png;
    QBuffer out(&png);
    out.open(QIODevice::WriteOnly);
    // Scaling can give a null image, for example when the requested size is not positive.
    if (image.isNull() || !image.save(&out, "PNG")) {
        logLine(u"Invalid Image (creating PNG data failed)."_s);
        return {};
    }
    return png;
}

QByteArray normalizedFaviconImage(const QByteArray& bytes, int width, int height,
                                  const ImageDecodeLimits& limits)
{
    return normalizedFaviconImage(decodeImageRepresentations(bytes, limits), width, height);
}

} // namespace quillfold
