/*
 * Runs the desktop program's life cycle. The static initialize() runs before construction; the
 * constructor builds the store, link capture, window controller, status item view and
 * notifications controller, and registers itself as the user notifier. Start-up then happens in
 * two calls, awakeFromNib() and applicationDidFinishLaunching(). Links from the single-instance
 * socket, the URL scheme and D-Bus end up as a LinkBatch for the window controller. Quitting goes
 * terminate() → applicationShouldTerminate() → an optional bounded wait for sync →
 * applicationWillTerminate() → exit. m_hasStatusItem is shared by notifications, the first-run
 * bubble and shutdown.
 */
#include "AppDelegate.h"

#include "DBusService.h"
#include "DesktopEntry.h"
#include "LogindSleepMonitor.h"
#include "StoreWatcher.h"
#include "SyncCommands.h"
#include "UrlScheme.h"
#include "app/platform/FreedesktopNotifications.h"
#include "app/platform/KLLoginItem.h"
#include "app/platform/PTHotKey.h"
#include "app/platform/PTHotKeyCenter.h"
#include "app/platform/SingleInstance.h"
#include "base/Log.h"
#include "base/Paths.h"
#include "base/Settings.h"
#include "base/Text.h"
#include "base/ValueTransformer.h"
#include "model/Queries.h"
#include "sync/EnsemblesSyncManager.h"
#include "sync/SyncStore.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {

// This key serves three roles: the settings key of the stored shortcut, the hot key's name, and
// the key settingsChanged() compares against.
const QString ShortcutKey = u"ShowMainWindowShortcut"_s;

} // namespace

// The launch record is checked before it is written, so a first run reports false here.
// isFirstRun() is then true unless both the record and the support folder already existed; for
// example, a folder with no record still counts as a first run.
AppDelegate::LaunchState AppDelegate::initialize()
{
    LaunchState state;
    registerStandardDefaults();
    Settings& settings = Settings::standard();
    state.launchRecordExisted = settings.hasStoredValue(launchRecordKey());
    if (!state.launchRecordExisted)
        settings.setValue(launchRecordKey(), QDateTime::currentDateTimeUtc());
    settings.sync();
    state.supportFolderExisted = QFileInfo(applicationSupportDirectory()).isDir();
    registerStandardValueTransformers();
    Store::makeBackupOfDatabaseIfNeeded();
    return state;
}

// Members are initialised in their declaration order (m_store, m_capture, m_windowController,
// m_statusItemView), which lets later initialisers dereference m_store and m_capture. The
// notifications controller is built in the body; its window factory forwards to m_ui.
AppDelegate::AppDelegate(ApplicationUi& ui, const LaunchState& launch, QObject* parent)
    : QObject(parent), m_ui(ui), m_launch(launch), m_store(std::make_unique<Store>(this)),
      m_capture(std::make_unique<LinkCapture>(*m_store)),
      m_windowController(std::make_unique<MainWindowController>(*m_store, *m_capture)),
      m_statusItemView(std::make_unique<StatusItemView>()),
      m_executablePath(QCoreApplication::applicationFilePath())
{
    m_notificationsController = std::make_unique<NotificationsController>(
        [this](const QString& title, const QString& description, const QVariantMap& userInfo,
               const NotificationWindowPlacement& placement) {
            return m_ui.makeNotificationWindow(title, description, userInfo, placement);
        });
    setUserNotifier(this);
}

AppDelegate::~AppDelegate()
{
    // The notifier is cleared only if it still points at this delegate, so a notifier set later by
    // someone else is left in place.
    if (userNotifier() == this)
        setUserNotifier(nullptr);
    // m_hotKey is a raw pointer created by updateHotKey(), and this delegate deletes it.
    delete m_hotKey;
}

void AppDelegate::setNotifications(FreedesktopNotifications* notifications)
{
    // A null pointer is stored as is and makes no connections, so notifyWithTitle() then uses the
    // fallback window.
    m_notifications = notifications;
    if (!m_notifications)
        return;
    connect(m_notifications, &FreedesktopNotifications::activated, this,
            [this](uint, const QVariantMap& userInfo) { handleNotificationClick(userInfo); });
    // The server refused it: show our own window instead.
    connect(m_notifications, &FreedesktopNotifications::failed, this,
            [this](const QString& title, const QString& body, const QVariantMap& userInfo, const QString&) {
                // The fallback window is anchored at the status item's midpoint, or at (-1, -1)
                // when there is no tray icon.
                m_notificationsController->notifyWithTitle(
                    title, body, userInfo, m_hasStatusItem ? m_statusItemView->midPoint() : QPoint(-1, -1));
            });
}

