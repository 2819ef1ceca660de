#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSize>

namespace quillfold {

// What a downloaded image may cost to decode. Favicons are tiny; anything beyond these
// bounds is treated as no image rather than decoded, so that a decompression bomb or a
// huge picture never reaches memory.
struct ImageDecodeLimits
{
    int maxSide = 1024;          // pixels, width or height of one representation
    int allocationLimitMiB = 8;  // per decoded representation
    int maxRepresentations = 32; // sizes inside one icon file that are looked at
};

// Every representation the bytes hold (the sizes of an ICO, else the first image);
// empty when the bytes form no image within the limits.
QList<QImage> decodeImageRepresentations(const QByteArray& bytes, const ImageDecodeLimits& limits = {});

// The representation that suits a size best: the exact size, else the smallest larger
// one (scaling down keeps detail), else the largest. Null for an empty list.
QImage bestRepresentation(const QList<QImage>& representations, QSize size);

// The representations reduced to width by height and encoded as PNG, the form the icon
// record keeps; empty when there is no image or it cannot be encoded.
QByteArray normalizedFaviconImage(const QList<QImage>& representations, int width, int height);
// The same from encoded bytes, decoded within the limits.
QByteArray normalizedFaviconImage(const QByteArray& bytes, int width, int height,
                                  const ImageDecodeLimits& limits = {});

} // namespace quillfold
