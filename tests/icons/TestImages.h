#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QImageWriter>
#include <QList>
#include <QtEndian>

#include <zlib.h>

#include <utility>

namespace quillfold::test {

inline QByteArray encoded(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (!writer.write(image))
        return {};
    return bytes;
}

inline QImage filled(int side, QColor colour)
{
    QImage image(side, side, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

inline QByteArray pngOf(int side, QColor colour)
{
    return encoded(filled(side, colour), "PNG");
}

// A classic multi-size icon file: one bitmap per size, as sites serve favicon.ico.
// Qt writes single-size icons; their directories are merged here.
inline QByteArray icoOf(const QList<std::pair<int, QColor>>& sizes)
{
    QList<QByteArray> entries, payloads;
    for (const auto& [side, colour] : sizes) {
        const QByteArray single = encoded(filled(side, colour), "ICO");
        const auto offset = qFromLittleEndian<quint32>(single.constData() + 6 + 12);
        entries << single.mid(6, 16);
        payloads << single.mid(offset);
    }
    QByteArray file(6, '\0');
    qToLittleEndian<quint16>(1, file.data() + 2);
    qToLittleEndian<quint16>(quint16(entries.size()), file.data() + 4);
    quint32 offset = quint32(6 + 16 * entries.size());
    for (int i = 0; i < entries.size(); ++i) {
        QByteArray entry = entries[i];
        qToLittleEndian<quint32>(offset, entry.data() + 12);
        file += entry;
        offset += quint32(payloads[i].size());
    }
    for (const QByteArray& payload : payloads)
        file += payload;
    return file;
}

inline QByteArray pngChunk(const char* type, const QByteArray& data)
{
    QByteArray chunk(4, '\0');
    qToBigEndian<quint32>(quint32(data.size()), chunk.data());
    const QByteArray typed = QByteArray(type, 4) + data;
    QByteArray crc(4, '\0');
    qToBigEndian<quint32>(
        quint32(crc32(0, reinterpret_cast<const Bytef*>(typed.constData()), uInt(typed.size()))), crc.data());
    return chunk + typed + crc;
}

// A valid black side-by-side 8-bit grey PNG, built without ever holding its pixels: the
// image data is all zero bytes, deflated once per mebibyte and repeated. At 30,000 a
// side it decodes to 900 MB from well under one.
inline QByteArray blackPngOf(quint32 side)
{
    const quint64 total = quint64(side) * (side + 1); // a filter byte per row
    constexpr quint64 piece = 1 << 20;
    const QByteArray zeros(int(piece), '\0');
    z_stream z{};
    deflateInit(&z, 9);
    auto deflateSome = [&](quint64 length, int flush) {
        QByteArray out(int(length / 500 + 1024), '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.constData()));
        z.avail_in = uInt(length);
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = uInt(out.size());
        deflate(&z, flush);
        out.truncate(out.size() - int(z.avail_out));
        return out;
    };
    QByteArray stream;
    const quint64 pieces = total / piece;
    if (pieces > 0) {
        stream += deflateSome(piece, Z_FULL_FLUSH); // with the zlib header
        if (pieces > 1) {
            // After a full flush the compressor starts afresh, so every further piece
            // of zeros compresses to the same bytes.
            const QByteArray repeated = deflateSome(piece, Z_FULL_FLUSH);
            for (quint64 i = 1; i < pieces; ++i)
                stream += repeated;
        }
    }
    stream += deflateSome(total % piece, Z_FINISH);
    deflateEnd(&z);
    // The checksum zlib wrote covers only what it saw; Adler-32 of n zero bytes is
    // (n mod 65521) << 16 | 1.
    qToBigEndian<quint32>(quint32((total % 65521) << 16 | 1), stream.data() + stream.size() - 4);

    QByteArray header(13, '\0');
    qToBigEndian<quint32>(side, header.data());
    qToBigEndian<quint32>(side, header.data() + 4);
    header[8] = 8; // bit depth; colour type 0 (grey), no interlace
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) + pngChunk("IDAT", stream) +
           pngChunk("IEND", {});
}

} // namespace quillfold::test
