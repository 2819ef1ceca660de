#pragma once

#include "CloudFileSystem.h"
#include "SyncEnsemble.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QFileSystemWatcher;

namespace quillfold {

class ObjectContext;

inline const QString kEnsemblesDidFailWithErrorNotification =
    QStringLiteral("kEnsemblesDidFailWithErrorNotification");
inline const QString kEnsemblesDidEndMergingNotification =
    QStringLiteral("kEnsemblesDidEndMergingNotification");
// A cloud file system saw other machines' files arrive; a sync picks them up.
inline const QString CDEICloudFileSystemDidDownloadFilesNotification =
    QStringLiteral("CDEICloudFileSystemDidDownloadFilesNotification");

// The sync state in the settings, shared by the manager and the command line.
inline const QString ServiceIDKey = QStringLiteral("CloudSyncServiceID");
inline const QString LastAttemptServiceIDKey = QStringLiteral("CloudSyncLastAttemptServiceIDPrefsKey");
inline const QString LastSyncDateKey = QStringLiteral("CloudLastSyncDate");
inline const QString NextSyncDateKey = QStringLiteral("CloudNextSyncDate");
inline const QString SyncTimeIntervalKey = QStringLiteral("CloudSyncTimeInterval");
inline const QString LastErrorKey = QStringLiteral("CloudLastError");
inline const QString CloudFolderPathKey = QStringLiteral("CloudFolderPath");

enum SyncServiceID : int
{
    SyncServiceNone = 0,
    SyncServiceDropbox = 1,
    SyncServiceCloudFolder = 2,
    SyncServiceWebDAV = 3,
};

// The activity codes the window title and the preferences show: 100 attaching the store,
// 200 detaching it, 300 merging; anything else is 0.
int syncActivityCode(int engineActivity);

// Tells when the machine wakes from sleep (the desktop program listens to logind).
class SleepMonitor : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    void didWake();
};

// What the manager asks of its surroundings. The manager answers for itself unless a
// test hands in another delegate.
class EnsemblesSyncManagerDelegate
{
public:
    virtual ~EnsemblesSyncManagerDelegate() = default;
    virtual std::optional<QString> persistentStoreURL() = 0;
    virtual std::optional<QString> managedObjectModelURL() = 0;
    // The folder the cloud-folder service keeps its files in; none when not chosen.
    virtual std::optional<QString> cloudFolderPath() = 0;
    virtual ObjectContext* managedObjectContext() = 0;
    // Whether sync() does anything; a scheduled sync is skipped otherwise.
    virtual bool respondsToSync() const = 0;
    virtual void sync() = 0;
};

