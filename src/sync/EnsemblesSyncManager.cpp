/*
 * Connects the application's object context to the sync engine through a cloud folder, and keeps
 * the sync schedule. Connecting wraps the folder file system in the zip file system and hands it
 * to a new ensemble. A sync saves pending edits, leeches if needed and merges; every result passes
 * through dispatch, which records or clears the user-facing error. A hand-re-armed single-shot
 * timer schedules syncs, a folder watcher turns settled arrivals into a sync, and settings are
 * flushed on each write. Replaced engines wait in m_retired until idle.
 */
#include "EnsemblesSyncManager.h"

#include "CloudFolderFileSystem.h"
#include "SyncErrors.h"
#include "ZipCloudFileSystem.h"
#include "base/Clock.h"
#include "base/Log.h"
#include "base/NotificationCenter.h"
#include "base/Paths.h"
#include "base/Settings.h"
#include "base/Text.h"
#include "model/EntityDescription.h"
#include "model/ManagedObject.h"
#include "model/ObjectContext.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>

#include <cmath>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {

// Every write of the sync state reaches the disk at once: another process (the command
// line, the desktop program) reads it.
void flush()
{
    Settings::standard().sync();
}

} // namespace

// The three engine activities map to 100, 200 and 300; any other value, including none, gives 0.
int syncActivityCode(int engineActivity)
{
    switch (CDEEnsembleActivity(engineActivity)) {
    case CDEEnsembleActivity::Leeching:
        return 100;
    case CDEEnsembleActivity::Deleeching:
        return 200;
    case CDEEnsembleActivity::Merging:
        return 300;
    default:
        return 0;
    }
}

EnsemblesSyncManager& EnsemblesSyncManager::sharedInstance()
{
    // Never released: it is asked for during the quit sequence.
    static auto* instance = new EnsemblesSyncManager;
    return *instance;
}

EnsemblesSyncManager::EnsemblesSyncManager(QObject* parent) : QObject(parent), m_delegate(this)
{
    // Both timers are single-shot. The sync timer is re-armed by hand after each firing, and
    // m_arrival fires ArrivalSettleMs after its latest restart.
    m_timer.setSingleShot(true);
    QObject::connect(&m_timer, &QTimer::timeout, this, &EnsemblesSyncManager::timerFired);
    m_arrival.setSingleShot(true);
    m_arrival.setInterval(ArrivalSettleMs);
    QObject::connect(&m_arrival, &QTimer::timeout, this, &EnsemblesSyncManager::arrivalSettled);
}

EnsemblesSyncManager::~EnsemblesSyncManager()
{
    // The engine forgets its delegate so it cannot call back into a destroyed manager.
    if (m_ensemble)
        m_ensemble->setDelegate(nullptr);
}

void EnsemblesSyncManager::setSleepMonitor(SleepMonitor* monitor)
{
    // The wake observer moves to the new monitor only if one was active; otherwise
    // setupSyncTimerIfNeeded connects it later. A null monitor drops it.
    const bool observing = bool(m_wakeObserver);
    QObject::disconnect(m_wakeObserver);
    m_sleepMonitor = monitor;
    if (observing && monitor)
        m_wakeObserver =
            QObject::connect(monitor, &SleepMonitor::didWake, this, &EnsemblesSyncManager::awakeFromSleep);
}

// ---------------------------------------------------------------- delegate answers

std::optional<QString> EnsemblesSyncManager::persistentStoreURL()
{
    // Without a context, or with an empty store path, there is no URL, and connectToSyncService
    // refuses to connect.
    if (!m_context || m_context->storePath().isEmpty())
        return std::nullopt;
    return m_context->storePath();
}

std::optional<QString> EnsemblesSyncManager::managedObjectModelURL()
{
    if (!m_context)
        return std::nullopt;
    // The model is named by its version number, so models of different versions give different
    // strings.
    return u"quillfold-model:%1"_s.arg(m_context->model().version());
}