// Without a context, this returns false before anything else is built. The sync engine is
// installed before the watcher starts and before setUpSync() runs, so the first recorded save is
// already covered.
bool AppDelegate::awakeFromNib()
{
    ObjectContext* context = m_store->managedObjectContext();
    if (!context)
        return false;
    m_store->setUpContents();
    // Every save from here on is recorded for sync, in the save's own transaction.
    installSyncEngine(*context);
    m_storeWatcher = std::make_unique<StoreWatcher>(*context);
    connect(m_storeWatcher.get(), &StoreWatcher::storeChangedElsewhere, this,
            &AppDelegate::storeChangedElsewhere);
    m_storeWatcher->start();

    // Status item.
    m_statusItemView->setAction([this] { m_windowController->toggleWindowAction(); });
    m_statusItemView->setDragDestinationDelegate(m_windowController.get());
    // The result is kept in m_hasStatusItem, which gates notification placement, the first-run
    // bubble and removal at shutdown.
    m_hasStatusItem = m_ui.installStatusItem(*m_statusItemView);
    if (!m_hasStatusItem)
        logLine(u"No system tray is available: the main window opens at start instead of a tray icon."_s);

    // With no argument, the shortcut is read from settings; the observer below passes the new
    // combination dictionary directly instead.
    updateHotKey();
    NotificationCenter& center = NotificationCenter::defaultCenter();
    center.observe(u"ShortcutRecorderKeyComboDidChangeNotification"_s, this,
                   [this](const QObject*, const QVariantMap& userInfo) { updateHotKey(userInfo); });
    center.observe(
        u"kNotificationWindowClicked"_s, this,
        [this](const QObject*, const QVariantMap& userInfo) { handleNotificationClick(userInfo); });

    KLLoginItem::switchToLoginHelperIfRequired(m_executablePath);
    // Sync setup comes last because it needs the context and the store set up above.
    setUpSync(*context);
    return true;
}

// The busy check and the pending work capture the manager's raw pointer; m_syncManager owns the
// manager for the delegate's lifetime. When no sync service is connected, `done` runs
// synchronously, so applicationShouldTerminate() sees the work finished and answers Now. The
// completion ignores any error.
void AppDelegate::setUpSync(ObjectContext& context)
{
    m_syncManager = std::make_unique<EnsemblesSyncManager>();
    m_syncManager->setManagedObjectContext(&context);
    m_syncCommands = std::make_unique<SyncCommands>(*m_syncManager, context, this);
    m_syncManager->setSyncHandler([this] { m_syncCommands->syncAction(); });
    m_sleepMonitor = std::make_unique<LogindSleepMonitor>();
    m_syncManager->setSleepMonitor(m_sleepMonitor.get());
    EnsemblesSyncManager* manager = m_syncManager.get();
    setSyncBusyCheck([manager] { return manager->isBusy(); });
    setPendingSyncWork([manager](std::function<void()> done) {
        if (manager->connectedSyncServiceID() == SyncServiceNone) {
            done();
            return;
        }
        logLine(u"Processing Cloud Folder sync shut down."_s);
        manager->processPendingChangesWithCompletion([done](std::optional<Error>) { done(); });
    });
    m_syncManager->setup();
}

// The first-run bubble is shown only when there is a status item, since it points at the item's
// midpoint. Its click observer is stored so toggleStartUpHelpWindow() can drop it.
void AppDelegate::applicationDidFinishLaunching()
{
    connectSingleInstance();
    if (m_installDesktopEntry)
        DesktopEntry::install(m_executablePath);
    if (m_registerBus) {
        m_dbus = std::make_unique<DBusService>(*m_windowController);
        m_dbus->setQuitAction([this] { terminate(); });
        m_dbus->registerOn();
    }
    if (m_launch.isFirstRun() && m_hasStatusItem) {
        toggleStartUpHelpWindow();
        // The first click on the status item closes the bubble.
        m_startUpHelpObserver = NotificationCenter::defaultCenter().observe(
            u"StatusItemClicked"_s, this, [this](const QObject*, const QVariantMap&) {
                if (m_startUpHelpVisible)
                    toggleStartUpHelpWindow();
            });
    }
}

void AppDelegate::connectSingleInstance()
{
    // Without an instance lock, other launches have no way to hand over links or requests.
    if (!m_instance)
        return;
    connect(m_instance, &SingleInstance::urlReceived, this, &AppDelegate::handleUrlEvent);
    connect(m_instance, &SingleInstance::reopenRequested, this, &AppDelegate::applicationShouldHandleReopen);
    connect(m_instance, &SingleInstance::toggleRequested, this,
            [this] { m_windowController->toggleWindowAction(); });
    connect(m_instance, &SingleInstance::addURLsRequested, this, &AppDelegate::addURLsRequested);
    connect(m_instance, &SingleInstance::settingsChanged, this, &AppDelegate::settingsChanged);
}

