#pragma once

#include "LinkCapture.h"
#include "MainWindowController.h"
#include "NotificationsController.h"
#include "app/platform/StatusItemView.h"
#include "base/NotificationCenter.h"
#include "model/Store.h"

#include <QObject>
#include <QPoint>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class QEventLoop;

namespace quillfold {

class DBusService;
class EnsemblesSyncManager;
class SleepMonitor;
class SyncCommands;
class FreedesktopNotifications;
class PTHotKey;
class PTHotKeyCenter;
class SingleInstance;
class SingleInstanceReply;
class StoreWatcher;

// What the program's widgets do for the delegate; the desktop program's windows implement
// it, tests record what was asked.
class ApplicationUi
{
public:
    virtual ~ApplicationUi() = default;
    // An application-modal alert with one button "OK".
    virtual void showInformationalAlert(const QString& message, const QString& informativeText) = 0;
    // The "Quit anyway?" alert; true when the user chose to quit.
    virtual bool askQuitAnyway(const Store::AlertTexts& texts) = 0;
    // Presents an error; true when the user resolved it.
    virtual bool presentError(const Error& error) = 0;
    virtual void beep() = 0;
    // Puts the status item in the tray, clicks and drops going to `view`; false when no
    // tray host runs.
    virtual bool installStatusItem(StatusItemView& view) = 0;
    virtual void removeStatusItem() = 0;
    // The first-run help bubble pointing up at `point`.
    virtual void setStartUpHelpVisible(bool visible, QPoint point) = 0;
    virtual std::unique_ptr<NotificationWindow>
    makeNotificationWindow(const QString& title, const QString& description, const QVariantMap& userInfo,
                           const NotificationWindowPlacement& placement) = 0;
};

// The hub of the desktop program: start-up, the roads by which links arrive from outside
// (URL scheme, the running program's socket, the session bus), notifications, the hot
// key, the login item and the quit sequence.
class AppDelegate : public QObject, public UserNotifier, public ErrorPresenter
{
    Q_OBJECT
public:
    // What class initialisation found, before anything was written.
    struct LaunchState
    {
        bool supportFolderExisted = false;
        bool launchRecordExisted = false;
        bool isFirstRun() const { return !(supportFolderExisted && launchRecordExisted); }
    };
    // The settings key of the first-launch record.
    static QString launchRecordKey() { return QStringLiteral("FirstLaunchDate"); }

    // Registers the default settings and the value transformer, reads and writes the
    // first-launch record, notes whether the data folder existed and takes the copy of an
    // older store. Runs once, before the window exists.
    static LaunchState initialize();

    AppDelegate(ApplicationUi& ui, const LaunchState& launch, QObject* parent = nullptr);
    ~AppDelegate() override;

    // Parts of the program tests replace: the instance lock (none: no hand-over), the hot
    // key centre (none: the system's), whether to register on the session bus and to write
    // the desktop entry, and the program path the login item and desktop entry use.
    void setSingleInstance(SingleInstance* instance) { m_instance = instance; }
    void setHotKeyCenter(PTHotKeyCenter* center) { m_hotKeyCenter = center; }
    void setRegistersOnSessionBus(bool on) { m_registerBus = on; }
    void setInstallsDesktopEntry(bool on) { m_installDesktopEntry = on; }
    void setExecutablePath(const QString& path) { m_executablePath = path; }
    void setNotifications(FreedesktopNotifications* notifications);

    // The first half of start-up, once the window exists: store contents, status item, hot key, login item.
    // False when the store could not be opened (the error was shown).
    bool awakeFromNib();
    // The second half of start-up: the roads in from outside, the first-run bubble.
    void applicationDidFinishLaunching();

    // A "quillfold-app:" link.
    void handleUrlEvent(const QString& text);
    // A later start asked for the window.
    void applicationShouldHandleReopen();

    // The quit sequence.
    enum class TerminateReply
    {
        Now,
        Cancel,
        Later
    };
    TerminateReply applicationShouldTerminate();
    void applicationWillTerminate();
    // Runs the quit sequence and, unless it was cancelled, leaves the event loop. Answers
    // whether the program quits.
    bool terminate();

