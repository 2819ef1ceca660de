/*
 * Moves a bookmark store in and out of two zip formats. An export holds one JSON document of
 * boxes, smart boxes and bookmarks, which is merged into a store by uuid and modification date. A
 * backup holds a copy of the SQLite store beside a JSON manifest of its counts. Export writes each
 * object's stored attributes through jsonValue. Import unzips the file, parses and checks the
 * whole document and every bookmark's box before touching the context, then merges boxes before
 * bookmarks. Verify and restore share extractAndCheck, which matches the manifest against the file
 * header and counts and runs an integrity check; restore then keeps the present store and replaces
 * it atomically.
 */
#include "Archive.h"

#include "HtmlExport.h"
#include "ZipArchive.h"

#include "base/Clock.h"
#include "base/Log.h"
#include "base/Text.h"
#include "model/Database.h"
#include "model/Entities.h"
#include "model/ObjectContext.h"
#include "model/Queries.h"
#include "model/SmartBox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QTemporaryDir>

#include <cmath>
#include <memory>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {

// Each format name is written at the root of its document or manifest and required back on
// reading, so a file carrying the other name is refused as damaged.
const QString ExportFormatName = u"Quillfold Export"_s;
// Entry names inside the zip: importFromQFD reads only ExportEntry, while a backup must hold both
// ManifestEntry and StoreEntry.
const QString ExportEntry = u"export.json"_s;
const QString BackupFormatName = u"Quillfold Backup"_s;
const QString ManifestEntry = u"manifest.json"_s;
const QString StoreEntry = u"quillfold.db"_s;

// What an archive may expand to: a few entries, and no more than a store can sensibly be.
UnzipLimits archiveLimits()
{
    // Only the entry count is bounded here; every other field keeps the value UnzipLimits gives it
    // by default, and import and backup checks both pass these same limits.
    UnzipLimits limits;
    limits.maxEntries = 16;
    return limits;
}

// The reason goes first and the code is always 0; the reason defaults to empty, which is how the
// newer-version errors are made without one.
Error archiveError(const QString& description, const QString& suggestion, const QString& reason = {})
{
    return makeError(reason, description, suggestion, 0);
}

// Wraps a low-level reason, such as an unzip error or a missing key, in the user-facing text for a
// failed import.
Error damagedExport(const QString& reason)
{
    return archiveError(u"Could not import the archive."_s,
                        u"The file is damaged or is no archive exported by Quillfold."_s, reason);
}

// Same for backups; the suggestion says nothing was changed, which holds because verify and
// restore finish every check before writing to the store path.
Error damagedBackup(const QString& reason)
{
    return archiveError(u"Could not restore the backup."_s,
                        u"The file is damaged or is no Quillfold backup. Nothing was changed."_s, reason);
}

// ------------------------------------------------------------ attribute values as JSON

// Keys no archive carries: the uuid is written on its own, the rest is state of one
// program run, bookkeeping of the sync engine or derived from other values.
const QSet<QString>& skippedKeys()
{
    // Checked both when writing, in attributesJson, and when reading, in readObject, so a key
    // listed here is neither exported nor imported even if a document carries it.
    static const QSet<QString> keys = {u"uuid"_s,           u"isSelected"_s,       u"isLoading"_s,
                                       u"shared"_s,         u"dateLastSynced"_s,   u"changes"_s,
                                       u"smartURLString"_s, u"smartDateCreated"_s, u"smartDateLastVisited"_s};
    return keys;
}

QJsonValue jsonValue(const QVariant& value, AttributeType type)
{
    switch (type) {
    case AttributeType::String:
    case AttributeType::Predicate:
        return value.toString();
    case AttributeType::Integer:
        // JSON numbers are doubles, so an integer is exported as one; attributeValue refuses
        // magnitudes of 9.0e15 or more on the way back.
        return double(value.toLongLong());
    case AttributeType::Double:
        return value.toDouble();
    case AttributeType::Boolean:
        return value.toBool();
    case AttributeType::Date:
        // Dates are normalised to UTC with milliseconds, so an export reads back to the same
        // instant whatever the time zones of the two machines.
        return value.toDateTime().toUTC().toString(Qt::ISODateWithMs);
    case AttributeType::Data:
    case AttributeType::Image:
        // Bytes travel as base64 text; the reverse decode in attributeValue aborts on any bad
        // character instead of skipping it.
        return QString::fromLatin1(value.toByteArray().toBase64());
    case AttributeType::Url: {
        const QUrl url = value.toUrl();
        // An empty URL becomes null, which attributesJson then leaves out rather than writing an
        // empty string.
        return url.isEmpty() ? QJsonValue() : QJsonValue(absoluteString(url));
    }
    case AttributeType::Dictionary:
        // Dictionaries are never exported; attributesJson also skips them by type before calling
        // this.
        return QJsonValue();
    }
    return QJsonValue();
}

