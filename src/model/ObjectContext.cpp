/*
 * Keeps every ManagedObject of one SQLite store and moves data between them and the store. open
 * readies the connection and schema, faults load in batch groups on first read, and fetch requests
 * compile predicates to SQL and merge the rows with objects changed in memory. Setters report
 * through noteChange, and processPendingChanges turns the changes of one event-loop turn into an
 * objectsDidChange signal and one undo step. save gathers the inserted, updated and deleted sets
 * into a SaveJob of SQL steps under BEGIN IMMEDIATE and runs it here or on a background thread;
 * every later save, open, rollback and the destructor wait for that thread. Objects are registered
 * by root entity and key in m_objects and owned by m_owned, from which forgetObjects frees them.
 */
#include "ObjectContext.h"

#include "SqlPredicate.h"

#include "base/Log.h"
#include "base/Text.h"
#include "predicate/Evaluator.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <map>

#include <sqlite3.h>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {

// Comma-separated bind markers for one row of values: 3 gives "?,?,?", and 0 gives an empty
// string.
QString placeholders(qsizetype n)
{
    QString s;
    s.reserve(n * 2);
    for (qsizetype i = 0; i < n; ++i)
        s += (i ? u",?"_s : u"?"_s);
    return s;
}

// The condition that picks the rows of some entities of one table: none when they are all
// the table holds (reading the entity code would cost a look at every row).
QString entityCondition(const QList<const EntityDescription*>& entities, const QString& alias = u"t"_s)
{
    // "0" is a condition no row meets, so an empty entity list fetches nothing.
    if (entities.isEmpty())
        return u"0"_s;
    // All entities are taken to share the first one's root. A request for Bookmark, whose table
    // holds no other entity, gets "1". One naming part of a hierarchy gets the codes, for example
    // "t.ent IN (3,5)" for two entities coded 3 and 5.
    if (entities.size() == entities.first()->root->selfAndDescendants.size())
        return u"1"_s;
    QStringList codes;
    for (const EntityDescription* e : entities)
        codes << QString::number(e->code);
    return u"%1.ent IN (%2)"_s.arg(alias, codes.join(u','));
}

// The ORDER BY of sort descriptors that all sort by stored attributes, in the same order as
// sortObjects gives (ties by key, as a stable sort of rows read in key order keeps them);
// none when some key is computed or reads differently in memory (addresses, identities).
std::optional<QString> orderByClause(const QList<SortDescriptor>& sort, const EntityDescription* entity)
{
    // With no descriptors it returns nullopt, and fetchObjects then neither orders in SQL nor
    // sorts in memory.
    if (sort.isEmpty())
        return std::nullopt;
    QStringList terms;
    for (const SortDescriptor& sd : sort) {
        const AttributeDescription* a = entity->attribute(sd.key);
        // A single key the store cannot order like memory drops the whole clause: unknown names
        // (computed keys), transient attributes, Url attributes and "uuid". fetchObjects then
        // sorts the results with sortObjects.
        if (!a || a->transient || a->type == AttributeType::Url || sd.key == u"uuid"_s)
            return std::nullopt;
        // Only String attributes get a collation, chosen by comparison: Natural, CaseInsensitive,
        // or QF_UTF16 otherwise. Other types keep SQLite's own ordering of their stored values.
        const bool text = a->type == AttributeType::String;
        QString collation;
        if (text && sd.comparison == SortDescriptor::Comparison::Natural)
            collation = u" COLLATE QF_NATURAL"_s;
        else if (text && sd.comparison == SortDescriptor::Comparison::CaseInsensitive)
            collation = u" COLLATE QF_LOCALIZED_CI"_s;
        else if (text)
            collation = u" COLLATE QF_UTF16"_s;
        terms << u"t.%1%2 %3"_s.arg(sd.key, collation, sd.ascending ? u"ASC"_s : u"DESC"_s);
    }
    // The key breaks ties: sorting by title descending gives "t.title COLLATE QF_UTF16 DESC,
    // t.id".
    terms << u"t.id"_s;
    return terms.join(u", "_s);
}

// Every stored column of a root table: attributes and to-one keys of all its entities.
struct TableLayout
{
    // One column per attribute name over the whole hierarchy. The first entity declaring a name
    // fixes its place and type, and later entities with that name share it.
    QStringList attributeColumns; // attribute names
    // Parallel to attributeColumns.
    QList<AttributeType> attributeTypes;
    // Names from columnName(), without duplicates; they are placed after all attribute columns.
    QStringList relationColumns;  // "<name>_id"
};

// Walks root->selfAndDescendants in order, so columns follow that order. Transient attributes and
// to-many relationships get no column here.
TableLayout computeLayout(const EntityDescription* root)
{
    TableLayout layout;
    for (const EntityDescription* e : root->selfAndDescendants) {
        for (const AttributeDescription& a : e->attributes) {
            if (a.transient || layout.attributeColumns.contains(a.name))
                continue;
            layout.attributeColumns << a.name;
            layout.attributeTypes << a.type;
        }
        for (const RelationshipDescription* r : e->relationships) {
            if (!r->toMany && !layout.relationColumns.contains(r->columnName()))
                layout.relationColumns << r->columnName();
        }
    }
    return layout;
}

// Where each attribute and to-one key of one entity sits among a table's data columns.
struct EntityColumns
{
    std::vector<int> attributeColumn; // by attribute index; -1 for transients
    std::vector<int> relationColumn;  // by relationship index; -1 for to-many
    // Attribute plus to-one columns of the whole table, not counting id and ent.
    int columnCount = 0;
};

// Computed once per root and kept for the life of the process.
const TableLayout& layoutFor(const EntityDescription* root)
{
    static QHash<const EntityDescription*, TableLayout> cache;
    auto it = cache.find(root);
    if (it == cache.end())
        it = cache.insert(root, computeLayout(root));
    return *it;
}

// To-one positions come after every attribute column of the table. With 20 attribute columns, a
// to-one whose column is second in relationColumns maps to 21, and loadRow, reading after id and
// ent, finds it at statement column 23.
const EntityColumns& columnsFor(const EntityDescription* entity)
{
    static QHash<const EntityDescription*, EntityColumns> cache;
    auto it = cache.find(entity);
    if (it != cache.end())
        return *it;
    const TableLayout& layout = layoutFor(entity->root);
    EntityColumns columns;
    for (const AttributeDescription& a : entity->attributes)
        columns.attributeColumn.push_back(a.transient ? -1 : int(layout.attributeColumns.indexOf(a.name)));
    for (const RelationshipDescription* r : entity->relationships) {
        columns.relationColumn.push_back(
            r->toMany ? -1 : int(layout.attributeColumns.size() + layout.relationColumns.indexOf(r->columnName())));
    }
    columns.columnCount = int(layout.attributeColumns.size() + layout.relationColumns.size());
    return *cache.insert(entity, std::move(columns));
}

} // namespace

// Registering ChangeSet lets it travel in QVariant and through queued signal connections.
ObjectContext::ObjectContext(const ManagedObjectModel& model, QObject* parent) : QObject(parent), m_model(model)
{
    qRegisterMetaType<quillfold::ChangeSet>();
}

// It waits on the database directly, so a failure here is only logged and no object is marked
// unsaved again.
ObjectContext::~ObjectContext()
{
    // A background save uses this context's statements: it ends before they go.
    if (Status s = m_db.waitForBackground(); !s)
        logLine(format(u"A background save failed: %@"_s, s.error().debugDescription()));
}

// ---------------------------------------------------------------- opening

Status ObjectContext::open(const QString& path)
{
    // A file with content must show a user version in its header before a connection is opened; a
    // missing or empty file is created below.
    const QFileInfo info(path);
    const bool existed = info.exists() && info.size() > 0;
    if (existed && !Database::readUserVersionFromHeader(path)) {
        return makeError({}, tr("The store could not be opened."),
                         tr("\"%1\" is not a Quillfold store.").arg(info.fileName()), 259);
    }
    // The previous background save is settled before the connection it runs on is replaced. On
    // failure, waitForBackgroundSave has already handed its objects to restoreUnsaved.
    if (Status s = waitForBackgroundSave(); !s)
        logLine(format(u"A background save failed: %@"_s, s.error().debugDescription()));
    m_insertStatements.clear(); // they belong to the connection being replaced
    if (Status s = m_db.open(path, Database::OpenMode::ReadWriteCreate); !s)
        return s;

    // A save that returned is on disk; readers never block the writer.
    m_db.exec(u"PRAGMA journal_mode = WAL"_s);
    m_db.exec(u"PRAGMA synchronous = FULL"_s);
    m_db.exec(u"PRAGMA foreign_keys = OFF"_s);
    // Large saves touch many index pages (uuids are random): keep more of them in memory.
    m_db.exec(u"PRAGMA cache_size = -32768"_s);
    // A statement that writes many rows keeps the pages it changes in a statement
    // journal, so that it can be undone alone; in a temporary file that costs two system
    // calls per page, in memory it costs a copy.
    m_db.exec(u"PRAGMA temp_store = MEMORY"_s);
    registerSqlFunctions(m_db);

    auto version = m_db.userVersion();
    if (!version) {
        m_db.close();
        return version.error();
    }
    auto tableCount = m_db.scalar(u"SELECT count(*) FROM sqlite_master WHERE type = 'table'"_s);
    if (!tableCount) {
        const Error e = tableCount.error();
        m_db.close();
        return e;
    }
    // Version 0 with tables is some other SQLite database and is refused. Version 0 with no table
    // is a fresh file that createOrMigrateSchema builds from scratch, as
    // createOrMigrateSchema(m_db, m_model, 0), and it then counts as the current version. A higher
    // version is refused and a lower one is migrated.
    m_openedVersion = *version;
    if (*version == 0 && tableCount->toInt() > 0) {
        m_db.close();
        return makeError({}, tr("The store could not be opened."),
                         tr("\"%1\" is not a Quillfold store.").arg(info.fileName()), 259);
    }
    if (*version > ManagedObjectModel::CurrentVersion) {
        m_db.close();
        return makeError({}, tr("The store could not be opened."),
                         tr("\"%1\" was written by a newer version of Quillfold.").arg(info.fileName()), 134100);
    }
    if (*version == 0)
        m_openedVersion = ManagedObjectModel::CurrentVersion;
    if (*version < ManagedObjectModel::CurrentVersion) {
        if (Status s = createOrMigrateSchema(m_db, m_model, *version); !s) {
            m_db.close();
            return s;
        }
    }

    // The store's UUID is the host of every object address; objectWithURI rejects addresses that
    // name another store.
    auto uuid = m_db.scalar(u"SELECT value FROM Metadata WHERE key = 'StoreUUID'"_s);
    if (!uuid) {
        const Error e = uuid.error();
        m_db.close();
        return e;
    }
    m_storeUUID = uuid->toString();

    // Keys are handed out per root table from max(id) + 1. An empty table gives NULL, read as 0,
    // so its first key is 1. prepareSave checks them again against other writers.
    for (const EntityDescription* root : m_model.rootEntities()) {
        auto max = m_db.scalar(u"SELECT max(id) FROM %1"_s.arg(root->tableName()));
        if (!max) {
            const Error e = max.error();
            m_db.close();
            return e;
        }
        m_nextKey[root] = max->toLongLong() + 1;
    }
    return {};
}

// ---------------------------------------------------------------- objects

const EntityDescription* ObjectContext::entityOrWarn(const QString& name) const
{
    const EntityDescription* entity = m_model.entity(name);
    if (!entity)
        logLine(format(u"Unknown entity %@"_s, name));
    return entity;
}

// A new object starts as a fault with empty values and one unresolved slot per relationship. It is
// owned through m_owned and registered under its root, so one key names one object across all
// entities of a table; an earlier registration of the same key is replaced.
ManagedObject* ObjectContext::createObject(const EntityDescription* entity, qint64 pk)
{
    ManagedObject* object = entity->factory ? entity->factory() : new ManagedObject;
    object->m_context = this;
    object->m_entity = entity;
    object->m_pk = pk;
    object->m_relations.resize(size_t(entity->relationships.size()));
    m_owned.emplace_back(object);
    m_objects[entity->root].insert(pk, object);
    return object;
}