std::optional<QString> EnsemblesSyncManager::cloudFolderPath()
{
    const QString path = Settings::standard().stringForKey(CloudFolderPathKey);
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

void EnsemblesSyncManager::sync()
{
    // Does nothing until a sync handler has been set.
    if (m_syncHandler)
        m_syncHandler();
}

// ---------------------------------------------------------------- state

std::optional<QString> EnsemblesSyncManager::syncServiceName(int serviceId)
{
    switch (serviceId) {
    case SyncServiceDropbox:
        return u"Dropbox"_s;
    case SyncServiceCloudFolder:
        return u"Cloud Folder"_s;
    default:
        return std::nullopt;
    }
}

int EnsemblesSyncManager::connectedSyncServiceID() const
{
    if (!m_ensemble)
        return SyncServiceNone;
    // The engine holds the zip wrapper, so it is unwrapped and compared with the folder file
    // system kept at connection. Only that exact pairing counts as connected.
    CDECloudFileSystem* fs = m_ensemble->cloudFileSystem();
    if (fs && fs->wrappedFileSystem())
        fs = fs->wrappedFileSystem();
    if (m_serviceId == SyncServiceCloudFolder && fs && fs == m_serviceFileSystem.get())
        return SyncServiceCloudFolder;
    return SyncServiceNone;
}

bool EnsemblesSyncManager::canSynchronize() const
{
    // Reads the stored service id rather than connectedSyncServiceID.
    return m_ensemble && lastUsedSyncServiceID() != SyncServiceNone;
}

CDEEnsembleActivity EnsemblesSyncManager::currentActivity() const
{
    return m_ensemble ? m_ensemble->currentActivity() : CDEEnsembleActivity::None;
}

int EnsemblesSyncManager::lastUsedSyncServiceID() const
{
    return int(Settings::standard().integerForKey(ServiceIDKey));
}

void EnsemblesSyncManager::setLastUsedSyncServiceID(int serviceId)
{
    Settings::standard().setInteger(ServiceIDKey, serviceId);
    flush();
}

int EnsemblesSyncManager::lastAttemptSyncServiceID() const
{
    return int(Settings::standard().integerForKey(LastAttemptServiceIDKey));
}

void EnsemblesSyncManager::setLastAttemptSyncServiceID(int serviceId)
{
    Settings::standard().setInteger(LastAttemptServiceIDKey, serviceId);
    flush();
}

QString EnsemblesSyncManager::lastErrorLocalizedDescription() const
{
    return Settings::standard().stringForKey(LastErrorKey);
}

QDateTime EnsemblesSyncManager::lastSyncDate() const
{
    return Settings::standard().dateForKey(LastSyncDateKey);
}

void EnsemblesSyncManager::updateLastSyncDate()
{
    setLastSyncDate(Clock::currentDateTimeUtc());
}

void EnsemblesSyncManager::setLastSyncDate(const QDateTime& date)
{
    Settings& settings = Settings::standard();
    // An invalid date removes the stored one. A valid date re-bases the timer so the next sync
    // falls one interval after it; a cleared date only refreshes the stored next date.
    if (date.isValid())
        settings.setValue(LastSyncDateKey, date);
    else
        settings.removeObjectForKey(LastSyncDateKey);
    flush();
    if (date.isValid())
        updateSyncTimerWithInterval(syncTimeInterval(), date);
    else
        updateNextSyncDate();
}

QDateTime EnsemblesSyncManager::nextSyncDate() const
{
    return Settings::standard().dateForKey(NextSyncDateKey);
}

void EnsemblesSyncManager::updateNextSyncDate()
{
    Settings& settings = Settings::standard();
    // The next date is stored only while the timer is live; otherwise it is removed, so other
    // processes reading the settings see no scheduled sync.
    if (m_timerValid && m_fireDate.isValid())
        settings.setValue(NextSyncDateKey, m_fireDate);
    else
        settings.removeObjectForKey(NextSyncDateKey);
    flush();
}

double EnsemblesSyncManager::syncTimeInterval() const
{
    return Settings::standard().doubleForKey(SyncTimeIntervalKey);
}

void EnsemblesSyncManager::setSyncTimeInterval(double seconds)
{
    Settings::standard().setValue(SyncTimeIntervalKey, seconds);
    flush();
    updateSyncTimerWithInterval(seconds);
}

// ---------------------------------------------------------------- timer

void EnsemblesSyncManager::updateSyncTimerWithInterval(double interval, const std::optional<QDateTime>& since)
{
    // The negated comparison also rejects a NaN interval. Without a connected service, or below
    // MinimumSyncInterval, the timer is torn down.
    if (connectedSyncServiceID() == SyncServiceNone || !(interval >= MinimumSyncInterval)) {
        invalidateSyncTimer();
    } else {
        m_timerInterval = interval;
        // setupSyncTimerIfNeeded reads the stored interval, not this argument. If the stored one
        // is below the minimum, the timer stays invalid and nothing is armed here.
        setupSyncTimerIfNeeded();
        if (m_timerValid) {
            const QDateTime from = since && since->isValid() ? *since : Clock::currentDateTimeUtc();
            // For example, a since of 12:00 UTC with an interval of 900 s gives a fire date of
            // 12:15 UTC. With no valid since, the count starts now.
            m_fireDate = from.toUTC().addMSecs(qint64(std::llround(interval * 1000)));
            armTimer();
        }
    }
    updateNextSyncDate();
}

void EnsemblesSyncManager::setupSyncTimerIfNeeded()
{
    const double interval = syncTimeInterval();
    // An already running timer keeps its fire date.
    if (m_timerValid || !(interval >= MinimumSyncInterval))
        return;
    m_timerValid = true;
    m_timerInterval = interval;
    m_fireDate = Clock::currentDateTimeUtc().addMSecs(qint64(std::llround(interval * 1000)));
    armTimer();
    // The wake observer exists only while the timer is valid; invalidateSyncTimer disconnects it.
    if (m_sleepMonitor && !m_wakeObserver)
        m_wakeObserver = QObject::connect(m_sleepMonitor, &SleepMonitor::didWake, this,
                                          &EnsemblesSyncManager::awakeFromSleep);
}

void EnsemblesSyncManager::invalidateSyncTimer()
{
    m_timer.stop();
    m_timerValid = false;
    m_fireDate = {};
    QObject::disconnect(m_wakeObserver);
    m_wakeObserver = {};
    updateNextSyncDate();
}

void EnsemblesSyncManager::armTimer()
{
    // A fire date already past gives a negative wait, clamped to zero, so the timer fires on the
    // next turn of the event loop.
    const qint64 ms = Clock::currentDateTimeUtc().msecsTo(m_fireDate);
    // QTimer counts in int milliseconds; a longer wait is re-armed when it ends.
    m_timer.start(int(std::clamp<qint64>(ms, 0, std::numeric_limits<int>::max())));
}

void EnsemblesSyncManager::timerFired()
{
    if (!m_timerValid)
        return;
    // A wait cut short by the int limit arrives early; the remainder is armed again without
    // syncing.
    if (Clock::currentDateTimeUtc() < m_fireDate) {
        armTimer();
        return;
    }
    // Repeats from the moment it fired, as a repeating timer does.
    m_fireDate = Clock::currentDateTimeUtc().addMSecs(qint64(std::llround(m_timerInterval * 1000)));
    // Armed before the sync is tried, so the schedule continues even when the sync is skipped.
    armTimer();
    performScheduledSync();
}

void EnsemblesSyncManager::performScheduledSync()
{
    // A busy engine, or a delegate that cannot sync, skips this round.
    if (isBusy() || !m_delegate->respondsToSync())
        return;
    const QDateTime last = lastSyncDate();
    const QDateTime now = Clock::currentDateTimeUtc();
    const double interval = syncTimeInterval();
    // A last sync date in the future is ignored, and the sync goes ahead.
    if (last.isValid() && last <= now) {
        const double elapsed = double(last.msecsTo(now)) / 1000.0;
        // Skips when fewer than interval × (1 − ScheduledSyncSlack) seconds have passed since the
        // last sync. A manual sync just before the timer thus moves the scheduled one to the
        // following round.
        if (elapsed < interval - ScheduledSyncSlack * interval) {
            updateNextSyncDate();
            return;
        }
    }
    m_delegate->sync();
}

void EnsemblesSyncManager::awakeFromSleep()
{
    // The timer did not run while the machine slept; count the interval from now.
    updateSyncTimerWithInterval(syncTimeInterval());
}

// ---------------------------------------------------------------- cloud folder watch

void EnsemblesSyncManager::watchCloudFolder(const QString& root)
{
    // The snapshot comes before the first check, so files already present are not counted as
    // arrivals. cloudFolderChanged then watches whichever folders exist.
    stopWatchingCloudFolder();
    m_watchedRoot = root;
    m_watcher = std::make_unique<QFileSystemWatcher>();
    QObject::connect(m_watcher.get(), &QFileSystemWatcher::directoryChanged, this,
                     &EnsemblesSyncManager::cloudFolderChanged);
    m_knownFiles = changeFileNames();
    cloudFolderChanged();
}

void EnsemblesSyncManager::stopWatchingCloudFolder()
{
    m_arrival.stop();
    // Destroying the watcher drops all its paths and connections.
    m_watcher.reset();
    m_watchedRoot.clear();
    m_knownFiles.clear();
}

QSet<QString> EnsemblesSyncManager::changeFileNames() const
{
    if (m_watchedRoot.isEmpty())
        return {};
    // Hidden names are copies still being written.
    const QStringList names =
        QDir(m_watchedRoot + u'/' + QString::fromUtf16(EnsembleIdentifier) + u"/changes"_s)
            .entryList(QDir::Files | QDir::NoDotAndDotDot);
    return QSet<QString>(names.cbegin(), names.cend());
}

void EnsemblesSyncManager::cloudFolderChanged()
{
    if (!m_watcher)
        return;
    // The folders may appear later than the watch (the first leech makes them).
    const QString ensemble = m_watchedRoot + u'/' + QString::fromUtf16(EnsembleIdentifier);
    for (const QString& dir : QStringList{m_watchedRoot, ensemble, ensemble + u"/changes"_s}) {
        // Checking directories() avoids adding a path twice. A folder that does not exist yet is
        // added on a later change of its parent.
        if (QFileInfo(dir).isDir() && !m_watcher->directories().contains(dir))
            m_watcher->addPath(dir);
    }
    // Only new names restart the settle timer; removals alone do not. Each restart pushes the
    // check ArrivalSettleMs past the latest change.
    if (!changeFileNames().subtract(m_knownFiles).isEmpty())
        m_arrival.start();
}

void EnsemblesSyncManager::arrivalSettled()
{
    // A busy engine is waited out by restarting the settle timer, not by posting during a merge.
    if (isBusy()) {
        m_arrival.start();
        return;
    }
    const QSet<QString> names = changeFileNames();
    if (QSet<QString>(names).subtract(m_knownFiles).isEmpty())
        return;
    // Known names are updated before posting, so the same files never trigger twice. The observer
    // set up in connectToSyncService turns this notification into a sync.
    m_knownFiles = names;
    NotificationCenter::defaultCenter().post(CDEICloudFileSystemDidDownloadFilesNotification, this);
}

// ---------------------------------------------------------------- operations

void EnsemblesSyncManager::setup()
{
    // Passes no completion, so connecting starts no sync here; the schedule is armed afterwards.
    connectToSyncService(lastUsedSyncServiceID());
    updateSyncTimerWithInterval(syncTimeInterval());
}

bool EnsemblesSyncManager::connectToSyncService(int serviceId, Completion completion)
{
    // On this and every later false return the completion is never called. It runs only through
    // the sync started at the end.
    if (serviceId == SyncServiceNone || serviceId == connectedSyncServiceID())
        return false;
    const std::optional<QString> storeURL = m_delegate->persistentStoreURL();
    if (!storeURL) {
        logLine(u"no store url"_s);
        return false;
    }
    if (!m_delegate->managedObjectModelURL()) {
        logLine(u"no model url"_s);
        return false;
    }
    ObjectContext* context = m_delegate->managedObjectContext();
    // Only the cloud folder service is handled. Any other id is cleared from the settings so the
    // next setup does not retry it.
    if (serviceId != SyncServiceCloudFolder || !context) {
        logLine(formatString(u"Unknown service id (%d)"_s, {serviceId}));
        setLastUsedSyncServiceID(SyncServiceNone);
        return false;
    }
    const std::optional<QString> folder = m_delegate->cloudFolderPath();
    if (!folder) {
        logLine(u"No cloud folder chosen (CloudFolderPath)."_s);
        return false;
    }
    // A factory set on the manager may supply the file system. A null result aborts before any
    // state has changed.
    std::shared_ptr<CDECloudFileSystem> fs = m_fileSystemFactory
                                                 ? m_fileSystemFactory(serviceId, *folder)
                                                 : std::make_shared<CloudFolderFileSystem>(*folder);
    if (!fs)
        return false;
    if (m_ensemble) {
        // Another service was attached: it goes first.
        m_ensemble->setDelegate(nullptr);
        retire(std::move(m_ensemble));
    }
    m_downloadObserver = NotificationCenter::defaultCenter().observe(
        CDEICloudFileSystemDidDownloadFilesNotification, this,
        [this](const QObject* sender, const QVariantMap&) {
            // Another manager's folder is not ours.
            if (sender != this && qobject_cast<const EnsemblesSyncManager*>(sender))
                return;
            if (m_delegate->respondsToSync())
                m_delegate->sync();
        });
    // The unwrapped file system is kept so connectedSyncServiceID can match it against the
    // engine's wrapper.
    m_serviceFileSystem = fs;
    m_serviceId = serviceId;
    if (auto* folderFs = dynamic_cast<CloudFolderFileSystem*>(fs.get()))
        watchCloudFolder(folderFs->rootPath());
    setLastUsedSyncServiceID(serviceId);
    auto zipped = std::make_shared<CDEZipCloudFileSystem>(fs);
    m_ensemble = std::make_unique<CDEPersistentStoreEnsemble>(QString::fromUtf16(EnsembleIdentifier),
                                                              *context, zipped);
    m_ensemble->setDelegate(this);
    // m_serviceFileSystem is already set, so the service counts as connected when the timer is set
    // up.
    setupSyncTimerIfNeeded();
    updateNextSyncDate();
    if (completion)
        synchronizeWithCompletion(std::move(completion));
    return true;
}

void EnsemblesSyncManager::disconnectFromSyncServiceWithCompletion(Completion completion)
{
    // Only a leeched store needs detaching, and any merge is cancelled first. Reset waits for the
    // deleech, and its error, if any, goes through dispatch.
    if (m_ensemble && m_ensemble->isLeeched()) {
        m_ensemble->cancelMergeWithCompletion({});
        m_ensemble->deleechPersistentStoreWithCompletion(
            [this, completion = std::move(completion)](std::optional<Error> error) {
                reset();
                dispatch(error, completion);
            });
        return;
    }
    reset();
    dispatch(std::nullopt, completion);
}

void EnsemblesSyncManager::reset()
{
    // Tears down the timer, the download observer, the folder watch and the engine in that order,
    // then clears the dates. The last used service is copied to the last attempt before it is
    // cleared, so error texts can still name it.
    invalidateSyncTimer();
    QObject::disconnect(m_downloadObserver);
    m_downloadObserver = {};
    stopWatchingCloudFolder();
    if (m_ensemble) {
        m_ensemble->setDelegate(nullptr);
        retire(std::move(m_ensemble));
    }
    m_serviceFileSystem.reset();
    m_serviceId = SyncServiceNone;
    setLastSyncDate({});
    setLastAttemptSyncServiceID(lastUsedSyncServiceID());
    setLastUsedSyncServiceID(SyncServiceNone);
}

void EnsemblesSyncManager::retire(std::unique_ptr<CDEPersistentStoreEnsemble> ensemble)
{
    // An engine may be inside one of its own calls still (its completion led here, or a
    // merge turns the event loop while files move); it goes once it is idle.
    m_retired.push_back(std::move(ensemble));
    // The sweep is queued, so it runs after the current call stack unwinds. An engine still active
    // at the sweep stays in m_retired until a later retire queues another sweep.
    QMetaObject::invokeMethod(
        this,
        [this] {
            std::erase_if(m_retired, [](const std::unique_ptr<CDEPersistentStoreEnsemble>& e) {
                return e->currentActivity() == CDEEnsembleActivity::None;
            });
        },
        Qt::QueuedConnection);
}

void EnsemblesSyncManager::leech(const std::function<void(std::optional<Error>)>& done)
{
    // m_ensemble must be set; callers check it. An already leeched store completes at once with no
    // error.
    if (m_ensemble->isLeeched()) {
        done(std::nullopt);
        return;
    }
    m_ensemble->leechPersistentStoreWithCompletion([this, done](std::optional<Error> error) {
        // A retryable error is passed up without disconnecting, so a later sync can try again. Any
        // other error disconnects first, then reports.
        if (error && !isRetryableSyncError(*error)) {
            logLine(u"Leech failed, disconnecting from sync service."_s);
            disconnectFromSyncServiceWithCompletion({});
        }
        done(error);
    });
}

void EnsemblesSyncManager::leechWithCompletion(Completion completion)
{
    // Without an engine the completion is never called.
    if (!m_ensemble)
        return;
    leech([this, completion](std::optional<Error> error) { dispatch(error, completion); });
}

bool EnsemblesSyncManager::synchronizeWithOptions(const MergeOptions& options, Completion completion)
{
    if (!m_ensemble)
        return false;
    // Pending edits are saved first so the merge includes them.
    if (ObjectContext* context = m_delegate->managedObjectContext(); context && context->hasChanges()) {
        // A failed save leaves the edits for the user's next save; the merge goes on.
        context->save();
    }
    leech([this, options, completion](std::optional<Error> leechError) {
        if (leechError) {
            dispatch(leechError, completion);
            return;
        }
        // The leech may have disconnected the engine, or a merge may already be running; both
        // cases end quietly with no error.
        if (!m_ensemble || m_ensemble->isMerging()) {
            dispatch(std::nullopt, completion);
            return;
        }
        m_ensemble->mergeWithOptions(options, [this, completion](std::optional<Error> error) {
            // What the merge saw and sent is no news for the folder watch.
            m_knownFiles = changeFileNames();
            // Only a successful merge moves the last sync date, which also re-bases the timer.
            if (!error)
                updateLastSyncDate();
            QVariantMap info;
            if (error)
                info.insert(u"error"_s, QVariant::fromValue(*error));
            // Posted on success and failure alike, with the raw engine error in the info.
            NotificationCenter::defaultCenter().post(kEnsemblesDidEndMergingNotification, this, info);
            dispatch(error, completion);
        });
    });
    return true;
}

void EnsemblesSyncManager::processPendingChangesWithCompletion(Completion completion)
{
    if (!m_ensemble) {
        dispatch(std::nullopt, completion);
        return;
    }
    cancelMergeWithCompletion({});
    m_ensemble->processPendingChangesWithCompletion([this, completion](std::optional<Error> error) {
        if (error)
            logLine(u"Could not process pending changes"_s);
        dispatch(error, completion);
    });
}

void EnsemblesSyncManager::cancelMergeWithCompletion(Completion completion)
{
    if (completion)
        completion(std::nullopt);
}

void EnsemblesSyncManager::dispatch(const std::optional<Error>& error, const Completion& completion)
{
    Settings& settings = Settings::standard();
    // The stored text is the description followed by the recovery suggestion. An error with no
    // user form clears the stored text, and the failure notification still goes out with empty
    // info. The completion always receives the original error.
    if (error) {
        const std::optional<Error> user = localizedErrorForEnsemblesError(*error);
        if (user) {
            QString text = user->description;
            if (!user->recoverySuggestion.isEmpty())
                text += u' ' + user->recoverySuggestion;
            settings.setValue(LastErrorKey, text);
        } else {
            settings.removeObjectForKey(LastErrorKey);
        }
        flush();
        QVariantMap info;
        if (user)
            info.insert(u"error"_s, QVariant::fromValue(*user));
        NotificationCenter::defaultCenter().post(kEnsemblesDidFailWithErrorNotification, this, info);
    } else {
        settings.removeObjectForKey(LastErrorKey);
        flush();
    }
    if (completion)
        completion(error);
}

// ---------------------------------------------------------------- errors

std::optional<Error> EnsemblesSyncManager::localizedErrorForEnsemblesError(const Error& error) const
{
    // Errors outside the engine domain are only logged and have no user form.
    if (error.domain != QString::fromUtf16(CDEErrorDomain)) {
        logLine(error.debugDescription());
        return std::nullopt;
    }
    if (error.code == CDEErrorCodeMultipleErrors) {
        const QVariantList errors = error.userInfo.value(u"errors"_s).toList();
        // A multiple-error without a usable first entry is returned unchanged.
        if (errors.isEmpty() || !errors.first().canConvert<Error>())
            return error;
        const Error first = errors.first().value<Error>();
        // The first nested error stands for the whole, and its "error" user info becomes the
        // recovery suggestion.
        Error result = syncError(first.code, first.description);
        result.domain = first.domain;
        result.recoverySuggestion = first.userInfo.value(u"error"_s).toString();
        return result;
    }
    Error result = localizedSyncError(error);
    // The identity texts name the service that was in use.
    const int service =
        (m_ensemble && m_ensemble->isLeeched()) ? lastUsedSyncServiceID() : lastAttemptSyncServiceID();
    if ((error.code == CDEErrorCodeCloudIdentityChanged || error.code == CDEErrorCodeAuthenticationFailure) &&
        service == SyncServiceCloudFolder) {
        result.description =
            tr("Please ensure that the cloud folder is available and that your sync client is running.");
    }
    return result;
}

// ---------------------------------------------------------------- engine delegate

void EnsemblesSyncManager::persistentStoreEnsembleWillImportStore(CDEPersistentStoreEnsemble*)
{
    logLine(u"Migrating store to the cloud..."_s);
}

void EnsemblesSyncManager::persistentStoreEnsembleDidImportStore(CDEPersistentStoreEnsemble*)
{
    logLine(u"Store migrated to the cloud."_s);
}

void EnsemblesSyncManager::persistentStoreEnsembleDidDeleechWithError(CDEPersistentStoreEnsemble*,
                                                                      const Error& error)
{
    const std::optional<Error> user = localizedErrorForEnsemblesError(error);
    logLine(formatString(u"Store did deleech with error: %@"_s, {(user ? *user : error).message()}));
    // The engine is still inside the call that detached; leech once it has returned.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // A reset or reconnect in the meantime leaves nothing to leech.
            if (!m_ensemble)
                return;
            m_ensemble->leechPersistentStoreWithCompletion([this](std::optional<Error> leechError) {
                if (!leechError)
                    return;
                const std::optional<Error> text = localizedErrorForEnsemblesError(*leechError);
                logLine(formatString(u"Leech failed, disconnecting from sync service: %@"_s,
                                     {(text ? *text : *leechError).message()}));
                // A failed re-leech tears the connection down; a successful one needs nothing
                // more.
                reset();
            });
        },
        Qt::QueuedConnection);
}