// None when the JSON value has the wrong shape for the attribute.
std::optional<QVariant> attributeValue(const QJsonValue& json, AttributeType type)
{
    // Each case accepts exactly one JSON shape; a number where a string is expected, or a string
    // that does not parse as its type, falls to the end and yields nullopt, which readObject turns
    // into a damaged-archive error naming the key.
    switch (type) {
    case AttributeType::String:
        if (json.isString())
            return QVariant(json.toString());
        break;
    case AttributeType::Predicate:
        // The predicate is parsed here only to reject bad text; the string is kept, and
        // applyAttributes parses it again relying on this check having passed.
        if (json.isString() && predicate::Predicate::parse(json.toString()))
            return QVariant(json.toString());
        break;
    case AttributeType::Integer:
        // Worked case: 42.0 gives 42; 42.5 fails the trunc test; 1e16 is whole but fails the
        // bound, since doubles beyond about 9.007e15 can no longer hold every integer exactly.
        if (json.isDouble() && std::trunc(json.toDouble()) == json.toDouble() &&
            std::abs(json.toDouble()) < 9.0e15)
            return QVariant(qint64(json.toDouble()));
        break;
    case AttributeType::Double:
        if (json.isDouble())
            return QVariant(json.toDouble());
        break;
    case AttributeType::Boolean:
        if (json.isBool())
            return QVariant(json.toBool());
        break;
    case AttributeType::Date:
        if (json.isString()) {
            const QDateTime date = QDateTime::fromString(json.toString(), Qt::ISODateWithMs);
            if (date.isValid())
                return QVariant(date);
        }
        break;
    case AttributeType::Data:
    case AttributeType::Image:
        if (json.isString()) {
            auto decoded = QByteArray::fromBase64Encoding(json.toString().toLatin1(),
                                                          QByteArray::AbortOnBase64DecodingErrors);
            if (decoded)
                return QVariant(*decoded);
        }
        break;
    case AttributeType::Url:
        if (json.isString()) {
            // StrictMode makes a malformed URL invalid instead of repairing it, so it is refused.
            const QUrl url(json.toString(), QUrl::StrictMode);
            if (url.isValid())
                return QVariant(url);
        }
        break;
    case AttributeType::Dictionary:
        break;
    }
    return std::nullopt;
}

QJsonObject attributesJson(const ManagedObject* object)
{
    QJsonObject json;
    // Only stored attributes are walked, so transient values never reach the file; the uuid is in
    // skippedKeys and is inserted by the caller under its own key.
    for (const AttributeDescription* attribute : object->entity()->storedAttributes()) {
        if (skippedKeys().contains(attribute->name) || attribute->type == AttributeType::Dictionary)
            continue;
        const QVariant value = object->primitiveValue(attribute->name);
        // Unset and null values leave the key out altogether; readObject likewise ignores a key
        // whose value is null, so absent and null mean the same on import.
        if (!value.isValid() || value.isNull())
            continue;
        const QJsonValue v = jsonValue(value, attribute->type);
        if (!v.isNull())
            json.insert(attribute->name, v);
    }
    return json;
}

// ------------------------------------------------------------ the export document

struct DocumentObject
{
    // Taken from the JSON key uuid; readObject refuses an object without one, and parseDocument
    // refuses any uuid seen twice across all three lists.
    QString uuid;
    QString kind;    // boxes: "Box" or "Inbox"
    QString boxUuid; // bookmarks
    QStringList tags;
    // Set only when the bookmark JSON has an icon key; an empty optional means the merge leaves
    // any icon the store already has.
    std::optional<QByteArray> icon;
    // Already converted to the attribute's type by attributeValue and keyed by attribute name, so
    // applyAttributes can hand the values straight to setters.
    QHash<QString, QVariant> attributes;
    // Invalid when the object carries no dateModified, and isNewer never counts an invalid
    // incoming date as newer.
    QDateTime modified() const { return attributes.value(u"dateModified"_s).toDateTime(); }
};

struct Document
{
    // Kept in document order; bookmarks refer to boxes only through boxUuid, which is resolved at
    // merge time.
    std::vector<DocumentObject> boxes, smartBoxes, bookmarks;
};

// Checks one object against the named entity of the current model; what is the noun used in error
// reasons, for example "bookmark".
Result<DocumentObject> readObject(const QJsonValue& value, const EntityDescription* entity,
                                  const QString& what)
{
    if (!value.isObject())
        return damagedExport(what + u" is no object"_s);
    const QJsonObject json = value.toObject();
    DocumentObject object;
    object.uuid = json.value(u"uuid"_s).toString();
    if (object.uuid.isEmpty())
        return damagedExport(what + u" has no uuid"_s);
    for (auto it = json.begin(); it != json.end(); ++it) {
        const AttributeDescription* attribute = entity->attribute(it.key());
        // Keys of a later model are left alone, so that an older program still merges
        // what it knows.
        if (!attribute || skippedKeys().contains(it.key()) || attribute->transient)
            continue;
        if (it.value().isNull())
            continue;
        const std::optional<QVariant> v = attributeValue(it.value(), attribute->type);
        // One wrong value fails the whole document, before any change is made to the store.
        if (!v)
            return damagedExport(format(u"%@ %@ has a wrong value for %@"_s, what, object.uuid, it.key()));
        object.attributes.insert(it.key(), *v);
    }
    return object;
}

