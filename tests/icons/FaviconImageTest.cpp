/*
 * Tests the favicon image functions on generated images: normalizedFaviconImage reduces any
 * accepted format to a 16 by 16 PNG from its best representation, decodeImageRepresentations gives
 * nothing for data that is no image or exceeds its side or allocation limit, and
 * bestRepresentation picks the entry to scale.
 */
#include "TestImages.h"

#include "model/FaviconImage.h"

#include <QImageReader>

#include <gtest/gtest.h>

using namespace quillfold;
using namespace quillfold::test;

namespace {

QImage decodePng(const QByteArray& png)
{
    QImage image;
    image.loadFromData(png, "PNG");
    return image;
}

struct ReductionCase
{
    const char* name;
    QByteArray bytes;
    QColor expected; // of the 16 by 16 result
};

TEST(FaviconImage, ReducesToSixteenBySixteenFromTheBestRepresentation)
{
    // Each size has its own colour, so the result tells which one was used.
    const QList<ReductionCase> cases = {
        {"ico with 16, 32 and 48 takes the 16", icoOf({{48, Qt::blue}, {16, Qt::red}, {32, Qt::green}}),
         Qt::red},
        {"ico with 32 and 48 scales the 32 down", icoOf({{48, Qt::blue}, {32, Qt::green}}), Qt::green},
        {"ico with only 8 scales it up", icoOf({{8, Qt::yellow}}), Qt::yellow},
        {"png of 64", pngOf(64, Qt::magenta), Qt::magenta},
        {"png of exactly 16", pngOf(16, Qt::cyan), Qt::cyan},
        {"bmp", encoded(filled(24, Qt::darkGreen), "BMP"), Qt::darkGreen},
    };
    for (const ReductionCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.isEmpty());
        // The result is decoded back as PNG, so these checks also show the output format.
        const QByteArray png = normalizedFaviconImage(c.bytes, 16, 16);
        const QImage image = decodePng(png);
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), QSize(16, 16));
        EXPECT_EQ(image.pixelColor(8, 8), c.expected);
    }
}

TEST(FaviconImage, WhatIsNoImageWithinTheLimitsGivesNone)
{
    const QByteArray png = pngOf(32, Qt::red);
    const QList<std::pair<const char*, QByteArray>> cases = {
        {"nothing", {}},
        {"html error page", "<html><body>Not Found</body></html>"},
        {"truncated png", png.left(png.size() / 2)},
        {"png signature and garbage", QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(200, '\x7f')},
        {"taller than the limit", encoded(QImage(8, 1500, QImage::Format_Mono), "PNG")},
        {"a 30,000 by 30,000 png", blackPngOf(30000)},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(decodeImageRepresentations(bytes).isEmpty());
        EXPECT_TRUE(normalizedFaviconImage(bytes, 16, 16).isEmpty());
    }
}

TEST(FaviconImage, TheGeneratedBlackPngIsARealImage)
{
    // The large case above is only meaningful if the same construction decodes.
    const QImage small = QImage::fromData(blackPngOf(300), "PNG");
    ASSERT_EQ(small.size(), QSize(300, 300));
    EXPECT_EQ(small.pixelColor(299, 299), QColor(Qt::black));

    QByteArray large = blackPngOf(30000);
    QBuffer buffer(&large);
    QImageReader reader(&buffer, "PNG");
    // The reader reports the size from the header without decoding the pixels.
    EXPECT_EQ(reader.size(), QSize(30000, 30000));
    EXPECT_LT(large.size(), 1 << 20);
}

TEST(FaviconImage, TheAllocationLimitIsApplied)
{
    // A representation within the side limit but beyond the allocation limit.
    const QByteArray bytes = pngOf(600, Qt::red);
    // 600 by 600 is 360,000 pixels, which passes the side limit of 1024 but needs more than 1 MiB
    // once each pixel takes three or more bytes; the default options accept it.
    EXPECT_TRUE(decodeImageRepresentations(bytes, {.maxSide = 1024, .allocationLimitMiB = 1}).isEmpty());
    EXPECT_EQ(decodeImageRepresentations(bytes).size(), 1);
}

TEST(FaviconImage, BestRepresentation)
{
    const QImage s16 = filled(16, Qt::red), s32 = filled(32, Qt::green), s48 = filled(48, Qt::blue);
    // An exact size wins; otherwise 32 is picked over 48 for a 16 target, and 32 over 16 for a 40
    // target; an empty list gives a null image.
    EXPECT_EQ(bestRepresentation({s48, s32, s16}, {16, 16}).size(), QSize(16, 16));
    EXPECT_EQ(bestRepresentation({s48, s32}, {16, 16}).size(), QSize(32, 32));
    EXPECT_EQ(bestRepresentation({s16, s32}, {40, 40}).size(), QSize(32, 32));
    EXPECT_TRUE(bestRepresentation({}, {16, 16}).isNull());
}

} // namespace
