/*
 * Writes and reads sync change files: a little-endian header (magic, format and model versions,
 * device name, sequence number), a deflate-compressed body of tagged records, and a 16-byte footer
 * holding the length and CRC-32 of everything before it plus an end magic. ChangeFileWriter needs
 * the order begin, any number of add calls, then finish; add encodes records into a buffer that is
 * compressed in 64 KiB batches, and writeRaw passes every header and compressed byte to the file
 * while keeping the running length and checksum for the footer. readChangeFile checks footer,
 * checksum and header, inflates the body and decodes it with a bounds-checked Cursor;
 * readChangeFileHeader reads only the header.
 */
#include "ChangeFile.h"

#include "SyncErrors.h"

#include <QtEndian>

#include <zlib.h>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {

constexpr char Magic[4] = {'Q', 'F', 'C', '1'};
constexpr char FooterMagic[4] = {'Q', 'F', 'C', 'E'};
// A 64-bit length, a 32-bit CRC and the 4-byte end magic.
constexpr int FooterSize = 8 + 4 + 4;

// Record tags in the body. A string is defined once with DefineString and afterwards referred to
// by its index.
enum Tag : quint8
{
    End = 0,
    DefineString = 1,
    Object = 2
};
// One byte before each property value telling how the value is encoded.
enum ValueTag : quint8
{
    Null = 0,
    Int = 1,
    Real = 2,
    Text = 3,
    Blob = 4
};

Error corrupt(const QString& path, const QString& why)
{
    return syncError(CDEErrorCodeDataCorruptionDetected,
                     u"The change file %1 is damaged: %2"_s.arg(path, why));
}

} // namespace

struct ChangeFileWriter::Deflate
{
    z_stream stream{};
    bool ready = false;
    ~Deflate()
    {
        if (ready)
            deflateEnd(&stream);
    }
};

ChangeFileWriter::ChangeFileWriter(const QString& path) : m_file(path), m_deflate(std::make_unique<Deflate>())
{
}

ChangeFileWriter::~ChangeFileWriter() = default;

Status ChangeFileWriter::writeRaw(QByteArrayView bytes)
{
    if (m_file.write(bytes.data(), bytes.size()) != bytes.size())
        return syncError(CDEErrorCodeFailedToWriteFile,
                         u"Could not write %1: %2"_s.arg(m_file.fileName(), m_file.errorString()));
    // Checksum and length cover the header and the compressed body but not the footer, which is
    // exactly the range the reader checks.
    m_crc = quint32(crc32(m_crc, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size())));
    m_length += bytes.size();
    return {};
}

Status ChangeFileWriter::begin(const ChangeFileHeader& header)
{
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return syncError(CDEErrorCodeFailedToWriteFile,
                         u"Could not write %1: %2"_s.arg(m_file.fileName(), m_file.errorString()));
    // Seeds the checksum with zlib's initial CRC value, as the reader does.
    m_crc = quint32(crc32(0, nullptr, 0));
    // For device "mac" the header is 4 + 2 + 2 + 2 + 3 + 8 = 21 bytes, and parseHeader places the
    // body start at 4 + 6 + 3 + 8.
    QByteArray head(Magic, 4);
    char word[8];
    qToLittleEndian<quint16>(quint16(header.formatVersion), word);
    head.append(word, 2);
    qToLittleEndian<quint16>(quint16(header.modelVersion), word);
    head.append(word, 2);
    const QByteArray device = header.device.toUtf8();
    qToLittleEndian<quint16>(quint16(device.size()), word);
    head.append(word, 2);
    head.append(device);
    qToLittleEndian<quint64>(quint64(header.seq), word);
    head.append(word, 8);
    // Level 6; the header itself is written uncompressed once the compressor has started.
    if (deflateInit(&m_deflate->stream, 6) != Z_OK)
        return syncError(CDEErrorCodeExceptionRaised, u"The compressor could not start."_s);
    m_deflate->ready = true;
    return writeRaw(head);
}

void ChangeFileWriter::putVarint(quint64 v)
{
    // Seven bits per byte, lowest first, with the high bit marking that more follow: 300 becomes
    // 0xAC 0x02.
    while (v >= 0x80) {
        m_body.append(char(v | 0x80));
        v >>= 7;
    }
    m_body.append(char(v));
}