// The one object through which the program uses cloud sync: it attaches the store to a
// service and detaches it, runs syncs on request and on a timer, keeps the sync state in
// the settings, turns the engine's errors into the user's words, and answers the engine's
// questions about merges. It lives on the main thread and needs no widgets, so the
// command line drives it as the desktop program does.
class EnsemblesSyncManager : public QObject,
                             public EnsemblesSyncManagerDelegate,
                             public CDEPersistentStoreEnsembleDelegate
{
    Q_OBJECT
public:
    using Completion = std::function<void(std::optional<Error>)>;
    using FileSystemFactory =
        std::function<std::shared_ptr<CDECloudFileSystem>(int serviceId, const QString& location)>;

    // Scheduled syncs below this many seconds are off.
    static constexpr double MinimumSyncInterval = 300;
    // A scheduled sync this close after the last one (as a share of the interval) is skipped.
    static constexpr double ScheduledSyncSlack = 0.1;
    static constexpr int RetryDelaySeconds = 60;
    static constexpr char16_t EnsembleIdentifier[] = u"MainStore";
    // Files other machines leave in the cloud folder start a sync once the folder has
    // been quiet this long (their sync client may still be copying).
    static constexpr int ArrivalSettleMs = 10000;

    // The program's manager, created on first use and kept until exit.
    static EnsemblesSyncManager& sharedInstance();

    explicit EnsemblesSyncManager(QObject* parent = nullptr);
    ~EnsemblesSyncManager() override;

    // Wiring. The object context is the application's; the sync handler is the main
    // window's sync command (the command line has none).
    void setManagedObjectContext(ObjectContext* context) { m_context = context; }
    void setSyncHandler(std::function<void()> handler) { m_syncHandler = std::move(handler); }
    void setSleepMonitor(SleepMonitor* monitor);
    // Makes the file system of a service; the default makes the cloud folder's.
    void setFileSystemFactory(FileSystemFactory factory) { m_fileSystemFactory = std::move(factory); }
    void setArrivalSettleMs(int ms) { m_arrival.setInterval(ms); }
    EnsemblesSyncManagerDelegate* delegate() const { return m_delegate; }
    void setDelegate(EnsemblesSyncManagerDelegate* delegate) { m_delegate = delegate ? delegate : this; }

    // At start-up: reconnects the last used service without syncing, then plans the timer.
    void setup();
    // Attaches the store to a service; with a completion, syncs at once. Answers whether
    // the request was taken (the completion is called only then).
    bool connectToSyncService(int serviceId, Completion completion = {});
    void disconnectFromSyncServiceWithCompletion(Completion completion = {});
    // Saves, attaches when needed, merges. False when there is nothing to sync with
    // (the completion is not called).
    bool synchronizeWithCompletion(Completion completion = {})
    {
        return synchronizeWithOptions({}, std::move(completion));
    }
    bool synchronizeWithOptions(const MergeOptions& options, Completion completion);
    void leechWithCompletion(Completion completion);
    void processPendingChangesWithCompletion(Completion completion);
    // Completes at once; a running merge is not interrupted.
    void cancelMergeWithCompletion(Completion completion);

    int connectedSyncServiceID() const;
    static std::optional<QString> syncServiceName(int serviceId);
    std::optional<QString> connectedSyncServiceName() const
    {
        return syncServiceName(connectedSyncServiceID());
    }
    bool canSynchronize() const;
    bool isBusy() const { return currentActivity() != CDEEnsembleActivity::None; }
    CDEEnsembleActivity currentActivity() const;
    bool isLeeching() const { return m_ensemble && m_ensemble->isLeeching(); }
    bool isDeleeching() const { return m_ensemble && m_ensemble->isDeleeching(); }
    bool isSyncing() const { return m_ensemble && m_ensemble->isMerging(); }
    bool isLeeched() const { return m_ensemble && m_ensemble->isLeeched(); }
    CDEPersistentStoreEnsemble* ensemble() const { return m_ensemble.get(); }

    QDateTime lastSyncDate() const;
    void updateLastSyncDate();
    void setLastSyncDate(const QDateTime& date);
    QDateTime nextSyncDate() const;
    void updateNextSyncDate();
    double syncTimeInterval() const;
    void setSyncTimeInterval(double seconds);
    void updateSyncTimerWithInterval(double interval, const std::optional<QDateTime>& since = std::nullopt);
    bool hasSyncTimer() const { return m_timerValid; }
    QDateTime syncTimerFireDate() const { return m_timerValid ? m_fireDate : QDateTime(); }

    int lastUsedSyncServiceID() const;
    void setLastUsedSyncServiceID(int serviceId);
    int lastAttemptSyncServiceID() const;
    void setLastAttemptSyncServiceID(int serviceId);
    QString lastErrorLocalizedDescription() const;

    // The user's words for an engine error; none for errors from elsewhere.
    std::optional<Error> localizedErrorForEnsemblesError(const Error& error) const;
    // Forgets the connection: no timer, no engine, no last sync date, service id 0.
    void reset();

    void performScheduledSync();
    void awakeFromSleep();

    // EnsemblesSyncManagerDelegate, answered by the manager itself.
    std::optional<QString> persistentStoreURL() override;
    std::optional<QString> managedObjectModelURL() override;
    std::optional<QString> cloudFolderPath() override;
    ObjectContext* managedObjectContext() override { return m_context; }
    bool respondsToSync() const override { return bool(m_syncHandler); }
    void sync() override;

    // CDEPersistentStoreEnsembleDelegate
    void persistentStoreEnsembleWillImportStore(CDEPersistentStoreEnsemble*) override;
    void persistentStoreEnsembleDidImportStore(CDEPersistentStoreEnsemble*) override;
    void persistentStoreEnsembleDidDeleechWithError(CDEPersistentStoreEnsemble*, const Error& error) override;
    bool persistentStoreEnsembleShouldSaveMergedChangesInManagedObjectContextReparationManagedObjectContext(
        CDEPersistentStoreEnsemble*, ObjectContext*, const MergeChanges& changes, ObjectContext*) override;
    bool
    persistentStoreEnsembleDidFailToSaveMergedChangesInManagedObjectContextErrorReparationManagedObjectContext(
        CDEPersistentStoreEnsemble*, ObjectContext*, const Error& error, ObjectContext* reparation) override;
    void persistentStoreEnsembleDidSaveMergeChangesWithNotification(CDEPersistentStoreEnsemble*,
                                                                    const ChangeSet& changes) override;

signals:
    // A merge saved changes into the application's context.
    void mergedChangesSaved(const ChangeSet& changes);

private:
    // Every operation ends here: the error in the settings and announced, or cleared.
    void dispatch(const std::optional<Error>& error, const Completion& completion);
    // Attaches when needed; a non-retryable failure disconnects. Does not dispatch.
    void leech(const std::function<void(std::optional<Error>)>& done);
    void retire(std::unique_ptr<CDEPersistentStoreEnsemble> ensemble);
    void setupSyncTimerIfNeeded();
    void invalidateSyncTimer();
    void armTimer();
    void timerFired();
    // The cloud folder's change files, watched so that files from other machines start
    // a sync (the cloud folder's counterpart of a download notification).
    void watchCloudFolder(const QString& root);
    void stopWatchingCloudFolder();
    void cloudFolderChanged();
    void arrivalSettled();
    QSet<QString> changeFileNames() const;

    EnsemblesSyncManagerDelegate* m_delegate;
    ObjectContext* m_context = nullptr;
    std::function<void()> m_syncHandler;
    FileSystemFactory m_fileSystemFactory;
    std::unique_ptr<CDEPersistentStoreEnsemble> m_ensemble;
    // Detached engines, kept until they are idle.
    std::vector<std::unique_ptr<CDEPersistentStoreEnsemble>> m_retired;
    // The service's own file system, inside the zip wrapper the engine gets.
    std::shared_ptr<CDECloudFileSystem> m_serviceFileSystem;
    int m_serviceId = SyncServiceNone;
    QMetaObject::Connection m_downloadObserver;
    QPointer<SleepMonitor> m_sleepMonitor;
    QMetaObject::Connection m_wakeObserver;
    QTimer m_timer;
    bool m_timerValid = false;
    QDateTime m_fireDate;
    double m_timerInterval = 0;
    std::unique_ptr<QFileSystemWatcher> m_watcher;
    QString m_watchedRoot;
    QSet<QString> m_knownFiles;
    QTimer m_arrival;
};

} // namespace quillfold
