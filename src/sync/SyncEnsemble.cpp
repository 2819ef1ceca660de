/*
 * Attaches the application's store to a cloud file system and swaps numbered change files with
 * other machines. Leeching connects, checks the cloud identity, makes the folders, attaches the
 * sync store and uploads this machine's registration. Merging checks that identity and
 * registration again, lists the change files per device, seals local edits, downloads the
 * unapplied files in sequence, and checks each header. It then previews deletions against the
 * mass-deletion guard and the delegate, applies each file in its own save, and uploads the sealed
 * files the cloud lacks. Every cloud call is made synchronous by awaitCloud, and each operation
 * refuses to start while another activity runs.
 */
#include "SyncEnsemble.h"

#include "ChangeFile.h"
#include "base/Log.h"
#include "base/NotificationCenter.h"
#include "model/Entities.h"
#include "model/ObjectContext.h"

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUuid>

#include <map>

using namespace Qt::StringLiterals;

namespace quillfold {

// The default answer keeps the input order: each object gets its global identifier at the same
// position, so the list is as long as the input.
QStringList CDEPersistentStoreEnsembleDelegate::persistentStoreEnsembleGlobalIdentifiersForManagedObjects(
    CDEPersistentStoreEnsemble*, const QList<ManagedObject*>& objects)
{
    QStringList ids;
    for (ManagedObject* o : objects)
        ids << globalIdentifier(o);
    return ids;
}

namespace {

// Waits for a file system's completion, turning the event loop when it answers later.
template <typename Start> CloudError awaitCloud(Start start)
{
    // Held by a shared pointer so that a callback firing again after this function has returned
    // still finds its slot; only the first answer is kept.
    auto result = std::make_shared<std::optional<CloudError>>();
    QEventLoop loop;
    // A second call returns before touching the loop, which may no longer exist by then.
    start([result, &loop](CloudError error) {
        if (*result)
            return;
        *result = std::move(error);
        loop.quit();
    });
    // A file system that answers at once, inside start, has already filled the result; a quit made
    // before exec would not end the loop, so exec is skipped in that case.
    if (!*result)
        loop.exec();
    // Relies on the callback having run, because the loop is only left through its quit.
    return **result;
}

// Lists one directory synchronously. The list stays empty when the file system gives none, and the
// error goes to *error, which callers check before they use the list.
std::optional<QList<CDECloudItem>> awaitListing(CDECloudFileSystem& fs, const QString& path,
                                                CloudError* error)
{
    std::optional<QList<CDECloudItem>> items;
    *error = awaitCloud([&](auto done) {
        fs.contentsOfDirectoryAtPath(path,
                                     [&items, done](std::optional<QList<CDECloudItem>> list, CloudError e) {
                                         items = std::move(list);
                                         done(std::move(e));
                                     });
    });
    return items;
}

// Change-file names: <device>_<seq>.qfc, also with the zip wrapper's extension. Conflicted
// copies (names holding ")" or ".sync-conflict-"), temporary and partial files never match.
const QRegularExpression& changeFileName()
{
    // Group 1 is an upper-case hex device id and group 2 is the sequence number. For
    // "<ID>_7.qfc.cdezip" the sequence is 7. At most 15 digits, so the number always fits in a
    // qint64; lower-case ids do not match.
    static const QRegularExpression re(
        u"^([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})_(\\d{1,15})\\.qfc(?:\\.cdezip)?$"_s);
    return re;
}

// The fixed objects' gids are "BaseNode/" followed by the fixed identity. The set is built once,
// on the first call.
bool isFixedGid(const QString& gid)
{
    static const QSet<QString> fixed{
        u"BaseNode/"_s + FixedIdentity::BoxesGroup, u"BaseNode/"_s + FixedIdentity::SmartBoxesGroup,
        u"BaseNode/"_s + FixedIdentity::SharedBoxesGroup, u"BaseNode/"_s + FixedIdentity::Inbox,
        u"BaseNode/"_s + FixedIdentity::AllBookmarksBox};
    return fixed.contains(gid);
}

// URLs become their encoded text. Any alternative not listed, including a default-constructed
// value, gives an invalid QVariant.
QVariant sqlToVariant(const SqlValue& v)
{
    if (const auto* i = std::get_if<qint64>(&v))
        return *i;
    if (const auto* d = std::get_if<double>(&v))
        return *d;
    if (const auto* t = std::get_if<QString>(&v))
        return *t;
    if (const auto* b = std::get_if<QByteArray>(&v))
        return *b;
    if (const auto* u = std::get_if<QUrl>(&v))
        return QString::fromUtf8(u->toEncoded());
    return {};
}

// A total order on values, so that equal clocks pick the same value everywhere.
int compareValues(const SqlValue& a, const SqlValue& b)
{
    // Values of different kinds are ordered by their alternative's position alone, so a tie
    // between an integer and a text never looks at the contents.
    if (a.index() != b.index())
        return a.index() < b.index() ? -1 : 1;
    if (const auto* i = std::get_if<qint64>(&a))
        return *i < std::get<qint64>(b) ? -1 : (*i == std::get<qint64>(b) ? 0 : 1);
    if (const auto* d = std::get_if<double>(&a))
        return *d < std::get<double>(b) ? -1 : (*d == std::get<double>(b) ? 0 : 1);
    // QString and QByteArray comparisons may return any negative or positive number, not just -1
    // or 1; callers only test the sign.
    if (const auto* t = std::get_if<QString>(&a))
        return t->compare(std::get<QString>(b));
    if (const auto* y = std::get_if<QByteArray>(&a))
        return y->compare(std::get<QByteArray>(b));
    // Any remaining alternative compares equal, so such values never break a tie.
    return 0;
}

// A change file of another device chosen for download; localPath is filled in when its batch is
// scheduled.
struct RemoteFile
{
    QString device;
    qint64 seq = 0;
    QString cloudName;
    QString localPath;
};

} // namespace

// ---------------------------------------------------------------- life

CDEPersistentStoreEnsemble::CDEPersistentStoreEnsemble(const QString& ensembleIdentifier,
                                                       ObjectContext& context,
                                                       std::shared_ptr<CDECloudFileSystem> cloudFileSystem,
                                                       QObject* parent)
    : QObject(parent), m_identifier(ensembleIdentifier), m_context(context),
      m_cloud(std::move(cloudFileSystem)), m_store(installSyncEngine(context))
{
}

CDEPersistentStoreEnsemble::~CDEPersistentStoreEnsemble() = default;

QString CDEPersistentStoreEnsemble::storeURL() const
{
    return m_context.storePath();
}

// For a store at /data/q.db and the identifier MainStore this gives /data/Sync/MainStore/outbox.
// Its parent folder also holds registration.json and is removed when the store is detached.
QString CDEPersistentStoreEnsemble::outboxPath() const
{
    const QFileInfo store(m_context.storePath());
    return store.absolutePath() + u"/Sync/"_s + m_identifier + u"/outbox"_s;
}

// An attached sync store counts only while the context is open, so a closed context always reads
// as detached.
bool CDEPersistentStoreEnsemble::isLeeched()
{
    return m_context.isOpen() && m_store->isAttached();
}

// The cancel flag is cleared at every start, so a cancel left over from an earlier merge cannot
// stop the next one.
void CDEPersistentStoreEnsemble::beginActivity(CDEEnsembleActivity activity)
{
    m_activity = activity;
    m_cancelRequested = false;
    NotificationCenter::defaultCenter().post(CDEPersistentStoreEnsembleDidBeginActivityNotification, this,
                                             {{CDEEnsembleActivityKey, int(activity)}});
}

// Progress is posted with the current activity, so listeners can tell merging progress apart from
// other work.
void CDEPersistentStoreEnsemble::progress(double fraction)
{
    NotificationCenter::defaultCenter().post(
        CDEPersistentStoreEnsembleDidMakeProgressWithActivityNotification, this,
        {{CDEEnsembleActivityKey, int(m_activity)}, {CDEProgressFractionKey, fraction}});
}

// The will-end notification still carries the activity; it is reset to None only after posting.
void CDEPersistentStoreEnsemble::endActivity()
{
    NotificationCenter::defaultCenter().post(CDEPersistentStoreEnsembleWillEndActivityNotification, this,
                                             {{CDEEnsembleActivityKey, int(m_activity)}});
    m_activity = CDEEnsembleActivity::None;
}

// ---------------------------------------------------------------- leech / deleech

void CDEPersistentStoreEnsemble::leechPersistentStoreWithCompletion(Completion completion)
{
    // Refused while any activity runs or when already attached. In every case the completion runs
    // before this method returns.
    std::optional<Error> error;
    if (m_activity != CDEEnsembleActivity::None || isLeeched()) {
        error = syncError(CDEErrorCodeDisallowedStateChange, u"The store is already attached or busy."_s);
    } else {
        beginActivity(CDEEnsembleActivity::Leeching);
        error = runLeech();
        endActivity();
    }
    if (completion)
        completion(error);
}

// Steps, in order: connect, fetch the identity, prepare, make the folders, tell the delegate, save
// pending edits, attach with the identity, register. The first failure returns as it is. Only a
// failed registration undoes the attach.
std::optional<Error> CDEPersistentStoreEnsemble::runLeech()
{
    if (!m_context.isOpen())
        return syncError(CDEErrorCodeMissingStore, u"There is no persistent store at the path."_s);
    // A CloudError tests true when it carries an error and is returned as the leech's error.
    if (CloudError e = awaitCloud([&](auto done) { m_cloud->connect(done); }))
        return e;
    std::optional<QString> identity;
    if (CloudError e = awaitCloud([&](auto done) {
            m_cloud->fetchUserIdentityWithCompletion(
                [&identity, done](std::optional<QString> id, CloudError err) {
                    identity = std::move(id);
                    done(std::move(err));
                });
        }))
        return e;
    if (CloudError e = awaitCloud([&](auto done) { m_cloud->performInitialPreparation(done); }))
        return e;
    // Each folder is created only when the file system reports it absent. A failed existence check
    // or creation stops the leech before anything local changes.
    for (const QString& dir : {m_identifier, cloudPath(u"changes"_s), cloudPath(u"devices"_s)}) {
        bool exists = false;
        CloudError e = awaitCloud([&](auto done) {
            m_cloud->directoryExistsAtPath(dir, [&exists, done](bool found, bool, CloudError err) {
                exists = found;
                done(std::move(err));
            });
        });
        if (e)
            return e;
        if (!exists) {
            if (CloudError made = awaitCloud([&](auto done) { m_cloud->createDirectoryAtPath(dir, done); }))
                return made;
        }
    }
    if (m_delegate)
        m_delegate->persistentStoreEnsembleWillImportStore(this);
    // Pending edits are saved first so that the attach starts from what is on disk.
    if (m_context.hasChanges()) {
        if (Status s = m_context.save(); !s)
            return s.error();
    }
    // A service that gives no identity attaches with an empty one. The merge compares in the same
    // way, so such a service keeps matching.
    if (Status s = m_store->attach(identity.value_or(QString())); !s)
        return s.error();
    auto device = m_store->deviceId();
    if (!device)
        return device.error();
    // The registration says this machine takes part; without it the merge detaches.
    if (auto e = uploadRegistration(*device)) {
        // Without a registration the next merge would detach anyway, so the store is detached here
        // and the leech fails.
        m_store->detach();
        return e;
    }
    if (m_delegate)
        m_delegate->persistentStoreEnsembleDidImportStore(this);
    return std::nullopt;
}

// Writes registration.json next to the outbox, holding the format, model version and device id,
// and uploads it to devices/<device>, where the merge looks for it.
std::optional<Error> CDEPersistentStoreEnsemble::uploadRegistration(const QString& device)
{
    const QString folder = QFileInfo(outboxPath()).absolutePath();
    QDir().mkpath(folder);
    QFile file(folder + u"/registration.json"_s);
    const QJsonObject info{{u"format"_s, ChangeFileWriter::FormatVersion},
                           {u"modelVersion"_s, m_context.model().version()},
                           {u"device"_s, device}};
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(info).toJson()) < 0)
        return syncError(CDEErrorCodeFailedToWriteFile, u"Could not write %1."_s.arg(file.fileName()));
    // Closed before the upload so that the written bytes are on disk when the file system reads
    // the file.
    file.close();
    return awaitCloud([&](auto done) {
        m_cloud->uploadLocalFile(file.fileName(), cloudPath(u"devices/"_s + device), done);
    });
}