bool EnsemblesSyncManager::
    persistentStoreEnsembleShouldSaveMergedChangesInManagedObjectContextReparationManagedObjectContext(
        CDEPersistentStoreEnsemble*, ObjectContext*, const MergeChanges& changes, ObjectContext*)
{
    // Deleting any Group, Inbox or AllBookmarksBox object vetoes saving the merged changes; null
    // entries are skipped.
    for (ManagedObject* object : changes.deleted) {
        if (object && (object->isKindOf(u"Group"_s) || object->isKindOf(u"Inbox"_s) ||
                       object->isKindOf(u"AllBookmarksBox"_s)))
            return false;
    }
    return true;
}

bool EnsemblesSyncManager::
    persistentStoreEnsembleDidFailToSaveMergedChangesInManagedObjectContextErrorReparationManagedObjectContext(
        CDEPersistentStoreEnsemble*, ObjectContext*, const Error& error, ObjectContext* reparation)
{
    const std::optional<Error> user = localizedErrorForEnsemblesError(error);
    if (user)
        logLine(user->message());
    // The failing objects by address, each with its own error.
    QList<std::pair<QString, int>> invalid;
    const QString objectKey = u"NSValidationErrorObject"_s;
    // For code 1560 the failures sit in NSDetailedErrors, each map with an object address and its
    // own code. Otherwise the error itself may name a single object.
    if (error.code == 1560) {
        for (const QVariant& detail : error.userInfo.value(u"NSDetailedErrors"_s).toList()) {
            const QVariantMap info = detail.toMap();
            if (info.contains(objectKey))
                invalid.append({info.value(objectKey).toString(), info.value(u"code"_s).toInt()});
        }
    } else if (error.userInfo.contains(objectKey)) {
        invalid.append({error.userInfo.value(objectKey).toString(), error.code});
    }
    for (const auto& [uri, code] : invalid) {
        ManagedObject* object = reparation ? reparation->objectWithURI(uri) : nullptr;
        if (!object) {
            logLine(formatString(u"Failed to retrieve invalid object: %@"_s, {uri}));
            // The first address that cannot be resolved ends the loop, so later entries are not
            // repaired.
            break;
        }
        object->repairForError(code);
    }
    // Returns false in every case, after any repairs made in the reparation context.
    return false;
}

void EnsemblesSyncManager::persistentStoreEnsembleDidSaveMergeChangesWithNotification(
    CDEPersistentStoreEnsemble*, const ChangeSet& changes)
{
    // The engine saves through the application's own context, so its objects are current;
    // views learn of the change from this.
    emit mergedChangesSaved(changes);
}

} // namespace quillfold