// Looks up without creating an empty map for an unknown root, and answers nullptr for keys never
// registered.
ManagedObject* ObjectContext::registeredObject(const EntityDescription* root, qint64 pk) const
{
    const auto it = m_objects.constFind(root);
    if (it == m_objects.cend())
        return nullptr;
    return it->value(pk, nullptr);
}

qsizetype ObjectContext::registeredObjectCount() const
{
    qsizetype n = 0;
    for (const auto& map : m_objects)
        n += map.size();
    return n;
}

// Answers a registered object or a new fault. A root without subentities makes its object without
// touching the store, so a key with no row still gets one, and fulfillFault later finds it empty.
// Otherwise one SELECT of ent picks the class; a missing row or an unknown code gives nullptr.
ManagedObject* ObjectContext::objectForRow(const EntityDescription* root, qint64 pk)
{
    if (ManagedObject* o = registeredObject(root, pk))
        return o;
    if (root->selfAndDescendants.size() == 1)
        return createObject(root, pk);
    // The concrete class is needed to create the object: read the row now.
    auto stmt = m_db.prepare(u"SELECT ent FROM %1 WHERE id = ?"_s.arg(root->tableName()));
    if (!stmt)
        return nullptr;
    stmt->bind(1, pk);
    if (!stmt->step())
        return nullptr;
    const EntityDescription* entity = m_model.entityForCode(int(stmt->columnInt64(0)));
    if (!entity)
        return nullptr;
    return createObject(entity, pk);
}

// Only keys above 0 can name rows. An unregistered object is loaded at once so that a missing row
// shows: fulfillFault then leaves it loaded but not in the store, and the last test turns it away.
ManagedObject* ObjectContext::existingObject(const QString& entityName, qint64 primaryKey)
{
    const EntityDescription* entity = m_model.entity(entityName);
    if (!entity || primaryKey <= 0)
        return nullptr;
    ManagedObject* object = registeredObject(entity->root, primaryKey);
    if (!object) {
        object = objectForRow(entity->root, primaryKey);
        if (!object)
            return nullptr;
        fulfillFault(object);
        if (!object->m_loaded)
            return nullptr;
    }
    if (object->m_deleted || !object->isKindOf(entity->name))
        return nullptr;
    if (!object->m_inStore && !object->m_inserted)
        return nullptr;
    return object;
}

// Column order for reads and inserts alike: id, ent, every attribute column, every to-one column.
// fetchObjects qualifies the first two by replacing the leading "id, ent".
QString ObjectContext::selectColumns(const EntityDescription* root) const
{
    const TableLayout& layout = layoutFor(root);
    QStringList cols{u"id"_s, u"ent"_s};
    cols += layout.attributeColumns;
    cols += layout.relationColumns;
    return cols.join(u", "_s);
}

// Fills every attribute and relationship slot of one object from the row the statement stands on,
// reading its columns through columnsFor after firstColumn, and marks the object loaded and in the
// store. It leaves awakeFromFetch to the caller.
void ObjectContext::loadRow(ManagedObject* object, Statement& stmt, int firstColumn)
{
    // Columns follow selectColumns(): attributes of the whole table, then to-one keys.
    const EntityDescription* entity = object->m_entity;
    const EntityColumns& columns = columnsFor(entity);
    // Each value starts invalid, and stays so for a NULL column or a transient attribute.
    object->m_values.assign(size_t(entity->attributes.size()), QVariant());
    // Texts of this row so far: a row often holds one text twice (an address and its
    // absolute form), and the second can share the first's characters.
    QString texts[4];
    int textCount = 0;
    for (int i = 0; i < entity->attributes.size(); ++i) {
        const int col = columns.attributeColumn[size_t(i)];
        if (col < 0)
            continue;
        const int c = firstColumn + col;
        const int storage = stmt.columnType(c);
        if (storage == SQLITE_NULL)
            continue;
        const AttributeType type = entity->attributes.at(i).type;
        QVariant& value = object->m_values[size_t(i)];
        // The common cases read straight from the column; attributeFromSql gives the same.
        if ((type == AttributeType::String || type == AttributeType::Url) && storage == SQLITE_TEXT) {
            // An address stays its stored text until read (ManagedObject::slot): a listing
            // reads the text form, and parsing every address costs time and memory.
            QString text = stmt.columnText(c);
            // Assigning an equal earlier QString makes the two share storage; only the first four
            // texts of a row are remembered.
            for (int t = 0; t < textCount; ++t) {
                if (texts[t] == text) {
                    text = texts[t];
                    break;
                }
            }
            if (textCount < 4)
                texts[textCount++] = text;
            value = QVariant(std::move(text));
        } else if (type == AttributeType::Integer && storage == SQLITE_INTEGER) {
            value = QVariant(qlonglong(stmt.columnInt64(c)));
        } else if (type == AttributeType::Boolean && storage == SQLITE_INTEGER) {
            value = QVariant(stmt.columnInt64(c) != 0);
        } else if (type == AttributeType::Date && (storage == SQLITE_FLOAT || storage == SQLITE_INTEGER)) {
            // Dates are stored as seconds since the epoch, possibly fractional, and read back as
            // UTC milliseconds, rounded: 1.5 becomes 1500.
            value =
                QDateTime::fromMSecsSinceEpoch(qint64(std::llround(stmt.columnDouble(c) * 1000.0)), Qt::UTC);
        } else if (type == AttributeType::Url) {
            // An address whose storage class is not text is also kept as its text form.
            value = QVariant(stmt.columnText(c));
        } else {
            value = attributeFromSql(stmt.column(c), type);
        }
    }
    for (int i = 0; i < entity->relationships.size(); ++i) {
        auto& slot = object->m_relations[size_t(i)];
        // Every slot is reset: a to-one holds only its key (0 for none) and resolves when read,
        // and a to-many list stays unloaded until asked for.
        slot = ManagedObject::RelationSlot();
        const int col = columns.relationColumn[size_t(i)];
        if (col >= 0)
            slot.key = stmt.columnInt64(firstColumn + col);
    }
    object->m_loaded = true;
    object->m_inStore = true;
    ++m_rowsLoaded;
}

// Reads the whole batch group of a fault in one statement. std::exchange empties the group's
// waiting keys, so the next fault of that group finds nothing more to read. A key missing from the
// list is added. Fifty keys fetched together thus cost one SELECT on the first read of any of
// them.
void ObjectContext::fulfillFault(ManagedObject* object)
{
    if (object->m_loaded)
        return;
    const EntityDescription* root = object->m_entity->root;
    QList<qint64> keys{object->m_pk};
    if (object->m_batchGroup >= 0 && size_t(object->m_batchGroup) < m_batchGroups.size()) {
        keys = std::exchange(m_batchGroups[size_t(object->m_batchGroup)].keys, {});
        if (!keys.contains(object->m_pk))
            keys << object->m_pk;
    }
    loadRows(root, keys);
    if (!object->m_loaded) {
        // The row is gone (deleted by another process): an empty object that saves nothing.
        object->m_values.assign(size_t(object->m_entity->attributes.size()), QVariant());
        object->m_loaded = true;
        object->m_inStore = false;
    }
}

namespace {

// Keys as one JSON array, bound to a single parameter that json_each() reads: one
// statement text, kept compiled, serves any number of keys.
QString keyArray(const QList<qint64>& keys)
{
    // Keys 3 and 17 become "[3,17]"; the reserve allows about seven characters per key.
    QString text;
    text.reserve(keys.size() * 7 + 2);
    text += u'[';
    for (qsizetype i = 0; i < keys.size(); ++i) {
        if (i)
            text += u',';
        text += QString::number(keys.at(i));
    }
    text += u']';
    return text;
}

} // namespace

// Loads rows of one table by key through one cached statement text, whatever the count. Rows of
// objects already loaded are skipped, so unsaved values in memory are never overwritten. Objects
// not yet registered are created from the ent column and put into one new batch group, made only
// when needed. Keys with no row are left as they were.
void ObjectContext::loadRows(const EntityDescription* root, const QList<qint64>& keys)
{
    if (keys.isEmpty())
        return;
    auto stmt = m_db.prepareCached(u"SELECT %1 FROM %2 WHERE id IN (SELECT value FROM json_each(?))"_s.arg(
        selectColumns(root), root->tableName()));
    if (!stmt) {
        logLine(format(u"Error: %@ (%@)"_s, stmt.error().description, u"fulfillFault"_s));
        return;
    }
    stmt->bindText(1, keyArray(keys));
    QList<ManagedObject*> awoken;
    int group = -1;
    while (stmt->step()) {
        const qint64 key = stmt->columnInt64(0);
        ManagedObject* o = registeredObject(root, key);
        if (!o) {
            const EntityDescription* concrete = m_model.entityForCode(int(stmt->columnInt64(1)));
            if (!concrete)
                continue;
            o = createObject(concrete, key);
            if (group < 0)
                group = newBatchGroup(root);
            joinBatchGroup(o, group);
        } else if (o->m_loaded) {
            continue;
        }
        loadRow(o, *stmt, 2);
        awoken << o;
    }
    if (!stmt->ok())
        logLine(format(u"Error: %@ (%@)"_s, m_db.lastError(), u"fulfillFault"_s));
    *stmt = Statement(); // back to the cache before awakeFromFetch may read more
    for (ManagedObject* o : awoken)
        o->awakeFromFetch();
}

// Compaction runs when the count reaches a multiple of 1024, so at 1024, and at 2048 if it kept
// growing. If compaction leaves 300 groups, the next one runs when the count reaches 1024 again.
int ObjectContext::newBatchGroup(const EntityDescription* root)
{
    // Groups outlive the fetches that made them; every so often the forgotten ones go.
    if (m_batchGroups.size() >= 1024 && m_batchGroups.size() % 1024 == 0)
        compactBatchGroups();
    // Groups are only appended here, so the indexes handed out stay valid until compactBatchGroups
    // renumbers them.
    m_batchGroups.push_back({root, {}, {}});
    return int(m_batchGroups.size() - 1);
}

// An object belongs to one group at a time: a later join moves it. The older group keeps its key
// among its members, and groupSiblings skips it by checking the object's current group.
void ObjectContext::joinBatchGroup(ManagedObject* object, int group)
{
    object->m_batchGroup = group;
    m_batchGroups[size_t(group)].members << object->m_pk;
}

// Keeps the groups some owned object still points at, in the order m_owned first reaches them, and
// rewrites each object's index to the new place. Groups nobody points at are dropped, along with
// any keys they still hold.
void ObjectContext::compactBatchGroups()
{
    std::vector<int> renumbered(m_batchGroups.size(), -1);
    std::vector<BatchGroup> kept;
    for (const auto& owned : m_owned) {
        ManagedObject* o = owned.get();
        if (o->m_batchGroup < 0 || size_t(o->m_batchGroup) >= m_batchGroups.size())
            continue;
        int& index = renumbered[size_t(o->m_batchGroup)];
        if (index < 0) {
            index = int(kept.size());
            kept.push_back(std::move(m_batchGroups[size_t(o->m_batchGroup)]));
        }
        o->m_batchGroup = index;
    }
    m_batchGroups = std::move(kept);
}