// Refused while busy or when not attached. After a successful detach the whole folder holding the
// outbox and the registration is removed; if the detach fails, that folder stays.
void CDEPersistentStoreEnsemble::deleechPersistentStoreWithCompletion(Completion completion)
{
    std::optional<Error> error;
    if (m_activity != CDEEnsembleActivity::None) {
        error = syncError(CDEErrorCodeDisallowedStateChange, u"The ensemble is busy."_s);
    } else if (!isLeeched()) {
        error = syncError(CDEErrorCodeDisallowedStateChange, u"The store is not attached."_s);
    } else {
        beginActivity(CDEEnsembleActivity::Deleeching);
        if (Status s = m_store->detach(); !s)
            error = s.error();
        else
            QDir(QFileInfo(outboxPath()).absolutePath()).removeRecursively();
        endActivity();
    }
    if (completion)
        completion(error);
}

// The merge calls this when the cloud no longer matches the store. The detach result is ignored,
// the local sync folder is removed, the delegate is told, and the same error is returned so the
// caller can return it directly.
std::optional<Error> CDEPersistentStoreEnsemble::detachOnOwn(const Error& error)
{
    m_store->detach();
    QDir(QFileInfo(outboxPath()).absolutePath()).removeRecursively();
    if (m_delegate)
        m_delegate->persistentStoreEnsembleDidDeleechWithError(this, error);
    return error;
}