Result<Document> parseDocument(const QByteArray& bytes)
{
    QJsonParseError parseError;
    const QJsonDocument json = QJsonDocument::fromJson(bytes, &parseError);
    // A parse failure yields a document that is not an object, so the parser's own message becomes
    // the reason.
    if (!json.isObject())
        return damagedExport(parseError.errorString());
    const QJsonObject root = json.object();
    if (root.value(u"format"_s).toString() != ExportFormatName)
        return damagedExport(u"not an export document"_s);
    const int version = root.value(u"version"_s).toInt(0);
    if (version < 1)
        return damagedExport(u"no document version"_s);
    // A newer document is refused with its own suggestion and no reason; versions 1 up to
    // DocumentVersion are all read by the same code.
    if (version > ArchiveExport::DocumentVersion)
        return archiveError(u"Could not import the archive."_s,
                            u"The archive was made by a newer version of Quillfold."_s);

    const ManagedObjectModel& model = ManagedObjectModel::current();
    Document document;
    // Shared by the three lists, so a uuid used once for a box and again for a bookmark is refused
    // too.
    QSet<QString> seen;
    auto readList = [&](const QString& key, const QString& entityName, std::vector<DocumentObject>& into,
                        const QString& what) -> Status {
        const QJsonValue list = root.value(key);
        // Each of the three lists must be present as an array, even if empty; items are read in
        // order and the first error ends the parse.
        if (!list.isArray())
            return damagedExport(u"no list of "_s + key);
        for (const QJsonValue& item : list.toArray()) {
            Result<DocumentObject> object = readObject(item, model.entity(entityName), what);
            if (!object)
                return object.error();
            if (seen.contains(object->uuid))
                return damagedExport(format(u"uuid %@ occurs twice"_s, object->uuid));
            seen.insert(object->uuid);
            const QJsonObject json = item.toObject();
            // These keys have no attribute check: a missing kind or box becomes an empty string,
            // and a tag that is not a string becomes an empty name, which the merge skips.
            object->kind = json.value(u"kind"_s).toString();
            object->boxUuid = json.value(u"box"_s).toString();
            for (const QJsonValue& tag : json.value(u"tags"_s).toArray())
                object->tags << tag.toString();
            if (json.contains(u"icon"_s)) {
                // Unlike tags, an icon that is present must decode cleanly, or the whole document
                // is refused.
                auto icon = QByteArray::fromBase64Encoding(json.value(u"icon"_s).toString().toLatin1(),
                                                           QByteArray::AbortOnBase64DecodingErrors);
                if (!icon)
                    return damagedExport(format(u"the icon of %@ is damaged"_s, object->uuid));
                object->icon = *icon;
            }
            into.push_back(std::move(*object));
        }
        return {};
    };
    if (Status s = readList(u"boxes"_s, u"Box"_s, document.boxes, u"box"_s); !s)
        return s.error();
    if (Status s = readList(u"smartBoxes"_s, u"SmartBox"_s, document.smartBoxes, u"smart box"_s); !s)
        return s.error();
    if (Status s = readList(u"bookmarks"_s, u"Bookmark"_s, document.bookmarks, u"bookmark"_s); !s)
        return s.error();
    // Kind is checked only for boxes, after all lists are read; smart boxes carry no kind and are
    // always merged as SmartBox.
    for (const DocumentObject& box : document.boxes) {
        if (box.kind != u"Box"_s && box.kind != u"Inbox"_s)
            return damagedExport(format(u"box %@ is of unknown kind \"%@\""_s, box.uuid, box.kind));
    }
    return document;
}

// Sets the attributes through the setters that keep derived values in step.
void applyAttributes(ManagedObject* object, const DocumentObject& source, bool keepPlace)
{
    // QHash gives no fixed order, so each key is handled on its own; keys with dedicated setters
    // are routed to them and anything else goes through setValue.
    for (auto it = source.attributes.cbegin(); it != source.attributes.cend(); ++it) {
        const QString& key = it.key();
        // Where a box sits in the source list is this store's arrangement.
        if (keepPlace && key == u"sortIndex"_s)
            continue;
        // For bookmarks the URL and both dates go through their own setters, and the generic
        // setValue is skipped for those keys.
        if (auto* bookmark = objectCast<Bookmark>(object)) {
            if (key == u"url"_s) {
                bookmark->setUrl(it.value().toUrl());
                continue;
            }
            if (key == u"dateCreated"_s) {
                bookmark->setDateCreated(it.value().toDateTime());
                continue;
            }
            if (key == u"dateLastVisited"_s) {
                bookmark->setDateLastVisited(it.value().toDateTime());
                continue;
            }
        }
        if (auto* smart = objectCast<SmartBox>(object); smart && key == u"predicate"_s) {
            // value() relies on attributeValue having already refused any predicate text that
            // fails to parse.
            smart->setPredicate(predicate::Predicate::parse(it.value().toString()).value());
            continue;
        }
        object->setValue(key, it.value());
    }
    // dateModified is set once more after every other key, so it ends at the source's date even if
    // a setter applied later in the hash order changed it.
    if (source.attributes.contains(u"dateModified"_s))
        object->setValue(u"dateModified"_s, source.attributes.value(u"dateModified"_s));
}