void ChangeFileWriter::putString(const QString& s)
{
    const QByteArray utf8 = s.toUtf8();
    // Strings are a varint byte length followed by their UTF-8 bytes.
    putVarint(quint64(utf8.size()));
    m_body.append(utf8);
}

void ChangeFileWriter::putInterned(const QString& s)
{
    // The first use emits DefineString and the text; its index is the number of strings defined
    // before it, so indexes follow definition order just as the reader appends them. Repeats emit
    // nothing.
    auto it = m_strings.constFind(s);
    if (it == m_strings.cend()) {
        m_body.append(char(DefineString));
        putString(s);
        m_strings.insert(s, quint64(m_strings.size()));
    }
}

void ChangeFileWriter::putValue(const SqlValue& v)
{
    if (const auto* i = std::get_if<qint64>(&v)) {
        m_body.append(char(Int));
        // Zigzag mapping keeps small negatives short: 0 → 0, -1 → 1, 1 → 2, -2 → 3.
        putVarint((quint64(*i) << 1) ^ quint64(*i >> 63));
    } else if (const auto* d = std::get_if<double>(&v)) {
        m_body.append(char(Real));
        char bytes[8];
        qToLittleEndian<double>(*d, bytes);
        m_body.append(bytes, 8);
    } else if (const auto* t = std::get_if<QString>(&v)) {
        m_body.append(char(Text));
        putString(*t);
    } else if (const auto* u = std::get_if<QUrl>(&v)) {
        m_body.append(char(Text));
        // A URL is stored as the text of its encoded form, so it reads back as a QString.
        putString(QString::fromUtf8(u->toEncoded()));
    } else if (const auto* b = std::get_if<QByteArray>(&v)) {
        m_body.append(char(Blob));
        putVarint(quint64(b->size()));
        m_body.append(*b);
    } else {
        // Any other alternative of the value is written as Null.
        m_body.append(char(Null));
    }
}

void ChangeFileWriter::add(const ObjectRecord& record)
{
    // Strings are defined in the stream before the object that first uses them.
    putInterned(record.entity);
    for (const PropertyRecord& p : record.properties) {
        putInterned(p.name);
        putInterned(p.device);
    }
    // Object layout: tag, entity string index, gid, property count, then per property name index,
    // clock, device index and value.
    m_body.append(char(Object));
    putVarint(m_strings.value(record.entity));
    putString(record.gid);
    putVarint(quint64(record.properties.size()));
    for (const PropertyRecord& p : record.properties) {
        putVarint(m_strings.value(p.name));
        // The clock is cast to unsigned, so a negative clock takes ten bytes and the reader's
        // qint64 cast restores it.
        putVarint(quint64(p.clock));
        putVarint(m_strings.value(p.device));
        putValue(p.value);
    }
    ++m_objects;
    // Once the buffer reaches 64 KiB it is compressed; the first failure is kept in m_failed,
    // later batches are skipped and finish reports it.
    if (m_body.size() >= (1 << 16) && !m_failed)
        m_failed = !flushBody(false).ok();
}

Status ChangeFileWriter::flushBody(bool last)
{
    z_stream& z = m_deflate->stream;
    z.next_in = reinterpret_cast<Bytef*>(m_body.data());
    z.avail_in = uInt(m_body.size());
    // 32 KiB output chunk, reused for each deflate call.
    char out[1 << 15];
    int rc;
    do {
        z.next_out = reinterpret_cast<Bytef*>(out);
        z.avail_out = sizeof out;
        // Z_NO_FLUSH lets the compressor hold data across batches, so the whole body is one
        // deflate stream that only the final Z_FINISH closes.
        rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
        if (rc == Z_STREAM_ERROR)
            return syncError(CDEErrorCodeExceptionRaised, u"The compressor failed."_s);
        if (Status s = writeRaw(QByteArrayView(out, qsizetype(sizeof out - z.avail_out))); !s)
            return s;
    } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
    m_body.clear();
    return {};
}

