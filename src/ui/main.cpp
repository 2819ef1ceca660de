// quillfold: the desktop program.
//   quillfold            starts it, or shows the running one's window
//   quillfold URL        adds a quillfold-app: link (handing it to the running program)
//   quillfold --toggle   shows or hides the running program's window (starting it when none runs)
#include "BookmarkListModel.h"
#include "DesktopUi.h"
#include "MainWindow.h"
#include "SyncMenu.h"
#include "app/AppDelegate.h"
#include "app/platform/FreedesktopNotifications.h"
#include "app/platform/SingleInstance.h"
#include "base/Log.h"
#include "base/Paths.h"
#include "base/Text.h"
#include "icons/DownloadController.h"
#include "sharing/SharedServices.h"

#include <QApplication>
#include <QIcon>
#include <QListView>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

using namespace quillfold;
using namespace Qt::StringLiterals;

namespace {

int g_signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(g_signalPipe[1], &byte, 1);
}

// SIGTERM and SIGINT (a session ending, Ctrl+C) run the quit sequence, so that the store
// is saved as by the Quit command.
void quitOnSignals(AppDelegate& delegate)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &delegate);
    QObject::connect(notifier, &QSocketNotifier::activated, &delegate, [&delegate] {
        char byte;
        [[maybe_unused]] auto read = ::read(g_signalPipe[0], &byte, 1);
        delegate.terminate();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // A parent may have left them blocked; a blocked SIGTERM would never end the program.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// Quits at the first paint of the object it watches.
class QuitWhenPainted : public QObject
{
public:
    explicit QuitWhenPainted(AppDelegate& delegate) : QObject(&delegate), m_delegate(delegate) {}
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !m_done) {
            m_done = true;
            QTimer::singleShot(0, &m_delegate, [this] { m_delegate.terminate(); });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    AppDelegate& m_delegate;
    bool m_done = false;
};

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(u"Quillfold"_s);
    QApplication::setDesktopFileName(u"quillfold"_s);
    QApplication::setWindowIcon(QIcon(u":/quillfold/images/quillfold.svg"_s));
    // The program lives in the tray; closing the window keeps it running.
    QApplication::setQuitOnLastWindowClosed(false);

    QStringList args = app.arguments();
    args.removeFirst();
    const bool toggle = args.removeAll(u"--toggle"_s) > 0;
    const QString link = args.isEmpty() ? QString() : args.first();

    SingleInstance instance;
    // Another process may be probing the lock this very moment (a later start, the
    // command line asking whether we run): that looks like a holder for an instant, so
    // try again briefly before deciding.
    bool primary = instance.acquire();
    bool elsewhere = !primary && instance.isRunningElsewhere();
    for (int attempt = 0; !primary && !elsewhere && attempt < 20; ++attempt) {
        QThread::msleep(25);
        primary = instance.acquire();
        elsewhere = !primary && instance.isRunningElsewhere();
    }
    if (!primary) {
        if (elsewhere) {
            const bool answered = !link.isEmpty() ? instance.sendURL(link)
                                  : toggle        ? instance.sendToggle()
                                                  : instance.sendReopen();
            if (!answered) {
                const QString name = QString::fromUtf16(ApplicationName);
                logLine(formatString(u"%@ is already running."_s, {name}));
                QMessageBox::information(
                    nullptr, name,
                    formatString(QApplication::translate("AppDelegate", "%@ is already running."), {name}));
            }
            return 0;
        }
        // No lock could be made (an unwritable runtime folder): run alone all the same.
        logLine(formatString(u"Running without the single-instance lock: %@"_s, {instance.errorString()}));
    }

    const AppDelegate::LaunchState launch = AppDelegate::initialize();
    DesktopUi ui;
    AppDelegate delegate(ui, launch);
    delegate.setSingleInstance(&instance);
    FreedesktopNotifications notifications;
    notifications.setApplication(QString::fromUtf16(ApplicationName), u"quillfold"_s, u"quillfold"_s);
    delegate.setNotifications(&notifications);

    ObjectContext* context = delegate.store().managedObjectContext();
    if (!context)
        return 1;
    SharedServices& sharing = SharedServices::sharedInstance();
    sharing.install(*context);
    sharing.setErrorPresenter(&delegate);
    sharing.setSaveAction([&delegate] { delegate.store().saveAction(); });
    installFaviconDownloader(*context);

    MainWindow window(delegate);
    delegate.windowController().setView(&window);
    ui.setApplication(&delegate, &window);
    if (!delegate.awakeFromNib())
        return 1;
    new SyncMenu(window, delegate);
    window.loadSourceList();
    delegate.applicationDidFinishLaunching();
    quitOnSignals(delegate);

    if (!link.isEmpty())
        delegate.handleUrlEvent(link);
    else
        window.showMainWindow();
    // For the start-up benchmark: quit once the list has been drawn.
    if (qEnvironmentVariableIsSet("QUILLFOLD_QUIT_WHEN_SHOWN"))
        window.listView()->viewport()->installEventFilter(new QuitWhenPainted(delegate));
    return app.exec();
}