Box* appendToGroup(ObjectContext& context, Group* group, const QString& entityName)
{
    // Starts at -1 so an empty group gives index 0; with children at 0, 3 and 1 the new box gets
    // 4, the end of the group whatever gaps there are.
    qint64 last = -1;
    if (group) {
        for (BaseNode* child : group->children())
            last = std::max(last, child->sortIndex().toLongLong());
    }
    // The cast holds because the callers pass only Box or SmartBox as the entity name.
    auto* box = static_cast<Box*>(context.insertNewObject(entityName));
    if (group)
        box->setParent(group);
    box->setSortIndex(last + 1);
    return box;
}

bool isNewer(const DocumentObject& source, const QDateTime& present)
{
    // Only a strictly later date wins: equal timestamps count as unchanged, a missing incoming
    // date never wins, and a present object without a date loses to any dated source.
    const QDateTime incoming = source.modified();
    return incoming.isValid() && (!present.isValid() || incoming > present);
}

// ------------------------------------------------------------ backups

struct CheckedBackup
{
    // QTemporaryDir deletes its folder when destroyed, so the extracted store lives exactly as
    // long as this struct; the pointer lets the struct move into a Result.
    std::unique_ptr<QTemporaryDir> folder;
    // Path of the store inside folder, made self-contained once all checks pass.
    QString storeFile;
    BackupManifest manifest;
};

Result<BackupManifest> countStore(const QString& storeFile)
{
    BackupManifest manifest;
    ObjectContext context;
    if (Status s = context.open(storeFile); !s)
        return s.error();
    Queries q(context);
    manifest.boxes = q.totalBoxesCount();
    manifest.smartBoxes = q.totalSmartBoxesCount();
    manifest.bookmarks = q.totalBookmarksCount();
    manifest.tags = q.totalTagsCount();
    // Stamped with the current model version rather than read from the file.
    manifest.modelVersion = ManagedObjectModel::CurrentVersion;
    // Only the box and bookmark counts are tested for CountError; a failed smart box or tag count
    // passes through as that value.
    if (manifest.boxes == Queries::CountError || manifest.bookmarks == Queries::CountError)
        return damagedBackup(u"the store cannot be counted"_s);
    return manifest;
}

// Folds the write-ahead log into the file and leaves it a single self-contained file.
Status makeSelfContained(const QString& storeFile)
{
    Database db;
    if (Status s = db.open(storeFile, Database::OpenMode::ReadWrite); !s)
        return s;
    // Switching the journal mode away from WAL is the step that checkpoints and removes the log;
    // only whether the statement ran is checked, not the mode it returns.
    const Result<QVariant> mode = db.scalar(u"PRAGMA journal_mode=DELETE"_s);
    if (!mode)
        return mode.error();
    return {};
}

QByteArray manifestJson(const BackupManifest& manifest)
{
    // Counts and modelVersion come from countStore on the copy and the date from backupDatabase;
    // readManifest checks every one of these keys back.
    const QJsonObject json{{u"format"_s, BackupFormatName},
                           {u"version"_s, Backup::ManifestVersion},
                           {u"modelVersion"_s, manifest.modelVersion},
                           {u"date"_s, manifest.date.toUTC().toString(Qt::ISODateWithMs)},
                           {u"boxes"_s, manifest.boxes},
                           {u"smartBoxes"_s, manifest.smartBoxes},
                           {u"bookmarks"_s, manifest.bookmarks},
                           {u"tags"_s, manifest.tags}};
    return QJsonDocument(json).toJson(QJsonDocument::Indented);
}

Result<BackupManifest> readManifest(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return damagedBackup(u"the archive holds no manifest"_s);
    // At most 1 MiB is read; anything that is not a JSON object parses to an empty object, which
    // then fails the format check.
    const QJsonDocument json = QJsonDocument::fromJson(file.read(1 << 20));
    const QJsonObject root = json.object();
    if (root.value(u"format"_s).toString() != BackupFormatName)
        return damagedBackup(u"the manifest is not a backup manifest"_s);
    const int version = root.value(u"version"_s).toInt(0);
    if (version < 1)
        return damagedBackup(u"the manifest has no version"_s);
    if (version > Backup::ManifestVersion)
        return archiveError(u"Could not restore the backup."_s,
                            u"The backup was made by a newer version of Quillfold. Nothing was changed."_s);
    BackupManifest manifest;
    manifest.modelVersion = root.value(u"modelVersion"_s).toInt(0);
    manifest.date = QDateTime::fromString(root.value(u"date"_s).toString(), Qt::ISODateWithMs);
    // Missing counts default to -1, so the negativity test below catches an absent key as well as
    // a bad one.
    manifest.boxes = root.value(u"boxes"_s).toInteger(-1);
    manifest.smartBoxes = root.value(u"smartBoxes"_s).toInteger(-1);
    manifest.bookmarks = root.value(u"bookmarks"_s).toInteger(-1);
    manifest.tags = root.value(u"tags"_s).toInteger(-1);
    if (!manifest.date.isValid() || manifest.boxes < 0 || manifest.smartBoxes < 0 || manifest.bookmarks < 0 ||
        manifest.tags < 0)
        return damagedBackup(u"the manifest is incomplete"_s);
    // Second version gate: the store's model version against the current model, after the manifest
    // format version was checked above; each gives the newer-version message.
    if (manifest.modelVersion > ManagedObjectModel::CurrentVersion)
        return archiveError(u"Could not restore the backup."_s,
                            u"The backup was made by a newer version of Quillfold. Nothing was changed."_s);
    // Model versions below 2 are refused as unknown.
    if (manifest.modelVersion < 2)
        return damagedBackup(u"the manifest names no known model version"_s);
    return manifest;
}