Status ChangeFileWriter::finish()
{
    // The End tag is what the reader needs before it accepts a file.
    m_body.append(char(End));
    if (m_failed)
        return syncError(CDEErrorCodeFailedToWriteFile, u"Could not write %1."_s.arg(m_file.fileName()));
    if (Status s = flushBody(true); !s)
        return s;
    char footer[FooterSize];
    qToLittleEndian<quint64>(quint64(m_length), footer);
    qToLittleEndian<quint32>(m_crc, footer + 8);
    memcpy(footer + 12, FooterMagic, 4);
    // Write, then flush Qt's buffer to the system, then fsync to storage before closing; a failure
    // at any step is reported as a write error.
    if (m_file.write(footer, FooterSize) != FooterSize || !m_file.flush() || ::fsync(m_file.handle()) != 0)
        return syncError(CDEErrorCodeFailedToWriteFile,
                         u"Could not write %1: %2"_s.arg(m_file.fileName(), m_file.errorString()));
    m_file.close();
    return {};
}

namespace {

// Read position over the inflated body. ok is sticky: after the first failure every read returns
// empty and the record loop stops.
struct Cursor
{
    const char* p;
    const char* end;
    bool ok = true;

    quint64 varint()
    {
        quint64 v = 0;
        // At most ten bytes (shifts 0 to 63); a longer varint or one cut off by the end of data
        // fails.
        for (int shift = 0; shift < 64; shift += 7) {
            if (p >= end) {
                ok = false;
                return 0;
            }
            const quint8 b = quint8(*p++);
            v |= quint64(b & 0x7f) << shift;
            if (!(b & 0x80))
                return v;
        }
        ok = false;
        return 0;
    }
    QByteArrayView bytes(quint64 n)
    {
        // The remaining size is compared as unsigned, so an oversized length fails instead of
        // moving past the end.
        if (quint64(end - p) < n) {
            ok = false;
            return {};
        }
        QByteArrayView v(p, qsizetype(n));
        p += n;
        return v;
    }
    QString string()
    {
        const quint64 n = varint();
        return ok ? QString::fromUtf8(bytes(n)) : QString();
    }
};

Result<ChangeFileHeader> parseHeader(const QByteArray& data, const QString& path, qsizetype* bodyStart)
{
    // At least 32 bytes: 16 for the smallest header part plus room for a footer.
    if (data.size() < 16 + FooterSize || memcmp(data.constData(), Magic, 4) != 0)
        return corrupt(path, u"not a change file"_s);
    ChangeFileHeader h;
    const char* p = data.constData() + 4;
    h.formatVersion = qFromLittleEndian<quint16>(p);
    h.modelVersion = qFromLittleEndian<quint16>(p + 2);
    const int deviceLength = qFromLittleEndian<quint16>(p + 4);
    // Checked again once the device length is known: 10 + n + 8 header bytes plus the footer.
    if (data.size() < 10 + deviceLength + 8 + FooterSize)
        return corrupt(path, u"short header"_s);
    h.device = QString::fromUtf8(p + 6, deviceLength);
    h.seq = qint64(qFromLittleEndian<quint64>(p + 6 + deviceLength));
    *bodyStart = 4 + 6 + deviceLength + 8;
    return h;
}

} // namespace

Result<ChangeFileHeader> readChangeFileHeader(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return syncError(CDEErrorCodeFileAccessFailed, u"Could not read %1."_s.arg(path));
    const QByteArray head = file.read(4096);
    qsizetype bodyStart = 0;
    // Only the first 4096 bytes are read; a shorter read is padded with FooterSize zero bytes so
    // the size checks, which also count a footer, judge only the header.
    return parseHeader(head.size() < 16 + FooterSize ? head + QByteArray(FooterSize, '\0') : head, path,
                       &bodyStart);
}

