/*
 * Writes boxes of bookmarks out as Netscape bookmark HTML or as CSV, either into memory or
 * straight into a file. exportAsHTML and exportAsCSV go through exportDocument, which opens one
 * read transaction, fetches the sorted boxes and hands a DocumentSink on a QSaveFile to
 * writeHtmlDocument or writeCsvDocument. Both writers walk each box through forEachBookmark, and
 * the sink turns its text into UTF-8 on the device whenever it grows large. A failed write stays
 * in the sink's flag until exportDocument checks it and cancels the file. htmlDocument, htmlData
 * and csvDocument write the same documents into a QBuffer and log a failure instead of returning
 * it, and writePromisedFiles writes one file per box under a free name.
 */
#include "HtmlExport.h"

#include "base/Log.h"
#include "base/Text.h"
#include "model/Entities.h"
#include "model/ObjectContext.h"
#include "model/Queries.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <sys/stat.h>

#include <cmath>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {

// Indexed by the format tag (0 HTML, 1 CSV, 2 archive), which is how exportFileNameForFormat finds
// the extension to put in and the ones to replace.
const QString Extensions[] = {u".html"_s, u".csv"_s, u".qfdexport"_s};

QString addDate(const Bookmark* bookmark)
{
    const QDateTime date = bookmark->dateCreated();
    // A box without a valid creation date writes ADD_DATE="0". Under the default rounding mode,
    // 1234.5 seconds writes 1234 and 1235.5 writes 1236.
    const double seconds = date.isValid() ? double(date.toMSecsSinceEpoch()) / 1000.0 : 0.0;
    // As printf's "%.0f" rounds, which other programs' files are written with: to nearest,
    // a half to the even neighbour (QString::number rounds a half up).
    return QString::number(qint64(std::nearbyint(seconds)));
}

void appendBookmark(QString& out, Bookmark* b)
{
    // The link and the tags are encoded plainly, so that the importer's decoding gives
    // back exactly what was stored; title and note are not encoded twice.
    out += u"\t\t<DT><A HREF=\""_s;
    out += encodeXMLEntities(absoluteString(b->url()));
    out += u"\" ADD_DATE=\""_s;
    out += addDate(b);
    out += u"\" TAGS=\""_s;
    out += encodeXMLEntities(b->sortedTagsAsString());
    out += u"\">"_s;
    out += stringByEncodingXMLEntities(b->title());
    out += u"</A>\n"_s;
    // The importer takes the text after a DD that follows a link as that link's note, so an empty
    // note writes no DD line at all.
    const QString note = b->note();
    if (!note.isEmpty())
        out += u"\t\t<DD>"_s + stringByEncodingXMLEntities(note) + u'\n';
}

// Where a document goes as it is made: the text is converted and written out every so
// often, so that the whole document never sits in memory.
class DocumentSink
{
public:
    // Holds only a reference, so the device must outlive the sink.
    explicit DocumentSink(QIODevice& device) : m_device(device) {}
    QString& text() { return m_text; }
    void flushIfLarge()
    {
        // The limit counts UTF-16 units of the QString, not bytes written.
        if (m_text.size() >= 128 * 1024)
            flush();
    }
    bool flush()
    {
        // Once a write has failed, later text is thrown away unwritten. The text is cleared either
        // way, so memory stays bounded after a failure too, and the answer is the sticky flag.
        if (!m_text.isEmpty() && m_ok) {
            // A full disk may take part of the bytes and report no error.
            const QByteArray bytes = m_text.toUtf8();
            m_ok = m_device.write(bytes) == bytes.size();
        }
        m_text.clear();
        return m_ok;
    }
    bool ok() const { return m_ok; }

private:
    QIODevice& m_device;
    QString m_text;
    bool m_ok = true;
};