Result<CheckedBackup> extractAndCheck(const QString& path)
{
    CheckedBackup checked;
    checked.folder = std::make_unique<QTemporaryDir>();
    if (!checked.folder->isValid())
        return archiveError(u"Could not restore the backup."_s, u"No temporary folder could be made."_s);
    Error unzipError;
    // Unzips into a fresh temporary folder under the same limits as an import; nothing at the
    // store path is touched anywhere in this function.
    if (!ZipArchive::unzipFileAtPath(path, checked.folder->path(), true, {}, &unzipError, nullptr,
                                     archiveLimits()))
        return damagedBackup(unzipError.description);
    Result<BackupManifest> manifest = readManifest(checked.folder->filePath(ManifestEntry));
    if (!manifest)
        return manifest.error();
    checked.storeFile = checked.folder->filePath(StoreEntry);
    // The version is read from the file header before any open, so a mismatch is found before
    // opening can bring the copy up to date and hide it.
    const std::optional<int> fileVersion = Database::readUserVersionFromHeader(checked.storeFile);
    if (!fileVersion)
        return damagedBackup(u"the archive holds no store"_s);
    if (*fileVersion != manifest->modelVersion)
        return damagedBackup(format(u"the store is of model version %d, the manifest says %d"_s, *fileVersion,
                                    manifest->modelVersion));
    {
        // Scoped so this Database ends before countStore opens the same file.
        Database db;
        if (Status s = db.open(checked.storeFile, Database::OpenMode::ReadWrite); !s)
            return damagedBackup(s.error().description);
        const Result<QVariant> integrity = db.scalar(u"PRAGMA integrity_check"_s);
        if (!integrity || integrity->toString() != u"ok"_s)
            return damagedBackup(u"the store fails its integrity check"_s);
    }
    // Opening it as a store proves it is one of ours (and brings an older layout up to
    // date in the copy); the counts prove it is the store the manifest describes.
    Result<BackupManifest> counted = countStore(checked.storeFile);
    if (!counted)
        return damagedBackup(counted.error().description);
    // Counts are compared only when the backup is already at the current model version; an older
    // backup passes on the header, integrity and a successful open alone.
    if (manifest->modelVersion == ManagedObjectModel::CurrentVersion &&
        (counted->boxes != manifest->boxes || counted->smartBoxes != manifest->smartBoxes ||
         counted->bookmarks != manifest->bookmarks || counted->tags != manifest->tags))
        return damagedBackup(u"the store does not hold what the manifest counts"_s);
    // Run last, on a copy that has passed every check, so the file restore copies over the store
    // carries no separate log.
    if (Status s = makeSelfContained(checked.storeFile); !s)
        return damagedBackup(s.error().description);
    checked.manifest = *manifest;
    return checked;
}

// QSaveFile writes to a temporary file beside the target and renames it on commit, so the store
// path holds either the old file or the whole new one.
Status copyFileAtomically(const QString& from, const QString& to)
{
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly))
        return archiveError(u"Could not restore the backup."_s, source.errorString());
    QSaveFile target(to);
    // Unbuffered, so that a write that fails is seen: QSaveFile commits a file whose last
    // buffered write failed as if it were whole.
    if (!target.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return archiveError(u"Could not restore the backup."_s, target.errorString());
    QByteArray chunk;
    // Copies in 1 MiB chunks; a short write cancels the save, leaving the target as it was.
    while (!(chunk = source.read(1 << 20)).isEmpty()) {
        if (target.write(chunk) != chunk.size()) {
            target.cancelWriting();
            return archiveError(u"Could not restore the backup."_s, target.errorString());
        }
    }
    if (!target.commit())
        return archiveError(u"Could not restore the backup."_s, target.errorString());
    return {};
}

QString freePath(const QString& folder, const QString& name)
{
    const QDir dir(folder);
    QString candidate = dir.filePath(name);
    const QString stem = QFileInfo(name).completeBaseName(), suffix = QFileInfo(name).suffix();
    // Tries the name itself, then puts a counter before the last suffix: Backup.qfdbackup, then
    // Backup 2.qfdbackup, Backup 3.qfdbackup and so on until a name is free.
    for (int n = 2; QFileInfo::exists(candidate); ++n)
        candidate = dir.filePath(format(u"%@ %d.%@"_s, stem, n, suffix));
    return candidate;
}

} // namespace

// ------------------------------------------------------------ ArchiveExport