// Only sets a flag, and only during a merge. runMerge checks it between stages and then stops with
// a Cancelled error. The completion always gets no error, even when nothing was running.
void CDEPersistentStoreEnsemble::cancelMergeWithCompletion(Completion completion)
{
    if (m_activity == CDEEnsembleActivity::Merging)
        m_cancelRequested = true;
    if (completion)
        completion(std::nullopt);
}

// Seals pending edits into the outbox. When not attached or busy it does nothing and still reports
// no error.
void CDEPersistentStoreEnsemble::processPendingChangesWithCompletion(Completion completion)
{
    std::optional<Error> error;
    if (isLeeched() && m_activity == CDEEnsembleActivity::None) {
        beginActivity(CDEEnsembleActivity::ProcessingChanges);
        if (m_context.hasChanges()) {
            if (Status s = m_context.save(); !s)
                error = s.error();
        }
        if (!error) {
            if (auto sealed = m_store->seal(outboxPath()); !sealed)
                error = sealed.error();
        }
        endActivity();
    }
    if (completion)
        completion(error);
}

// ---------------------------------------------------------------- merge

void CDEPersistentStoreEnsemble::mergeWithOptions(const MergeOptions& options, Completion completion)
{
    // The report is reset only when a merge actually starts, so a refused call leaves the previous
    // report readable.
    std::optional<Error> error;
    if (m_activity != CDEEnsembleActivity::None) {
        error = syncError(CDEErrorCodeDisallowedStateChange, u"The ensemble is busy."_s);
    } else if (!isLeeched()) {
        error = syncError(CDEErrorCodeDisallowedStateChange, u"The store is not attached."_s);
    } else {
        beginActivity(CDEEnsembleActivity::Merging);
        m_report = MergeReport();
        error = runMerge(options);
        endActivity();
    }
    // Refusals are logged as well as failures inside the merge.
    if (error)
        logLine(u"Merge failed: %1"_s.arg(error->debugDescription()));
    if (completion)
        completion(error);
}

// One file's records against this store: what wins, what it creates, updates and deletes.
struct CDEPersistentStoreEnsemble::Merge
{
    CDEPersistentStoreEnsemble& ensemble;
    ObjectContext& context;
    SyncStore& store;
    // A cached 0 records an absent object too, so each gid reaches the store at most once between
    // saves.
    QHash<QString, qint64> keys; // gid -> primary key of its live row, 0 for none
    // Objects inserted during this file's apply: they have no saved row yet, so keyOf cannot find
    // them.
    QHash<QString, ManagedObject*> created;
    // Tag objects by their string, filled on the first tag() call.
    QHash<QString, ManagedObject*> tags;
    bool tagsLoaded = false;

    // What merging one object's record decides: its merged clocks, whether it is created or
    // removed, and which values to write.
    struct Planned
    {
        QString entity;
        QString gid;
        Clocks clocks;
        bool hadClocks = false;
        bool exists = false;
        bool create = false;
        bool remove = false;
        bool changed = false;          // some register of it wins
        QList<PropertyRecord> winners; // without "@alive"
    };

    // Forgets what it looked up (after a save, rows may have come and gone).
    Status loadKeys()
    {
        // Only clears the cache and always succeeds; lookups then go to the store again.
        keys.clear();
        return {};
    }

    // The primary key of the live row of an object, 0 when none; looked up once.
    qint64 keyOf(const QString& gid)
    {
        if (auto it = keys.constFind(gid); it != keys.cend())
            return *it;
        const qint64 key = store.liveKey(gid);
        keys.insert(gid, key);
        return key;
    }

    // The records of one file folded per object (the best record of each register wins).
    static QList<ObjectRecord> fold(const QList<ObjectRecord>& objects, SyncStore& store)
    {
        // Keeps the position of each gid's first record, so the output follows the order in which
        // objects first appear.
        QHash<QString, qsizetype> at;
        QList<ObjectRecord> out;
        for (const ObjectRecord& o : objects) {
            auto it = at.constFind(o.gid);
            if (it == at.cend()) {
                at.insert(o.gid, out.size());
                out << o;
                continue;
            }
            ObjectRecord& into = out[*it];
            // When the kept record names only a synced root entity, a later record's non-empty
            // entity replaces it.
            if (into.entity.indexOf(u'/') < 0 && !o.entity.isEmpty() && syncedEntity(into.entity))
                into.entity = o.entity;
            for (const PropertyRecord& p : o.properties) {
                bool found = false;
                for (PropertyRecord& q : into.properties) {
                    if (q.name != p.name)
                        continue;
                    found = true;
                    const int d1 = store.deviceIndex(p.device, true).value(),
                              d2 = store.deviceIndex(q.device, true).value();
                    // The later stamp wins; on equal stamps the larger value wins. For example,
                    // clock 5 on the same device with values 3 and 7 keeps 7 whatever order the
                    // records come in.
                    const int c = store.compare({p.clock, d1}, {q.clock, d2});
                    if (c > 0 || (c == 0 && compareValues(p.value, q.value) > 0))
                        q = p;
                }
                if (!found)
                    into.properties << p;
            }
        }
        return out;
    }

