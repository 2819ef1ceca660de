#pragma once

#include "CloudFileSystem.h"
#include "SyncErrors.h"
#include "SyncStore.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace quillfold {

class CDEPersistentStoreEnsemble;
class ManagedObject;
class ObjectContext;

inline const QString CDEPersistentStoreEnsembleDidBeginActivityNotification =
    QStringLiteral("CDEPersistentStoreEnsembleDidBeginActivityNotification");
inline const QString CDEPersistentStoreEnsembleDidMakeProgressWithActivityNotification =
    QStringLiteral("CDEPersistentStoreEnsembleDidMakeProgressWithActivityNotification");
inline const QString CDEPersistentStoreEnsembleWillEndActivityNotification =
    QStringLiteral("CDEPersistentStoreEnsembleWillEndActivityNotification");
inline const QString CDEEnsembleActivityKey = QStringLiteral("CDEEnsembleActivityKey");
inline const QString CDEProgressFractionKey = QStringLiteral("CDEProgressFractionKey");

enum class CDEEnsembleActivity
{
    None = 0,
    Leeching,
    Merging,
    Deleeching,
    ProcessingChanges
};

// What a merge is about to do, for the delegate's question before anything is saved.
struct MergeChanges
{
    // Objects of this store the merge deletes (faults of saved objects).
    QList<ManagedObject*> deleted;
    qint64 insertedCount = 0;
    qint64 updatedCount = 0;
};

// The delegate's callbacks; each has a default, so a delegate overrides what it needs.
class CDEPersistentStoreEnsembleDelegate
{
public:
    virtual ~CDEPersistentStoreEnsembleDelegate() = default;
    virtual void persistentStoreEnsembleWillImportStore(CDEPersistentStoreEnsemble*) {}
    virtual void persistentStoreEnsembleDidImportStore(CDEPersistentStoreEnsemble*) {}
    // The engine detached the store on its own (the cloud data went away or changed hands).
    virtual void persistentStoreEnsembleDidDeleechWithError(CDEPersistentStoreEnsemble*, const Error&) {}
    // Answer false and the merge is not saved (it fails with a code that is not retried).
    virtual bool
    persistentStoreEnsembleShouldSaveMergedChangesInManagedObjectContextReparationManagedObjectContext(
        CDEPersistentStoreEnsemble*, ObjectContext*, const MergeChanges&, ObjectContext*)
    {
        return true;
    }
    // The save of a merge failed (nothing of it was kept); answer whether to try once more.
    virtual bool
    persistentStoreEnsembleDidFailToSaveMergedChangesInManagedObjectContextErrorReparationManagedObjectContext(
        CDEPersistentStoreEnsemble*, ObjectContext*, const Error&, ObjectContext*)
    {
        return false;
    }
    virtual void persistentStoreEnsembleDidSaveMergeChangesWithNotification(CDEPersistentStoreEnsemble*,
                                                                            const ChangeSet&)
    {
    }
    // The global ids of objects; the engine's own (entity and uuid) when not overridden.
    virtual QStringList
    persistentStoreEnsembleGlobalIdentifiersForManagedObjects(CDEPersistentStoreEnsemble*,
                                                              const QList<ManagedObject*>& objects);
};

// Options of one merge.
struct MergeOptions
{
    // Save a merge even when it deletes many bookmarks (see MassDeletionGuard).
    bool acceptDeletions = false;
};

// The share of bookmarks a merge may delete without the caller accepting it.
struct MassDeletionGuard
{
    static constexpr double Share = 0.2;
    static constexpr qint64 Minimum = 50;
    static bool triggers(qint64 deleted, qint64 total)
    {
        return deleted >= Minimum && deleted > Share * total;
    }
};

// Keeps one store in step with other machines through a cloud file system: leeching
// attaches the store (its sync tables start recording), merging sends this machine's
// changes and applies everyone else's, deleeching detaches. The cloud holds, under the
// ensemble's folder, devices/<device> registrations and changes/<device>_<seq>.qfc files,
// each written once by its device.
//
// Operations run on the calling (main) thread and complete once, with an error or none;
// while the file system works, the thread's event loop keeps turning.
class CDEPersistentStoreEnsemble : public QObject
{
    Q_OBJECT
public:
    using Completion = std::function<void(std::optional<Error>)>;

    CDEPersistentStoreEnsemble(const QString& ensembleIdentifier, ObjectContext& context,
                               std::shared_ptr<CDECloudFileSystem> cloudFileSystem,
                               QObject* parent = nullptr);
    ~CDEPersistentStoreEnsemble() override;

    QString ensembleIdentifier() const { return m_identifier; }
    QString storeURL() const;
    CDECloudFileSystem* cloudFileSystem() const { return m_cloud.get(); }
    CDEPersistentStoreEnsembleDelegate* delegate() const { return m_delegate; }
    void setDelegate(CDEPersistentStoreEnsembleDelegate* delegate) { m_delegate = delegate; }

    void leechPersistentStoreWithCompletion(Completion completion);
    void deleechPersistentStoreWithCompletion(Completion completion);
    void mergeWithCompletion(Completion completion) { mergeWithOptions({}, std::move(completion)); }
    void mergeWithOptions(const MergeOptions& options, Completion completion);
    // Asks a running merge to stop at its next step (it then fails with code 101).
    void cancelMergeWithCompletion(Completion completion);
    // Seals the changes saved so far into this machine's outbox without the network,
    // so that quitting never waits on it; the next merge sends them.
    void processPendingChangesWithCompletion(Completion completion);

    bool isLeeched();
    bool isLeeching() const { return m_activity == CDEEnsembleActivity::Leeching; }
    bool isDeleeching() const { return m_activity == CDEEnsembleActivity::Deleeching; }
    bool isMerging() const { return m_activity == CDEEnsembleActivity::Merging; }
    CDEEnsembleActivity currentActivity() const { return m_activity; }

    // Where sealed files wait and stay (they are sent again should the cloud lose them).
    QString outboxPath() const;
    SyncStore& syncStore() { return *m_store; }

    // Figures of the last merge, for the command line and benchmarks.
    struct MergeReport
    {
        int filesDownloaded = 0;
        int filesUploaded = 0;
        qint64 objectsApplied = 0;
        qint64 bytesDownloaded = 0;
        qint64 bytesUploaded = 0;
        qint64 deletedBookmarks = 0;
    };
    const MergeReport& lastMergeReport() const { return m_report; }

private:
    struct Merge;
    std::optional<Error> runLeech();
    std::optional<Error> runMerge(const MergeOptions& options);
    std::optional<Error> detachOnOwn(const Error& error);
    std::optional<Error> uploadRegistration(const QString& device);
    void beginActivity(CDEEnsembleActivity activity);
    void progress(double fraction);
    void endActivity();
    QString cloudPath(const QString& relative) const { return m_identifier + u'/' + relative; }

    QString m_identifier;
    ObjectContext& m_context;
    std::shared_ptr<CDECloudFileSystem> m_cloud;
    SyncStore* m_store;
    CDEPersistentStoreEnsembleDelegate* m_delegate = nullptr;
    CDEEnsembleActivity m_activity = CDEEnsembleActivity::None;
    bool m_cancelRequested = false;
    MergeReport m_report;
};

} // namespace quillfold