// The object itself comes first, followed by the other loaded, undeleted members of its batch
// group that still need this relationship: an unresolved to-one, or a to-many that is not loaded,
// not gained and belongs to a saved object. Members of another entity find the relationship by its
// description; those without it, such as a Group next to a Box asked for bookmarks, are left out.
QList<ManagedObject*> ObjectContext::groupSiblings(const ManagedObject* object, int relIndex,
                                                   bool toMany) const
{
    QList<ManagedObject*> owners{const_cast<ManagedObject*>(object)};
    if (object->m_batchGroup < 0 || size_t(object->m_batchGroup) >= m_batchGroups.size())
        return owners;
    const BatchGroup& group = m_batchGroups[size_t(object->m_batchGroup)];
    const RelationshipDescription* rel = object->m_entity->relationships.at(relIndex);
    for (qint64 key : group.members) {
        ManagedObject* o = registeredObject(group.root, key);
        if (!o || o == object || !o->m_loaded || o->m_deleted || o->m_batchGroup != object->m_batchGroup)
            continue;
        const int index =
            o->m_entity == object->m_entity ? relIndex : int(o->m_entity->relationships.indexOf(rel));
        if (index < 0)
            continue;
        const ManagedObject::RelationSlot& slot = o->m_relations[size_t(index)];
        if (toMany ? (slot.many.has_value() || slot.gained || !o->m_inStore) : slot.resolved)
            continue;
        owners << o;
    }
    return owners;
}

// Resolves one to-one for the object and its group siblings at once. The distinct destination keys
// not yet loaded are read in one loadRows call, then every owner's slot points at its registered
// destination, or null for key 0. Forty bookmarks of one group asking for box, with keys 3 and 7,
// thus cost one statement.
void ObjectContext::resolveToOne(const ManagedObject* object, int relIndex)
{
    const RelationshipDescription* rel = object->m_entity->relationships.at(relIndex);
    const EntityDescription* destRoot = rel->destination->root;
    const QList<ManagedObject*> owners = groupSiblings(object, relIndex, false);
    auto slotOf = [&](ManagedObject* o) -> ManagedObject::RelationSlot& {
        const int index =
            o->m_entity == object->m_entity ? relIndex : int(o->m_entity->relationships.indexOf(rel));
        return o->m_relations[size_t(index)];
    };
    QList<qint64> wanted;
    QSet<qint64> seen;
    for (ManagedObject* o : owners) {
        const qint64 key = slotOf(o).key;
        if (!key || seen.contains(key))
            continue;
        seen.insert(key);
        const ManagedObject* target = registeredObject(destRoot, key);
        if (!target || !target->m_loaded)
            wanted << key;
    }
    if (owners.size() == 1 && destRoot->selfAndDescendants.size() == 1) {
        // Alone: a fault, as before, that loads when read.
        ManagedObject::RelationSlot& slot = slotOf(const_cast<ManagedObject*>(object));
        slot.object = objectForRow(destRoot, slot.key);
        slot.resolved = true;
        return;
    }
    loadRows(destRoot, wanted);
    for (ManagedObject* o : owners) {
        ManagedObject::RelationSlot& slot = slotOf(o);
        slot.object = slot.key ? registeredObject(destRoot, slot.key) : nullptr;
        slot.resolved = true;
    }
}

// Loads a to-many for the object and its group siblings in one query when the members' table has
// no unsaved change. Otherwise, or when the object has no sibling to share with, it falls back to
// loadToMany. The object's list is returned; each sibling's list is stored in its slot.
QList<ManagedObject*> ObjectContext::loadToManyInGroup(const ManagedObject* object, int relIndex)
{
    const RelationshipDescription* rel = object->m_entity->relationships.at(relIndex);
    const RelationshipDescription* inverse = rel->inverse;
    const EntityDescription* destRoot = rel->destination->root;
    // Unsaved changes of the members' side are merged object by object.
    if (!inverse || hasChangesIn(destRoot))
        return loadToMany(object, rel);
    const QList<ManagedObject*> owners = groupSiblings(object, relIndex, true);
    if (owners.size() == 1)
        return loadToMany(object, rel);
    QString sql;
    // In a join table, owner holds the key of the side that owns it and member the other side.
    // Bookmark.tags reads with mine = owner, and Tag.bookmarks reads Bookmark's join table with
    // mine = member. A one-to-many reads the members' table by the inverse's to-one column.
    // Ordering by owner, then member, leaves each list in member-key order.
    if (rel->isManyToMany()) {
        const bool owns = rel->ownsJoinTable;
        const QString mine = owns ? u"owner"_s : u"member"_s, theirs = owns ? u"member"_s : u"owner"_s;
        sql = u"SELECT %1, %2 FROM %3 WHERE %1 IN (SELECT value FROM json_each(?)) ORDER BY %1, %2"_s.arg(
            mine, theirs, owns ? rel->joinTableName() : inverse->joinTableName());
    } else {
        sql = u"SELECT %1, id FROM %2 WHERE %1 IN (SELECT value FROM json_each(?)) ORDER BY %1, id"_s.arg(
            inverse->columnName(), destRoot->tableName());
    }
    auto stmt = m_db.prepareCached(sql);
    if (!stmt) {
        logLine(format(u"Error: %@ (%@)"_s, stmt.error().description, u"loadToMany"_s));
        return loadToMany(object, rel);
    }
    QList<qint64> ownerKeys;
    ownerKeys.reserve(owners.size());
    for (ManagedObject* o : owners)
        ownerKeys << o->m_pk;
    stmt->bindText(1, keyArray(ownerKeys));
    QHash<qint64, QList<qint64>> members;
    QList<qint64> unloaded;
    QSet<qint64> seen;
    while (stmt->step()) {
        const qint64 owner = stmt->columnInt64(0), member = stmt->columnInt64(1);
        members[owner] << member;
        const ManagedObject* target = registeredObject(destRoot, member);
        if ((!target || !target->m_loaded) && !seen.contains(member)) {
            seen.insert(member);
            unloaded << member;
        }
    }
    if (!stmt->ok()) {
        logLine(format(u"Error: %@ (%@)"_s, m_db.lastError(), u"loadToMany"_s));
        return loadToMany(object, rel);
    }
    *stmt = Statement();
    // The members are read now too: whoever asks for a list reads its members next.
    loadRows(destRoot, unloaded);
    QList<ManagedObject*> result;
    for (ManagedObject* o : owners) {
        // An owner without rows gets an empty list, which now counts as loaded.
        QList<ManagedObject*> list;
        for (qint64 key : members.value(o->m_pk)) {
            ManagedObject* m = registeredObject(destRoot, key);
            if (m && !m->m_deleted && m->m_loaded && m->m_inStore)
                list << m;
        }
        if (o == object) {
            result = list;
            continue;
        }
        const int index =
            o->m_entity == object->m_entity ? relIndex : int(o->m_entity->relationships.indexOf(rel));
        ManagedObject::RelationSlot& slot = o->m_relations[size_t(index)];
        slot.many = std::move(list);
        slot.gained = false;
    }
    return result;
}

// Reads one owner's list by key from the store as faults, then corrects it with the objects
// changed since the last save, since their rows still hold the old state. With no inverse, nothing
// in the store points back, and the list is empty.
QList<ManagedObject*> ObjectContext::loadToMany(const ManagedObject* owner, const RelationshipDescription* rel)
{
    QList<ManagedObject*> result;
    const EntityDescription* destRoot = rel->destination->root;
    const RelationshipDescription* inverse = rel->inverse;
    if (!inverse)
        return result;
    QString sql;
    if (rel->isManyToMany()) {
        const bool owns = rel->ownsJoinTable;
        sql = u"SELECT %1 FROM %2 WHERE %3 = ?"_s.arg(owns ? u"member"_s : u"owner"_s,
                                                      owns ? rel->joinTableName() : inverse->joinTableName(),
                                                      owns ? u"owner"_s : u"member"_s);
    } else {
        sql = u"SELECT id FROM %1 WHERE %2 = ?"_s.arg(destRoot->tableName(), inverse->columnName());
    }
    auto stmt = m_db.prepare(sql);
    if (!stmt) {
        logLine(format(u"Error: %@ (%@)"_s, stmt.error().description, u"loadToMany"_s));
        return result;
    }
    stmt->bind(1, owner->m_pk);
    while (stmt->step()) {
        ManagedObject* o = objectForRow(destRoot, stmt->columnInt64(0));
        if (!o || o->m_deleted)
            continue;
        if (!rel->isManyToMany() && o->m_loaded && o->hasChanges()) {
            // Moved elsewhere in memory since the last save.
            if (o->toOne(inverse->name) != owner)
                continue;
        }
        result << o;
    }
    if (rel->isManyToMany() && !rel->ownsJoinTable) {
        // Partners changed since the last save hold the truth in their own (owning) list;
        // this side may not have been told (see ManagedObject::changeMany).
        QSet<ManagedObject*> listed(result.cbegin(), result.cend()), gone;
        for (ManagedObject* o : m_changedByRoot.value(destRoot)) {
            const qsizetype ownerSide = o->m_entity->relationships.indexOf(inverse);
            if (!o->m_loaded || ownerSide < 0)
                continue;
            const auto& many = o->m_relations[size_t(ownerSide)].many;
            if (!many)
                continue;
            const bool member = !o->m_deleted && many->contains(const_cast<ManagedObject*>(owner));
            if (member && !listed.contains(o)) {
                listed.insert(o);
                result << o;
            } else if (!member && listed.contains(o)) {
                gone.insert(o);
            }
        }
        if (!gone.isEmpty())
            result.removeIf([&](ManagedObject* o) { return gone.contains(o); });
    }
    if (!rel->isManyToMany()) {
        // Objects pointed at the owner in memory since the last save.
        const QSet<ManagedObject*> listed(result.cbegin(), result.cend());
        for (ManagedObject* o : m_changedByRoot.value(destRoot)) {
            if (o->m_deleted || !o->hasChanges() || listed.contains(o))
                continue;
            if (o->m_entity->relationships.contains(inverse) && o->toOne(inverse->name) == owner)
                result << o;
        }
    }
    return result;
}

// Counts in the store without loading members. nullopt tells the caller to load the list instead;
// that happens when the members' table has unsaved changes, a one-to-many has no inverse, or the
// query fails.
std::optional<qint64> ObjectContext::countToMany(const ManagedObject* owner, const RelationshipDescription* rel)
{
    const EntityDescription* destRoot = rel->destination->root;
    if (hasChangesIn(destRoot))
        return std::nullopt;
    QString sql;
    if (rel->isManyToMany()) {
        const bool owns = rel->ownsJoinTable;
        sql = u"SELECT count(*) FROM %1 WHERE %2 = ?"_s.arg(owns ? rel->joinTableName() : rel->inverse->joinTableName(),
                                                            owns ? u"owner"_s : u"member"_s);
    } else if (rel->inverse) {
        sql = u"SELECT count(*) FROM %1 WHERE %2 = ?"_s.arg(destRoot->tableName(), rel->inverse->columnName());
    } else {
        return std::nullopt;
    }
    auto n = m_db.scalar(sql, {owner->m_pk});
    if (!n)
        return std::nullopt;
    return n->toLongLong();
}

// Makes a new object that is loaded from the start and never reads the store: every to-one is
// resolved to null and every to-many is an empty loaded list.
ManagedObject* ObjectContext::insertNewObject(const QString& entityName)
{
    const EntityDescription* entity = entityOrWarn(entityName);
    if (!entity)
        return nullptr;
    if (entity->abstract) {
        logLine(format(u"Cannot insert an object of the abstract entity %@"_s, entityName));
        return nullptr;
    }
    // Keys come from the root's counter and are at least 1: with max(id) 41 at open, the first new
    // bookmark gets 42.
    qint64& next = m_nextKey[entity->root];
    if (next <= 0)
        next = 1;
    ManagedObject* object = createObject(entity, next++);
    // Each new object gets a copy of the entity's default values.
    object->m_values = entity->m_defaultValues;
    for (auto& slot : object->m_relations) {
        slot.resolved = true;
        slot.many = QList<ManagedObject*>();
    }
    object->m_loaded = true;
    object->m_inserted = true;
    object->m_insertedThisEvent = true;
    m_inserted.insert(object);
    // It counts as inserted at once and is announced with the next event; its Insert undo action
    // deletes it again.
    trackChange(object);
    m_pending.inserted << object;

    UndoAction action;
    action.kind = UndoAction::Insert;
    action.object = object;
    registerUndo(std::move(action));

    // Insert rules set their values quietly: no undo steps, no change keys.
    ++m_undoSuspended;
    const bool wasInRule = m_inInsertRule;
    m_inInsertRule = true;
    object->awakeFromInsert();
    m_inInsertRule = wasInRule;
    --m_undoSuspended;
    scheduleProcessPendingChanges();
    return object;
}