// Every bookmark of the box in its order, read a chunk at a time and let go after it.
Status forEachBookmark(Box* box, DocumentSink& sink, const std::function<void(Bookmark*)>& each)
{
    // Without a context the box's bookmarks are already in memory: they go out in one pass with no
    // flushing in between, and the pass always succeeds.
    ObjectContext* context = box->managedObjectContext();
    if (!context) {
        for (Bookmark* b : box->sortedBookmarks())
            each(b);
        return Status::success();
    }
    // Chunks of 500 objects. After each chunk the sink may flush, and the callback answers whether
    // every write so far has succeeded.
    return context->enumerateFetchRequest(box->bookmarksFetchRequest(), 500,
                                          [&](const QList<ManagedObject*>& chunk) {
                                              for (ManagedObject* o : chunk) {
                                                  // Objects that are not bookmarks are skipped.
                                                  if (auto* b = objectCast<Bookmark>(o))
                                                      each(b);
                                              }
                                              sink.flushIfLarge();
                                              return sink.ok();
                                          });
}

Status appendBox(DocumentSink& sink, Box* box)
{
    // The importer reads the most recent H3 text as a folder name and turns it into a tag, so a
    // round trip gives each bookmark its box name as a tag.
    sink.text() += u"\t<DT><H3 FOLDED>"_s + box->name() + u"</H3>\n\t<DL><p>\n"_s;
    // The closing DL is appended even when the walk failed; the caller decides what to do with the
    // status.
    const Status s = forEachBookmark(box, sink, [&](Bookmark* b) { appendBookmark(sink.text(), b); });
    sink.text() += u"\t</DL><p>\n"_s;
    return s;
}

QString documentHead(const QString& version)
{
    // Without the DOCTYPE line the importer refuses the file as no bookmarks file.
    return u"<!-- Created with Quillfold ("_s + version + u") -->\n"_s +
           u"<!DOCTYPE NETSCAPE-Bookmark-file-1>\n"_s + u"\t<HTML>\n"_s +
           u"\t<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=UTF-8\">\n"_s;
}

void appendCSVField(QString& out, const QString& field)
{
    out += u'"';
    // Every field is quoted and inner quotes are doubled: He said "hi" becomes "He said ""hi""".
    // Commas and line breaks stay inside the quotes.
    if (field.contains(u'"'))
        out += QString(field).replace(u"\""_s, u"\"\""_s);
    else
        out += field;
    out += u'"';
}

Error writeError(const QString& path, const QString& reason)
{
    Error error;
    error.code = 512; // a file could not be written
    error.description = format(u"The file “%@” couldn’t be saved."_s, QFileInfo(path).fileName());
    error.failureReason = reason;
    return error;
}

// Whether anything, a dangling link included, already has this name.
bool nameIsTaken(const QString& path)
{
    struct stat st;
    // lstat does not follow links. Any lstat failure, not only a missing file, counts as a free
    // name.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// A box name as one file name: no path separator, no NUL, and short enough that the
// name with its counter and extension fits the usual 255-byte limit.
QString fileNameStem(const QString& boxName)
{
    QString stem = boxName;
    stem.replace(u'/', u'-');
    stem.remove(QChar(0));
    // Chops one UTF-16 unit at a time. For example, a name of 100 three-byte characters (300
    // bytes) ends at 76 characters, which is 228 bytes.
    while (stem.toUtf8().size() > 230)
        stem.chop(1);
    // Chopping can split a surrogate pair; the lone high half left at the end is dropped too.
    if (!stem.isEmpty() && stem.back().isHighSurrogate())
        stem.chop(1);
    return stem;
}

} // namespace

QString exportDefaultFileName(int tag)
{
    switch (tag) {
    case 0:
        return u"Quillfold.html"_s;
    case 1:
        return u"Quillfold.csv"_s;
    case 2:
        return u"Quillfold.qfdexport"_s;
    default:
        return {};
    }
}

QString exportFormatInfo(int tag)
{
    switch (tag) {
    case 0:
        return QCoreApplication::translate(
            "Export",
            "Create a HTML document that can be imported with Apple's Safari and most other browsers.");
    case 1:
        return QCoreApplication::translate(
            "Export",
            "Create a comma separated value document that can be opened with a spreadsheet application.");
    case 2:
        return QCoreApplication::translate(
            "Export", "Create a document that can be imported with Quillfold. If imported, the "
                      "boxes and bookmarks will be merged with existing boxes and bookmarks.");
    default:
        return u""_s;
    }
}