// Titles are used only when there is exactly one per URL. An invalid URL is skipped together with
// its title, so the two lists stay aligned: urls [a, bad, c] with titles [ta, tb, tc] give [a, c]
// and [ta, tc]. With no valid URL, the reply's count is 0 and the controller is not called.
void AppDelegate::addURLsRequested(const QStringList& urls, const QStringList& titles,
                                   SingleInstanceReply* reply)
{
    const bool withTitles = !titles.isEmpty() && titles.size() == urls.size();
    LinkBatch batch;
    for (qsizetype i = 0; i < urls.size(); ++i) {
        const auto url = urlFromString(urls.at(i));
        if (!url || !validateURL(*url)) {
            logLine(formatString(u"Invalid URL: %@"_s, {urls.at(i)}));
            continue;
        }
        batch.urls << *url;
        if (withTitles)
            batch.titles << titles.at(i);
    }
    const int count = batch.urls.isEmpty() ? 0 : m_windowController->addURLsToInbox(batch);
    reply->setValue(u"count"_s, count);
}

// Called when another process reports a settings change; only the shortcut key needs any further
// action here.
void AppDelegate::settingsChanged(const QString& key)
{
    // The other process wrote the settings file; read it again.
    Settings::standard().sync();
    if (key == ShortcutKey)
        updateHotKey();
}

void AppDelegate::handleUrlEvent(const QString& text)
{
    const std::optional<UrlSchemeRequest> request = parseUrlSchemeArgument(text);
    // Text that does not parse as a scheme request produces only a beep.
    if (!request) {
        m_ui.beep();
        return;
    }
    if (request->modifyAndAdd) {
        m_windowController->modifyAndAddURL(request->url, request->title);
        return;
    }
    // The browser that sent the link keeps the focus: the window is not raised.
    LinkBatch batch;
    batch.urls = {request->url};
    batch.titles = {request->title};
    m_windowController->addURLsToInbox(batch);
}

// When the window is hidden, the toggle action runs; otherwise showMainWindow() is called.
void AppDelegate::applicationShouldHandleReopen()
{
    if (!m_windowController->isMainWindowVisible())
        m_windowController->toggleWindowAction();
    else
        m_windowController->showMainWindow();
}

void AppDelegate::setSyncBusyCheck(std::function<bool()> busy)
{
    // The check is kept here for the quit alert and also handed to the store, so both ask the same
    // function.
    m_syncBusy = busy;
    m_store->setSyncBusyCheck(std::move(busy));
}

// The store's save decides first: Cancel, or a declined quit alert, stops the quit. The syncing
// alert only informs and never stops it. The flag is cleared before the pending work starts; if
// `done` runs synchronously, the answer is Now, otherwise Later. The QPointer keeps a late
// callback from touching a destroyed delegate.
AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate()
{
    switch (m_store->saveForTermination()) {
    case Store::TerminateReply::Now:
        break;
    case Store::TerminateReply::Cancel:
        return TerminateReply::Cancel;
    case Store::TerminateReply::AskQuitAnyway:
        if (!m_ui.askQuitAnyway(Store::quitAlertTexts()))
            return TerminateReply::Cancel;
        break;
    }
    const QString name = QString::fromUtf16(ApplicationName);
    if (m_syncBusy && m_syncBusy()) {
        m_ui.showInformationalAlert(
            formatString(tr("%@ is currently syncing."), {name}),
            formatString(
                tr("Quitting now would interrupt the syncing process. In order to make recent changes "
                   "available to other devices, \"%@\" will quit automatically as soon as the process "
                   "completes.\n"),
                {name}));
    }
    if (!m_pendingSyncWork)
        return TerminateReply::Now;
    m_finishedTerminatingEnsembles = false;
    QPointer<AppDelegate> self(this);
    m_pendingSyncWork([self] {
        if (!self)
            return;
        self->m_finishedTerminatingEnsembles = true;
        if (self->m_terminateLoop)
            self->m_terminateLoop->quit();
    });
    return m_finishedTerminatingEnsembles ? TerminateReply::Now : TerminateReply::Later;
}

// The nested loop runs until the done callback quits it or the timer fires. The log shows whole
// seconds by integer division, so 2500 ms prints as 2. The result is ignored by terminate().
bool AppDelegate::waitForTerminatingEnsembles()
{
    QEventLoop loop;
    m_terminateLoop = &loop;
    QTimer limit;
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(m_syncWaitLimitMs);
    if (!m_finishedTerminatingEnsembles)
        loop.exec();
    // The loop is a local object, so the pointer is cleared; a late callback then only sets the
    // flag.
    m_terminateLoop = nullptr;
    if (!m_finishedTerminatingEnsembles) {
        // The store was saved before the wait; only the sync's own bookkeeping is cut short.
        logLine(
            formatString(u"The sync did not finish within %ld seconds; quitting without waiting for it."_s,
                         {m_syncWaitLimitMs / 1000}));
    }
    return m_finishedTerminatingEnsembles;
}

