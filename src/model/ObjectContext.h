#pragma once

#include "base/Error.h"
#include "model/Database.h"
#include "model/EntityDescription.h"
#include "model/FetchRequest.h"
#include "model/ManagedObject.h"
#include "model/ModelServices.h"

#include <QHash>
#include <QObject>
#include <QSet>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace quillfold {

// What one change event or one save did.
struct ChangeSet
{
    QList<ManagedObject*> inserted;
    QHash<ManagedObject*, QSet<QString>> updated; // object -> keys changed in this event
    QList<ManagedObject*> deleted;
    QList<ManagedObject*> refreshed;
    bool isEmpty() const { return inserted.isEmpty() && updated.isEmpty() && deleted.isEmpty() && refreshed.isEmpty(); }
};

// Sees every save inside the save's write transaction, before its rows are written (the
// store still holds the state before the save), and adds statements that commit or roll
// back together with them. Sync bookkeeping uses it, so that a change can never be saved
// without being recorded.
class SaveObserver
{
public:
    struct Statement
    {
        QString sql;
        std::vector<SqlValue> values;
    };
    struct Saving
    {
        const QList<ManagedObject*>& inserted;
        const QList<ManagedObject*>& updated; // changedSinceSave() holds the keys
        const QList<ManagedObject*>& deleted;
    };
    virtual ~SaveObserver() = default;
    // Reads what it needs from db (inside the transaction) and answers the statements to
    // add; an error rolls the whole save back.
    virtual Result<std::vector<Statement>> willWriteSave(Database& db, const Saving& saving) = 0;
};

// The one object context over the SQLite store: identity map, change tracking with
// objects-did-change and did-save notifications, one level of undo, and saves in one
// transaction. Objects load lazily and can be turned back into faults.
class ObjectContext : public QObject
{
    Q_OBJECT
public:
    explicit ObjectContext(const ManagedObjectModel& model = ManagedObjectModel::current(), QObject* parent = nullptr);
    ~ObjectContext() override;

    // Opens (creating when missing) the store file at path, migrating older layouts in
    // place. A file that is not a store of this program is refused and left untouched.
    Status open(const QString& path);
    bool isOpen() const { return m_db.isOpen(); }
    QString storePath() const { return m_db.path(); }
    QString storeUUID() const { return m_storeUUID; }
    const ManagedObjectModel& model() const { return m_model; }
    Database& database() { return m_db; }
    // The layout version the file had when opened (before any migration).
    int openedVersion() const { return m_openedVersion; }
    bool wasMigrated() const { return m_openedVersion != ManagedObjectModel::CurrentVersion; }

    // Creates and registers a new object; its insert rules run at once.
    ManagedObject* insertNewObject(const QString& entityName);
    template <typename T>
    T* insert()
    {
        return static_cast<T*>(insertNewObject(QString::fromUtf16(T::EntityName)));
    }
    void deleteObject(ManagedObject* object);
    void deleteObjects(const QSet<ManagedObject*>& objects);
    void deleteObjectsInArray(const QList<ManagedObject*>& objects);

    // Fetches. Failures come back as errors; counts and distinct values load no objects.
    Result<QList<ManagedObject*>> executeFetchRequest(const FetchRequest& request);
    Result<qint64> countForFetchRequest(const FetchRequest& request);
    Result<QVariantList> distinctValues(const FetchRequest& request, const QString& key);
    // Groups saved objects by one attribute and counts each group (pending changes excluded).
    Result<QList<QPair<QVariant, qint64>>> groupedCounts(const FetchRequest& request, const QString& key);

    // The primary keys of a fetch's results, in order. Makes no object when the store can
    // answer alone (no unsaved change touches the entity, no predicate only memory can
    // evaluate): a list of a hundred thousand rows then costs one query, and its objects
    // load as they are asked for (objectsWithPrimaryKeys).
    Result<QList<qint64>> fetchPrimaryKeys(const FetchRequest& request);

    // Runs a fetch and hands its results to `visit` in order, chunkSize loaded objects at a
    // time (their to-one targets and to-many members load for the whole chunk at once when
    // read), then lets each chunk go: what was loaded for it and is unchanged is forgotten
    // (forgetObjects), so that work over a hundred thousand objects holds one chunk in
    // memory. The objects of a chunk are valid only during its call; objects registered
    // before the call stay, and so do members of many-to-many relationships (tags), which
    // the chunks share. `visit` answers false to stop. The reads run in one read
    // transaction.
    Status enumerateFetchRequest(const FetchRequest& request, int chunkSize,
                                 const std::function<bool(const QList<ManagedObject*>&)>& visit);

    // Objects of the store by primary key, as faults that load together (rows that no
    // longer exist are skipped when they load).
    QList<ManagedObject*> objectsWithPrimaryKeys(const QString& entityName, const QList<qint64>& keys, int batchSize = 500);