Status ArchiveExport::exportAsQFD(ObjectContext& context, const QString& path)
{
    Queries q(context);
    // Both lists come back sorted, so the document keeps the store's order of boxes and, within
    // each box, of bookmarks.
    const std::optional<QList<Box*>> boxes = q.fetchSortedBoxes();
    const std::optional<QList<Box*>> smartBoxes = q.fetchSortedSmartBoxes();
    if (!boxes || !smartBoxes)
        return archiveError(u"Could not export bookmarks."_s,
                            u"The boxes could not be read from the store."_s);

    QJsonArray boxesJson, smartJson, bookmarksJson;
    for (Box* box : *boxes) {
        QJsonObject json = attributesJson(box);
        // The uuid is added after attributesJson because skippedKeys keeps it out of the attribute
        // pass.
        json.insert(u"uuid"_s, box->uuid());
        // Any entity other than Inbox is labelled Box, the only other kind parseDocument accepts.
        json.insert(u"kind"_s, box->entityName() == u"Inbox"_s ? u"Inbox"_s : u"Box"_s);
        boxesJson.append(json);
        // Bookmarks are gathered through the box holding them, so only bookmarks in a fetched box
        // are exported.
        for (Bookmark* b : box->sortedBookmarks()) {
            QJsonObject bj = attributesJson(b);
            bj.insert(u"uuid"_s, b->uuid());
            bj.insert(u"box"_s, box->uuid());
            bj.insert(u"tags"_s, QJsonArray::fromStringList(b->sortedTagStrings()));
            // An icon with an empty image is left out, so the import keeps whatever icon the
            // receiving store has.
            if (BookmarkIcon* icon = b->icon(); icon && !icon->image().isEmpty())
                bj.insert(u"icon"_s, QString::fromLatin1(icon->image().toBase64()));
            bookmarksJson.append(bj);
        }
    }
    for (Box* box : *smartBoxes) {
        // The all-bookmarks box is built in: every store has its own.
        if (box->entityName() != u"SmartBox"_s)
            continue;
        QJsonObject json = attributesJson(box);
        json.insert(u"uuid"_s, box->uuid());
        // The predicate is written from predicateFormat, replacing any value attributesJson put
        // under the same key.
        json.insert(u"predicate"_s, static_cast<SmartBox*>(box)->predicateFormat());
        smartJson.append(json);
    }
    // modelVersion, application and date are not read back by parseDocument, which checks only
    // format and version.
    const QJsonObject root{{u"format"_s, ExportFormatName},
                           {u"version"_s, DocumentVersion},
                           {u"modelVersion"_s, ManagedObjectModel::CurrentVersion},
                           {u"application"_s, applicationShortVersion()},
                           {u"date"_s, Clock::currentDateTime().toUTC().toString(Qt::ISODateWithMs)},
                           {u"boxes"_s, boxesJson},
                           {u"smartBoxes"_s, smartJson},
                           {u"bookmarks"_s, bookmarksJson}};
    ZipArchive zip(path);
    // Compact JSON in a single zip entry; a failure in open, write or close fails the export,
    // naming the file.
    if (!zip.open() || !zip.writeData(QJsonDocument(root).toJson(QJsonDocument::Compact), ExportEntry) ||
        !zip.close())
        return archiveError(
            u"Could not export bookmarks."_s,
            format(u"The archive \"%@\" could not be written."_s, QFileInfo(path).fileName()));
    return {};
}