QString exportFileNameForFormat(const QString& fileName, int tag)
{
    // Tags outside 0 to 2 leave the name as typed.
    if (tag < 0 || tag > 2)
        return fileName;
    QString name = fileName;
    // Replaces every occurrence: with tag 0, "a.csv" becomes "a.html" and "a.csv.csv" becomes
    // "a.html.html".
    for (int other = 0; other < 3; ++other) {
        if (other != tag)
            name.replace(Extensions[other], Extensions[tag], Qt::CaseSensitive);
    }
    return name;
}

QString applicationShortVersion()
{
    const QString version = QCoreApplication::applicationVersion();
    // Falls back to the build's QUILLFOLD_VERSION when the application sets no version.
    return version.isEmpty() ? QStringLiteral(QUILLFOLD_VERSION) : version;
}

QString stringByEncodingXMLEntities(const QString& text)
{
    // "a & b" gives "a &amp; b", while "&amp;" stays "&amp;" and does not become "&amp;amp;".
    return encodeXMLEntities(decodeXMLEntities(text));
}

namespace {

Status writeHtmlDocument(DocumentSink& sink, const QList<Box*>& boxes, const QString& version)
{
    sink.text() += documentHead(version);
    sink.text() += u"\t<Title>Quillfold Exported</Title>\n\t<H1>Quillfold Bookmarks</H1>\n"_s;
    for (Box* box : boxes) {
        // The first failing box ends the document without its closing HTML line; the status tells
        // the caller.
        if (Status s = appendBox(sink, box); !s)
            return s;
    }
    sink.text() += u"\t</HTML>"_s;
    // The outcome of this last flush stays in the sink's flag, where exportDocument reads it.
    sink.flush();
    return Status::success();
}

Status writeCsvDocument(DocumentSink& sink, const QList<Box*>& boxes)
{
    // The columns in the order each line writes them.
    sink.text() += u"Box,Title,URL,Note,Tags\r\n"_s;
    for (Box* box : boxes) {
        const QString name = box->name();
        const Status s = forEachBookmark(box, sink, [&](Bookmark* b) {
            QString& out = sink.text();
            const QUrl url = b->url();
            appendCSVField(out, name);
            out += u',';
            appendCSVField(out, b->title());
            out += u',';
            // An empty URL writes an empty field rather than absoluteString's text.
            appendCSVField(out, url.isEmpty() ? QString() : absoluteString(url));
            out += u',';
            appendCSVField(out, b->note());
            out += u',';
            appendCSVField(out, b->sortedTagsAsString());
            out += u"\r\n"_s;
        });
        if (!s)
            return s;
    }
    sink.flush();
    return Status::success();
}

// The reads of a whole document see one state of the store.
std::unique_ptr<ReadTransaction> readAll(const QList<Box*>& boxes)
{
    // The transaction is bound to the first box's database; there is none when the list is empty
    // or the first box has no context.
    if (boxes.isEmpty() || !boxes.first()->managedObjectContext())
        return nullptr;
    return std::make_unique<ReadTransaction>(boxes.first()->managedObjectContext()->database());
}

} // namespace

QByteArray htmlDocument(const QList<Box*>& boxes, const QString& version)
{
    // Kept alive to the end of the function, so every chunk fetched while writing sees one state
    // of the store.
    const auto read = readAll(boxes);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    DocumentSink sink(buffer);
    if (Status s = writeHtmlDocument(sink, boxes, version); !s)
        logLine(format(u"Error: %@ (%@)"_s, s.error().debugDescription(), u"exportAsHTML"_s));
    // Whatever was written, a partial document included when a box failed.
    return buffer.data();
}