    // Object addresses.
    ManagedObject* objectWithURI(const QString& uri);
    QList<ManagedObject*> objectsWithURIs(const QStringList& uris);
    ManagedObject* existingObject(const QString& entityName, qint64 primaryKey);

    // Change events and saving.
    void processPendingChanges();
    bool hasChanges() const;
    Status save();
    // Saves as save() does, except that the rows are written on another thread while the
    // caller goes on (an import makes its next batch meanwhile); the objects count as
    // saved at once. Whatever next uses the store waits for that write. Gives the outcome
    // of the background save before it: when that one failed, its changes are unsaved
    // again and nothing new is written. save() reports such a failure in the same way.
    Status saveInBackground();
    // Waits for a background save; when it failed, its changes are unsaved again.
    Status waitForBackgroundSave();
    // Drops every unsaved change: new objects are gone (deleted, out of the identity map),
    // changed and deleted ones turn back into faults of their saved rows, and undo is
    // cleared. A merge whose save failed leaves nothing of itself behind with it.
    void rollback();
    // Drops unsaved changes of an object and reloads it (or turns it into a fault).
    void refreshObject(ManagedObject* object, bool mergeChanges);
    // Releases the data of unchanged objects; they reload on the next read.
    void releaseUnchangedObjects();
    // Frees saved, unchanged objects the caller is done with, so that work over more rows
    // than memory should hold (an import) can let each batch go once it is saved. They
    // leave the identity map; loaded objects that point to them reload those links when
    // read. Objects with unsaved changes, or that undo or an unsaved relationship still
    // needs, stay. Objects a background save is still writing may go: should that write
    // fail, they are gone, as their rows are. The caller guarantees that no pointer to a freed object is used again,
    // its own or one it handed out: the same row read later is a new object.
    void forgetObjects(const QList<ManagedObject*>& objects);

    // Undo: one level.
    void disableUndo();
    void enableUndo();
    // Suspends undo registration without touching the history (nestable).
    void suspendUndoRegistration() { ++m_undoSuspended; }
    void resumeUndoRegistration()
    {
        if (m_undoSuspended > 0)
            --m_undoSuspended;
    }
    bool isUndoRegistrationEnabled() const { return m_undoSuspended == 0; }
    bool canUndo() const;
    void undo();

    // Services the model's objects call out to; none until the program installs them.
    void setFaviconDownloader(FaviconDownloader* downloader) { m_faviconDownloader = downloader; }
    FaviconDownloader* faviconDownloader() const { return m_faviconDownloader; }
    void setSharingRegistry(SharingRegistry* registry) { m_sharingRegistry = registry; }
    SharingRegistry* sharingRegistry() const { return m_sharingRegistry; }

    // One observer of saves (none by default); not owned.
    void setSaveObserver(SaveObserver* observer) { m_saveObserver = observer; }
    SaveObserver* saveObserver() const { return m_saveObserver; }

    // Counters for tests and benchmarks: how many objects were materialised from rows.
    qint64 loadedObjectCount() const { return m_rowsLoaded; }
    qsizetype registeredObjectCount() const;

signals:
    void objectsDidChange(const quillfold::ChangeSet& changes);
    void didSave(const quillfold::ChangeSet& changes);
    // Sent before forgetObjects frees these objects: whoever caches pointers drops them.
    void objectsWillBeForgotten(const QSet<quillfold::ManagedObject*>& objects);

private:
    friend class ManagedObject;

    struct Snapshot
    {
        std::vector<QVariant> values;
        QHash<QString, ManagedObject*> toOne;
        QHash<QString, QList<ManagedObject*>> toMany;
        bool wasInStore = false;
    };
    struct UndoAction
    {
        enum Kind { SetValue, SetToOne, AddToMany, RemoveFromMany, Insert, Delete } kind = SetValue;
        ManagedObject* object = nullptr;
        QString key;
        QVariant oldValue;
        ManagedObject* oldObject = nullptr;
        std::shared_ptr<Snapshot> snapshot;
    };
    struct UndoGroup
    {
        std::vector<UndoAction> actions;
    };

    const EntityDescription* entityOrWarn(const QString& name) const;
    ManagedObject* createObject(const EntityDescription* entity, qint64 pk);
    ManagedObject* registeredObject(const EntityDescription* root, qint64 pk) const;
    ManagedObject* objectForRow(const EntityDescription* entity, qint64 pk);
    void fulfillFault(ManagedObject* object);
    // Reads the rows of these keys into their objects (creating the ones not registered,
    // as members of a new load group); loaded objects are left as they are.
    void loadRows(const EntityDescription* root, const QList<qint64>& keys);
    // Resolves a to-one relationship of the object and of every loaded object fetched with
    // it, reading the targets not yet loaded in one query.
    void resolveToOne(const ManagedObject* object, int relIndex);
    // Loads a to-many relationship of the object, and, when no unsaved change can affect
    // it, of every loaded object fetched with it, in one query.
    QList<ManagedObject*> loadToManyInGroup(const ManagedObject* object, int relIndex);
    // The loaded, saved objects fetched together with this one (itself first) whose
    // relationship relIndex still needs reading.
    QList<ManagedObject*> groupSiblings(const ManagedObject* object, int relIndex, bool toMany) const;
    int newBatchGroup(const EntityDescription* root);
    void joinBatchGroup(ManagedObject* object, int group);
    // Drops groups no registered object belongs to any more.
    void compactBatchGroups();
    void loadRow(ManagedObject* object, Statement& stmt, int firstColumn);
    QString selectColumns(const EntityDescription* root) const;
    QList<ManagedObject*> loadToMany(const ManagedObject* owner, const RelationshipDescription* rel);
    // Counts a to-many relationship in the store when no unsaved change can affect it.
    std::optional<qint64> countToMany(const ManagedObject* owner, const RelationshipDescription* rel);

