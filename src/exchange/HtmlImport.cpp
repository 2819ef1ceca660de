#include "HtmlImport.h"

#include "ImportProgress.h"

#include "base/Clock.h"
#include "base/Log.h"
#include "base/Text.h"
#include "model/Entities.h"
#include "model/ObjectContext.h"
#include "model/Queries.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QUrl>

#include <charconv>
#include <cmath>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {

QString fileURLText(const QString& fileName)
{
    return describeValue(QUrl::fromLocalFile(fileName));
}

QString spacesForLineBreaks(QString text)
{
    for (QChar& c : text) {
        if (c == u'\n' || c == u'\r')
            c = u' ';
    }
    return text;
}

// A piece of the file as text with its entities decoded; most pieces hold none.
QString decodedText(const TextSpan& span, QByteArrayView text)
{
    const QByteArrayView bytes = span.in(text);
    if (!bytes.contains('&'))
        return QString::fromUtf8(bytes);
    return decodeImportEntities(QString::fromUtf8(bytes));
}

// Adds a box to the end of a group, as the source list adds a new box.
Box* addBoxToGroup(ObjectContext& context, Group* group)
{
    qint64 last = -1;
    if (group) {
        for (BaseNode* child : group->children())
            last = std::max(last, child->sortIndex().toLongLong());
    }
    auto* box = context.insert<Box>();
    if (group)
        box->setParent(group);
    box->setSortIndex(last + 1);
    return box;
}

} // namespace

std::optional<double> leadingNumber(QStringView text)
{
    qsizetype i = 0;
    while (i < text.size() && text[i].isSpace())
        ++i;
    const qsizetype start = i;
    auto digits = [&] {
        const qsizetype from = i;
        while (i < text.size() && text[i] >= u'0' && text[i] <= u'9')
            ++i;
        return i - from;
    };
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        ++i;
    qsizetype mantissa = digits();
    if (i < text.size() && text[i] == u'.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0)
        return std::nullopt;
    if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
        const qsizetype mark = i++;
        if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
            ++i;
        if (digits() == 0)
            i = mark;
    }
    // The number is ASCII by now: read it with the standard library's exact conversion,
    // which costs a fraction of a locale-aware one.
    const QByteArray ascii = text.mid(start, i - start).toLatin1();
    const char* first = ascii.constData();
    const char* last = first + ascii.size();
    if (*first == '+')
        ++first; // from_chars takes no plus sign
    double value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last || !std::isfinite(value))
        return std::nullopt;
    return value;
}

HtmlImporter::HtmlImporter(ObjectContext& context) : m_context(context) {}

QString HtmlImporter::boxNameForFile(const QString& fileName)
{
    const QString name = QFileInfo(fileName).completeBaseName();
    if (!name.isEmpty())
        return name;
    const QString when = QLocale().toString(Clock::currentDateTime(), QLocale::ShortFormat);
    return format(u"Imported - %@"_s, when);
}

Result<HtmlImportOutcome> HtmlImporter::importFromHTML(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        logLine(format(u"Error opening file: %@ (%@)"_s, fileURLText(path), file.errorString()));
        Error error;
        error.code = int(file.error());
        error.description = format(u"The file “%@” couldn’t be opened."_s, QFileInfo(path).fileName());
        error.failureReason = file.errorString();
        return error;
    }
    return importFromDevice(file, path);
}

Result<HtmlImportOutcome> HtmlImporter::importFromDevice(QIODevice& device, const QString& fileName)
{
    // The scanner reads the UTF-8 bytes as they are: no second, decoded copy of the file.
    QByteArray bytes = device.readAll();
    if (!QByteArrayView(bytes).isValidUtf8()) {
        logLine(format(u"Error opening file: %@ (%@)"_s, fileURLText(fileName), u"not UTF-8 text"_s));
        Error error;
        error.code = 261; // the usual code of a file whose text encoding is wrong
        error.description =
            format(u"The file “%@” couldn’t be opened because it isn’t in the correct format."_s,
                   QFileInfo(fileName).fileName());
        error.failureReason = u"The file is not UTF-8 text."_s;
        return error;
    }
    if (bytes.size() > MaximumBookmarkHtmlSize) {
        logLine(format(u"Error opening file: %@ (%@)"_s, fileURLText(fileName), u"too large"_s));
        return makeError({}, u"Could not import bookmarks."_s,
                         format(u"\"%@\" is too large to be a bookmarks file."_s, QFileInfo(fileName).fileName()),
                         0);
    }
    return importText(std::move(bytes), fileName);
}