Result<ChangeFile> readChangeFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return syncError(CDEErrorCodeFileAccessFailed, u"Could not read %1."_s.arg(path));
    const QByteArray data = file.readAll();
    // The end magic is checked first, so a file cut off while being written reports "incomplete".
    if (data.size() < FooterSize || memcmp(data.constData() + data.size() - 4, FooterMagic, 4) != 0)
        return corrupt(path, u"incomplete"_s);
    const char* footer = data.constData() + data.size() - FooterSize;
    const quint64 length = qFromLittleEndian<quint64>(footer);
    const quint32 crc = qFromLittleEndian<quint32>(footer + 8);
    // The stored length must equal everything before the footer, and the CRC is recomputed over
    // those bytes.
    if (length != quint64(data.size() - FooterSize))
        return corrupt(path, u"wrong length"_s);
    if (quint32(crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.constData()),
                      uInt(length))) != crc)
        return corrupt(path, u"wrong checksum"_s);
    qsizetype bodyStart = 0;
    auto header = parseHeader(data, path, &bodyStart);
    if (!header)
        return header.error();
    ChangeFile result;
    result.header = *header;
    // Only a newer format version is rejected; the model version is not checked here.
    if (header->formatVersion > ChangeFileWriter::FormatVersion)
        return syncError(CDEErrorCodeUnknownModelVersion, u"%1 has a newer format."_s.arg(path));

    // Inflate the body.
    QByteArray body;
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return syncError(CDEErrorCodeExceptionRaised, u"The decompressor could not start."_s);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData() + bodyStart));
    // The compressed body runs from the end of the header up to the footer.
    z.avail_in = uInt(qsizetype(length) - bodyStart);
    char out[1 << 16];
    int rc;
    do {
        z.next_out = reinterpret_cast<Bytef*>(out);
        z.avail_out = sizeof out;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&z);
            return corrupt(path, u"bad compressed data"_s);
        }
        body.append(out, qsizetype(sizeof out - z.avail_out));
    } while (rc != Z_STREAM_END && (z.avail_in > 0 || z.avail_out == 0));
    inflateEnd(&z);
    // The input ran out before the deflate stream ended.
    if (rc != Z_STREAM_END)
        return corrupt(path, u"truncated compressed data"_s);

    Cursor c{body.constData(), body.constData() + body.size()};
    QStringList strings;
    // An index must name a string already defined earlier in the body; anything else fails the
    // cursor.
    auto str = [&](quint64 i) -> QString {
        if (i >= quint64(strings.size())) {
            c.ok = false;
            return {};
        }
        return strings.at(qsizetype(i));
    };
    while (c.ok && c.p < c.end) {
        const quint8 tag = quint8(*c.p++);
        // The End tag is the only successful exit; bytes after it are ignored.
        if (tag == End)
            return result;
        if (tag == DefineString) {
            strings << c.string();
            continue;
        }
        if (tag != Object) {
            c.ok = false;
            break;
        }
        ObjectRecord o;
        o.entity = str(c.varint());
        o.gid = c.string();
        const quint64 count = c.varint();
        // Each property needs at least one byte, so a count larger than the bytes left cannot be
        // valid and is rejected before looping.
        if (count > quint64(c.end - c.p))
            c.ok = false;
        for (quint64 i = 0; c.ok && i < count; ++i) {
            PropertyRecord p;
            p.name = str(c.varint());
            p.clock = qint64(c.varint());
            p.device = str(c.varint());
            if (c.p >= c.end) {
                c.ok = false;
                break;
            }
            switch (quint8(*c.p++)) {
            case Null:
                break;
            case Int: {
                const quint64 z = c.varint();
                // Reverses the zigzag: ~(z & 1) + 1 is 0 for even z and all ones for odd z, so z =
                // 3 gives 1 ^ ~0 = -2.
                p.value = qint64((z >> 1) ^ (~(z & 1) + 1));
                break;
            }
            case Real: {
                const QByteArrayView b = c.bytes(8);
                if (c.ok)
                    p.value = qFromLittleEndian<double>(b.data());
                break;
            }
            case Text:
                p.value = c.string();
                break;
            case Blob: {
                const quint64 n = c.varint();
                const QByteArrayView b = c.bytes(n);
                if (c.ok)
                    p.value = b.toByteArray();
                break;
            }
            default:
                c.ok = false;
            }
            // A property is appended even after a failure, but the object is kept only when
            // everything read cleanly.
            o.properties << std::move(p);
        }
        if (c.ok)
            result.objects << std::move(o);
    }
    // Reached when the body ends without an End tag or any read failed.
    return corrupt(path, u"bad record"_s);
}

} // namespace quillfold