    void noteChange(ManagedObject* object, const QString& key);
    void processPendingChanges(bool closeUndoGroup);
    void scheduleProcessPendingChanges();
    void registerUndo(UndoAction action);
    bool undoEnabled() const { return m_undoSuspended == 0 && !m_undoing; }
    Snapshot takeSnapshot(ManagedObject* object) const;
    void deleteRecursive(ManagedObject* object, QList<ManagedObject*>& deletedNow);
    struct SaveJob;
    Status saveChanges(bool inBackground);
    // Within the caller's write transaction: moves new objects off keys another writer
    // took, then puts together the statements that write the changes.
    Result<std::shared_ptr<SaveJob>> prepareSave(const QList<ManagedObject*>& inserted,
                                                 const QList<ManagedObject*>& updated,
                                                 const QList<ManagedObject*>& deleted);
    // Runs a prepared save and ends its transaction (committed, or rolled back on failure).
    static Status runSaveJob(Database& db, const SaveJob& job,
                             std::map<std::pair<const void*, qsizetype>, Statement>& kept);
    // Makes the changes of a failed background save unsaved again.
    void restoreUnsaved(const ChangeSet& failed);
    // With keys given, a fetch the store answers alone (no unsaved change, no predicate
    // only memory can evaluate) gives its keys there, in order, and makes no object.
    Result<QList<ManagedObject*>> fetchObjects(const FetchRequest& request, bool countOnly, qint64* count,
                                               std::optional<QList<qint64>>* keys = nullptr);

    const ManagedObjectModel& m_model;
    Database m_db;
    QString m_storeUUID;
    int m_openedVersion = 0;

    // Identity map: per root entity, primary key -> object.
    QHash<const EntityDescription*, QHash<qint64, ManagedObject*>> m_objects;
    std::vector<std::unique_ptr<ManagedObject>> m_owned;
    QHash<const EntityDescription*, qint64> m_nextKey;

    // Since the last save.
    QSet<ManagedObject*> m_inserted;
    QSet<ManagedObject*> m_updated;
    QSet<ManagedObject*> m_deleted;
    // Every object inserted, updated or deleted since the last save, by root entity, so
    // that fetches merge only the changes of their own table.
    QHash<const EntityDescription*, QSet<ManagedObject*>> m_changedByRoot;
    void trackChange(ManagedObject* object) { m_changedByRoot[object->entity()->root].insert(object); }
    bool hasChangesIn(const EntityDescription* root) const;
    // Since the last change event.
    ChangeSet m_pending;
    QSet<ManagedObject*> m_pendingUpdated;
    bool m_processScheduled = false;
    bool m_inInsertRule = false;

    int m_undoSuspended = 0;
    bool m_undoing = false;
    std::unique_ptr<UndoGroup> m_openUndo;
    std::unique_ptr<UndoGroup> m_lastUndo;

    // Objects fetched together: group -> keys of the root entity. Faults of a group load
    // together, and so do the relationships of its loaded members.
    struct BatchGroup
    {
        const EntityDescription* root;
        QList<qint64> keys;    // faults still to load
        QList<qint64> members; // every object of the group
    };
    std::vector<BatchGroup> m_batchGroups;
    static constexpr int DefaultGroupSize = 500;
    qint64 m_rowsLoaded = 0;
    // Many-row insert statements by table (or join table) and row count, kept from save
    // to save: a statement of a thousand parameters costs more to prepare than to run.
    // Only the thread writing a save uses them; their texts are made here.
    std::map<std::pair<const void*, qsizetype>, Statement> m_insertStatements;
    std::map<std::pair<const void*, qsizetype>, QString> m_insertSql;
    // What a background save that has not been waited for yet wrote.
    std::optional<ChangeSet> m_backgroundSave;
    std::shared_ptr<SaveJob> m_backgroundJob;
    QSet<ManagedObject*> m_backgroundObjects;
    FaviconDownloader* m_faviconDownloader = nullptr;
    SharingRegistry* m_sharingRegistry = nullptr;
    SaveObserver* m_saveObserver = nullptr;
};

} // namespace quillfold

Q_DECLARE_METATYPE(quillfold::ChangeSet)