Tag* HtmlImporter::tagWithString(const QString& string)
{
    if (!m_tagsLoaded) {
        m_tagsLoaded = true;
        // One fetch for the tags the store has, instead of one per tag name.
        auto existing = m_context.executeFetchRequest(FetchRequest::forEntity(u"Tag"_s));
        if (existing) {
            for (Tag* tag : objectsCast<Tag>(*existing))
                m_tags.insert(tag->string(), tag);
        }
    }
    Tag*& tag = m_tags[string];
    if (!tag) {
        tag = m_context.insert<Tag>();
        tag->setString(string);
    }
    return tag;
}

Result<HtmlImportOutcome> HtmlImporter::importText(QByteArray text, const QString& fileName)
{
    if (!hasBookmarkFileDoctype(QByteArrayView(text))) {
        logLine(format(u"%@ is not a bookmarks file!"_s, fileURLText(fileName)));
        return makeError({}, u"Could not import bookmarks."_s,
                         format(u"\"%@\" is not a bookmarks file."_s, QFileInfo(fileName).fileName()), 0);
    }
    BookmarkHtmlSpans scan = scanBookmarkHtml(QByteArrayView(text));
    // Keep only what the bookmarks are made of while they are made.
    text = compactBookmarkHtml(scan, text);
    HtmlImportOutcome outcome;
    outcome.acceptedLinks = scan.acceptedLinks;
    outcome.duplicates = scan.duplicates();
    if (scan.records.empty())
        return outcome;

    const qsizetype total = qsizetype(scan.records.size());
    ImportProgress* progress = total >= ImportProgress::MinimumRecords ? m_progress : nullptr;
    if (progress) {
        const QString info = scan.acceptedLinks > total
                                 ? format(u"Total: %lu - Duplicates: %lu"_s, qulonglong(scan.acceptedLinks),
                                          qulonglong(scan.duplicates()))
                                 : QString();
        progress->importWillStart(0, double(total), info);
    }

    m_context.disableUndo();
    Queries queries(m_context);
    Box* box = addBoxToGroup(m_context, queries.fetchBoxesGroup());
    box->setName(boxNameForFile(fileName));
    outcome.box = box;

    // Large imports save in batches and let each saved batch go, so that memory stays
    // bounded whatever the size of the file; what was saved stays if a later batch fails,
    // as it does when the user stops the import.
    auto save = [this] { return m_save ? m_save() : m_context.save(); };
    // The batches go into the write-ahead log only, unsynced; the last save syncs the
    // log (and with it every batch before it), and the store file takes them all in one
    // checkpoint at the end instead of one per batch.
    // New rows are written once and not read again, so the import gets by with half the
    // usual page cache, which keeps its peak memory down.
    Database& db = m_context.database();
    const auto cacheSetting = db.scalar(u"PRAGMA cache_size"_s);
    const std::optional<qint64> cacheSize =
        cacheSetting ? std::optional(cacheSetting->toLongLong()) : std::nullopt;
    db.exec(u"PRAGMA wal_autocheckpoint = 0"_s);
    db.exec(u"PRAGMA synchronous = NORMAL"_s);
    if (cacheSize)
        db.exec(u"PRAGMA cache_size = %1"_s.arg(*cacheSize / 2));
    struct CheckpointAtEnd
    {
        Database& db;
        std::optional<qint64> cacheSize;
        ~CheckpointAtEnd()
        {
            db.exec(u"PRAGMA synchronous = FULL"_s);
            db.exec(u"PRAGMA wal_autocheckpoint = 1000"_s);
            if (cacheSize)
                db.exec(u"PRAGMA cache_size = %1"_s.arg(*cacheSize));
            db.exec(u"PRAGMA wal_checkpoint(PASSIVE)"_s);
        }
    } checkpointAtEnd{db, cacheSize};
    // Each batch is written on another thread while the next one is made; should that
    // write fail, the next save reports it.
    QList<ManagedObject*> batch;
    QStringList tagStrings;
    for (const ImportSpans& record : scan.records) {
        if (batch.size() >= 2 * SaveBatchSize) {
            const Status saved = m_context.saveInBackground();
            if (!saved) {
                m_context.enableUndo();
                return abandonImport(saved.error(), box, batch, total);
            }
            m_context.forgetObjects(batch);
            batch.clear();
        }
        // The scanner accepted this href; should the full conversion still refuse it, no
        // bookmark without an address is made.
        const std::optional<QUrl> url = importURLFromHref(record.href.toString(text));
        if (!url)
            continue;
        auto* bookmark = m_context.insert<Bookmark>();
        batch << bookmark << bookmark->icon();
        bookmark->setBox(box);
        bookmark->setUrl(*url);
        if (record.title.present)
            bookmark->setTitle(decodedText(record.title, text));
        if (record.note.present)
            bookmark->setNote(spacesForLineBreaks(decodedText(record.note, text)));
        tagStrings.clear();
        if (record.tagsString.present)
            tagStrings = decodedText(record.tagsString, text).split(u',');
        if (record.folderName.present)
            tagStrings << decodedText(record.folderName, text);
        // A set of names: empty names and repeats make no tag.
        for (qsizetype i = 0; i < tagStrings.size(); ++i) {
            const QString& name = tagStrings.at(i);
            if (name.isEmpty() || tagStrings.indexOf(name) < i)
                continue;
            bookmark->addToMany(u"tags"_s, tagWithString(name));
        }
        if (record.dateAddedString.present) {
            const std::optional<double> seconds = leadingNumber(record.dateAddedString.toString(text));
            // Beyond about 300,000 years a date is no date.
            if (seconds && *seconds != 0 && std::abs(*seconds) < 1e13) {
                const QDateTime date =
                    QDateTime::fromMSecsSinceEpoch(qint64(std::llround(*seconds * 1000)), Qt::UTC);
                bookmark->setDateCreated(date);
                bookmark->setValue(u"dateModified"_s, date);
            }
        }
        ++outcome.created;
        // "Importing: %@" with the title (a missing one reads "(null)" there), put together
        // directly: it is made for every link.
        if (progress && !progress->importDidProgress(u"Importing: "_s + describeValue(bookmark->title()),
                                                     double(outcome.created))) {
            outcome.stopped = true;
            break;
        }
    }
    if (progress)
        progress->importDidEnd(outcome.stopped);
    m_context.enableUndo();
    db.exec(u"PRAGMA synchronous = FULL"_s);
    const Status saved = save();
    if (!saved)
        return abandonImport(saved.error(), box, batch, total);
    m_context.forgetObjects(batch);
    return outcome;
}