Result<ArchiveMergeReport> ArchiveExport::importFromQFD(ObjectContext& context, const QString& path)
{
    // The extracted files live in this folder and are removed with it when the function returns.
    QTemporaryDir folder;
    if (!folder.isValid())
        return archiveError(u"Could not import the archive."_s, u"No temporary folder could be made."_s);
    Error unzipError;
    if (!ZipArchive::unzipFileAtPath(path, folder.path(), true, {}, &unzipError, nullptr, archiveLimits()))
        return damagedExport(unzipError.description);
    QFile file(folder.filePath(ExportEntry));
    if (!file.open(QIODevice::ReadOnly))
        return damagedExport(u"the archive holds no export document"_s);
    Result<Document> parsed = parseDocument(file.readAll());
    if (!parsed)
        return parsed.error();
    const Document& document = *parsed;

    // Everything is checked before the first change.
    Queries q(context);
    // Check pass: every bookmark must name a box in the document or an existing store box whose
    // entity is exactly Box; an existing Inbox or SmartBox does not qualify.
    QSet<QString> documentBoxes;
    for (const DocumentObject& box : document.boxes)
        documentBoxes.insert(box.uuid);
    for (const DocumentObject& b : document.bookmarks) {
        if (documentBoxes.contains(b.boxUuid))
            continue;
        Box* box = q.fetchAnyBoxWithUUID(b.boxUuid);
        if (!box || box->entityName() != u"Box"_s)
            return damagedExport(format(u"bookmark %@ belongs to no box"_s, b.uuid));
    }
    // The groups are looked up before merging because new boxes are appended to them.
    Group* boxesGroup = q.fetchBoxesGroup();
    Group* smartGroup = q.fetchSmartBoxesGroup();
    if (!boxesGroup || !smartGroup)
        return archiveError(u"Could not import the archive."_s, u"The store has no boxes group."_s);

    ArchiveMergeReport report;
    // Undo is off for every change the merge makes and back on before saving; no return lies in
    // between, so it is always switched back on.
    context.disableUndo();
    // Maps each document box uuid to the store box its bookmarks should join, which for a merged
    // inbox is a box with another uuid.
    QHash<QString, Box*> boxByUuid;
    auto mergeBox = [&](const DocumentObject& source, bool smart) {
        Box* present = q.fetchAnyBoxWithUUID(source.uuid);
        const QString entity = smart ? u"SmartBox"_s : (source.kind == u"Inbox"_s ? u"Inbox"_s : u"Box"_s);
        // An inbox from another store has another uuid, so it is merged into this store's inbox;
        // when there is none, a plain Box is created in its place.
        if (!present && source.kind == u"Inbox"_s)
            present = q.fetchInbox();
        if (!present) {
            Box* box =
                appendToGroup(context, smart ? smartGroup : boxesGroup, smart ? u"SmartBox"_s : u"Box"_s);
            // keepPlace skips the source's sortIndex, so the new box keeps the end place
            // appendToGroup gave it.
            applyAttributes(box, source, true);
            box->setUuid(source.uuid);
            ++(smart ? report.smartBoxesAdded : report.boxesAdded);
            boxByUuid.insert(source.uuid, box);
            return;
        }
        // An object of another kind under the same uuid is not this one: leave it.
        if (present->entityName() != entity) {
            ++report.unchanged;
            return;
        }
        // Recorded before the date test, so bookmarks still join a box whose own attributes are
        // left unchanged.
        boxByUuid.insert(source.uuid, present);
        if (!isNewer(source, present->dateModified())) {
            ++report.unchanged;
            return;
        }
        applyAttributes(present, source, true);
        ++(smart ? report.smartBoxesUpdated : report.boxesUpdated);
    };
    // All boxes are merged before any bookmark, so boxByUuid is complete when bookmarks look up
    // their box.
    for (const DocumentObject& box : document.boxes)
        mergeBox(box, false);
    for (const DocumentObject& box : document.smartBoxes)
        mergeBox(box, true);

    QHash<QString, Bookmark*> present;
    QStringList uuids;
    for (const DocumentObject& b : document.bookmarks)
        uuids << b.uuid;
    // Existing bookmarks are fetched 500 uuids at a time; 1200 uuids make three queries of 500,
    // 500 and 200.
    for (qsizetype i = 0; i < uuids.size(); i += 500) {
        if (auto found = q.fetchBookmarksWithUUIDs(uuids.mid(i, 500))) {
            for (Bookmark* b : *found)
                present.insert(b->uuid(), b);
        }
    }
    QHash<QString, Tag*> tags;
    // Every tag is loaded once by string; tagWithString creates a missing tag only the first time,
    // so two bookmarks with the same new tag share one Tag.
    if (auto all = context.executeFetchRequest(FetchRequest::forEntity(u"Tag"_s))) {
        for (Tag* tag : objectsCast<Tag>(*all))
            tags.insert(tag->string(), tag);
    }
    auto tagWithString = [&](const QString& string) {
        // operator[] inserts a null entry for a new string, which the reference lets the branch
        // fill in place.
        Tag*& tag = tags[string];
        if (!tag) {
            tag = context.insert<Tag>();
            tag->setString(string);
        }
        return tag;
    };
    for (const DocumentObject& source : document.bookmarks) {
        Bookmark* bookmark = present.value(source.uuid);
        // An existing bookmark whose source is not strictly newer is left entirely alone, box,
        // tags and icon included.
        if (bookmark && !isNewer(source, bookmark->dateModified())) {
            ++report.unchanged;
            continue;
        }
        const bool added = !bookmark;
        if (added) {
            bookmark = context.insert<Bookmark>();
            bookmark->setUuid(source.uuid);
        }
        // Boxes not in boxByUuid are looked up in the store by uuid, as the check pass did.
        Box* box = boxByUuid.value(source.boxUuid);
        if (!box)
            box = q.fetchAnyBoxWithUUID(source.boxUuid);
        bookmark->setBox(box);
        // Tags are made to match the source: ones not wanted are removed, then wanted non-empty
        // names not yet held are added.
        const QSet<QString> wanted(source.tags.cbegin(), source.tags.cend());
        for (Tag* tag : bookmark->tags()) {
            if (!wanted.contains(tag->string()))
                bookmark->removeFromMany(u"tags"_s, tag);
        }
        const QStringList have = bookmark->sortedTagStrings();
        for (const QString& name : wanted) {
            if (!name.isEmpty() && !have.contains(name))
                bookmark->addToMany(u"tags"_s, tagWithString(name));
        }
        // An icon is only ever added or replaced; a source without one leaves the present icon as
        // it is.
        if (source.icon) {
            BookmarkIcon* icon = bookmark->icon();
            if (!icon) {
                icon = context.insert<BookmarkIcon>();
                bookmark->setIcon(icon);
            }
            icon->setImage(*source.icon);
        }
        // keepPlace is false for bookmarks, so the source's sortIndex, if any, is taken over.
        applyAttributes(bookmark, source, false);
        ++(added ? report.bookmarksAdded : report.bookmarksUpdated);
    }
    context.enableUndo();
    // A failed save returns its error with the changes still made in the context.
    if (Status saved = context.save(); !saved)
        return saved.error();
    return report;
}

