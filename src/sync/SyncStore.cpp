/*
 * Keeps a register of write clocks for every synced object and turns local changes into change
 * files. As the context's save observer, willWriteSave runs inside each save and adds upserts to
 * sync_clock that stamp the touched properties, tag words and alive flag with a clock and this
 * device, marking those rows dirty. While m_merge is set, the writers' clocks are kept and only
 * repairs and side effects get local stamps. seal later reads the dirty rows, or every synced row
 * right after attach, builds each object's current record (or a tombstone), writes numbered files,
 * and clears the flags. Device ids are interned as small indexes in sync_device and cached in two
 * maps.
 */
#include "SyncStore.h"

#include "SyncErrors.h"
#include "base/Clock.h"
#include "model/Entities.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <array>

#include <sqlite3.h>

using namespace Qt::StringLiterals;

namespace quillfold {

// ---------------------------------------------------------------- clocks

void Clocks::setProperty(int index, Stamp s)
{
    // An exception is kept only where it differs from the base. For example, with base {5, 0},
    // setProperty(3, {5, 0}) drops key 3 and setProperty(3, {7, 1}) stores it, which keeps the
    // encoded blob small.
    if (s.clock == base.clock && s.device == base.device)
        properties.remove(index);
    else
        properties.insert(index, s);
}

// This follows the same rule as setProperty: a word stamped at exactly the base clock and device
// needs no entry.
void Clocks::setWord(const QString& w, Stamp s)
{
    if (s.clock == base.clock && s.device == base.device)
        words.remove(w);
    else
        words.insert(w, s);
}

// A full write such as an insert stamps everything at once, so every earlier exception is dropped.
void Clocks::setAll(Stamp s)
{
    base = s;
    properties.clear();
    words.clear();
}

namespace {

// Writes 7 bits per byte, low bits first, and sets the high bit while more bytes follow. For
// example, 300 becomes 0xAC 0x02.
void putVarint(QByteArray& out, quint64 v)
{
    while (v >= 0x80) {
        out.append(char(v | 0x80));
        v >>= 7;
    }
    out.append(char(v));
}

// Advances p past the bytes it reads. It stops at a byte without the high bit, at end, or after 64
// bits, so truncated input yields only the bits read so far.
quint64 getVarint(const char*& p, const char* end)
{
    quint64 v = 0;
    for (int shift = 0; shift < 64 && p < end; shift += 7) {
        const quint8 b = quint8(*p++);
        v |= quint64(b & 0x7f) << shift;
        if (!(b & 0x80))
            break;
    }
    return v;
}

} // namespace

// Packed: base clock and device, then (key, clock, device) per exception, where key is
// index + 1 for a property and 0 followed by the word for a membership.
QByteArray Clocks::encode() const
{
    // Property keys are offset by one so that 0 can mark a word entry. For example, base {10, 2}
    // with property 4 at {12, 3} encodes as 0A 02 05 0C 03.
    QByteArray out;
    putVarint(out, quint64(base.clock));
    putVarint(out, quint64(base.device));
    for (auto it = properties.cbegin(); it != properties.cend(); ++it) {
        putVarint(out, quint64(it.key()) + 1);
        putVarint(out, quint64(it->clock));
        putVarint(out, quint64(it->device));
    }
    for (auto it = words.cbegin(); it != words.cend(); ++it) {
        putVarint(out, 0);
        const QByteArray w = it.key().toUtf8();
        putVarint(out, quint64(w.size()));
        out.append(w);
        putVarint(out, quint64(it->clock));
        putVarint(out, quint64(it->device));
    }
    return out;
}

Clocks Clocks::decode(QByteArrayView blob)
{
    // Missing bytes decode as zeros, so an empty blob yields base {0, 0} with no exceptions.
    Clocks c;
    const char* p = blob.data();
    const char* end = p + blob.size();
    c.base.clock = qint64(getVarint(p, end));
    c.base.device = int(getVarint(p, end));
    while (p < end) {
        const quint64 key = getVarint(p, end);
        if (key == 0) {
            const quint64 n = getVarint(p, end);
            // The length is checked before reading, so a corrupt length never reads past the blob;
            // decoding stops and the remaining entries are dropped.
            if (quint64(end - p) < n)
                break;
            const QString w = QString::fromUtf8(p, qsizetype(n));
            p += n;
            Stamp s;
            s.clock = qint64(getVarint(p, end));
            s.device = int(getVarint(p, end));
            c.words.insert(w, s);
        } else {
            Stamp s;
            s.clock = qint64(getVarint(p, end));
            s.device = int(getVarint(p, end));
            // Subtracting one undoes the offset that encode added.
            c.properties.insert(int(key - 1), s);
        }
    }
    return c;
}

// ---------------------------------------------------------------- what syncs

const QList<SyncedEntity>& syncedEntities()
{
    // Selection, expansion, loading state and per-machine bookkeeping stay local.
    static const QList<SyncedEntity> list{
        {u"BaseNode"_s,
         {u"name"_s, u"sortIndex"_s, u"identifier"_s, u"dateCreated"_s, u"dateModified"_s, u"uuid"_s,
          u"isLeaf"_s, u"isSelectable"_s, u"isEditable"_s, u"isGroupRowStyle"_s, u"parent"_s, u"boxColor"_s,
          u"bookmarksSortKey"_s, u"bookmarksSortAscending"_s, u"bookmarksSubTitle"_s, u"shared"_s,
          u"predicate"_s}},
        {u"Bookmark"_s,
         {u"title"_s, u"url"_s, u"note"_s, u"visits"_s, u"dateCreated"_s, u"dateLastVisited"_s,
          u"dateModified"_s, u"preferredAppData"_s, u"rating"_s, u"label"_s, u"sortIndex"_s, u"uuid"_s,
          u"smartURLString"_s, u"smartDateCreated"_s, u"smartDateLastVisited"_s, u"box"_s,
          QString::fromUtf16(IconImageProperty)}},
        {u"Service"_s, {u"name"_s, u"identifier"_s, u"lastSync"_s, u"uuid"_s, u"box"_s}},
        {u"ServiceRecord"_s,
         {u"serviceIdentifier"_s, u"identifier"_s, u"lastSync"_s, u"data"_s, u"uuid"_s, u"bookmark"_s}},
    };
    // A property's register index is its position in its list plus one, with index 0 reserved for
    // "@alive". Stored clocks are keyed by that index, so inserting a name anywhere but the end
    // would shift every stamp after it.
    return list;
}

// Returns nullptr for any other root, such as Tag or BookmarkIcon, which willWriteSave handles
// through the bookmarks they belong to.
const SyncedEntity* syncedEntity(const QString& root)
{
    for (const SyncedEntity& e : syncedEntities()) {
        if (e.root == root)
            return &e;
    }
    return nullptr;
}

namespace {

bool keyedByIdentifier(const QString& entity)
{
    // The fixed objects have the same identity on every machine.
    return entity == u"Group"_s || entity == u"Inbox"_s || entity == u"AllBookmarksBox"_s ||
           entity == u"Service"_s;
}

QString gidFor(const QString& root, const QString& entity, const QString& uuid, const QString& identifier)
{
    // For example, a Bookmark with uuid U gets "Bookmark/U". An empty key gives an empty gid,
    // which every caller treats as "not synced".
    const QString key = keyedByIdentifier(entity) ? identifier : uuid;
    return key.isEmpty() ? QString() : root + u'/' + key;
}

SqlValue columnValue(Statement& st, int i)
{
    // SQLite's storage class picks the SqlValue alternative, and NULL becomes monostate.
    switch (st.columnType(i)) {
    case SQLITE_INTEGER:
        return st.columnInt64(i);
    case SQLITE_FLOAT:
        return st.columnDouble(i);
    case SQLITE_TEXT:
        return st.columnText(i);
    case SQLITE_BLOB:
        return st.columnBlob(i);
    default:
        return std::monostate();
    }
}

} // namespace

QString globalIdentifier(const ManagedObject* object)
{
    const EntityDescription* e = object->entity();
    // Only objects whose root entity is synced get a gid. The identifier is read only when the
    // entity has that attribute.
    if (!syncedEntity(e->root->name))
        return {};
    const QString uuid = object->primitiveValue(u"uuid"_s).toString();
    const QString identifier =
        e->attribute(u"identifier"_s) ? object->primitiveValue(u"identifier"_s).toString() : QString();
    return gidFor(e->root->name, e->name, uuid, identifier);
}

// ---------------------------------------------------------------- tables

SyncStore::SyncStore(ObjectContext& context) : m_context(context) {}

SyncStore::~SyncStore() = default;

bool SyncStore::isAttached()
{
    // The presence of sync_meta is the only mark of being attached, and willWriteSave checks the
    // same table.
    return db().tableExists(u"sync_meta"_s);
}

Status SyncStore::attach(const QString& identity)
{
    // Everything happens in one transaction. Old tables are dropped first, so re-attaching starts
    // with an empty register.
    Transaction t(db());
    if (!t.isActive())
        return t.beginStatus();
    for (
        const QString& sql : {
            u"DROP TABLE IF EXISTS sync_meta"_s,
            u"DROP TABLE IF EXISTS sync_device"_s,
            u"DROP TABLE IF EXISTS sync_clock"_s,
            u"DROP TABLE IF EXISTS sync_unresolved"_s,
            u"CREATE TABLE sync_meta (key TEXT PRIMARY KEY, value) WITHOUT ROWID"_s,
            u"CREATE TABLE sync_device (idx INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, applied INTEGER NOT NULL DEFAULT -1)"_s,
            u"CREATE TABLE sync_clock (gid TEXT PRIMARY KEY, c BLOB NOT NULL, dirty INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID"_s,
            // Only the rows waiting to be sent are in this index.
            u"CREATE INDEX sync_clock_dirty ON sync_clock (dirty) WHERE dirty != 0"_s,
            // To-ones whose target this machine has not seen yet.
            u"CREATE TABLE sync_unresolved (gid TEXT NOT NULL, property TEXT NOT NULL, target TEXT NOT NULL, PRIMARY KEY (gid, property)) WITHOUT ROWID"_s,
            u"INSERT INTO sync_device (idx, id) VALUES (0, '')"_s,
        }) {
        // The first failing statement ends attach before commit.
        if (Status s = db().exec(sql); !s)
            return s;
    }
    // This id names the change files "<device>_<seq>.qfc" and tells this machine's stamps apart.
    const QString device = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    // seedAll 1 makes the first seal send every synced row, not just dirty ones.
    const QList<QPair<QString, QVariant>> meta{{u"deviceId"_s, device},
                                               {u"nextSeq"_s, 0},
                                               {u"lastClock"_s, 0},
                                               {u"seedAll"_s, 1},
                                               {u"identity"_s, identity}};
    for (const auto& [key, value] : meta) {
        if (Status s = setMeta(key, value); !s)
            return s;
    }
    // Because row 0 with an empty id already exists, this device gets index 1 (max(idx) + 1).
    if (auto idx = deviceIndex(device, true); !idx)
        return idx.error();
    // Cached indexes from an earlier attach would be stale, so the next lookup reloads them from
    // the table.
    m_deviceIds.clear();
    m_deviceIndexes.clear();
    return t.commit();
}

Status SyncStore::detach()
{
    // All four tables are dropped in one transaction; afterwards isAttached is false and saves
    // stop being recorded.
    Transaction t(db());
    if (!t.isActive())
        return t.beginStatus();
    for (const QString& table : {u"sync_meta"_s, u"sync_device"_s, u"sync_clock"_s, u"sync_unresolved"_s}) {
        if (Status s = db().exec(u"DROP TABLE IF EXISTS "_s + table); !s)
            return s;
    }
    m_deviceIds.clear();
    m_deviceIndexes.clear();
    return t.commit();
}

Result<QString> SyncStore::meta(const QString& key)
{
    auto v = db().scalar(u"SELECT value FROM sync_meta WHERE key = ?"_s, {key});
    if (!v)
        return v.error();
    return v->toString();
}

Status SyncStore::setMeta(const QString& key, const QVariant& value)
{
    // INSERT OR REPLACE lets the same call both create and overwrite a key.
    auto st = db().prepare(u"INSERT OR REPLACE INTO sync_meta (key, value) VALUES (?, ?)"_s);
    if (!st)
        return st.error();
    st->bind(1, key);
    st->bind(2, value);
    return st->run();
}

Result<QString> SyncStore::deviceId()
{
    return meta(u"deviceId"_s);
}

Status SyncStore::loadDevices()
{
    // Fills both directions of the map from the table, index to id and id to index.
    auto st = db().prepare(u"SELECT idx, id FROM sync_device"_s);
    if (!st)
        return st.error();
    m_deviceIds.clear();
    m_deviceIndexes.clear();
    while (st->step()) {
        m_deviceIds.insert(int(st->columnInt64(0)), st->columnText(1));
        m_deviceIndexes.insert(st->columnText(1), int(st->columnInt64(0)));
    }
    return st->ok() ? Status() : Status(db().error(u"sync devices"_s));
}

Result<QList<SyncStore::Device>> SyncStore::devices()
{
    // Reserved row 0 is skipped. The applied column stays -1 until it is set.
    auto st = db().prepare(u"SELECT idx, id, applied FROM sync_device WHERE idx != 0 ORDER BY idx"_s);
    if (!st)
        return st.error();
    QList<Device> list;
    while (st->step())
        list << Device{int(st->columnInt64(0)), st->columnText(1), st->columnInt64(2)};
    return list;
}

Result<int> SyncStore::deviceIndex(const QString& id, bool create)
{
    // The cache is reloaded when the id is unknown, because another call may have added a device
    // since the last load.
    if (m_deviceIndexes.isEmpty() || !m_deviceIndexes.contains(id)) {
        if (Status s = loadDevices(); !s)
            return s.error();
    }
    if (auto it = m_deviceIndexes.constFind(id); it != m_deviceIndexes.cend())
        return *it;
    // -1 means "not registered" and is returned only when creation was not asked for.
    if (!create)
        return -1;
    // A new device takes max(idx) + 1; with rows 0 and 1 present, it gets 2.
    auto st = db().prepare(
        u"INSERT INTO sync_device (idx, id) VALUES ((SELECT max(idx) + 1 FROM sync_device), ?)"_s);
    if (!st)
        return st.error();
    st->bind(1, id);
    if (Status s = st->run(); !s)
        return s.error();
    if (Status s = loadDevices(); !s)
        return s.error();
    return m_deviceIndexes.value(id);
}

QString SyncStore::deviceIdAt(int index)
{
    // An unknown index triggers one reload; if it is still unknown, an empty id comes back.
    if (!m_deviceIds.contains(index))
        loadDevices();
    return m_deviceIds.value(index);
}

int SyncStore::compare(Stamp a, Stamp b)
{
    if (a.clock != b.clock)
        return a.clock < b.clock ? -1 : 1;
    if (a.device == b.device)
        return 0;
    // Ties are broken by device id text, not by index. Indexes are assigned per machine in the
    // order devices are seen, while the ids are the same everywhere, so every machine picks the
    // same winner. For example, {100, "B…"} against {100, "A…"} gives 1.
    const QString da = deviceIdAt(a.device), dbb = deviceIdAt(b.device);
    return da < dbb ? -1 : (da == dbb ? 0 : 1);
}

Result<std::optional<Clocks>> SyncStore::clocksFor(const QString& gid)
{
    // An empty optional means the object has no clock row yet, which callers treat as the lowest
    // clocks.
    auto st = db().prepareCached(u"SELECT c FROM sync_clock WHERE gid = ?"_s);
    if (!st)
        return st.error();
    st->bindText(1, gid);
    if (st->step())
        return std::optional<Clocks>(Clocks::decode(st->columnBlob(0)));
    if (!st->ok())
        return db().error(u"sync clocks"_s);
    return std::optional<Clocks>();
}

qint64 SyncStore::dirtyCount()
{
    auto v = db().scalar(u"SELECT count(*) FROM sync_clock WHERE dirty != 0"_s);
    // A failed query gives -1, so the count alone cannot tell an error from a value.
    return v ? v->toLongLong() : -1;
}

Result<qint64> SyncStore::nextClock()
{
    auto last = meta(u"lastClock"_s);
    if (!last)
        return last.error();
    const qint64 now = Clock::currentDateTimeUtc().toMSecsSinceEpoch();
    // The clock follows wall time but never repeats or goes back. For example, with lastClock 1000
    // and a wall clock reading 900, the result is 1001.
    return std::max(now, last->toLongLong() + 1);
}

// ---------------------------------------------------------------- rows

namespace {

// Reads synced rows of one root table as records.
struct RootReader
{
    const SyncedEntity* synced = nullptr;
    const EntityDescription* root = nullptr;
    QStringList columns;   // selected after id, ent
    QList<int> properties; // register index of each selected column
    // These are positions within columns, or -1 when the root table has no such column.
    int uuidColumn = -1, identifierColumn = -1;
    bool iconImage = false;
};

RootReader makeReader(Database& db, const ManagedObjectModel& model, const SyncedEntity& synced)
{
    RootReader r;
    r.synced = &synced;
    r.root = model.entity(synced.root);
    // Only columns that exist in the table are used.
    const QStringList existing = db.columns(synced.root);
    for (int i = 0; i < synced.properties.size(); ++i) {
        const QString& p = synced.properties.at(i);
        QString column;
        // A property maps to a column of the same name, to name + "_id" for a to-one foreign key
        // (for example "parent" becomes "parent_id"), or to a subquery for the icon image.
        // Properties with none of these are skipped, but the others keep their i + 1 index, so
        // stamps still line up.
        if (existing.contains(p))
            column = p;
        else if (existing.contains(p + u"_id"_s))
            column = p + u"_id"_s;
        else if (p == QString::fromUtf16(IconImageProperty))
            column = u"(SELECT image FROM BookmarkIcon WHERE BookmarkIcon.id = t.icon_id)"_s;
        else
            continue;
        if (p == u"uuid"_s)
            r.uuidColumn = int(r.columns.size());
        if (p == u"identifier"_s)
            r.identifierColumn = int(r.columns.size());
        r.columns << column;
        r.properties << i + 1;
    }
    return r;
}

} // namespace

namespace {

// The key is bound once as ?1. On BaseNode a key may match an identifier or a uuid, and thus more
// than one row, so callers recompute each row's gid to find the right one.
QString whereForGid(const QString& root)
{
    if (root == u"BaseNode"_s)
        return u"(identifier = ?1 OR uuid = ?1)"_s;
    if (root == u"Service"_s)
        return u"identifier = ?1"_s;
    return u"uuid = ?1"_s;
}

} // namespace

qint64 SyncStore::liveKey(const QString& gid)
{
    // The gid splits at its first slash; for example, "Bookmark/U" gives root Bookmark and key U.
    const qsizetype slash = gid.indexOf(u'/');
    const QString root = gid.left(slash);
    const SyncedEntity* synced = syncedEntity(root);
    if (!synced)
        return 0;
    const EntityDescription* rootEntity = m_context.model().entity(root);
    // Roots without an identifier select NULL, so that column reads as empty text and gidFor falls
    // back to the uuid.
    const QString idColumn = rootEntity->attribute(u"identifier"_s) ? u"identifier"_s : u"NULL"_s;
    auto st = db().prepareCached(
        u"SELECT id, ent, uuid, %1 FROM %2 WHERE %3"_s.arg(idColumn, root, whereForGid(root)));
    if (!st)
        return 0;
    st->bindText(1, gid.mid(slash + 1));
    while (st->step()) {
        const EntityDescription* e = m_context.model().entityForCode(int(st->columnInt64(1)));
        // The primary key is returned only for the row whose recomputed gid equals the one asked
        // for; 0 means there is no live row.
        if (e && gidFor(root, e->name, st->columnText(2), st->columnText(3)) == gid)
            return st->columnInt64(0);
    }
    return 0;
}

Result<std::optional<ObjectRecord>> SyncStore::currentRecord(const QString& gid, const Clocks& clocks)
{
    const qsizetype slash = gid.indexOf(u'/');
    const SyncedEntity* synced = syncedEntity(gid.left(slash));
    if (!synced)
        return std::optional<ObjectRecord>();
    const QString key = gid.mid(slash + 1);
    // The columns are the model's: read once per process, not once per object.
    static QHash<QString, RootReader> readers;
    // The cached readers are keyed by root name and shared by every SyncStore in the process.
    auto found = readers.constFind(synced->root);
    if (found == readers.cend())
        found = readers.insert(synced->root, makeReader(db(), m_context.model(), *synced));
    const RootReader& reader = *found;
    const QString where = whereForGid(synced->root);
    auto st = db().prepareCached(
        u"SELECT id, ent, %1 FROM %2 t WHERE %3"_s.arg(reader.columns.join(u", "_s), synced->root, where));
    if (!st)
        return st.error();
    st->bindText(1, key);
    while (st->step()) {
        const EntityDescription* entity = m_context.model().entityForCode(int(st->columnInt64(1)));
        if (!entity)
            continue;
        // Both offsets add 2 because id and ent come first in the row.
        const QString uuid = reader.uuidColumn >= 0 ? st->columnText(2 + reader.uuidColumn) : QString();
        const QString identifier =
            reader.identifierColumn >= 0 ? st->columnText(2 + reader.identifierColumn) : QString();
        if (gidFor(synced->root, entity->name, uuid, identifier) != gid)
            continue;
        ObjectRecord record;
        record.entity = entity->name;
        record.gid = gid;
        // Stamps leave with device ids, not local indexes, because indexes differ between
        // machines.
        auto stamp = [&](Stamp s) { return std::pair{s.clock, deviceIdAt(s.device)}; };
        {
            // "@alive" is the first property, with value 1 and the stamp of register index 0.
            const auto [c, d] = stamp(clocks.property(0));
            record.properties << PropertyRecord{u"@alive"_s, c, d, qint64(1)};
        }
        const qint64 pk = st->columnInt64(0);
        for (int i = 0; i < reader.columns.size(); ++i) {
            const int index = reader.properties.at(i);
            const QString& name = synced->properties.at(index - 1);
            SqlValue value = columnValue(*st, 2 + i);
            // A name that is neither an attribute nor the icon image must be a relationship; names
            // that are neither are skipped.
            if (name != QString::fromUtf16(IconImageProperty) && !entity->attribute(name)) {
                const RelationshipDescription* rel = entity->relationship(name);
                if (!rel)
                    continue;
                // A to-one travels as its target's global id.
                QString target;
                // Only an integer foreign key is followed, and a NULL key gives an empty target.
                if (const qint64* fk = std::get_if<qint64>(&value)) {
                    const SyncedEntity* targetSynced = syncedEntity(rel->destination->root->name);
                    if (targetSynced) {
                        auto t = db().prepareCached(u"SELECT ent, uuid, %1 FROM %2 WHERE id = ?"_s.arg(
                            rel->destination->root->attribute(u"identifier"_s) ? u"identifier"_s : u"NULL"_s,
                            rel->destination->root->name));
                        if (!t)
                            return t.error();
                        t->bindInt64(1, *fk);
                        if (t->step()) {
                            const EntityDescription* te =
                                m_context.model().entityForCode(int(t->columnInt64(0)));
                            if (te)
                                target = gidFor(te->root->name, te->name, t->columnText(1), t->columnText(2));
                        }
                    }
                }
                // A target that cannot be named, whether absent, unsynced or without a key,
                // travels as an empty value.
                value = target.isEmpty() ? SqlValue() : SqlValue(target);
            }
            const auto [c, d] = stamp(clocks.property(index));
            record.properties << PropertyRecord{name, c, d, std::move(value)};
        }
        // Tags travel as "#word" entries with value 1 when present and 0 when absent. Words that
        // have clocks but are no longer present are included so removals are sent too. For
        // example, present {a} with clocked words {a, b} gives "#a" 1 and "#b" 0, sorted for a
        // stable order.
        if (synced->root == u"Bookmark"_s) {
            auto t = db().prepareCached(
                u"SELECT Tag.string FROM Bookmark_tags j JOIN Tag ON Tag.id = j.member WHERE j.owner = ?"_s);
            if (!t)
                return t.error();
            t->bindInt64(1, pk);
            QSet<QString> present;
            while (t->step())
                present.insert(t->columnText(0));
            QStringList words(present.cbegin(), present.cend());
            for (auto it = clocks.words.cbegin(); it != clocks.words.cend(); ++it) {
                if (!present.contains(it.key()))
                    words << it.key();
            }
            words.sort();
            for (const QString& w : std::as_const(words)) {
                const auto [c, d] = stamp(clocks.word(w));
                record.properties << PropertyRecord{u'#' + w, c, d, qint64(present.contains(w) ? 1 : 0)};
            }
        }
        return std::optional<ObjectRecord>(std::move(record));
    }
    if (!st->ok())
        return db().error(u"sync read"_s);
    return std::optional<ObjectRecord>();
}

// ---------------------------------------------------------------- sealing

Result<QStringList> SyncStore::seal(const QString& folder, int objectsPerFile)
{
    // The register changes (dirty flags, seedAll, nextSeq) commit only after every file has been
    // renamed into place.
    Transaction t(db());
    if (!t.isActive())
        return t.beginStatus().error();
    auto device = deviceId();
    auto nextSeqText = meta(u"nextSeq"_s);
    auto seedAll = meta(u"seedAll"_s);
    if (!device || !nextSeqText || !seedAll)
        return (!device ? device.error() : !nextSeqText ? nextSeqText.error() : seedAll.error());
    qint64 seq = nextSeqText->toLongLong();
    if (Status s = loadDevices(); !s)
        return s.error();
    QDir().mkpath(folder);

    QStringList names;
    std::unique_ptr<ChangeFileWriter> writer;
    QString tempPath, finalPath;
    // Each file is written under a hidden ".<name>.tmp" name and then renamed. Any earlier file
    // with the final name is removed first, because QFile::rename does not overwrite.
    auto closeFile = [&]() -> Status {
        if (!writer)
            return {};
        if (Status s = writer->finish(); !s)
            return s;
        writer.reset();
        QFile::remove(finalPath);
        if (!QFile::rename(tempPath, finalPath))
            return syncError(CDEErrorCodeFailedToWriteFile, u"Could not write %1."_s.arg(finalPath));
        return {};
    };
    auto emitRecord = [&](const ObjectRecord& record) -> Status {
        // Output rolls over to a new file after objectsPerFile records. For example, with 500 per
        // file, 1200 records go to sequence numbers n, n + 1 and n + 2.
        if (writer && writer->objectCount() >= objectsPerFile) {
            if (Status s = closeFile(); !s)
                return s;
        }
        if (!writer) {
            const QString name = u"%1_%2.qfc"_s.arg(*device).arg(seq);
            finalPath = folder + u'/' + name;
            tempPath = folder + u"/."_s + name + u".tmp"_s;
            writer = std::make_unique<ChangeFileWriter>(tempPath);
            // The header carries the format version, the model version, the device and the
            // sequence number.
            if (Status s = writer->begin(
                    {ChangeFileWriter::FormatVersion, m_context.model().version(), *device, seq});
                !s)
                return s;
            names << name;
            ++seq;
        }
        writer->add(record);
        return {};
    };
    auto emitGid = [&](const QString& gid, const Clocks& clocks) -> Status {
        auto record = currentRecord(gid, clocks);
        if (!record)
            return record.error();
        if (*record)
            return emitRecord(**record);
        // No row: the object is gone here.
        const Stamp alive = clocks.property(0);
        // With no row left, only "@alive" = 0 is sent, at the stamp of register index 0; the
        // entity field holds the root name.
        ObjectRecord tomb;
        tomb.entity = gid.left(gid.indexOf(u'/'));
        tomb.gid = gid;
        tomb.properties << PropertyRecord{u"@alive"_s, alive.clock, deviceIdAt(alive.device), qint64(0)};
        return emitRecord(tomb);
    };

    // sent keeps an object from going out twice, once from the seed pass and again as a dirty row.
    QSet<QString> sent;
    if (seedAll->toInt() != 0) {
        // Everything in the store, at the clocks it has (the lowest when it has none).
        for (const SyncedEntity& synced : syncedEntities()) {
            const EntityDescription* root = m_context.model().entity(synced.root);
            const QString idColumn = root->attribute(u"identifier"_s) ? u"identifier"_s : u"NULL"_s;
            auto st = db().prepare(u"SELECT ent, uuid, %1 FROM %2 ORDER BY id"_s.arg(idColumn, synced.root));
            if (!st)
                return st.error();
            while (st->step()) {
                const EntityDescription* e = m_context.model().entityForCode(int(st->columnInt64(0)));
                if (!e)
                    continue;
                const QString gid = gidFor(synced.root, e->name, st->columnText(1), st->columnText(2));
                // Rows without a usable uuid or identifier have no gid and are not sent.
                if (gid.isEmpty() || sent.contains(gid))
                    continue;
                auto clocks = clocksFor(gid);
                if (!clocks)
                    return clocks.error();
                if (Status s = emitGid(gid, clocks->value_or(Clocks())); !s)
                    return s.error();
                sent.insert(gid);
            }
            if (!st->ok())
                return db().error(u"sync seal"_s);
        }
    }
    {
        // Only dirty rows the seed pass did not already send are read, in gid order.
        auto st = db().prepare(u"SELECT gid, c FROM sync_clock WHERE dirty != 0 ORDER BY gid"_s);
        if (!st)
            return st.error();
        while (st->step()) {
            const QString gid = st->columnText(0);
            if (sent.contains(gid))
                continue;
            if (Status s = emitGid(gid, Clocks::decode(st->columnBlob(1))); !s)
                return s.error();
        }
        if (!st->ok())
            return db().error(u"sync seal"_s);
    }
    if (Status s = closeFile(); !s)
        return s.error();
    // With nothing written and no seed due, seal returns without committing, since nothing needs
    // recording.
    if (names.isEmpty() && seedAll->toInt() == 0)
        return names;
    // If the commit fails, nextSeq is not advanced, so the next seal reuses the same names and
    // replaces those files.
    if (Status s = db().exec(u"UPDATE sync_clock SET dirty = 0 WHERE dirty != 0"_s); !s)
        return s.error();
    if (Status s = setMeta(u"seedAll"_s, 0); !s)
        return s.error();
    if (Status s = setMeta(u"nextSeq"_s, seq); !s)
        return s.error();
    if (Status s = t.commit(); !s)
        return s.error();
    return names;
}

// ---------------------------------------------------------------- capture

namespace {

struct Touch
{
    // Set for an insert; every property is stamped through setAll.
    bool full = false;
    // Set for a deletion; only register index 0, the alive flag, is stamped.
    bool dead = false;
    // These are register indexes, as returned by SyncedEntity::index.
    QSet<int> properties;
    // These are tag words whose membership changed, in either direction.
    QSet<QString> words;
};

// Reads the tags as stored before this save is written, which gives the "before" side. A failed
// prepare gives an empty set.
QSet<QString> storedWords(Database& db, qint64 bookmarkKey)
{
    QSet<QString> words;
    auto st = db.prepareCached(
        u"SELECT Tag.string FROM Bookmark_tags j JOIN Tag ON Tag.id = j.member WHERE j.owner = ?"_s);
    if (!st)
        return words;
    st->bindInt64(1, bookmarkKey);
    while (st->step())
        words.insert(st->columnText(0));
    return words;
}

} // namespace

Result<std::vector<SaveObserver::Statement>> SyncStore::willWriteSave(Database& database,
                                                                      const Saving& saving)
{
    std::vector<Statement> out;
    // Not attached: the save adds no statements.
    if (!database.tableExists(u"sync_meta"_s))
        return out;
    if (Status s = loadDevices(); !s)
        return s.error();
    auto device = deviceId();
    if (!device)
        return device.error();
    const int own = m_deviceIndexes.value(*device);
    auto clock = nextClock();
    if (!clock)
        return clock.error();
    // During a merge the local clock is pushed past every clock the merge has seen, so repairs win
    // over the records just applied. For example, seenClock 5000 with a clock of 4000 gives 5001.
    qint64 now = *clock;
    if (m_merge)
        now = std::max(now, m_merge->seenClock + 1);
    const Stamp local{now, own};

    QHash<QString, Touch> touched;
    // Only an icon whose bookmark is still alive counts.
    auto bookmarkOfIcon = [](ManagedObject* icon) -> ManagedObject* {
        ManagedObject* b = icon->toOne(u"bookmark"_s);
        return b && !b->isDeleted() ? b : nullptr;
    };
    for (ManagedObject* o : saving.inserted) {
        if (o->entity()->root->name == u"BookmarkIcon"_s) {
            // An icon saved with a new bookmark is already covered by that bookmark's full stamp,
            // so only existing bookmarks get the icon property.
            if (ManagedObject* b = bookmarkOfIcon(o); b && !b->isInserted())
                touched[globalIdentifier(b)].properties.insert(
                    syncedEntity(u"Bookmark"_s)->index(QString::fromUtf16(IconImageProperty)));
            continue;
        }
        const QString gid = globalIdentifier(o);
        if (!gid.isEmpty())
            touched[gid].full = true;
    }
    for (ManagedObject* o : saving.updated) {
        const QString root = o->entity()->root->name;
        const QSet<QString> keys = o->changedSinceSave();
        if (root == u"BookmarkIcon"_s) {
            if (keys.contains(u"image"_s) || keys.contains(u"bookmark"_s)) {
                if (ManagedObject* b = bookmarkOfIcon(o))
                    touched[globalIdentifier(b)].properties.insert(
                        syncedEntity(u"Bookmark"_s)->index(QString::fromUtf16(IconImageProperty)));
            }
            continue;
        }
        // A rename is read from the database before the save lands, so the old string is still
        // there. Every bookmark with the tag has both the old and the new word stamped.
        if (root == u"Tag"_s) {
            if (!keys.contains(u"string"_s))
                continue;
            // A renamed tag changes the memberships of every bookmark it has.
            auto old = database.scalar(u"SELECT string FROM Tag WHERE id = ?"_s, {o->primaryKey()});
            const QString newWord = o->primitiveValue(u"string"_s).toString();
            for (ManagedObject* b : o->toMany(u"bookmarks"_s)) {
                Touch& t = touched[globalIdentifier(b)];
                if (old && !old->toString().isEmpty())
                    t.words.insert(old->toString());
                t.words.insert(newWord);
            }
            continue;
        }
        const SyncedEntity* synced = syncedEntity(root);
        if (!synced)
            continue;
        const QString gid = globalIdentifier(o);
        if (gid.isEmpty())
            continue;
        Touch& t = touched[gid];
        for (const QString& key : keys) {
            // Changed keys outside the synced list, other than tags, are not recorded.
            if (const int index = synced->index(key); index > 0) {
                t.properties.insert(index);
            } else if (key == u"tags"_s) {
                // The symmetric difference marks the added and the removed words. For example,
                // before {a, b} and after {b, c} gives {a, c}.
                const QSet<QString> before = storedWords(database, o->primaryKey());
                QSet<QString> after;
                for (ManagedObject* tag : o->toMany(u"tags"_s)) {
                    if (!tag->isDeleted())
                        after.insert(tag->primitiveValue(u"string"_s).toString());
                }
                t.words.unite(QSet<QString>(before).subtract(after));
                t.words.unite(QSet<QString>(after).subtract(before));
            }
        }
        // Entries where nothing synced changed are dropped.
        if (t.properties.isEmpty() && t.words.isEmpty() && !t.full && !t.dead)
            touched.remove(gid);
    }
    for (ManagedObject* o : saving.deleted) {
        const QString gid = globalIdentifier(o);
        if (gid.isEmpty())
            continue;
        // Deletions that the merge applied itself keep the writer's clock and need no local stamp.
        if (m_merge && m_merge->clocks.contains(gid))
            continue;
        touched[gid].dead = true;
    }

    // Clock rows go many to a statement: a merge of thousands of objects writes as many.
    std::vector<std::array<SqlValue, 3>> rows;
    if (m_merge) {
        // What the merge applied keeps the writers' clocks; only repairs and side
        // effects (objects deleted along with others) are this machine's own writes.
        for (auto it = m_merge->clocks.cbegin(); it != m_merge->clocks.cend(); ++it) {
            Clocks c = it.value();
            bool repaired = false;
            for (int index : m_merge->repairs.value(it.key())) {
                c.setProperty(index, local);
                repaired = true;
            }
            for (const QString& w : m_merge->repairWords.value(it.key())) {
                c.setWord(w, local);
                repaired = true;
            }
            // A merged row is marked dirty only when it was repaired: records applied from others
            // need no resend, while repairs are this machine's writes and must be sent.
            rows.push_back({it.key(), c.encode(), qint64(repaired ? 1 : 0)});
        }
        // Everything else the merge's save did follows from the records, except objects
        // that went along with others (a deleted bookmark's records) and the repairs.
        QHash<QString, Touch> own;
        for (auto it = touched.cbegin(); it != touched.cend(); ++it) {
            if (it->dead && !m_merge->clocks.contains(it.key()))
                own[it.key()].dead = true;
        }
        for (auto it = m_merge->repairs.cbegin(); it != m_merge->repairs.cend(); ++it) {
            if (!m_merge->clocks.contains(it.key()))
                own[it.key()].properties.unite(it.value());
        }
        for (auto it = m_merge->repairWords.cbegin(); it != m_merge->repairWords.cend(); ++it) {
            if (!m_merge->clocks.contains(it.key()))
                own[it.key()].words.unite(it.value());
        }
        // The merge's own inserts and updates are deliberately dropped from touched, since their
        // clocks came from the records.
        touched = std::move(own);
    }
    for (auto it = touched.cbegin(); it != touched.cend(); ++it) {
        auto existing = clocksFor(it.key());
        if (!existing)
            return existing.error();
        Clocks c = existing->value_or(Clocks());
        const Touch& t = it.value();
        // setAll runs first so that stamps set after it become exceptions over the new base, or
        // vanish when equal to it.
        if (t.full)
            c.setAll(local);
        if (t.dead)
            c.setProperty(0, local);
        for (int index : t.properties)
            c.setProperty(index, local);
        for (const QString& w : t.words)
            c.setWord(w, local);
        // Rows written outside a merge are always dirty, so the next seal sends them.
        rows.push_back({it.key(), c.encode(), qint64(1)});
    }
    // Each statement binds at most 600 parameters; for example, 450 rows become statements of 200,
    // 200 and 50 rows.
    constexpr size_t perStatement = 200;
    for (size_t first = 0; first < rows.size(); first += perStatement) {
        const size_t n = std::min(perStatement, rows.size() - first);
        Statement st;
        // dirty = max(...) keeps a row pending when a later write, such as an unrepaired merge
        // row, arrives with 0.
        st.sql =
            u"INSERT INTO sync_clock (gid, c, dirty) VALUES %1 ON CONFLICT (gid) DO UPDATE SET c = excluded.c, dirty = max(dirty, excluded.dirty)"_s
                .arg(QStringList(qsizetype(n), u"(?, ?, ?)"_s).join(u", "_s));
        st.values.reserve(3 * n);
        for (size_t i = first; i < first + n; ++i)
            for (SqlValue& v : rows[i])
                st.values.push_back(std::move(v));
        out.push_back(std::move(st));
    }
    if (!touched.isEmpty() || m_merge)
        out.push_back({u"INSERT OR REPLACE INTO sync_meta (key, value) VALUES ('lastClock', ?)"_s, {now}});
    if (m_merge) {
        // The merge's extra statements run after the clock rows, within the same save.
        for (Statement& s : m_merge->extra)
            out.push_back(s);
    }
    return out;
}

Status SyncStore::writeMergeAlone()
{
    // Records a merge that changed no objects by running the observer's statements in a
    // transaction of its own. Outside a merge, the empty save produces no statements.
    Transaction t(db());
    if (!t.isActive())
        return t.beginStatus();
    const QList<ManagedObject*> none;
    auto statements = willWriteSave(db(), Saving{none, none, none});
    if (!statements)
        return statements.error();
    for (const Statement& s : *statements) {
        auto st = db().prepare(s.sql);
        if (!st)
            return st.error();
        for (size_t i = 0; i < s.values.size(); ++i)
            st->bindValue(int(i) + 1, s.values[i]);
        if (Status r = st->run(); !r)
            return r;
    }
    return t.commit();
}

// ---------------------------------------------------------------- installing

SyncStore* installSyncEngine(ObjectContext& context)
{
    // Each context gets at most one store; a second call returns the first.
    if (SyncStore* existing = syncStoreFor(context))
        return existing;
    // SyncStore is not a QObject, so a child QObject of the context holds the pointer and deletes
    // the store when the context destroys it.
    auto* store = new SyncStore(context);
    // Owned by the context: it lives exactly as long as the saves it watches.
    QObject* holder = new QObject(&context);
    holder->setObjectName(u"quillfold-sync-store"_s);
    holder->setProperty("syncStore", QVariant::fromValue(static_cast<void*>(store)));
    QObject::connect(holder, &QObject::destroyed, [store] { delete store; });
    context.setSaveObserver(store);
    return store;
}

SyncStore* syncStoreFor(ObjectContext& context)
{
    // The holder is found by name among direct children only, and its void* is cast back to the
    // store.
    if (QObject* holder = context.findChild<QObject*>(u"quillfold-sync-store"_s, Qt::FindDirectChildrenOnly))
        return static_cast<SyncStore*>(holder->property("syncStore").value<void*>());
    return nullptr;
}

} // namespace quillfold