QByteArray htmlData(Box* box, const QString& version)
{
    const auto read = readAll({box});
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    DocumentSink sink(buffer);
    sink.text() += documentHead(version);
    sink.text() += u"\t<Title>"_s + box->name() + u" - Quillfold Exported</Title>\n\t<H1>"_s + box->name() +
                   u"</H1>\n"_s;
    if (Status s = appendBox(sink, box); !s)
        logLine(format(u"Error: %@ (%@)"_s, s.error().debugDescription(), u"htmlData"_s));
    sink.text() += u"\t</HTML>"_s;
    sink.flush();
    return buffer.data();
}

QByteArray csvDocument(const QList<Box*>& boxes)
{
    const auto read = readAll(boxes);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    DocumentSink sink(buffer);
    if (Status s = writeCsvDocument(sink, boxes); !s)
        logLine(format(u"Error: %@ (%@)"_s, s.error().debugDescription(), u"exportAsCSV"_s));
    return buffer.data();
}

Status writeFileAtomically(const QString& path, const QByteArray& data)
{
    QSaveFile file(path);
    // Unbuffered, so the count that write returns shows a short write at once.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return writeError(path, file.errorString());
    if (file.write(data) != data.size()) {
        const QString reason = file.errorString();
        // Cancelling discards the temporary file and leaves any existing file at path untouched.
        file.cancelWriting();
        return writeError(path, reason);
    }
    if (!file.commit())
        return writeError(path, file.errorString());
    return Status::success();
}

namespace {

Result<QList<Box*>> exportedBoxes(ObjectContext& context)
{
    std::optional<QList<Box*>> boxes = Queries(context).fetchSortedBoxes();
    if (!boxes)
        return makeError({}, u"Could not export bookmarks."_s,
                         u"The boxes could not be read from the store."_s, 0);
    return *boxes;
}

} // namespace

namespace {

// Writes a document straight into the file as it is made; the file appears complete or
// not at all.
Status exportDocument(ObjectContext& context, const QString& path,
                      const std::function<Status(DocumentSink&, const QList<Box*>&)>& write)
{
    // Opened before the boxes are fetched, so the box list and every bookmark read after it come
    // from one state.
    ReadTransaction read(context.database());
    const Result<QList<Box*>> boxes = exportedBoxes(context);
    if (!boxes)
        return boxes.error();
    QSaveFile file(path);
    // Unbuffered: QSaveFile commits a file whose last buffered write failed (a full disk)
    // as if it were whole; every write is checked here instead. The sink buffers itself.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return writeError(path, file.errorString());
    DocumentSink sink(file);
    // Checked separately from the sink's flag, because the writers answer success even when a
    // flush has failed.
    if (Status s = write(sink, *boxes); !s) {
        file.cancelWriting();
        return s;
    }
    if (!sink.ok()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return writeError(path, reason);
    }
    if (!file.commit())
        return writeError(path, file.errorString());
    return Status::success();
}

} // namespace

Status exportAsHTML(ObjectContext& context, const QString& path)
{
    return exportDocument(context, path, [](DocumentSink& sink, const QList<Box*>& boxes) {
        return writeHtmlDocument(sink, boxes, applicationShortVersion());
    });
}

Status exportAsCSV(ObjectContext& context, const QString& path)
{
    return exportDocument(context, path, writeCsvDocument);
}

QString promisedFileName(const QString& boxName, const QString& folder)
{
    const QDir dir(folder);
    const QString stem = fileNameStem(boxName);
    QString name = stem + u".html"_s;
    // For example, "Work.html" taken gives "Work 1.html", then "Work 2.html", and so on.
    for (qint64 counter = 1; nameIsTaken(dir.filePath(name)); ++counter)
        name = format(u"%@ %ld.%@"_s, stem, counter, u"html"_s);
    return name;
}

QStringList writePromisedFiles(const QList<Box*>& boxes, const QString& folder)
{
    QStringList written;
    const QDir dir(folder);
    for (Box* box : boxes) {
        const QString path = dir.filePath(promisedFileName(box->name(), folder));
        // A box whose write fails is left out of the answer, and the loop goes on with the next
        // box.
        if (!writeFileAtomically(path, htmlData(box))) {
            logLine(u"Writing export file failed."_s);
            continue;
        }
        written << path;
    }
    return written;
}

} // namespace quillfold