// ---------------------------------------------------------------- changes

void ObjectContext::noteChange(ManagedObject* object, const QString& key)
{
    // Deleted objects and objects inserted in the open event record nothing.
    if (object->m_deleted || object->m_insertedThisEvent)
        return;
    // Noted already in this event: everything below is done (a box gaining a thousand
    // bookmarks is told a thousand times).
    if (object->m_changedThisEvent.contains(key))
        return;
    // Only saved objects gather keys for the next save; an unsaved insertion writes its whole row
    // anyway.
    if (!object->m_inserted) {
        object->m_changedSinceSave.insert(key);
        m_updated.insert(object);
        trackChange(object);
    }
    // Inside an insert rule, changes to inserted objects are saved but not announced.
    if (m_inInsertRule && object->m_inserted)
        return;
    object->m_changedThisEvent.insert(key);
    m_pendingUpdated.insert(object);
    scheduleProcessPendingChanges();
}

void ObjectContext::scheduleProcessPendingChanges()
{
    // One queued call per turn of the event loop gathers every change of that turn into one event.
    // Without an application object nothing is queued, and changes wait for a direct
    // processPendingChanges call.
    if (m_processScheduled || !QCoreApplication::instance())
        return;
    m_processScheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_processScheduled = false;
        processPendingChanges();
    });
}

void ObjectContext::registerUndo(UndoAction action)
{
    // The actions of one event go into one open group, made on the first action; when
    // undoEnabled() answers false they are dropped.
    if (!undoEnabled())
        return;
    if (!m_openUndo)
        m_openUndo = std::make_unique<UndoGroup>();
    m_openUndo->actions.push_back(std::move(action));
}

void ObjectContext::processPendingChanges()
{
    processPendingChanges(true);
}

// Runs at most 16 rounds; what observers change in the last round stays pending for the next call.
// Each round takes the pending sets whole, so changes observers make during the signal start a
// fresh set.
void ObjectContext::processPendingChanges(bool closeUndoGroup)
{
    // Observers may change objects again; those changes form the next event.
    for (int round = 0; round < 16; ++round) {
        if (m_pending.isEmpty() && m_pendingUpdated.isEmpty())
            break;
        ChangeSet changes = std::move(m_pending);
        m_pending = ChangeSet();
        // From here on, objects inserted in this event are ordinary: later changes to them are
        // announced as updates.
        for (ManagedObject* o : std::as_const(changes.inserted))
            o->m_insertedThisEvent = false;
        const QSet<ManagedObject*> updated = std::move(m_pendingUpdated);
        m_pendingUpdated.clear();
        QSet<ManagedObject*> insertedSet(changes.inserted.cbegin(), changes.inserted.cend());
        QSet<ManagedObject*> deletedSet(changes.deleted.cbegin(), changes.deleted.cend());
        // An object inserted and deleted in the same event was never there.
        changes.inserted.removeIf([&](ManagedObject* o) { return deletedSet.contains(o) && !o->m_inStore; });
        changes.deleted.removeIf([&](ManagedObject* o) { return insertedSet.contains(o) && !o->m_inStore && o->m_deleted; });
        // Updates leave out deleted objects and objects announced as inserted in this same event.
        for (ManagedObject* o : updated) {
            if (!o->m_deleted && !insertedSet.contains(o) && !o->m_changedThisEvent.isEmpty())
                changes.updated.insert(o, o->m_changedThisEvent);
        }
        if (!changes.isEmpty())
            emit objectsDidChange(changes);
        // Keys are cleared only after the signal, so observers can read them through
        // changedPropertiesByName while it runs.
        for (ManagedObject* o : updated)
            o->m_changedThisEvent.clear();
    }
    // Each change event is one undo step; only the latest is kept. A save does not end
    // the event it runs in, so what it deletes on its own undoes with the user's change.
    if (!closeUndoGroup)
        return;
    // An event without undo actions leaves the previous step available.
    if (m_openUndo && !m_openUndo->actions.empty())
        m_lastUndo = std::move(m_openUndo);
    m_openUndo.reset();
}

// Objects listed for a root may have no changes left; only one that still has some counts.
bool ObjectContext::hasChangesIn(const EntityDescription* root) const
{
    for (ManagedObject* o : m_changedByRoot.value(root)) {
        if (o->hasChanges())
            return true;
    }
    return false;
}

bool ObjectContext::hasChanges() const
{
    return !m_inserted.isEmpty() || !m_updated.isEmpty() || !m_deleted.isEmpty();
}

// ---------------------------------------------------------------- deletion

ObjectContext::Snapshot ObjectContext::takeSnapshot(ManagedObject* object) const
{
    // Records the values, the store state and both kinds of relationships, loading to-many lists
    // and resolving to-ones along the way, which may read the store.
    Snapshot snap;
    object->fire();
    snap.values = object->m_values;
    snap.wasInStore = object->m_inStore;
    for (int i = 0; i < object->m_entity->relationships.size(); ++i) {
        const RelationshipDescription* r = object->m_entity->relationships.at(i);
        if (r->toMany)
            snap.toMany.insert(r->name, object->loadedMany(i));
        else
            snap.toOne.insert(r->name, object->toOne(r->name));
    }
    return snap;
}

void ObjectContext::deleteObject(ManagedObject* object)
{
    // Null, another context's objects and objects already deleted are ignored, so a cascade that
    // reaches an object twice deletes it once.
    if (!object || object->m_context != this || object->m_deleted)
        return;
    QList<ManagedObject*> deletedNow;
    deleteRecursive(object, deletedNow);
    scheduleProcessPendingChanges();
}

void ObjectContext::deleteObjects(const QSet<ManagedObject*>& objects)
{
    for (ManagedObject* o : objects)
        deleteObject(o);
}

void ObjectContext::deleteObjectsInArray(const QList<ManagedObject*>& objects)
{
    for (ManagedObject* o : objects)
        deleteObject(o);
}

// Marks the object deleted, then walks its relationships from the snapshot. Cascade targets are
// deleted the same way, each with its own undo action in the same group; other targets quietly
// drop the object from their inverse. Deleting a Box thus deletes its children, bookmarks and
// services, and each bookmark's icon and service records, while its tags only lose it.
void ObjectContext::deleteRecursive(ManagedObject* object, QList<ManagedObject*>& deletedNow)
{
    if (object->m_deleted)
        return;
    object->fire();
    // The hook runs while the object is still live and before the snapshot, so whatever it changes
    // is what undo brings back.
    object->prepareForDeletion();
    auto snapshot = std::make_shared<Snapshot>(takeSnapshot(object));
    UndoAction action;
    action.kind = UndoAction::Delete;
    action.object = object;
    action.snapshot = snapshot;
    registerUndo(std::move(action));

    object->m_deleted = true;
    deletedNow << object;
    // An unsaved object simply stops being inserted, and no row will be deleted; a saved one moves
    // from updated to deleted. Both stay registered.
    if (object->m_inserted) {
        m_inserted.remove(object);
    } else {
        m_updated.remove(object);
        m_deleted.insert(object);
        trackChange(object);
    }
    m_pending.deleted << object;

    for (int i = 0; i < object->m_entity->relationships.size(); ++i) {
        const RelationshipDescription* r = object->m_entity->relationships.at(i);
        const RelationshipDescription* inverse = r->inverse;
        QList<ManagedObject*> targets;
        if (r->toMany) {
            targets = snapshot->toMany.value(r->name);
        } else if (ManagedObject* t = snapshot->toOne.value(r->name)) {
            targets << t;
        }
        for (ManagedObject* t : targets) {
            if (t->m_deleted)
                continue;
            if (r->deleteRule == DeleteRule::Cascade) {
                deleteRecursive(t, deletedNow);
                continue;
            }
            if (!inverse)
                continue;
            const int inverseIndex = t->m_entity->relationships.indexOf(inverse);
            // The inverse loses the object without undo or change keys, since undoing the deletion
            // restores both sides from the snapshot. A to-one is cleared only when it still points
            // at this object.
            if (inverse->toMany)
                t->manyRemoveInternal(inverseIndex, object);
            else if (t->toOne(inverse->name) == object)
                t->setToOneInternal(inverseIndex, nullptr, false, false);
        }
    }
}

// ---------------------------------------------------------------- undo

void ObjectContext::disableUndo()
{
    // Open changes are first closed into their own event; suspensions nest, as a counter.
    processPendingChanges();
    ++m_undoSuspended;
}

void ObjectContext::enableUndo()
{
    // Every undo step is dropped, so nothing done before or during the suspension can be undone.
    processPendingChanges();
    m_lastUndo.reset();
    m_openUndo.reset();
    if (m_undoSuspended > 0)
        --m_undoSuspended;
}

bool ObjectContext::canUndo() const
{
    // The open group counts too: undo() closes it into the last step before using it.
    return (m_openUndo && !m_openUndo->actions.empty()) || (m_lastUndo && !m_lastUndo->actions.empty());
}

// Undoes the last change event in three passes: deleted objects come back, then their
// relationships are restored from the snapshots, then the other actions run in reverse order. The
// setters used record new actions into an open group, which is dropped at the end along with the
// step itself, so one undo leaves nothing to undo.
void ObjectContext::undo()
{
    processPendingChanges();
    if (!m_lastUndo)
        return;
    std::unique_ptr<UndoGroup> group = std::move(m_lastUndo);
    m_undoing = true;

    // Revive deleted objects first, so that restored relationships find them alive.
    QList<QPair<ManagedObject*, std::shared_ptr<Snapshot>>> revived;
    // Newest deletions come first; an action whose object is no longer deleted is skipped.
    for (auto it = group->actions.rbegin(); it != group->actions.rend(); ++it) {
        if (it->kind != UndoAction::Delete || !it->object->m_deleted)
            continue;
        ManagedObject* o = it->object;
        o->m_deleted = false;
        o->m_values = it->snapshot->values;
        if (m_deleted.contains(o)) {
            m_deleted.remove(o);
            o->m_inStore = it->snapshot->wasInStore;
            // Its row still exists: everything it had counts as changed so the save rewrites it.
            for (const AttributeDescription& a : o->m_entity->attributes)
                o->m_changedSinceSave.insert(a.name);
            for (const RelationshipDescription* r : o->m_entity->relationships)
                o->m_changedSinceSave.insert(r->name);
            m_updated.insert(o);
            trackChange(o);
        } else {
            // Never saved, or its deletion was saved: it is inserted again under its old key.
            o->m_inserted = true;
            o->m_inStore = false;
            m_inserted.insert(o);
            trackChange(o);
        }
        // Relations restart empty and resolved; the next loop fills them from the snapshot.
        m_objects[o->m_entity->root].insert(o->m_pk, o);
        for (auto& slot : o->m_relations) {
            slot = ManagedObject::RelationSlot();
            slot.resolved = true;
        }
        for (int i = 0; i < o->m_entity->relationships.size(); ++i) {
            if (o->m_entity->relationships.at(i)->toMany)
                o->m_relations[size_t(i)].many = QList<ManagedObject*>();
        }
        m_pending.inserted << o;
        revived << qMakePair(o, it->snapshot);
    }
    for (const auto& [o, snap] : revived) {
        for (int i = 0; i < o->m_entity->relationships.size(); ++i) {
            const RelationshipDescription* r = o->m_entity->relationships.at(i);
            if (!r->toMany) {
                ManagedObject* target = snap->toOne.value(r->name);
                if (target && !target->m_deleted)
                    o->setToOneInternal(i, target, true, false);
                continue;
            }
            for (ManagedObject* member : snap->toMany.value(r->name)) {
                if (member->m_deleted)
                    continue;
                // Many-to-many lists are filled directly on both sides, and both sides are marked
                // changed. A one-to-many is set through the member's to-one, which keeps the
                // inverse list in step.
                if (r->isManyToMany()) {
                    auto& mine = o->loadedMany(i);
                    if (!mine.contains(member))
                        mine.append(member);
                    const int inverseIndex = member->m_entity->relationships.indexOf(r->inverse);
                    auto& theirs = member->loadedMany(inverseIndex);
                    if (!theirs.contains(o))
                        theirs.append(o);
                    noteChange(o, r->name);
                    noteChange(member, r->inverse->name);
                } else if (r->inverse) {
                    const int inverseIndex = member->m_entity->relationships.indexOf(r->inverse);
                    member->setToOneInternal(inverseIndex, o, true, false);
                }
            }
        }
    }

    for (auto it = group->actions.rbegin(); it != group->actions.rend(); ++it) {
        ManagedObject* o = it->object;
        switch (it->kind) {
        case UndoAction::SetValue:
            if (!o->m_deleted)
                o->setValue(it->key, it->oldValue);
            break;
        case UndoAction::SetToOne:
            if (!o->m_deleted)
                o->setToOneInternal(int(o->m_entity->relationships.indexOf(o->m_entity->relationship(it->key))),
                                    it->oldObject && !it->oldObject->m_deleted ? it->oldObject : nullptr, true,
                                    false);
            break;
        case UndoAction::AddToMany:
            if (!o->m_deleted)
                o->removeFromMany(it->key, it->oldObject);
            break;
        case UndoAction::RemoveFromMany:
            if (!o->m_deleted && !it->oldObject->m_deleted)
                o->addToMany(it->key, it->oldObject);
            break;
        // Undoing an insertion deletes the object, along with its cascades.
        case UndoAction::Insert: {
            QList<ManagedObject*> gone;
            deleteRecursive(o, gone);
            break;
        }
        case UndoAction::Delete:
            break;
        }
    }
    m_undoing = false;
    // The hook runs only once every relationship is back.
    for (const auto& entry : revived)
        entry.first->awakeFromSnapshotEvents(SnapshotEvent::UndoDeletion);
    // Announces the restored state; the actions the replay recorded are then thrown away along
    // with the step.
    processPendingChanges();
    m_lastUndo.reset();
    m_openUndo.reset();
}