bool AppDelegate::terminate()
{
    // This guard means a second quit request arriving during the nested wait, for example over
    // D-Bus, returns true without starting another sequence.
    if (m_terminating)
        return true;
    m_terminating = true;
    switch (applicationShouldTerminate()) {
    case TerminateReply::Cancel:
        // The flag is reset on Cancel so a later quit can try again.
        m_terminating = false;
        return false;
    case TerminateReply::Later:
        waitForTerminatingEnsembles();
        break;
    case TerminateReply::Now:
        break;
    }
    applicationWillTerminate();
    // exit(), not quit(): quit() first asks every window to close, and the main window
    // only hides when asked.
    QCoreApplication::exit(0);
    return true;
}

void AppDelegate::applicationWillTerminate()
{
    // Shutdown steps: drop the notification observers, stop the watcher, hide the bubble, remove
    // the tray item, destroy the D-Bus service (its destructor unregisters it), then release the
    // instance lock.
    NotificationCenter::defaultCenter().disconnect(this);
    if (m_storeWatcher)
        m_storeWatcher->stop();
    if (m_startUpHelpVisible)
        toggleStartUpHelpWindow();
    if (m_hasStatusItem) {
        m_ui.removeStatusItem();
        m_hasStatusItem = false;
    }
    m_dbus.reset();
    if (m_instance)
        m_instance->release();
}

void AppDelegate::updateHotKey(const std::optional<QVariantMap>& shortcut)
{
    // The center is the one tests injected, or the shared one when none was set.
    PTHotKeyCenter& center = m_hotKeyCenter ? *m_hotKeyCenter : PTHotKeyCenter::sharedCenter();
    // The first call creates the hot key. Later calls unregister it first, so an empty or
    // incomplete shortcut leaves no key registered.
    if (!m_hotKey) {
        m_hotKey = new PTHotKey(ShortcutKey);
        m_hotKey->setAction([this](PTHotKey*) { m_windowController->hotKeyAction(); });
    } else {
        center.unregisterHotKey(m_hotKey);
    }
    const QVariantMap stored = shortcut ? *shortcut : Settings::standard().dictionaryForKey(ShortcutKey);
    if (stored.isEmpty() || !stored.contains(u"hotKeyCode"_s))
        return;
    m_hotKey->setKeyCombo(PTKeyCombo::fromShortcutDictionary(stored));
    center.registerHotKey(m_hotKey);
}

void AppDelegate::toggleStartUpHelpWindow()
{
    m_startUpHelpVisible = !m_startUpHelpVisible;
    m_ui.setStartUpHelpVisible(m_startUpHelpVisible, m_statusItemView->midPoint());
    // Hiding the bubble drops its click observer, so showing it again here adds no new observer.
    if (!m_startUpHelpVisible && m_startUpHelpObserver) {
        QObject::disconnect(m_startUpHelpObserver);
        m_startUpHelpObserver = {};
    }
}

bool AppDelegate::handleNotificationClick(const QVariantMap& userInfo)
{
    const QString uuid = userInfo.value(u"bookmark_UUID"_s).toString();
    ObjectContext* context = m_store->managedObjectContext();
    // Returns false when there is no UUID, no context or no matching bookmark.
    if (uuid.isEmpty() || !context)
        return false;
    Bookmark* bookmark = Queries(*context).fetchBookmarkWithUUID(uuid);
    if (!bookmark)
        return false;
    m_windowController->revealBookmark(bookmark);
    return true;
}

void AppDelegate::notifyWithTitle(const QString& title, const QString& description, const QString&,
                                  const QVariantMap& userInfo)
{
    if (!Settings::standard().boolForKey(u"ShowNotifications"_s))
        return;
    if (m_notifications && m_notifications->isAvailable()) {
        QString body = description;
        // The hint line is added only when userInfo is present, since a click is meant to reveal
        // that bookmark. For example, "Saved" becomes "Saved\nClick on notification to show the
        // bookmark.", and an empty description gets the hint alone. The fallback window gets the
        // description without the hint.
        if (!userInfo.isEmpty()) {
            if (!body.isEmpty())
                body += u'\n';
            body += tr("Click on notification to show the bookmark.");
        }
        m_notifications->notify(title, body, userInfo);
        return;
    }
    m_notificationsController->notifyWithTitle(
        title, description, userInfo, m_hasStatusItem ? m_statusItemView->midPoint() : QPoint(-1, -1));
}

bool AppDelegate::displayError(const Error& error)
{
    return m_ui.presentError(error);
}

} // namespace quillfold