// ------------------------------------------------------------ Backup

QString Backup::previousStoreFileName(const QDateTime& when)
{
    // Local time in the pattern yyyy-MM-dd HH.mm.ss, with dots between the time parts; restore
    // passes the name through freePath in case it is already taken.
    return u"Quillfold Before Restore "_s + when.toLocalTime().toString(u"yyyy-MM-dd HH.mm.ss"_s) +
           u".qfdbackup"_s;
}

Result<BackupManifest> Backup::backupAction(ObjectContext& context, const QString& path)
{
    // Backs up the context's own database.
    return backupDatabase(context.database(), path);
}

Result<BackupManifest> Backup::backupDatabase(Database& database, const QString& path)
{
    auto failed = [&](const QString& reason) {
        return archiveError(u"Could not create the backup."_s,
                            format(u"The backup \"%@\" could not be written."_s, QFileInfo(path).fileName()),
                            reason);
    };
    QTemporaryDir folder;
    if (!folder.isValid())
        return failed(u"no temporary folder"_s);
    const QString copy = folder.filePath(StoreEntry);
    // The live database is copied first, and every later step works on the copy.
    if (Status s = database.backupTo(copy); !s)
        return failed(s.error().description);
    // Counted from the copy itself, so that the manifest describes exactly what the
    // archive holds, whatever happened to the store meanwhile.
    Result<BackupManifest> manifest = countStore(copy);
    if (!manifest)
        return failed(manifest.error().description);
    if (Status s = makeSelfContained(copy); !s)
        return failed(s.error().description);
    // The date is taken after counting and checkpointing; the folder holding the copy is removed
    // when the function returns.
    manifest->date = Clock::currentDateTime();

    ZipArchive zip(path);
    // The store is zipped before its manifest; a failure at any step fails the whole backup.
    if (!zip.open() || !zip.writeFileAtPath(copy, StoreEntry) ||
        !zip.writeData(manifestJson(*manifest), ManifestEntry) || !zip.close())
        return failed(u"the archive could not be written"_s);
    return *manifest;
}

Result<BackupManifest> Backup::verify(const QString& path)
{
    // Runs the same checks as restore and then drops the extracted copy, returning only the
    // manifest.
    Result<CheckedBackup> checked = extractAndCheck(path);
    if (!checked)
        return checked.error();
    return checked->manifest;
}

Result<RestoreOutcome> Backup::restore(const QString& path, const QString& storePath)
{
    // Every check runs before anything at storePath is touched, so a refused backup leaves the
    // store as it was.
    Result<CheckedBackup> checked = extractAndCheck(path);
    if (!checked)
        return checked.error();

    RestoreOutcome outcome;
    outcome.manifest = checked->manifest;
    const QString folder = QFileInfo(storePath).absolutePath();
    if (!QDir().mkpath(folder))
        return archiveError(u"Could not restore the backup."_s,
                            format(u"The folder \"%@\" could not be made."_s, folder));

    if (QFileInfo::exists(storePath)) {
        // The present store is kept before anything is replaced; without that copy
        // nothing is replaced.
        const QString keep = freePath(folder, previousStoreFileName(Clock::currentDateTime()));
        // The present store is opened and saved with backupDatabase, so the kept copy is an
        // ordinary backup archive that restore accepts.
        Database current;
        Status kept = current.open(storePath, Database::OpenMode::ReadWrite);
        if (kept) {
            Result<BackupManifest> made = backupDatabase(current, keep);
            if (!made)
                kept = made.error();
        }
        // Closed before the store file is replaced below.
        current.close();
        if (!kept) {
            // A store too damaged to back up is kept file by file.
            const QString raw = freePath(folder, QFileInfo(keep).completeBaseName() + u".db"_s);
            if (!QFile::copy(storePath, raw))
                return archiveError(u"Could not restore the backup."_s,
                                    u"The present store could not be kept, so it was left as it is."_s);
            // The log copy's result is ignored, since a store need not have a log file.
            QFile::copy(storePath + u"-wal"_s, raw + u"-wal"_s);
            outcome.previousStoreBackup = raw;
        } else {
            outcome.previousStoreBackup = keep;
        }
        logLine(format(u"Kept the store before restoring at %@"_s, outcome.previousStoreBackup));
    }
    // A log left by the old store would be applied to the new one.
    QFile::remove(storePath + u"-wal"_s);
    QFile::remove(storePath + u"-shm"_s);
    // The checked copy replaces the store in one step; previousStoreBackup stays empty when there
    // was no store to keep.
    if (Status s = copyFileAtomically(checked->storeFile, storePath); !s)
        return s.error();
    logLine(format(u"Restored the store from %@"_s, path));
    return outcome;
}

} // namespace quillfold