// ---------------------------------------------------------------- saving

// What one save writes, put together from the objects before any of it runs, so that
// another thread can run it while this one goes on with the objects.
struct ObjectContext::SaveJob
{
    // One statement run: values bind to parameters 1..n in order. kept names the table (or the
    // relationship, for join rows) and the row count of a many-row insert, the key under which
    // runSaveJob reuses its compiled statement. A null first member marks a plain statement
    // prepared for this job.
    struct Step
    {
        QString sql;
        // For a kept many-row insert: its table (or join table) and row count.
        std::pair<const void*, qsizetype> kept{nullptr, 0};
        std::vector<SqlValue> values;
    };
    // Run in order inside one transaction.
    std::vector<Step> steps;
};

Status ObjectContext::save()
{
    return saveChanges(false);
}

Status ObjectContext::saveInBackground()
{
    return saveChanges(true);
}

// With nothing running it returns success. Otherwise it blocks until the background writer ends,
// frees the job, and on failure hands the saved set to restoreUnsaved.
Status ObjectContext::waitForBackgroundSave()
{
    if (!m_backgroundSave)
        return {};
    const Status s = m_db.waitForBackground();
    m_backgroundJob.reset();
    const ChangeSet written = std::move(*m_backgroundSave);
    m_backgroundSave.reset();
    if (!s)
        restoreUnsaved(written);
    m_backgroundObjects.clear();
    return s;
}

void ObjectContext::restoreUnsaved(const ChangeSet& failed)
{
    // None of it reached the store: the objects are unsaved again, merged with whatever
    // changed since. Objects forgotten meanwhile are gone, and so are their rows.
    for (ManagedObject* o : failed.inserted) {
        // Only objects still tracked count here: forgetObjects takes the ones it frees out of the
        // set.
        if (!m_backgroundObjects.contains(o))
            continue;
        o->m_inStore = false; // so that a deletion since writes nothing
        // A deleted one stays deleted and out of the inserted set.
        if (o->m_deleted)
            continue;
        o->m_inserted = true;
        m_updated.remove(o);
        m_inserted.insert(o);
        trackChange(o);
    }
    for (auto it = failed.updated.cbegin(); it != failed.updated.cend(); ++it) {
        ManagedObject* o = it.key();
        // If the object was deleted or is inserted again, its keys no longer matter, because the
        // deletion or the full insert covers them; otherwise the failed keys join any newer ones.
        if (!m_backgroundObjects.contains(o) || o->m_deleted || o->m_inserted)
            continue;
        o->m_changedSinceSave.unite(it.value());
        m_updated.insert(o);
        trackChange(o);
    }
    for (ManagedObject* o : failed.deleted) {
        if (!m_backgroundObjects.contains(o))
            continue;
        // It is registered again under its key and deleted once more by the next save.
        o->m_inStore = true;
        m_objects[o->m_entity->root].insert(o->m_pk, o);
        m_deleted.insert(o);
        trackChange(o);
    }
}

// Saves everything changed. The previous background save must end first; if it failed, this
// returns its error after marking its objects unsaved. Events are flushed without closing the undo
// step, willSave hooks run, the sets are copied, and prepareSave builds the job inside the write
// transaction. Whether it runs here or in the background, the objects are then marked saved at
// once and didSave is emitted.
Status ObjectContext::saveChanges(bool inBackground)
{
    if (!m_db.isOpen())
        return makeError({}, tr("The store is not open."), {}, 9999);
    if (Status s = waitForBackgroundSave(); !s)
        return s;
    processPendingChanges(false);
    // Objects get a last word before they are written (orphaned tags delete themselves).
    for (int round = 0; round < 4; ++round) {
        QList<ManagedObject*> candidates;
        for (ManagedObject* o : std::as_const(m_inserted))
            candidates << o;
        for (ManagedObject* o : std::as_const(m_updated))
            candidates << o;
        // Another round follows only when a hook deleted something, so that objects touched by
        // that deletion get their own willSave; there are four rounds at most.
        const qsizetype deletedBefore = m_deleted.size() + m_pending.deleted.size();
        for (ManagedObject* o : candidates) {
            if (!o->m_deleted)
                o->willSave();
        }
        if (m_deleted.size() + m_pending.deleted.size() == deletedBefore)
            break;
    }
    processPendingChanges(false);
    // If nothing is left after the hooks, no transaction is begun.
    if (!hasChanges())
        return {};

    const QList<ManagedObject*> inserted(m_inserted.cbegin(), m_inserted.cend());
    const QList<ManagedObject*> updated(m_updated.cbegin(), m_updated.cend());
    const QList<ManagedObject*> deleted(m_deleted.cbegin(), m_deleted.cend());
    // The write lock is taken here, before the keys are checked, and held until the
    // writing ends, wherever that runs.
    if (Status begun = m_db.exec(u"BEGIN IMMEDIATE"_s); !begun)
        return begun;
    auto job = prepareSave(inserted, updated, deleted);
    // A failure here rolls back a transaction that has written nothing, and every change stays
    // unsaved.
    if (!job) {
        m_db.exec(u"ROLLBACK"_s);
        return job.error();
    }
    if (!inBackground) {
        // runSaveJob has already rolled back on failure, and the objects keep their unsaved state.
        if (Status s = runSaveJob(m_db, **job, m_insertStatements); !s)
            return s;
    }

    // From here the objects count as saved, even before a background writer has run;
    // waitForBackgroundSave undoes this for the objects whose write failed.
    ChangeSet saved;
    for (ManagedObject* o : inserted) {
        o->m_inserted = false;
        o->m_inStore = true;
        o->m_changedSinceSave.clear();
        saved.inserted << o;
    }
    for (ManagedObject* o : updated) {
        saved.updated.insert(o, o->m_changedSinceSave);
        o->m_changedSinceSave.clear();
    }
    for (ManagedObject* o : deleted) {
        o->m_inStore = false;
        // Saved deletions leave the registry, but the objects stay owned.
        m_objects[o->m_entity->root].remove(o->m_pk);
        saved.deleted << o;
    }
    m_inserted.clear();
    m_updated.clear();
    m_deleted.clear();
    m_changedByRoot.clear();
    // Every object written is tracked so that a failure can mark it unsaved again.
    if (inBackground) {
        m_backgroundObjects.reserve(inserted.size() + updated.size() + deleted.size());
        for (const QList<ManagedObject*>* list : {&inserted, &updated, &deleted})
            for (ManagedObject* o : *list)
                m_backgroundObjects.insert(o);
        m_backgroundSave = saved;
        // The job stays here and goes after the wait: the writer only reads the values it
        // shares with the objects, it never releases them.
        m_backgroundJob = std::move(*job);
        // The writer gets raw pointers to the job and the kept statements. Both live in this
        // context, which waits for the writer before replacing either, in open, the next save and
        // the destructor.
        m_db.runInBackground([job = m_backgroundJob.get(), kept = &m_insertStatements](Database& db) {
            return runSaveJob(db, *job, *kept);
        });
    }
    emit didSave(saved);
    return {};
}

