#pragma once

#include "ChangeFile.h"
#include "base/Error.h"
#include "model/Database.h"
#include "model/ObjectContext.h"

#include <QHash>
#include <QMap>
#include <QSet>
#include <QString>

#include <optional>

namespace quillfold {

// When a register was last written: a hybrid logical clock and the writing device.
// Device 0 is the empty id of seeded values, lower than every real write.
struct Stamp
{
    qint64 clock = 0;
    int device = 0;
};

// The clocks of one object in one row: a base stamp for everything written together
// (an insert) and the registers written since, by property index or tag word.
struct Clocks
{
    Stamp base;
    QMap<int, Stamp> properties; // 0 is "@alive"
    QMap<QString, Stamp> words;
    Stamp property(int index) const { return properties.value(index, base); }
    Stamp word(const QString& w) const { return words.value(w, base); }
    void setProperty(int index, Stamp s);
    void setWord(const QString& w, Stamp s);
    // Everything written at once: no exceptions left.
    void setAll(Stamp s);
    QByteArray encode() const;
    static Clocks decode(QByteArrayView blob);
};

// The synced properties of each root entity. A register's index is its place in the
// list plus one (0 is liveness); the list only ever grows.
struct SyncedEntity
{
    QString root;
    QStringList properties;
    int index(const QString& property) const
    {
        const qsizetype i = properties.indexOf(property);
        return i < 0 ? -1 : int(i) + 1;
    }
};
const QList<SyncedEntity>& syncedEntities();
const SyncedEntity* syncedEntity(const QString& root);
// The global id of an object ("Root/key"), empty for objects that do not sync.
QString globalIdentifier(const ManagedObject* object);
// Bookmarks carry their site icon's image under this property.
inline constexpr char16_t IconImageProperty[] = u"iconImage";

// The sync tables in the store's own file, and the capture of every save into them.
class SyncStore : public SaveObserver
{
public:
    explicit SyncStore(ObjectContext& context);
    ~SyncStore() override;

    ObjectContext& context() { return m_context; }
    Database& db() { return m_context.database(); }

    // Whether the store carries sync tables (it is attached to a cloud).
    bool isAttached();
    // Creates the tables with a new device id; everything in the store is sent with the
    // lowest clock on the next seal, so cloud data wins over it.
    Status attach(const QString& identity);
    // Drops the tables; the data stays as it is.
    Status detach();

    Result<QString> deviceId();
    Result<QString> meta(const QString& key);
    Status setMeta(const QString& key, const QVariant& value);

    // The device table: index <-> id, and the last sequence applied of each.
    struct Device
    {
        int index = 0;
        QString id;
        qint64 applied = -1;
    };
    Result<QList<Device>> devices();
    Result<int> deviceIndex(const QString& id, bool create);
    QString deviceIdAt(int index);
    // Orders two stamps the same way on every machine: clock, then device id.
    int compare(Stamp a, Stamp b);

    Result<std::optional<Clocks>> clocksFor(const QString& gid);

    // The primary key of the row holding a synced object; 0 when none does.
    qint64 liveKey(const QString& gid);

    // The current row of a synced object as a record with all its registers (values
    // as stored, to-ones as global ids); nullopt when no row holds it.
    Result<std::optional<ObjectRecord>> currentRecord(const QString& gid, const Clocks& clocks);

    // The outbox: seals the changes not yet sent into change files of objectsPerFile
    // objects at most, named <device>_<seq>.qfc in folder; answers their names.
    Result<QStringList> seal(const QString& folder, int objectsPerFile = 5000);

    // The next clock for a write now: beyond every clock seen.
    Result<qint64> nextClock();

    // What a merge's save writes instead of ordinary capture.
    struct MergeWrite
    {
        QHash<QString, Clocks> clocks;             // final clocks of objects the merge wrote
        QHash<QString, QSet<int>> repairs;         // registers rewritten as new local changes
        QHash<QString, QSet<QString>> repairWords; // memberships rewritten the same way
        qint64 seenClock = 0;                      // the largest clock applied
        std::vector<SaveObserver::Statement> extra;
    };
    void setMergeWrite(MergeWrite* write) { m_merge = write; }

    Result<std::vector<Statement>> willWriteSave(Database& db, const Saving& saving) override;
    // Writes the merge's bookkeeping in a transaction of its own, for a merge that
    // changed no object (it only learnt of objects gone elsewhere, say).
    Status writeMergeAlone();

    // Counts of the tables, for tests and benchmarks.
    qint64 dirtyCount();

private:
    Status loadDevices();

    ObjectContext& m_context;
    MergeWrite* m_merge = nullptr;
    QHash<int, QString> m_deviceIds;
    QHash<QString, int> m_deviceIndexes;
};

// Turns on the capture of changes into the sync tables for the life of the context
// (the desktop program and the command line both call it after opening the store).
SyncStore* installSyncEngine(ObjectContext& context);
// The capture installed on a context, if any.
SyncStore* syncStoreFor(ObjectContext& context);

} // namespace quillfold