    // The gid's root is the text before "/", for example "Bookmark" for "Bookmark/x". An unsynced
    // root gives a plan that creates, removes and writes nothing.
    Result<Planned> plan(const ObjectRecord& record)
    {
        Planned p;
        p.gid = record.gid;
        p.entity = record.entity;
        const QString root = record.gid.left(record.gid.indexOf(u'/'));
        const SyncedEntity* synced = syncedEntity(root);
        if (!synced)
            return p;
        auto clocks = store.clocksFor(record.gid);
        if (!clocks)
            return clocks.error();
        p.hadClocks = clocks->has_value();
        p.clocks = clocks->value_or(Clocks());
        // An object exists when this file's apply made it or when it has a live row.
        p.exists = created.contains(record.gid) || keyOf(record.gid) != 0;
        // Nothing local is known about an unknown object, so every register of its record wins.
        const bool unknown = !p.exists && !p.hadClocks;
        std::optional<ObjectRecord> local;
        bool localRead = false;
        std::optional<bool> aliveWinner;
        for (const PropertyRecord& r : record.properties) {
            int index = -1;
            QString word;
            // "@alive" is register 0. Names starting with "#" are per-word tag registers. All
            // other names use the synced entity's property index.
            if (r.name == u"@alive"_s)
                index = 0;
            else if (r.name.startsWith(u'#'))
                word = r.name.mid(1);
            else
                index = synced->index(r.name);
            if (index < 0 && word.isEmpty())
                continue; // a register of a newer model
            auto dev = store.deviceIndex(r.device, true);
            if (!dev)
                return dev.error();
            const Stamp remote{r.clock, *dev};
            // Tag words keep their own stamp per word instead of a property slot.
            const Stamp mine = word.isEmpty() ? p.clocks.property(index) : p.clocks.word(word);
            int c = store.compare(remote, mine);
            bool wins = c > 0 || unknown;
            // Ties are settled by value only for existing objects and never for liveness; there
            // the local record is read once per object.
            if (!wins && c == 0 && p.exists && index != 0) {
                // Equal clocks of different writes happen only among seeded values: the
                // larger value wins on every machine.
                if (!localRead) {
                    auto read = store.currentRecord(record.gid, p.clocks);
                    if (!read)
                        return read.error();
                    local = *read;
                    localRead = true;
                }
                SqlValue mineValue;
                if (local) {
                    for (const PropertyRecord& q : local->properties) {
                        if (q.name == r.name)
                            mineValue = q.value;
                    }
                }
                // A word the local record does not list counts as integer 0, meaning not a member.
                // A remote 1 then wins, and a remote 0 ties and loses.
                if (!word.isEmpty() && local && mineValue.index() == 0)
                    mineValue = qint64(0);
                // Strictly greater, so an equal value leaves the local one in place.
                wins = compareValues(r.value, mineValue) > 0;
            }
            if (!wins)
                continue;
            p.changed = true;
            if (word.isEmpty())
                p.clocks.setProperty(index, remote);
            else
                p.clocks.setWord(word, remote);
            // Liveness is a non-zero integer; a zero or any non-integer value counts as dead.
            if (index == 0) {
                const auto* v = std::get_if<qint64>(&r.value);
                aliveWinner = v && *v != 0;
            } else {
                p.winners << r;
            }
        }
        // The clocks still record the win (changed stays set), so a later, older write cannot
        // bring the object back.
        if (unknown && (!aliveWinner || !*aliveWinner)) {
            // Only what it knows of a gone object's liveness is kept.
            p.winners.clear();
        }
        // Without a winning liveness register the object stays as it is.
        const bool alive = aliveWinner ? *aliveWinner : p.exists;
        if (p.exists && !alive) {
            // The stored clocks come back, so nothing of this record is written for a fixed
            // object.
            if (isFixedGid(p.gid)) {
                // The fixed objects stay, whatever another machine says.
                p.clocks = clocks->value_or(Clocks());
                p.winners.clear();
                p.changed = false;
            } else {
                p.remove = true;
                p.winners.clear();
            }
        } else if (!p.exists && alive) {
            p.create = true;
        } else if (!p.exists) {
            // An object that neither exists nor comes alive keeps only its clocks.
            p.winners.clear();
        }
        return p;
    }

    // Objects made in this apply come first; otherwise the live row is fetched under the gid's
    // root entity. Returns null when there is neither.
    ManagedObject* object(const QString& gid)
    {
        if (ManagedObject* o = created.value(gid))
            return o;
        const qint64 key = keyOf(gid);
        return key ? context.existingObject(gid.left(gid.indexOf(u'/')), key) : nullptr;
    }

    // The first call loads every Tag row; when a string has several tags, the first one fetched is
    // used. A missing or deleted tag is replaced by a new one, which later words in the same file
    // then reuse.
    ManagedObject* tag(const QString& word)
    {
        if (!tagsLoaded) {
            tagsLoaded = true;
            auto st = context.database().prepare(u"SELECT id, string FROM Tag"_s);
            // If the query cannot be prepared the map stays empty, and every word gets a new Tag.
            if (st) {
                QList<std::pair<qint64, QString>> rows;
                while (st->step())
                    rows << std::pair{st->columnInt64(0), st->columnText(1)};
                for (const auto& [pk, w] : rows) {
                    if (ManagedObject* t = context.existingObject(u"Tag"_s, pk); t && !tags.contains(w))
                        tags.insert(w, t);
                }
            }
        }
        ManagedObject* t = tags.value(word);
        if (!t || t->isDeleted()) {
            t = context.insertNewObject(u"Tag"_s);
            t->setPrimitiveValue(u"string"_s, word);
            tags.insert(word, t);
        }
        return t;
    }
};

