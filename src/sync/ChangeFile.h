#pragma once

#include "base/Error.h"
#include "model/Database.h"

#include <QFile>
#include <QHash>
#include <QList>
#include <QString>

#include <memory>

namespace quillfold {

// One register of one object as a change file carries it.
struct PropertyRecord
{
    QString name; // an attribute or to-one name, "@alive", or "#word" for a tag membership
    qint64 clock = 0;
    QString device; // empty: the lowest clock, what attaching a store seeds
    SqlValue value; // store values; a to-one holds its target's global id
};

struct ObjectRecord
{
    QString entity; // the concrete entity, for creating the object
    QString gid;
    QList<PropertyRecord> properties;
};

struct ChangeFileHeader
{
    int formatVersion = 1;
    int modelVersion = 0;
    QString device;
    qint64 seq = 0;
};

// Change files are written once and never change: a header (magic, format and model
// versions, device, sequence), the records compressed, and a footer with the length of
// everything before it and its CRC-32, so a truncated or damaged copy is always noticed.
class ChangeFileWriter
{
public:
    static constexpr int FormatVersion = 1;

    explicit ChangeFileWriter(const QString& path);
    ~ChangeFileWriter();
    ChangeFileWriter(const ChangeFileWriter&) = delete;
    ChangeFileWriter& operator=(const ChangeFileWriter&) = delete;

    Status begin(const ChangeFileHeader& header);
    void add(const ObjectRecord& record);
    qint64 objectCount() const { return m_objects; }
    // Completes the file and flushes it to disk.
    Status finish();

private:
    void putVarint(quint64 v);
    void putString(const QString& s);
    // Defines the string in the stream before its first use.
    void putInterned(const QString& s);
    void putValue(const SqlValue& v);
    Status flushBody(bool last);
    Status writeRaw(QByteArrayView bytes);

    QFile m_file;
    QByteArray m_body;
    QHash<QString, quint64> m_strings;
    struct Deflate;
    std::unique_ptr<Deflate> m_deflate;
    quint32 m_crc = 0;
    qint64 m_length = 0;
    qint64 m_objects = 0;
    bool m_failed = false;
};

struct ChangeFile
{
    ChangeFileHeader header;
    QList<ObjectRecord> objects;
};

// Reads and checks a whole change file: a short, damaged or foreign file is an error of
// the sync domain (data corruption) and nothing of it is used.
Result<ChangeFile> readChangeFile(const QString& path);
// Only the header, for the model version check before the records are read.
Result<ChangeFileHeader> readChangeFileHeader(const QString& path);

} // namespace quillfold