    // The sync manager's side of quitting: whether a sync runs, and the work to wait for
    // (it calls `done` when the pending changes are processed). A quit waits for it at
    // most syncWaitLimitMs().
    void setSyncBusyCheck(std::function<bool()> busy);
    void setPendingSyncWork(std::function<void(std::function<void()> done)> work)
    {
        m_pendingSyncWork = std::move(work);
    }
    static constexpr int DefaultSyncWaitLimitMs = 30000;
    void setSyncWaitLimitMs(int ms) { m_syncWaitLimitMs = ms; }
    int syncWaitLimitMs() const { return m_syncWaitLimitMs; }

    // Re-registers the global hot key from the stored shortcut (or the given one).
    void updateHotKey(const std::optional<QVariantMap>& shortcut = std::nullopt);
    PTHotKey* hotKey() const { return m_hotKey; }

    void toggleStartUpHelpWindow();
    bool isStartUpHelpVisible() const { return m_startUpHelpVisible; }

    bool handleNotificationClick(const QVariantMap& userInfo);

    // UserNotifier: a desktop notification, or a fallback window when no server answers.
    void notifyWithTitle(const QString& title, const QString& description, const QString& notificationName,
                         const QVariantMap& userInfo) override;
    // ErrorPresenter
    bool displayError(const Error& error) override;

    Store& store() { return *m_store; }
    LinkCapture& capture() { return *m_capture; }
    MainWindowController& windowController() { return *m_windowController; }
    StatusItemView& statusItemView() { return *m_statusItemView; }
    NotificationsController& notificationsController() { return *m_notificationsController; }
    StoreWatcher* storeWatcher() const { return m_storeWatcher.get(); }
    DBusService* dbusService() const { return m_dbus.get(); }
    // The sync manager (created with the store) and the main window's sync commands.
    EnsemblesSyncManager* syncManager() const { return m_syncManager.get(); }
    SyncCommands* syncCommands() const { return m_syncCommands.get(); }
    bool hasStatusItem() const { return m_hasStatusItem; }
    const LaunchState& launchState() const { return m_launch; }

signals:
    // Another process changed the store; views refetch.
    void storeChangedElsewhere();

private:
    void connectSingleInstance();
    void addURLsRequested(const QStringList& urls, const QStringList& titles, SingleInstanceReply* reply);
    void settingsChanged(const QString& key);
    void setUpSync(ObjectContext& context);
    bool waitForTerminatingEnsembles();

    ApplicationUi& m_ui;
    LaunchState m_launch;
    std::unique_ptr<Store> m_store;
    std::unique_ptr<LinkCapture> m_capture;
    std::unique_ptr<MainWindowController> m_windowController;
    std::unique_ptr<StatusItemView> m_statusItemView;
    std::unique_ptr<NotificationsController> m_notificationsController;
    std::unique_ptr<StoreWatcher> m_storeWatcher;
    std::unique_ptr<DBusService> m_dbus;
    std::unique_ptr<EnsemblesSyncManager> m_syncManager;
    std::unique_ptr<SyncCommands> m_syncCommands;
    std::unique_ptr<SleepMonitor> m_sleepMonitor;
    FreedesktopNotifications* m_notifications = nullptr;
    SingleInstance* m_instance = nullptr;
    PTHotKeyCenter* m_hotKeyCenter = nullptr;
    PTHotKey* m_hotKey = nullptr;
    QString m_executablePath;
    bool m_registerBus = true;
    bool m_installDesktopEntry = true;
    bool m_hasStatusItem = false;
    bool m_startUpHelpVisible = false;
    QMetaObject::Connection m_startUpHelpObserver;
    std::function<bool()> m_syncBusy;
    std::function<void(std::function<void()>)> m_pendingSyncWork;
    int m_syncWaitLimitMs = DefaultSyncWaitLimitMs;
    bool m_finishedTerminatingEnsembles = true;
    QEventLoop* m_terminateLoop = nullptr;
    bool m_terminating = false;
};

} // namespace quillfold