// Progress reaches 0.1 after sealing, 0.3 after downloading, 0.3 to 0.8 across the applied files,
// and 1.0 at the end. Errors that spare the other files are deferred and returned only after all
// other work is done.
std::optional<Error> CDEPersistentStoreEnsemble::runMerge(const MergeOptions& options)
{
    // Checked only between stages and after each file, so a cancel takes effect at the next check.
    auto cancelled = [&]() -> std::optional<Error> {
        if (m_cancelRequested)
            return syncError(CDEErrorCodeCancelled, u"The operation was cancelled."_s);
        return std::nullopt;
    };
    if (CloudError e = awaitCloud([&](auto done) { m_cloud->connect(done); }))
        return e;
    // The cloud must still be the one this store was attached to, and know this machine.
    std::optional<QString> identity;
    if (CloudError e = awaitCloud([&](auto done) {
            m_cloud->fetchUserIdentityWithCompletion(
                [&identity, done](std::optional<QString> id, CloudError err) {
                    identity = std::move(id);
                    done(std::move(err));
                });
        }))
        return e;
    auto storedIdentity = m_store->meta(u"identity"_s);
    if (!storedIdentity)
        return storedIdentity.error();
    // A different identity means another account or cloud, so the store detaches itself instead of
    // merging.
    if (identity.value_or(QString()) != *storedIdentity)
        return detachOnOwn(syncError(CDEErrorCodeCloudIdentityChanged, u"The cloud identity changed."_s));
    auto device = m_store->deviceId();
    if (!device)
        return device.error();
    bool registered = false;
    // The registration file must still be there; without it the store detaches.
    if (CloudError e = awaitCloud([&](auto done) {
            m_cloud->fileExistsAtPath(cloudPath(u"devices/"_s + *device),
                                      [&registered, done](bool exists, bool, CloudError err) {
                                          registered = exists;
                                          done(std::move(err));
                                      });
        }))
        return e;
    if (!registered) {
        return detachOnOwn(syncError(CDEErrorCodeStoreUnregistered,
                                     u"This machine is no longer registered in the cloud."_s));
    }
    if (auto e = cancelled())
        return e;

    // List the change files.
    CloudError listError;
    auto listing = awaitListing(*m_cloud, cloudPath(u"changes"_s), &listError);
    if (listError)
        return listError;
    // Ordered maps, so each device's sequences are visited in ascending order.
    std::map<QString, std::map<qint64, std::pair<QString, qint64>>> byDevice; // device -> seq -> (name, size)
    for (const CDECloudItem& item : *listing) {
        const auto* file = std::get_if<CDECloudFile>(&item);
        if (!file)
            continue;
        const auto m = changeFileName().match(file->name);
        if (!m.hasMatch())
            continue;
        auto& slot = byDevice[m.captured(1)][m.captured(2).toLongLong()];
        // x and x.cdezip are one file; the plain name is read first.
        if (slot.first.isEmpty() || !file->name.endsWith(u".cdezip"_s))
            slot = {file->name, file->size};
    }
    auto nextSeq = m_store->meta(u"nextSeq"_s);
    if (!nextSeq)
        return nextSeq.error();
    // The cloud holds a file of this id with a sequence this store has not yet written. For
    // example, with nextSeq 4, the presence of X_4.qfc counts as another writer.
    if (auto own = byDevice.find(*device); own != byDevice.end() && !own->second.empty() &&
                                           own->second.rbegin()->first >= nextSeq->toLongLong()) {
        // Someone else writes under this id (a cloned machine, a restored backup): this
        // store goes on under a new one and reads the old id's files as another's.
        const QString fresh = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        Transaction t(m_context.database());
        auto oldIndex = m_store->deviceIndex(*device, true);
        if (!oldIndex)
            return oldIndex.error();
        auto st = m_context.database().prepare(u"UPDATE sync_device SET applied = ? WHERE id = ?"_s);
        if (!st)
            return st.error();
        // The old id's applied mark becomes nextSeq - 1, so its files up to that point, which are
        // this store's own, are not read again, while later ones merge as another machine's. With
        // nextSeq 4, applied becomes 3 and file 4 onward are downloaded.
        st->bind(1, nextSeq->toLongLong() - 1);
        st->bind(2, *device);
        if (Status s = st->run(); !s)
            return s.error();
        // The fresh id gets a device index and starts numbering at 0.
        if (auto idx = m_store->deviceIndex(fresh, true); !idx)
            return idx.error();
        if (Status s = m_store->setMeta(u"deviceId"_s, fresh); !s)
            return s.error();
        if (Status s = m_store->setMeta(u"nextSeq"_s, 0); !s)
            return s.error();
        if (Status s = t.commit(); !s)
            return s.error();
        logLine(u"Another machine writes under this machine's sync id; continuing as %1"_s.arg(fresh));
        device = fresh;
        if (auto e = uploadRegistration(fresh))
            return e;
        // Updated locally too, because the upload loop below counts from this value.
        nextSeq = u"0"_s;
    }

    // Seal this machine's changes.
    if (m_context.hasChanges()) {
        if (Status s = m_context.save(); !s)
            return s.error();
    }
    // This machine's edits go into the outbox before anything remote is applied, so the upload
    // loop at the end can send them.
    if (auto sealed = m_store->seal(outboxPath()); !sealed)
        return sealed.error();
    progress(0.1);
    if (auto e = cancelled())
        return e;

    // What others wrote that this store has not applied.
    std::optional<Error> deferred;
    // The first error is kept, except that a non-retryable error replaces a retryable one.
    auto defer = [&](Error e) {
        if (!deferred || (isRetryableSyncError(*deferred) && !isRetryableSyncError(e)))
            deferred = std::move(e);
    };
    auto knownDevices = m_store->devices();
    if (!knownDevices)
        return knownDevices.error();
    QHash<QString, qint64> applied;
    for (const SyncStore::Device& d : *knownDevices)
        applied.insert(d.id, d.applied);
    QList<RemoteFile> wanted;
    for (const auto& [dev, files] : byDevice) {
        if (dev == *device)
            continue;
        // A device never seen before has no applied mark and starts at sequence 0.
        qint64 expected = applied.value(dev, -1) + 1;
        for (const auto& [seq, file] : files) {
            if (seq < expected)
                continue;
            // A gap stops that device. For example, with 2 applied and files 3 and 5 present, 3 is
            // wanted, 5 is not 4, and an error is deferred.
            if (seq != expected) {
                defer(syncError(CDEErrorCodeDiscontinuousRevisions,
                                u"Change file %1 of %2 is missing."_s.arg(expected).arg(dev)));
                break;
            }
            wanted << RemoteFile{dev, seq, file.first, {}};
            ++expected;
        }
    }
    // The folder and every download in it go away when the merge returns.
    QTemporaryDir temp;
    if (!temp.isValid())
        return syncError(CDEErrorCodeFailedToWriteFile, u"Could not make a temporary folder."_s);
    // Download into a fresh folder, as many at a time as the file system takes.
    const int batch = std::max(1, m_cloud->fileDownloadMaximumBatchSize());
    QSet<QString> blocked;
    for (qsizetype first = 0; first < wanted.size(); first += batch) {
        QStringList paths, locals;
        for (qsizetype i = first; i < std::min(wanted.size(), first + batch); ++i) {
            // Stored under the name without ".cdezip", so "X_3.qfc.cdezip" is saved as "X_3.qfc".
            wanted[i].localPath = temp.filePath(wanted[i].cloudName.section(u".cdezip"_s, 0, 0));
            paths << cloudPath(u"changes/"_s + wanted[i].cloudName);
            locals << wanted[i].localPath;
        }
        CloudError e = awaitCloud([&](auto done) { m_cloud->downloadFromPaths(paths, locals, done); });
        // The one-by-one results are ignored; whether the local file exists decides below.
        if (e && batch > 1) {
            // One bad file must not hold the others back: try them one by one.
            for (qsizetype i = 0; i < paths.size(); ++i)
                awaitCloud([&](auto done) { m_cloud->downloadFromPath(paths[i], locals[i], done); });
        }
        if (auto c = cancelled())
            return c;
    }
    progress(0.3);

    // Which files to apply: each checked before any record of it is used; a device's
    // files apply in order, up to its first file that is not whole.
    QList<RemoteFile> usable;
    // A device's files are checked in order, and after its first bad file all its later ones are
    // skipped, so no device is applied out of sequence.
    for (RemoteFile& f : wanted) {
        if (blocked.contains(f.device))
            continue;
        if (!QFileInfo::exists(f.localPath)) {
            blocked.insert(f.device);
            defer(syncError(CDEErrorCodeMissingDependencies,
                            u"%1 could not be downloaded."_s.arg(f.cloudName)));
            continue;
        }
        auto header = readChangeFileHeader(f.localPath);
        // A header that cannot be read is handled by the damaged-file branch below.
        if (header && (header->modelVersion > m_context.model().version() ||
                       header->formatVersion > ChangeFileWriter::FormatVersion)) {
            blocked.insert(f.device);
            defer(syncError(CDEErrorCodeUnknownModelVersion,
                            u"%1 was written by a newer version."_s.arg(f.cloudName)));
            continue;
        }
        if (!header || header->device != f.device || header->seq != f.seq) {
            blocked.insert(f.device);
            defer(syncError(CDEErrorCodeMissingDependencies,
                            u"%1 is incomplete or damaged."_s.arg(f.cloudName)));
            continue;
        }
        usable << f;
    }

    // One merge state serves the preview and every file, so created objects and cached keys carry
    // across.
    Merge merge{*this, m_context, *m_store, {}, {}, {}, false};
    if (Status s = merge.loadKeys(); !s)
        return s.error();

    // Look before applying: what would go, and may it?
    {
        // Reads every usable file once to find the records that set liveness to 0, and counts
        // which of them would really delete a live object.
        MergeChanges changes;
        QHash<QString, bool> seen;
        QStringList titles;
        qint64 bookmarkDeletions = 0;
        for (const RemoteFile& f : usable) {
            auto file = readChangeFile(f.localPath);
            if (!file) {
                blocked.insert(f.device);
                defer(syncError(CDEErrorCodeMissingDependencies, file.error().description));
                continue;
            }
            QList<ObjectRecord> deleting;
            for (const ObjectRecord& o : file->objects) {
                for (const PropertyRecord& r : o.properties) {
                    const auto* v = std::get_if<qint64>(&r.value);
                    if (r.name == u"@alive"_s && v && *v == 0)
                        deleting << o;
                }
            }
            // Counts every record that does not mark a deletion, not the objects that will
            // actually be inserted.
            changes.insertedCount += file->objects.size() - deleting.size();
            for (const ObjectRecord& o : Merge::fold(deleting, *m_store)) {
                auto planned = merge.plan(o);
                if (!planned)
                    return planned.error();
                // An object deleted by several files is counted once.
                if (planned->remove && !seen.contains(o.gid)) {
                    seen.insert(o.gid, true);
                    if (ManagedObject* obj = merge.object(o.gid)) {
                        changes.deleted << obj;
                        if (obj->entity()->root->name == u"Bookmark"_s) {
                            ++bookmarkDeletions;
                            // At most three titles are kept, for the error's user-facing message.
                            if (titles.size() < 3)
                                titles << obj->primitiveValue(u"title"_s).toString();
                        }
                    }
                }
            }
        }
        // A file that cannot be read blocks its whole device, including that device's earlier
        // files in the list.
        QList<RemoteFile> stillUsable;
        for (const RemoteFile& f : usable) {
            if (!blocked.contains(f.device))
                stillUsable << f;
        }
        usable = stillUsable;
        m_report.deletedBookmarks = bookmarkDeletions;
        auto total = m_context.database().scalar(u"SELECT count(*) FROM Bookmark"_s);
        // Checked unless the caller accepts deletions. The error carries the count, the total and
        // the sample titles, so the caller can ask the user and retry with acceptDeletions.
        if (!options.acceptDeletions && total &&
            MassDeletionGuard::triggers(bookmarkDeletions, total->toLongLong())) {
            return syncError(
                CDEErrorCodeMassDeletion,
                u"This sync would delete %1 of %2 bookmarks."_s.arg(bookmarkDeletions)
                    .arg(total->toLongLong()),
                {{u"count"_s, bookmarkDeletions}, {u"total"_s, total->toLongLong()}, {u"titles"_s, titles}});
        }
        // The delegate is asked only when something would change. A refusal stops the merge before
        // any file is applied.
        if (m_delegate && (!changes.deleted.isEmpty() || changes.insertedCount || changes.updatedCount) &&
            !m_delegate
                 ->persistentStoreEnsembleShouldSaveMergedChangesInManagedObjectContextReparationManagedObjectContext(
                     this, &m_context, changes, &m_context)) {
            return syncError(CDEErrorCodeMergeRefused, u"The merged changes were not saved."_s);
        }
    }
    if (auto e = cancelled())
        return e;

    // Apply, one file per transaction with the note that it was applied.
    const EntityDescription* bookmarkEntity = m_context.model().entity(u"Bookmark"_s);
    // Applied files so far, for the progress fraction.
    qsizetype done = 0;
    for (const RemoteFile& f : usable) {
        auto file = readChangeFile(f.localPath);
        if (!file)
            return file.error();
        // Counted before planning, so a file whose save then fails still adds to the report.
        m_report.bytesDownloaded += QFileInfo(f.localPath).size();
        ++m_report.filesDownloaded;
        SyncStore::MergeWrite write;
        QList<Merge::Planned> plans;
        // Duplicate records of one object within the file are folded into one record first.
        const QList<ObjectRecord> objects = Merge::fold(file->objects, *m_store);
        // Boxes and groups first, so that bookmarks find them.
        QList<const ObjectRecord*> ordered;
        // "BaseNode/" records are planned and created first, so links to boxes and groups can find
        // their targets.
        for (const ObjectRecord& o : objects)
            if (o.gid.startsWith(u"BaseNode/"_s))
                ordered << &o;
        for (const ObjectRecord& o : objects)
            if (!o.gid.startsWith(u"BaseNode/"_s))
                ordered << &o;
        for (const ObjectRecord* o : ordered) {
            auto planned = merge.plan(*o);
            if (!planned)
                return planned.error();
            // The highest clock in the file, counting losing records too.
            for (const PropertyRecord& p : o->properties)
                write.seenClock = std::max(write.seenClock, p.clock);
            // Clocks are stored only for objects where some register won.
            if (planned->changed)
                write.clocks.insert(planned->gid, planned->clocks);
            plans << *planned;
        }
        // Plans are made before any insert; from here on, created holds this file's new objects.
        merge.created.clear();
        // What a merge writes is no user action to undo (and undo would keep every
        // object it made alive).
        m_context.disableUndo();
        // A failure before the save leaves nothing of this file in the context.
        auto abandon = [&](const Error& e) -> std::optional<Error> {
            // Discards the unsaved inserts and values and turns undo back on.
            m_context.rollback();
            m_context.enableUndo();
            return e;
        };
        // New objects first, then values, then links between them.
        for (Merge::Planned& p : plans) {
            if (!p.create)
                continue;
            const EntityDescription* e = m_context.model().entity(p.entity);
            // Unknown and abstract entities are not created; their values then find no object and
            // are skipped.
            if (!e || e->abstract)
                continue;
            ManagedObject* o = m_context.insertNewObject(e->name);
            merge.created.insert(p.gid, o);
        }
        // Queued statements run with the merge write, in the same save as the objects.
        auto stmt = [&](const QString& sql, std::vector<SqlValue> values) {
            write.extra.push_back({sql, std::move(values)});
        };
        for (Merge::Planned& p : plans) {
            if (p.winners.isEmpty())
                continue;
            ManagedObject* o = merge.object(p.gid);
            if (!o)
                continue;
            // Counts objects that received at least one value.
            ++m_report.objectsApplied;
            const EntityDescription* e = o->entity();
            for (const PropertyRecord& r : p.winners) {
                // A non-zero integer adds the tag; zero or any other value removes it. The
                // membership is changed only when it differs.
                if (r.name.startsWith(u'#')) {
                    const QString word = r.name.mid(1);
                    const auto* v = std::get_if<qint64>(&r.value);
                    ManagedObject* present = nullptr;
                    for (ManagedObject* t : o->toMany(u"tags"_s)) {
                        if (t->primitiveValue(u"string"_s).toString() == word)
                            present = t;
                    }
                    if (v && *v && !present)
                        o->addToMany(u"tags"_s, merge.tag(word));
                    else if ((!v || !*v) && present)
                        o->removeFromMany(u"tags"_s, present);
                    continue;
                }
                // The icon image lives on a related BookmarkIcon, which is created when the object
                // has none.
                if (r.name == QString::fromUtf16(IconImageProperty)) {
                    ManagedObject* icon = o->toOne(u"icon"_s);
                    if (!icon) {
                        icon = m_context.insertNewObject(u"BookmarkIcon"_s);
                        o->setToOne(u"icon"_s, icon);
                    }
                    icon->setPrimitiveValue(u"image"_s, sqlToVariant(r.value));
                    continue;
                }
                // Plain attributes are converted from their SQL form to the attribute's type.
                if (const AttributeDescription* a = e->attribute(r.name)) {
                    o->setPrimitiveValue(r.name, attributeFromSql(sqlToVariant(r.value), a->type));
                    continue;
                }
                const RelationshipDescription* rel = e->relationship(r.name);
                // Unknown names and to-many relationships are ignored.
                if (!rel || rel->toMany)
                    continue;
                // Any waiting link for this property is dropped first, because the new value
                // decides the link.
                stmt(u"DELETE FROM sync_unresolved WHERE gid = ? AND property = ?"_s, {p.gid, r.name});
                const auto* targetGid = std::get_if<QString>(&r.value);
                // An empty or non-text target clears the link.
                if (!targetGid || targetGid->isEmpty()) {
                    o->setToOne(r.name, nullptr);
                    continue;
                }
                if (ManagedObject* target = merge.object(*targetGid)) {
                    o->setToOne(r.name, target);
                    continue;
                }
                auto targetClocks = m_store->clocksFor(*targetGid);
                if (!targetClocks)
                    return abandon(targetClocks.error());
                // Clocks without a live object mean the target was deleted; no clocks at all mean
                // it has not arrived yet.
                const bool knownGone = targetClocks->has_value();
                if (!knownGone) {
                    // Not seen yet (its writer's files are still on their way): linked
                    // when it comes.
                    stmt(u"INSERT OR REPLACE INTO sync_unresolved (gid, property, target) VALUES (?, ?, ?)"_s,
                         {p.gid, r.name, *targetGid});
                }
                // A bookmark whose box is missing goes to the Inbox. When the box is known to be
                // gone, the box register is marked for repair so that the move goes out with the
                // next seal.
                if (o->isKindOf(bookmarkEntity->name) && r.name == u"box"_s) {
                    o->setToOne(r.name, merge.object(u"BaseNode/"_s + FixedIdentity::Inbox));
                    if (knownGone)
                        write.repairs[p.gid].insert(syncedEntity(u"Bookmark"_s)->index(u"box"_s));
                } else if (knownGone && (e->name == u"Service"_s || e->name == u"ServiceRecord"_s)) {
                    o->deleteObject();
                }
            }
        }
        // Deletions: a box's bookmarks that nobody deleted move to the Inbox.
        for (Merge::Planned& p : plans) {
            if (!p.remove)
                continue;
            // Objects already deleted earlier in this file are skipped.
            ManagedObject* o = merge.object(p.gid);
            if (!o || o->isDeleted())
                continue;
            if (o->isKindOf(u"Box"_s) && o->entity()->relationship(u"bookmarks"_s)) {
                ManagedObject* inbox = merge.object(u"BaseNode/"_s + FixedIdentity::Inbox);
                for (ManagedObject* b : o->toMany(u"bookmarks"_s)) {
                    const QString gid = globalIdentifier(b);
                    bool dying = false;
                    // A bookmark that this same file removes is left to its own deletion.
                    for (const Merge::Planned& q : plans) {
                        if (q.gid == gid && q.remove)
                            dying = true;
                    }
                    if (dying)
                        continue;
                    b->setToOne(u"box"_s, inbox);
                    write.repairs[gid].insert(syncedEntity(u"Bookmark"_s)->index(u"box"_s));
                }
            }
            o->deleteObject();
        }
        // Links that waited for objects that have now come.
        {
            // Reads the table as it stands before this file's queued statements run, and links
            // each row whose two ends are now both live.
            auto st = m_context.database().prepare(u"SELECT gid, property, target FROM sync_unresolved"_s);
            if (!st)
                return abandon(st.error());
            QList<std::tuple<QString, QString, QString>> rows;
            while (st->step())
                rows << std::tuple{st->columnText(0), st->columnText(1), st->columnText(2)};
            for (const auto& [gid, property, target] : rows) {
                ManagedObject* o = merge.object(gid);
                ManagedObject* t = merge.object(target);
                if (!o || o->isDeleted() || !t || t->isDeleted())
                    continue;
                o->setToOne(property, t);
                stmt(u"DELETE FROM sync_unresolved WHERE gid = ? AND property = ?"_s, {gid, property});
            }
        }
        // An unknown device gets the next free index, and its applied mark moves to this file's
        // sequence in the same save, so the file and its note commit together.
        stmt(
            u"INSERT OR IGNORE INTO sync_device (idx, id) VALUES ((SELECT max(idx) + 1 FROM sync_device), ?)"_s,
            {f.device});
        stmt(u"UPDATE sync_device SET applied = ? WHERE id = ?"_s, {f.seq, f.device});

        ChangeSet saved;
        // Catches what the save changed, to hand to the delegate.
        auto connection = connect(&m_context, &ObjectContext::didSave, this,
                                  [&saved](const ChangeSet& changes) { saved = changes; });
        // The store attaches this write to the save. When the context has no changes, the clocks
        // and statements are written on their own.
        m_store->setMergeWrite(&write);
        m_context.processPendingChanges();
        Status s = m_context.hasChanges() ? m_context.save() : m_store->writeMergeAlone();
        // The delegate may mend the context and return true to allow one more save.
        if (!s && m_delegate &&
            m_delegate
                ->persistentStoreEnsembleDidFailToSaveMergedChangesInManagedObjectContextErrorReparationManagedObjectContext(
                    this, &m_context, s.error(), &m_context))
            s = m_context.save();
        if (!s) {
            // Nothing of the merge stays behind: the next merge applies the file again.
            m_context.rollback();
        }
        m_store->setMergeWrite(nullptr);
        // Runs after either outcome, so undo never stays off after a file.
        m_context.enableUndo();
        disconnect(connection);
        if (!s) {
            Error e = syncError(s.error().code == 5 ? CDEErrorCodeSaveOccurredDuringMerge
                                                    : CDEErrorCodeFailedToWriteFile,
                                u"The merged changes could not be saved: %1"_s.arg(s.error().message()));
            return e;
        }
        // The delegate hears only of saves that changed something; the signal of the manager
        // follows from it.
        if (m_delegate && !saved.isEmpty())
            m_delegate->persistentStoreEnsembleDidSaveMergeChangesWithNotification(this, saved);
        // The objects it made stay registered: letting them go (forgetObjects) lost tag
        // memberships in seeded random schedules, and releasing their data costs more
        // time than the memory is worth.
        merge.created.clear();
        merge.tags.clear();
        merge.tagsLoaded = false;
        // After the save new rows have keys, so the cached lookups are dropped and this file's
        // objects are found by key from now on.
        if (Status k = merge.loadKeys(); !k)
            return k.error();
        ++done;
        // With 4 usable files, after 2 the progress is 0.3 + 0.5 × 2/4 = 0.55.
        progress(0.3 + 0.5 * double(done) / double(usable.size()));
        if (auto e = cancelled())
            return e;
    }

    // Repairs made above go out with this merge; then send what the cloud lacks.
    if (auto sealed = m_store->seal(outboxPath()); !sealed)
        return sealed.error();
    // nextSeq is the number of files sealed under this id, so sequences 0 to nextSeq - 1 are
    // checked.
    auto lastSeq = m_store->meta(u"nextSeq"_s);
    if (!lastSeq)
        return lastSeq.error();
    const auto& mine = byDevice[*device];
    // A wrapping file system (the zip wrapper) lists the size of what it stored, not of our
    // file, so there a listed file counts as complete; otherwise a shorter copy is sent again.
    const bool sizesComparable = m_cloud->wrappedFileSystem() == nullptr;
    // Each sealed file is compared with the cloud listing taken before the merge.
    for (qint64 seq = 0; seq < lastSeq->toLongLong(); ++seq) {
        const QString name = u"%1_%2.qfc"_s.arg(*device).arg(seq);
        const QString local = outboxPath() + u'/' + name;
        const auto it = mine.find(seq);
        const bool haveLocal = QFileInfo::exists(local);
        // A listed file is skipped when there is no local copy, when it is listed under its zipped
        // name, when sizes are not comparable, or when the sizes match. For example, a plain
        // listing of 1200 bytes against a 1500-byte local file is sent again.
        if (it != mine.end() && (!haveLocal || it->second.first != name || !sizesComparable ||
                                 it->second.second == QFileInfo(local).size()))
            continue;
        // A sealed file missing both here and in the cloud is deferred, and later files are still
        // sent.
        if (!haveLocal) {
            defer(syncError(CDEErrorCodeFileAccessFailed, u"The sealed file %1 is missing."_s.arg(name)));
            continue;
        }
        if (CloudError e = awaitCloud([&](auto complete) {
                m_cloud->uploadLocalFile(local, cloudPath(u"changes/"_s + name), complete);
            }))
            return e;
        // Counted only after the upload succeeded.
        ++m_report.filesUploaded;
        m_report.bytesUploaded += QFileInfo(local).size();
        if (auto e = cancelled())
            return e;
    }
    progress(1.0);
    // Returns the deferred error after everything else succeeded, so the caller sees, for example,
    // a gap in a device's files even though the other files merged.
    return deferred;
}

} // namespace quillfold