Error HtmlImporter::abandonImport(const Error& cause, Box* box, const QList<ManagedObject*>& unsaved,
                                  qsizetype total)
{
    // What earlier batches saved stays, each bookmark whole with its tags. The rest is
    // withdrawn: a later save would otherwise write it without the batch that failed, a
    // box with a gap that no message mentions. Tags left without bookmarks go at that save.
    m_context.disableUndo();
    for (ManagedObject* o : unsaved) {
        if (o->isInserted())
            m_context.deleteObject(o);
    }
    qint64 kept = 0;
    if (box->isInserted()) {
        m_context.deleteObject(box);
    } else {
        FetchRequest saved = box->bookmarksFetchRequest();
        saved.includesPendingChanges = false;
        const Result<qint64> count = m_context.countForFetchRequest(saved);
        kept = count ? *count : 0;
    }
    m_context.processPendingChanges();
    // Tags this import made that no bookmark holds any more.
    for (Tag* tag : std::as_const(m_tags)) {
        if (tag && tag->isInserted() && !tag->isDeleted() && tag->bookmarks().isEmpty())
            m_context.deleteObject(tag);
    }
    m_context.processPendingChanges();
    m_context.enableUndo();
    m_tags.clear();
    m_tagsLoaded = false;

    Error error = cause;
    error.failureReason = cause.description;
    error.description = u"Could not import bookmarks."_s;
    const QString outcome = kept > 0 ? format(u"%ld of the %ld links were imported into the box \"%@\"."_s,
                                              kept, qint64(total), box->name())
                                     : u"Nothing was imported."_s;
    error.recoverySuggestion = cause.message() + u' ' + outcome;
    logLine(format(u"Error: %@ (%@)"_s, error.debugDescription(), u"importFromHTML:"_s));
    return error;
}

} // namespace quillfold