// Turns the three sets into SQL steps without running them, while the transaction begun by
// saveChanges holds the write lock. The steps come in this order: deletions, inserts table by
// table, updates, join rows, then the save observer's own statements.
Result<std::shared_ptr<ObjectContext::SaveJob>> ObjectContext::prepareSave(const QList<ManagedObject*>& inserted,
                                                                           const QList<ManagedObject*>& updated,
                                                                           const QList<ManagedObject*>& deleted)
{
    auto job = std::make_shared<SaveJob>();
    using Step = SaveJob::Step;
    // Another writer may have used keys this context handed out: move those objects on.
    QHash<const EntityDescription*, qint64> maxKeys;
    for (const EntityDescription* root : m_model.rootEntities()) {
        auto max = m_db.scalar(u"SELECT max(id) FROM %1"_s.arg(root->tableName()));
        if (!max)
            return max.error();
        maxKeys.insert(root, max->toLongLong());
        qint64& next = m_nextKey[root];
        next = std::max(next, max->toLongLong() + 1);
    }
    // An inserted key above the table's current max cannot be taken; a lower one is checked and,
    // if taken, moved to the next free key. If 42 and 43 were handed out while another process
    // saved row 42, max is 42 and next stays 44: 43 keeps its key and 42 becomes 44.
    for (ManagedObject* o : inserted) {
        const EntityDescription* root = o->m_entity->root;
        if (o->m_pk > maxKeys.value(root))
            continue;
        auto taken = m_db.scalar(u"SELECT count(*) FROM %1 WHERE id = ?"_s.arg(root->tableName()), {o->m_pk});
        if (!taken)
            return taken.error();
        if (taken->toInt() == 0)
            continue;
        m_objects[root].remove(o->m_pk);
        o->m_pk = m_nextKey[root]++;
        m_objects[root].insert(o->m_pk, o);
    }

    // A resolved slot gives its object's current key, which is why renumbering comes first. An
    // unresolved slot gives its stored key, and no destination gives an empty SqlValue.
    auto keyOf = [](const ManagedObject* o, int relIndex) -> SqlValue {
        const auto& slot = o->m_relations[size_t(relIndex)];
        if (slot.resolved)
            return slot.object ? SqlValue(slot.object->m_pk) : SqlValue();
        return slot.key ? SqlValue(slot.key) : SqlValue();
    };
    auto plainStep = [&](QString sql, std::vector<SqlValue> values) {
        job->steps.push_back(Step{std::move(sql), {nullptr, 0}, std::move(values)});
    };

    // Deletions.
    for (ManagedObject* o : deleted) {
        // A row that was never written needs no deletion.
        if (!o->m_inStore)
            continue;
        const EntityDescription* root = o->m_entity->root;
        plainStep(u"DELETE FROM %1 WHERE id = ?"_s.arg(root->tableName()), {o->m_pk});
        // Join rows on both sides go with the row: the owning side's rows by owner, the other
        // side's rows in the inverse's join table by member.
        for (const RelationshipDescription* r : o->m_entity->relationships) {
            if (!r->isManyToMany())
                continue;
            const QString table = r->ownsJoinTable ? r->joinTableName() : r->inverse->joinTableName();
            plainStep(u"DELETE FROM %1 WHERE %2 = ?"_s.arg(table, r->ownsJoinTable ? u"owner"_s : u"member"_s),
                      {o->m_pk});
        }
    }

    // Insertions: the rows of one table in statements of many rows each, since running a
    // statement costs SQLite more than a row does; the table's order is kept.
    std::vector<const EntityDescription*> roots;
    QHash<const EntityDescription*, QList<ManagedObject*>> insertedByRoot;
    for (ManagedObject* o : inserted) {
        QList<ManagedObject*>& list = insertedByRoot[o->m_entity->root];
        if (list.isEmpty())
            roots.push_back(o->m_entity->root);
        list << o;
    }
    // The connection's bind-variable limit, read without changing it (-1), caps the rows per
    // insert.
    const int variableLimit = sqlite3_limit(m_db.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
    QHash<const RelationshipDescription*, QList<std::pair<qint64, qint64>>> joinRows;
    auto insertStep = [&](const void* table, qsizetype rows, const auto& makeSql) -> Step& {
        // Statement texts are kept per table and row count across saves, and the step carries the
        // same pair so that runSaveJob can reuse the compiled statement.
        QString& sql = m_insertSql[{table, rows}];
        if (sql.isEmpty())
            sql = makeSql();
        return job->steps.emplace_back(Step{sql, {table, rows}, {}});
    };
    // The join rows an owner's list stands for; written together at the end.
    auto collectJoinRows = [&](ManagedObject* o, const RelationshipDescription* r, int relIndex) {
        QList<std::pair<qint64, qint64>>& pairs = joinRows[r];
        // Members deleted in memory write no join row.
        for (ManagedObject* member : o->loadedMany(relIndex)) {
            if (!member->m_deleted)
                pairs.append({o->m_pk, member->m_pk});
        }
    };
    for (const EntityDescription* root : roots) {
        // In key order: rows then go to the end of the table instead of all over it.
        QList<ManagedObject*>& list = insertedByRoot[root];
        std::sort(list.begin(), list.end(), [](const ManagedObject* a, const ManagedObject* b) { return a->m_pk < b->m_pk; });
        const int width = 2 + columnsFor(root).columnCount;
        // If the limit were 999 and the table had 30 data columns, width would be 32 and a
        // statement would take 31 rows: 100 new rows would go as 31, 31, 31 and 7.
        const qsizetype perStatement = std::clamp<qsizetype>(variableLimit / width, 1, 64);
        for (qsizetype first = 0; first < list.size(); first += perStatement) {
            const qsizetype rows = std::min(perStatement, list.size() - first);
            Step& step = insertStep(root, rows, [&] {
                return u"INSERT INTO %1 (%2) VALUES %3"_s.arg(
                    root->tableName(), selectColumns(root),
                    QStringList(rows, u"("_s + placeholders(width) + u')').join(u", "_s));
            });
            // Columns that belong to other entities of the table stay default SqlValues.
            step.values.resize(size_t(rows * width));
            for (qsizetype row = 0; row < rows; ++row) {
                ManagedObject* o = list.at(first + row);
                const EntityDescription* e = o->m_entity;
                const EntityColumns& columns = columnsFor(e);
                SqlValue* values = step.values.data() + row * width;
                values[0] = o->m_pk;
                values[1] = qint64(e->code);
                for (int i = 0; i < e->attributes.size(); ++i) {
                    const int col = columns.attributeColumn[size_t(i)];
                    if (col >= 0)
                        values[2 + col] = sqlValueForAttribute(o->m_values[size_t(i)], e->attributes.at(i).type);
                }
                for (int i = 0; i < e->relationships.size(); ++i) {
                    const RelationshipDescription* r = e->relationships.at(i);
                    const int col = columns.relationColumn[size_t(i)];
                    if (col >= 0)
                        values[2 + col] = keyOf(o, i);
                    // The owning side writes a new object's join rows; the other side's list
                    // writes nothing.
                    if (r->isManyToMany() && r->ownsJoinTable)
                        collectJoinRows(o, r, i);
                }
            }
        }
    }
    // Updates: only the changed columns, so that values another process saved for other
    // properties of the same object stay as they are.
    for (ManagedObject* o : updated) {
        if (o->m_deleted)
            continue;
        const EntityDescription* e = o->m_entity;
        QStringList sets;
        std::vector<SqlValue> values;
        for (const QString& key : std::as_const(o->m_changedSinceSave)) {
            const int index = e->attributeIndex(key);
            if (index >= 0) {
                if (e->attributes.at(index).transient)
                    continue;
                sets << u"%1 = ?"_s.arg(key);
                values.push_back(sqlValueForAttribute(o->m_values[size_t(index)], e->attributes.at(index).type));
                continue;
            }
            // A to-many key without an owned join table writes nothing here: a one-to-many lives
            // in the members' to-one columns, and the other side of a many-to-many is written by
            // its owner.
            for (int i = 0; i < e->relationships.size(); ++i) {
                const RelationshipDescription* r = e->relationships.at(i);
                if (r->name != key)
                    continue;
                if (!r->toMany) {
                    sets << u"%1 = ?"_s.arg(r->columnName());
                    values.push_back(keyOf(o, i));
                } else if (r->isManyToMany() && r->ownsJoinTable) {
                    // The owner's rows are written anew from its list.
                    plainStep(u"DELETE FROM %1 WHERE owner = ?"_s.arg(r->joinTableName()), {o->m_pk});
                    collectJoinRows(o, r, i);
                }
            }
        }
        if (sets.isEmpty())
            continue;
        if (!o->m_inStore) {
            // Revived by undo after its row was deleted elsewhere: nothing to update.
            continue;
        }
        values.push_back(o->m_pk);
        plainStep(u"UPDATE %1 SET %2 WHERE id = ?"_s.arg(e->root->tableName(), sets.join(u", "_s)), std::move(values));
    }

    // The join rows of new and changed owners, many to a statement as well.
    for (auto it = joinRows.cbegin(); it != joinRows.cend(); ++it) {
        const RelationshipDescription* r = it.key();
        const QList<std::pair<qint64, qint64>>& pairs = it.value();
        // Two variables per row and at most 256 rows per statement; with INSERT OR IGNORE, a pair
        // that already exists stays once. These steps come after every deletion, so an owner's
        // rewritten list lands on a cleared set.
        const qsizetype perStatement = std::clamp<qsizetype>(variableLimit / 2, 1, 256);
        for (qsizetype first = 0; first < pairs.size(); first += perStatement) {
            const qsizetype rows = std::min(perStatement, pairs.size() - first);
            Step& step = insertStep(r, rows, [&] {
                return u"INSERT OR IGNORE INTO %1 (owner, member) VALUES %2"_s.arg(
                    r->joinTableName(), QStringList(rows, u"(?, ?)"_s).join(u", "_s));
            });
            step.values.reserve(size_t(2 * rows));
            for (qsizetype row = 0; row < rows; ++row) {
                step.values.emplace_back(pairs.at(first + row).first);
                step.values.emplace_back(pairs.at(first + row).second);
            }
        }
    }
    // The observer adds statements to the same transaction; its error fails the whole save.
    if (m_saveObserver) {
        auto extra = m_saveObserver->willWriteSave(m_db, SaveObserver::Saving{inserted, updated, deleted});
        if (!extra)
            return extra.error();
        for (SaveObserver::Statement& statement : *extra)
            plainStep(std::move(statement.sql), std::move(statement.values));
    }
    return job;
}

// Runs the steps in order on the given connection, which may be the background one, then commits;
// any failing step rolls back everything. Many-row inserts reuse statements from kept, each
// prepared on first use and reset before each run.
Status ObjectContext::runSaveJob(Database& db, const SaveJob& job,
                                 std::map<std::pair<const void*, qsizetype>, Statement>& kept)
{
    Statement plain;
    // Kept statements hold nothing between saves, however this one ends (no bound text,
    // no open cursor), and none is busy when the transaction ends.
    auto end = [&](const QString& sql) {
        plain = Statement();
        for (auto& statement : kept)
            statement.second.reset();
        return db.exec(sql);
    };
    auto fail = [&](Status s) {
        end(u"ROLLBACK"_s);
        return s;
    };
    // Points into the job, which outlives the loop.
    const QString* plainSql = nullptr;
    for (const SaveJob::Step& step : job.steps) {
        Statement* statement = nullptr;
        if (step.kept.first) {
            auto it = kept.find(step.kept);
            if (it == kept.end()) {
                auto prepared = db.prepare(step.sql);
                if (!prepared)
                    return fail(prepared.error());
                it = kept.emplace(step.kept, std::move(*prepared)).first;
            }
            statement = &it->second;
        } else {
            // Runs of the same statement (deleting many rows) are prepared once.
            if (!plainSql || *plainSql != step.sql) {
                auto prepared = db.prepare(step.sql);
                if (!prepared)
                    return fail(prepared.error());
                plain = std::move(*prepared);
                plainSql = &step.sql;
            }
            statement = &plain;
        }
        statement->reset();
        for (size_t i = 0; i < step.values.size(); ++i)
            statement->bindValue(int(i) + 1, step.values[i]);
        if (Status s = statement->run(); !s)
            return fail(s);
    }
    // A failed COMMIT may leave the transaction open, so it is rolled back explicitly.
    if (Status s = end(u"COMMIT"_s); !s) {
        db.exec(u"ROLLBACK"_s);
        return s;
    }
    return {};
}

// ---------------------------------------------------------------- refresh

void ObjectContext::rollback()
{
    // Discards every unsaved change. The background save ends first, and open events are announced
    // without closing the undo step. Never-saved objects end up deleted and unregistered, every
    // loaded or changed saved object becomes a fault, and saved objects deleted in memory come
    // back. Undo steps and pending notifications are dropped.
    waitForBackgroundSave();
    processPendingChanges(false);
    for (auto& map : m_objects) {
        for (auto it = map.begin(); it != map.end();) {
            ManagedObject* o = it.value();
            if (!o->m_inStore) {
                o->m_inserted = false;
                o->m_deleted = true;
                it = map.erase(it);
                continue;
            }
            if (o->hasChanges() || o->m_loaded) {
                // Loaded neighbours may hold new objects in their lists: all reload.
                o->m_deleted = false;
                o->m_changedSinceSave.clear();
                o->m_changedThisEvent.clear();
                o->m_values.clear();
                for (auto& slot : o->m_relations)
                    slot = ManagedObject::RelationSlot();
                if (o->m_loaded) {
                    o->m_loaded = false;
                    o->didTurnIntoFault();
                }
            }
            ++it;
        }
    }
    for (ManagedObject* o : std::as_const(m_deleted)) {
        o->m_deleted = false;
        if (o->m_inStore)
            m_objects[o->m_entity->root].insert(o->m_pk, o);
    }
    m_inserted.clear();
    m_updated.clear();
    m_deleted.clear();
    m_changedByRoot.clear();
    m_pending = ChangeSet();
    m_pendingUpdated.clear();
    m_lastUndo.reset();
    m_openUndo.reset();
}

void ObjectContext::refreshObject(ManagedObject* object, bool mergeChanges)
{
    // Inserted and deleted objects have no saved row to refresh from; with mergeChanges, an object
    // that holds changes is left untouched.
    if (!object || object->m_inserted || object->m_deleted)
        return;
    if (mergeChanges && object->hasChanges())
        return;
    object->m_changedSinceSave.clear();
    m_updated.remove(object);
    object->m_values.clear();
    for (auto& slot : object->m_relations)
        slot = ManagedObject::RelationSlot();
    object->m_loaded = false;
    object->didTurnIntoFault();
    // Announced as refreshed with the next event; its values load again on the next read.
    m_pending.refreshed << object;
    scheduleProcessPendingChanges();
}

void ObjectContext::releaseUnchangedObjects()
{
    for (auto& map : m_objects) {
        for (ManagedObject* o : map) {
            // Only loaded, unchanged objects that have a row turn back into faults; they stay
            // registered and owned and reload on the next read.
            if (o->m_loaded && !o->hasChanges() && o->m_inStore) {
                o->m_values.clear();
                for (auto& slot : o->m_relations)
                    slot = ManagedObject::RelationSlot();
                o->m_loaded = false;
                o->didTurnIntoFault();
            }
        }
    }
}

// Frees objects no one needs any more. Only saved, unchanged objects of this context that are not
// waiting in an event are candidates, and those still held by undo steps, pending notices or
// changed relationships are spared. Links from the remaining objects are undone, observers are
// told, and the objects are unregistered and destroyed.
void ObjectContext::forgetObjects(const QList<ManagedObject*>& objects)
{
    QSet<ManagedObject*> doomed;
    doomed.reserve(objects.size());
    for (ManagedObject* o : objects) {
        if (o && o->m_context == this && o->m_inStore && !o->hasChanges() && !o->m_insertedThisEvent &&
            !m_pendingUpdated.contains(o))
            doomed.insert(o);
    }
    if (doomed.isEmpty())
        return;
    // What undo may bring back or a pending notification names must stay.
    auto keep = [&](ManagedObject* o) {
        if (o)
            doomed.remove(o);
    };
    for (const std::unique_ptr<UndoGroup>* group : {&m_openUndo, &m_lastUndo}) {
        if (!*group)
            continue;
        for (const UndoAction& action : (*group)->actions) {
            keep(action.object);
            keep(action.oldObject);
            if (action.snapshot) {
                for (ManagedObject* o : std::as_const(action.snapshot->toOne))
                    keep(o);
                for (const QList<ManagedObject*>& list : std::as_const(action.snapshot->toMany))
                    for (ManagedObject* o : list)
                        keep(o);
            }
        }
    }
    for (const QList<ManagedObject*>* list : {&m_pending.inserted, &m_pending.deleted, &m_pending.refreshed})
        for (ManagedObject* o : *list)
            keep(o);
    // Members of a relationship changed since the last save are what that save will write.
    if (hasChanges()) {
        // The scan runs only when something is unsaved, since otherwise no relationship has
        // changed since the last save.
        for (const auto& owned : m_owned) {
            ManagedObject* o = owned.get();
            if (!o->m_loaded || o->m_changedSinceSave.isEmpty() || doomed.contains(o))
                continue;
            for (size_t i = 0; i < o->m_relations.size(); ++i) {
                if (!o->m_changedSinceSave.contains(o->m_entity->relationships.at(qsizetype(i))->name))
                    continue;
                const ManagedObject::RelationSlot& slot = o->m_relations[i];
                keep(slot.object);
                if (slot.many)
                    for (ManagedObject* m : *slot.many)
                        keep(m);
            }
        }
    }
    if (doomed.isEmpty())
        return;
    // Links from the objects that stay turn back into keys (to-one) or unloaded lists.
    // (Those of doomed objects may change too: they go anyway. Not asking saves a lookup
    // per object when many stay, such as the tags a streamed listing keeps.)
    for (const auto& owned : m_owned) {
        ManagedObject* o = owned.get();
        if (!o->m_loaded)
            continue;
        for (ManagedObject::RelationSlot& slot : o->m_relations) {
            // A to-one falls back to its stored key and resolves again on the next read; a list
            // that holds any forgotten member is unloaded whole.
            if (slot.resolved && slot.object && doomed.contains(slot.object)) {
                slot.object = nullptr;
                slot.resolved = false;
            }
            if (slot.many && std::any_of(slot.many->cbegin(), slot.many->cend(),
                                         [&](ManagedObject* m) { return doomed.contains(m); }))
                slot.many.reset();
        }
    }
    // Observers hear of it while the objects still exist.
    emit objectsWillBeForgotten(doomed);
    // Should a background save writing them fail, they are gone, as their rows are.
    if (!m_backgroundObjects.isEmpty())
        m_backgroundObjects.subtract(doomed);
    for (ManagedObject* o : std::as_const(doomed))
        m_objects[o->m_entity->root].remove(o->m_pk);
    // Erasing the unique_ptr destroys each object.
    std::erase_if(m_owned, [&](const std::unique_ptr<ManagedObject>& o) { return doomed.contains(o.get()); });
}

// Answers objects for the keys in order, as faults grouped batchSize at a time, so that the first
// read in a group loads all of its unloaded rows together. Five keys with batchSize 3 make groups
// of 3 and 2; a batchSize of 0 or less makes one group per object. Deleted objects are left out,
// and so are keys whose row is missing when the table holds several entities.
QList<ManagedObject*> ObjectContext::objectsWithPrimaryKeys(const QString& entityName, const QList<qint64>& keys,
                                                           int batchSize)
{
    QList<ManagedObject*> result;
    const EntityDescription* entity = m_model.entity(entityName);
    if (!entity || keys.isEmpty())
        return result;
    const EntityDescription* root = entity->root;
    int groupIndex = -1;
    for (qint64 key : keys) {
        ManagedObject* o = registeredObject(root, key);
        if (!o) {
            if (root->selfAndDescendants.size() == 1) {
                o = createObject(root, key);
            } else {
                o = objectForRow(root, key);
                if (!o)
                    continue;
            }
        }
        if (o->m_deleted)
            continue;
        if (groupIndex < 0 || m_batchGroups[size_t(groupIndex)].members.size() >= batchSize)
            groupIndex = newBatchGroup(root);
        if (!o->m_loaded)
            m_batchGroups[size_t(groupIndex)].keys << key;
        joinBatchGroup(o, groupIndex);
        result << o;
    }
    return result;
}

// ---------------------------------------------------------------- addresses

ManagedObject* ObjectContext::objectWithURI(const QString& uri)
{
    const QUrl url(uri);
    if (url.scheme() != u"quillfold"_s || url.host(QUrl::FullyDecoded).compare(m_storeUUID, Qt::CaseInsensitive) != 0)
        return nullptr;
    const QStringList parts = url.path().split(u'/', Qt::SkipEmptyParts);
    if (parts.size() != 2)
        return nullptr;
    bool ok = false;
    const qint64 key = parts.at(1).toLongLong(&ok);
    if (!ok)
        return nullptr;
    return existingObject(parts.at(0), key);
}

QList<ManagedObject*> ObjectContext::objectsWithURIs(const QStringList& uris)
{
    QList<ManagedObject*> result;
    // Addresses that resolve to nothing are dropped, so the result can be shorter than the list.
    for (const QString& uri : uris) {
        if (ManagedObject* o = objectWithURI(uri))
            result << o;
    }
    return result;
}

// ---------------------------------------------------------------- fetching

Result<QList<ManagedObject*>> ObjectContext::fetchObjects(const FetchRequest& request, bool countOnly,
                                                          qint64* count, std::optional<QList<qint64>>* keys)
{
    // Every fetch runs here: countOnly fills *count, a non-null keys may be filled with row keys
    // instead of objects, and otherwise objects are returned.
    const EntityDescription* entity = m_model.entity(request.entityName);
    if (!entity)
        return makeError({}, u"Unknown entity %1"_s.arg(request.entityName), {}, 134060);
    if (!m_db.isOpen())
        return makeError({}, tr("The store is not open."), {}, 9999);
    const EntityDescription* root = entity->root;
    const QList<const EntityDescription*> entities =
        request.includesSubentities ? entity->selfAndDescendants : QList<const EntityDescription*>{entity};
    auto entityMatches = [&](const ManagedObject* o) { return entities.contains(o->m_entity); };
    auto predicateMatches = [&](const ManagedObject* o) {
        return !request.predicate || predicate::evaluate(*request.predicate, o);
    };

    std::optional<SqlFragment> where;
    // compilePredicate gives nullopt for a predicate that SQL cannot express; every row of the
    // entities is then read and the predicate is evaluated on the objects.
    if (request.predicate)
        where = compilePredicate(*request.predicate, entity, u"t"_s);
    const bool inMemory = request.predicate && !where;

    // Objects whose saved state is not their current state.
    QSet<qint64> changedKeys;
    QList<ManagedObject*> changedObjects;
    // With pending changes included, the saved rows of changed objects are left out of the SQL and
    // their in-memory state is tested instead. Deleted objects appear in neither, and unsaved
    // insertions appear only here.
    if (request.includesPendingChanges) {
        for (ManagedObject* o : m_changedByRoot.value(root)) {
            if (!o->hasChanges())
                continue;
            if (o->m_inStore)
                changedKeys.insert(o->m_pk);
            if (!o->m_deleted)
                changedObjects << o;
        }
    }

    QString sql = u"FROM %1 t WHERE %2"_s.arg(root->tableName(), entityCondition(entities));
    QVariantList bindings;
    if (where) {
        sql += u" AND ("_s + where->sql + u')';
        bindings += where->bindings;
    }
    if (!changedKeys.isEmpty()) {
        QStringList keys;
        for (qint64 k : changedKeys)
            keys << QString::number(k);
        // Changed objects 5 and 9, for example, add " AND t.id NOT IN (5,9)".
        sql += u" AND t.id NOT IN (%1)"_s.arg(keys.join(u','));
    }

    // Counting in SQL gives the store's count plus the changed objects that match. A predicate
    // that only memory can evaluate falls through to a full fetch.
    if (countOnly && !inMemory) {
        auto n = m_db.scalar(u"SELECT count(*) "_s + sql, bindings);
        if (!n)
            return n.error();
        qint64 total = n->toLongLong();
        for (ManagedObject* o : changedObjects) {
            if (entityMatches(o) && predicateMatches(o))
                ++total;
        }
        *count = total;
        return QList<ManagedObject*>();
    }

    const std::optional<QString> orderBy = orderByClause(request.sortDescriptors, entity);
    // LIMIT goes into SQL only when no memory sort can follow: either there are no descriptors, or
    // there is an ORDER BY and no changed object to merge. Otherwise a limit of 10, say, is
    // applied after the merged list is sorted.
    const bool limitInSql = request.fetchLimit > 0 && !inMemory &&
                            (request.sortDescriptors.isEmpty() || (orderBy && changedObjects.isEmpty()));
    // With a batch size, only keys and entity codes are read, and rows load per batch group on
    // first use. A predicate evaluated in memory needs every row, so that path always loads them.
    const bool onlyKeys = request.batchSize > 0 && !inMemory;
    QString select = onlyKeys ? u"SELECT t.id, t.ent "_s : u"SELECT "_s + selectColumns(root).replace(u"id, ent"_s, u"t.id, t.ent"_s) + u' ';
    QString fullSql = select + sql;
    if (orderBy)
        fullSql += u" ORDER BY "_s + *orderBy;
    if (limitInSql)
        fullSql += u" LIMIT %1"_s.arg(request.fetchLimit);
    // Keys alone can answer when the store covers everything: the predicate compiled, there is no
    // changed object to merge, and any order is done in SQL. The same FROM, WHERE, ORDER BY and
    // LIMIT are reused behind "SELECT t.id", and no object is made.
    if (keys && !inMemory && changedObjects.isEmpty() && (orderBy || request.sortDescriptors.isEmpty())) {
        auto stmt = m_db.prepareCached(u"SELECT t.id "_s + fullSql.mid(select.size()));
        if (!stmt)
            return stmt.error();
        stmt->bindAll(bindings);
        QList<qint64> found;
        while (stmt->step())
            found << stmt->columnInt64(0);
        if (!stmt->ok())
            return m_db.error(u"fetch"_s);
        *stmt = Statement();
        if (orderBy)
            releaseSortKeys();
        *keys = std::move(found);
        return QList<ManagedObject*>();
    }
    // Texts that name the keys of unsaved objects change with every change: not kept.
    auto stmt = changedKeys.isEmpty() ? m_db.prepareCached(fullSql) : m_db.prepare(fullSql);
    if (!stmt)
        return stmt.error();
    stmt->bindAll(bindings);

    // Results load, and later read their relationships, in groups of this many.
    const int groupSize = request.batchSize > 0 ? request.batchSize : DefaultGroupSize;
    QList<ManagedObject*> result;
    QList<ManagedObject*> awoken;
    int groupIndex = -1;
    // Registered objects keep their in-memory state: loadRow runs only on faults, and deleted
    // objects are skipped.
    while (stmt->step()) {
        const qint64 key = stmt->columnInt64(0);
        ManagedObject* o = registeredObject(root, key);
        if (!o) {
            const EntityDescription* concrete = m_model.entityForCode(int(stmt->columnInt64(1)));
            if (!concrete)
                continue;
            o = createObject(concrete, key);
        }
        if (o->m_deleted)
            continue;
        // Each groupSize results form a batch group, so later relationship reads cover up to that
        // many siblings at once.
        if (groupIndex < 0 || m_batchGroups[size_t(groupIndex)].members.size() >= groupSize)
            groupIndex = newBatchGroup(root);
        if (!o->m_loaded) {
            if (onlyKeys) {
                // Also when it waits in an earlier group: whichever loads first reads it.
                m_batchGroups[size_t(groupIndex)].keys << key;
            } else {
                loadRow(o, *stmt, 2);
                awoken << o;
            }
        }
        joinBatchGroup(o, groupIndex);
        result << o;
    }
    if (!stmt->ok())
        return m_db.error(u"fetch"_s);
    *stmt = Statement();
    if (orderBy)
        releaseSortKeys();
    for (ManagedObject* o : awoken)
        o->awakeFromFetch();
    // Every object here was loaded above, because onlyKeys is false whenever the predicate runs in
    // memory.
    if (inMemory)
        result.removeIf([&](ManagedObject* o) { return !predicateMatches(o); });
    // A changed object joins only if it matches both the entity set and the predicate; merged
    // records that the SQL order no longer covers the whole list.
    bool merged = false;
    if (!changedObjects.isEmpty()) {
        const QSet<ManagedObject*> listed(result.cbegin(), result.cend());
        for (ManagedObject* o : changedObjects) {
            if (entityMatches(o) && predicateMatches(o) && !listed.contains(o)) {
                result << o;
                merged = true;
            }
        }
    }
    if (countOnly) {
        *count = result.size();
        return QList<ManagedObject*>();
    }
    // Rows come sorted from the store; objects changed since the last save join them here.
    if (!request.sortDescriptors.isEmpty() && (!orderBy || merged))
        sortObjects(result, request.sortDescriptors);
    // The limit applies after sorting, so the first objects of the full order are the ones kept.
    if (request.fetchLimit > 0 && result.size() > request.fetchLimit)
        result.resize(request.fetchLimit);
    return result;
}

// Visits the results chunk by chunk inside one read transaction held for the whole walk, and after
// each chunk forgets the objects that chunk made. If visit returns false, the walk stops once its
// chunk has been cleaned up.
Status ObjectContext::enumerateFetchRequest(const FetchRequest& request, int chunkSize,
                                            const std::function<bool(const QList<ManagedObject*>&)>& visit)
{
    const EntityDescription* entity = m_model.entity(request.entityName);
    if (!entity)
        return makeError({}, u"Unknown entity %1"_s.arg(request.entityName), {}, 134060);
    // A chunk size of zero or less takes DefaultGroupSize.
    if (chunkSize <= 0)
        chunkSize = DefaultGroupSize;
    ReadTransaction read(m_db);
    std::optional<QList<qint64>> keys;
    // When the store alone can answer, keys come back and each chunk makes its objects through
    // objectsWithPrimaryKeys. Otherwise all objects are fetched up front and sliced; those are
    // registered before any mark, so they stay.
    auto fetched = fetchObjects(request, false, nullptr, &keys);
    if (!fetched)
        return fetched.error();
    // Members of many-to-many relationships (tags) are shared by the chunks: they stay,
    // rather than being read again for every chunk.
    QSet<const EntityDescription*> shared;
    for (const EntityDescription* e : entity->selfAndDescendants) {
        for (const RelationshipDescription* r : e->relationships) {
            if (r->isManyToMany())
                shared.insert(r->destination->root);
        }
    }
    const qsizetype total = keys ? keys->size() : fetched->size();
    for (qsizetype start = 0; start < total; start += chunkSize) {
        // What this chunk makes is let go after it; what was registered before stays.
        const size_t mark = m_owned.size();
        const QList<ManagedObject*> chunk =
            keys ? objectsWithPrimaryKeys(request.entityName, keys->mid(start, chunkSize), chunkSize)
                 : fetched->mid(start, chunkSize);
        const bool goOn = visit(chunk);
        if (mark < m_owned.size()) {
            QList<ManagedObject*> made;
            made.reserve(qsizetype(m_owned.size() - mark));
            for (size_t i = mark; i < m_owned.size(); ++i) {
                // Objects of shared roots stay, and forgetObjects itself spares any that are
                // changed or still needed. With 100 bookmarks per chunk, the bookmarks and any
                // icons read for that chunk go, while its tags stay.
                if (!shared.contains(m_owned[i]->m_entity->root))
                    made << m_owned[i].get();
            }
            forgetObjects(made);
        }
        if (!goOn)
            break;
    }
    return {};
}

// Keys come straight from SQL when fetchObjects could answer with them; otherwise they come from
// the fetched objects, which then stay registered.
Result<QList<qint64>> ObjectContext::fetchPrimaryKeys(const FetchRequest& request)
{
    std::optional<QList<qint64>> keys;
    auto fetched = fetchObjects(request, false, nullptr, &keys);
    if (!fetched)
        return fetched.error();
    if (keys)
        return *keys;
    QList<qint64> list;
    list.reserve(fetched->size());
    for (const ManagedObject* o : *fetched)
        list << o->primaryKey();
    return list;
}

Result<QList<ManagedObject*>> ObjectContext::executeFetchRequest(const FetchRequest& request)
{
    return fetchObjects(request, false, nullptr);
}

Result<qint64> ObjectContext::countForFetchRequest(const FetchRequest& request)
{
    qint64 count = 0;
    auto r = fetchObjects(request, true, &count);
    if (!r)
        return r.error();
    return count;
}

// Answers each non-null value of one stored attribute once, in SQL when it can and otherwise
// through the objects.
Result<QVariantList> ObjectContext::distinctValues(const FetchRequest& request, const QString& key)
{
    const EntityDescription* entity = m_model.entity(request.entityName);
    if (!entity)
        return makeError({}, u"Unknown entity %1"_s.arg(request.entityName), {}, 134060);
    const AttributeDescription* attribute = entity->attribute(key);
    if (!attribute || attribute->transient)
        return makeError({}, u"Unknown attribute %1"_s.arg(key), {}, 134060);

    const bool pending = hasChangesIn(entity->root);
    std::optional<SqlFragment> where;
    if (request.predicate)
        where = compilePredicate(*request.predicate, entity, u"t"_s);
    // Values from objects are told apart by their text form. They are ordered by the first
    // descriptor alone, with a stable sort that keeps first-seen order among equals, and the limit
    // comes last.
    if ((pending && request.includesPendingChanges) || (request.predicate && !where)) {
        // Unsaved changes or a predicate only memory can evaluate: go through objects.
        FetchRequest objects = request;
        objects.sortDescriptors.clear();
        objects.fetchLimit = 0;
        auto fetched = executeFetchRequest(objects);
        if (!fetched)
            return fetched.error();
        QVariantList values;
        QSet<QString> seen;
        for (ManagedObject* o : *fetched) {
            const QVariant v = o->primitiveValue(key);
            if (!v.isValid() || v.isNull())
                continue;
            const QString k = v.toString();
            if (seen.contains(k))
                continue;
            seen.insert(k);
            values << v;
        }
        if (!request.sortDescriptors.isEmpty()) {
            const auto comparison = request.sortDescriptors.first().comparison;
            const bool asc = request.sortDescriptors.first().ascending;
            std::stable_sort(values.begin(), values.end(), [&](const QVariant& a, const QVariant& b) {
                const int c = compareValues(a, b, comparison);
                return asc ? c < 0 : c > 0;
            });
        }
        if (request.fetchLimit > 0 && values.size() > request.fetchLimit)
            values.resize(request.fetchLimit);
        return values;
    }
    const QList<const EntityDescription*> entities =
        request.includesSubentities ? entity->selfAndDescendants : QList<const EntityDescription*>{entity};
    QString sql = u"SELECT DISTINCT t.%1 FROM %2 t WHERE %3 AND t.%1 IS NOT NULL"_s.arg(
        key, entity->root->tableName(), entityCondition(entities));
    QVariantList bindings;
    if (where) {
        sql += u" AND ("_s + where->sql + u')';
        bindings += where->bindings;
    }
    if (!request.sortDescriptors.isEmpty()) {
        const SortDescriptor& sd = request.sortDescriptors.first();
        // Without Natural or CaseInsensitive, no collation is named, so SQLite's default for the
        // column applies.
        const QString collation = sd.comparison == SortDescriptor::Comparison::Natural ? u" COLLATE QF_NATURAL"_s
                                  : sd.comparison == SortDescriptor::Comparison::CaseInsensitive
                                      ? u" COLLATE QF_LOCALIZED_CI"_s
                                      : QString();
        sql += u" ORDER BY t.%1%2 %3"_s.arg(key, collation, sd.ascending ? u"ASC"_s : u"DESC"_s);
    }
    if (request.fetchLimit > 0)
        sql += u" LIMIT %1"_s.arg(request.fetchLimit);
    auto stmt = m_db.prepare(sql);
    if (!stmt)
        return stmt.error();
    stmt->bindAll(bindings);
    QVariantList values;
    while (stmt->step())
        values << attributeFromSql(stmt->column(0), attribute->type);
    if (!stmt->ok())
        return m_db.error(u"distinct"_s);
    if (!request.sortDescriptors.isEmpty())
        releaseSortKeys();
    return values;
}

// Counts rows per value of one attribute, always from the store, so unsaved changes are not seen,
// and a predicate SQL cannot express is an error. Rows whose value is NULL form one group of their
// own.
Result<QList<QPair<QVariant, qint64>>> ObjectContext::groupedCounts(const FetchRequest& request, const QString& key)
{
    const EntityDescription* entity = m_model.entity(request.entityName);
    if (!entity)
        return makeError({}, u"Unknown entity %1"_s.arg(request.entityName), {}, 134060);
    const AttributeDescription* attribute = entity->attribute(key);
    if (!attribute || attribute->transient)
        return makeError({}, u"Unknown attribute %1"_s.arg(key), {}, 134060);
    const QList<const EntityDescription*> entities =
        request.includesSubentities ? entity->selfAndDescendants : QList<const EntityDescription*>{entity};
    QString sql = u"SELECT t.%1, count(*) FROM %2 t WHERE %3"_s.arg(key, entity->root->tableName(),
                                                                    entityCondition(entities));
    QVariantList bindings;
    if (request.predicate) {
        auto where = compilePredicate(*request.predicate, entity, u"t"_s);
        if (!where)
            return makeError({}, u"The predicate cannot be grouped in the store"_s, {}, 134060);
        sql += u" AND ("_s + where->sql + u')';
        bindings += where->bindings;
    }
    sql += u" GROUP BY t.%1"_s.arg(key);
    auto stmt = m_db.prepare(sql);
    if (!stmt)
        return stmt.error();
    stmt->bindAll(bindings);
    QList<QPair<QVariant, qint64>> groups;
    while (stmt->step())
        groups << qMakePair(attributeFromSql(stmt->column(0), attribute->type), stmt->columnInt64(1));
    if (!stmt->ok())
        return m_db.error(u"group"_s);
    return groups;
}

} // namespace quillfold
