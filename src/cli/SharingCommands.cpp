/*
 * Adds three commands, account, send and autosubmit, that drive the shared sharer registry from
 * the command line. Each command looks up a Sharer by identifier in SharedServices: account and
 * autosubmit accept only the three account services, while send accepts any registered sharer.
 * SharingSession connects the registry to stderr for errors and, once the store opens, to the
 * store's context and save action; its destructor disconnects both. Results that arrive through
 * callbacks are waited for before the command returns. check runs a local QEventLoop until
 * authenticate reports, and send waits for the registry to go idle and then reads what a
 * BatchRecorder collected.
 */
#include "Cli.h"

#include "base/NotificationCenter.h"
#include "base/Settings.h"
#include "base/Text.h"
#include "model/Entities.h"
#include "model/Queries.h"
#include "model/SmartBox.h"
#include "model/Store.h"
#include "sharing/AutoSubmission.h"
#include "sharing/SharedServices.h"

#include <QEventLoop>
#include <QFile>

#include <termios.h>
#include <unistd.h>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {

// account and autosubmit accept only these identifiers. The same list forms the usage message,
// e.g. "SERVICE is one of instapaper, readitlater, pinboard".
const QStringList AccountServices{u"instapaper"_s, u"readitlater"_s, u"pinboard"_s};

// Errors of the sharers go to stderr, as the command's own do.
class StderrPresenter : public ErrorPresenter
{
public:
    explicit StderrPresenter(QTextStream& err) : m_err(err) {}
    // Prints each error as one line prefixed with the program name and answers false in every
    // case.
    bool displayError(const Error& error) override
    {
        m_err << "quillfold-cli: " << error.message() << Qt::endl;
        return false;
    }

private:
    // Held by reference, so the presenter must not outlive the Cli whose err() it was built from.
    // SharingSession keeps it only for its own scope.
    QTextStream& m_err;
};

// The registry, wired to this command's store and error output for as long as it runs.
class SharingSession
{
public:
    // The error presenter is set whether or not the store opens. The registry is installed and
    // given a save action only when openStore succeeds.
    explicit SharingSession(Cli& cli) : m_services(SharedServices::sharedInstance()), m_presenter(cli.err())
    {
        m_services.setErrorPresenter(&m_presenter);
        if (cli.openStore()) {
            m_services.install(cli.context());
            Store* store = &cli.store();
            // The raw store pointer is captured. The destructor clears this action, so the
            // registry is not left holding it after the session ends.
            m_services.setSaveAction([store] { store->saveAction(); });
        }
    }
    // Both hooks on the process-wide registry are cleared here, so after the command returns it
    // points at neither this session's presenter nor the store.
    ~SharingSession()
    {
        m_services.setSaveAction({});
        m_services.setErrorPresenter(nullptr);
    }
    SharedServices& services() { return m_services; }

private:
    // A reference to the singleton, so every change made through it affects the one shared
    // registry.
    SharedServices& m_services;
    StderrPresenter m_presenter;
};

// Writes the usage-error status through status only when the name is not listed. On success status
// keeps the caller's value.
Sharer* accountSharer(Cli& cli, const QString& name, int* status)
{
    if (!AccountServices.contains(name)) {
        *status = cli.usageError(u"SERVICE is one of %1"_s.arg(AccountServices.join(u", "_s)));
        return nullptr;
    }
    return SharedServices::sharedInstance().sharerWithIdentifier(name);
}

// The password from standard input: all of it, without the line break that ends it. On
// a terminal it is asked for without echo.
std::optional<QString> readPassword(Cli& cli)
{
    // Also decides how much is read: one line from a terminal, everything from a pipe or file.
    const bool terminal = isatty(STDIN_FILENO);
    termios saved{};
    if (terminal) {
        cli.err() << "Password: " << Qt::flush;
        tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        // Clearing ECHO hides the typed password. The saved settings are put back after the read
        // even when opening stdin fails.
        quiet.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    QFile in;
    QByteArray data;
    if (in.open(stdin, QIODevice::ReadOnly))
        data = terminal ? in.readLine() : in.readAll();
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        cli.err() << Qt::endl;
    }
    // One "\n" and then one "\r" are removed. "secret\r\n" becomes "secret", but "secret\n\n"
    // keeps one "\n".
    if (data.endsWith('\n'))
        data.chop(1);
    if (data.endsWith('\r'))
        data.chop(1);
    // Empty input means no password. The caller then stores only the user name.
    if (data.isEmpty())
        return std::nullopt;
    return QString::fromUtf8(data);
}

// Dispatches on the first argument, set or check. Anything else, or nothing, is a usage error.
int account(Cli& cli, QStringList args)
{
    if (args.isEmpty())
        return cli.usageError(u"account takes set SERVICE USER or check SERVICE"_s);
    const QString action = args.takeFirst();
    if (action == u"set"_s) {
        if (args.size() != 2 || args[1].isEmpty())
            return cli.usageError(u"account set takes SERVICE USER (the password comes on standard input)"_s);
        int status = 0;
        Sharer* sharer = accountSharer(cli, args[0], &status);
        if (!sharer)
            return status;
        const std::optional<QString> password = readPassword(cli);
        // The user name is stored before the password is looked at. A run with empty input still
        // saves the name and exits 0.
        sharer->setUserName(args[1]);
        Settings::standard().sync();
        if (!password) {
            cli.out() << "Stored the " << sharer->title() << " user name " << args[1]
                      << "; no password given." << '\n';
            return 0;
        }
        // Fails with status from cli.failure when the password store refuses it. The user name
        // written above stays saved.
        if (!sharer->setPassword(password))
            return cli.failure(u"the password could not be stored: no Secret Service took it"_s);
        cli.out() << "Stored the " << sharer->title() << " account of " << args[1] << "." << '\n';
        return 0;
    }
    if (action == u"check"_s) {
        if (args.size() != 1)
            return cli.usageError(u"account check takes SERVICE"_s);
        int status = 0;
        Sharer* sharer = accountSharer(cli, args[0], &status);
        if (!sharer)
            return status;
        // Stays empty until the callback has run. It carries the success flag and any error.
        std::optional<std::pair<bool, std::optional<Error>>> result;
        QEventLoop loop;
        sharer->authenticate([&](bool ok, const std::optional<Error>& error) {
            result = {ok, error};
            loop.quit();
        });
        // The callback may already have run inside authenticate. A quit sent before exec does not
        // end a later exec, so the loop is entered only when no result exists yet.
        if (!result)
            loop.exec();
        if (result->first) {
            cli.out() << format(QObject::tr("%@ log in successfully tested."), sharer->title()) << '\n';
            return 0;
        }
        if (!result->second)
            return cli.failure(QObject::tr("Sorry, an unknown error occurred."));
        const Error& error = *result->second;
        // Falls back to the generic message when the error has no description. trimmed() drops the
        // space left when recoverySuggestion is empty.
        const QString description = error.description.isEmpty()
                                        ? QObject::tr("Sorry, an unknown error occurred.")
                                        : error.description;
        return cli.failure(format(u"%@ %@"_s, description, error.recoverySuggestion).trimmed());
    }
    return cli.usageError(u"account takes set SERVICE USER or check SERVICE"_s);
}

// Unlike accountSharer, takes any registered sharer. The usage message lists the registry's
// identifiers in its own order.
Sharer* anySharer(Cli& cli, const QString& name, int* status)
{
    Sharer* sharer = SharedServices::sharedInstance().sharerWithIdentifier(name);
    if (!sharer) {
        QStringList names;
        for (const Sharer* s : SharedServices::sharedInstance().sharers())
            names << s->identifier();
        *status = cli.usageError(u"SERVICE is one of %1"_s.arg(names.join(u", "_s)));
    }
    return sharer;
}

int send(Cli& cli, QStringList args)
{
    // The outer optional says whether --box appeared. The inner one is empty when no value
    // followed it.
    const auto boxOption = Cli::takeOption(args, u"--box"_s);
    if (args.isEmpty())
        return cli.usageError(u"send takes SERVICE and --box NAME-OR-UUID or bookmark UUIDs"_s);
    int status = 0;
    Sharer* sharer = anySharer(cli, args.takeFirst(), &status);
    if (!sharer)
        return status;
    // --box and bookmark UUIDs exclude each other. "send pinboard --box A 1234" is refused, as is
    // a --box with no value.
    if (boxOption && (!boxOption->has_value() || !args.isEmpty()))
        return cli.usageError(u"send takes either --box NAME-OR-UUID or bookmark UUIDs"_s);
    if (!boxOption && args.isEmpty())
        return cli.usageError(u"send needs --box NAME-OR-UUID or bookmark UUIDs"_s);
    // The session opens the store itself. The result is checked again here so that a store that
    // did not open ends the command with status 1.
    SharingSession session(cli);
    if (!cli.openStore())
        return 1;
    QList<Bookmark*> bookmarks;
    if (boxOption) {
        QString error;
        Box* box = cli.resolveBox(**boxOption, &error);
        if (!box)
            return cli.failure(error);
        // Takes the box's bookmarks in its sorted order. An empty box ends the command before
        // anything is sent.
        bookmarks = box->sortedBookmarks();
        if (bookmarks.isEmpty())
            return cli.failure(u"\"%1\" holds no bookmarks"_s.arg(box->name()));
    } else {
        Queries q(cli.context());
        // Every UUID must resolve. The first unknown one ends the command before any sending.
        for (const QString& uuid : std::as_const(args)) {
            Bookmark* b = q.fetchBookmarkWithUUID(uuid);
            if (!b)
                return cli.failure(u"no bookmark %1"_s.arg(uuid));
            bookmarks << b;
        }
    }
    if (!sharer->isValidAccount())
        return cli.failure(format(QObject::tr("Please set up your \"%@\" account."), sharer->title()) +
                           u" "_s +
                           u"Store it with: quillfold-cli account set %1 USER"_s.arg(sharer->identifier()));
    // Pending changes are saved before sending. A failed save ends with status 1 and nothing is
    // sent.
    if (!cli.store().saveAction())
        return 1;

    // Collects the registry's batch entries while it lives, so it must be created before send and
    // read after waitUntilIdle.
    BatchRecorder recorder(session.services());
    // The outcome is printed below whatever "ShowNotifications" says, so the desktop
    // notification, which the command line prints too, is held back meanwhile.
    UserNotifier* notifier = userNotifier();
    // The notifier is restored only after waitUntilIdle, so notifications raised when the batch
    // completes are suppressed too.
    setUserNotifier(nullptr);
    const bool handedOver = sharer->send(bookmarks);
    session.services().waitUntilIdle();
    setUserNotifier(notifier);
    if (recorder.entries().isEmpty()) {
        // No batch: the mail program took the message, or nothing could be sent.
        if (sharer->identifier() == u"email"_s && handedOver) {
            cli.out() << "Opened a message with " << bookmarks.size() << " bookmark(s) in the mail program."
                      << '\n';
            return 0;
        }
        return cli.failure(u"nothing was sent to %1"_s.arg(sharer->title()));
    }
    for (const BatchRecorder::Entry& entry : recorder.entries()) {
        if (!entry.message().isEmpty())
            cli.out() << entry.message() << '\n';
    }
    // Every entry's message is printed first. Then one recorded error makes the exit status 1 even
    // if other entries succeeded.
    return recorder.anyError() ? 1 : 0;
}

int autosubmit(Cli& cli, QStringList args)
{
    const auto boxOption = Cli::takeOption(args, u"--box"_s);
    // Only the exact form "SERVICE off" switches off, e.g. "pinboard off". "pinboard off --box X"
    // and a bare "pinboard" are usage errors, and so is "pinboard --box" with no value.
    const bool off = args.size() == 2 && args[1] == u"off"_s;
    if (args.isEmpty() || (off && boxOption) ||
        (!off && (!boxOption || !boxOption->has_value() || args.size() != 1)))
        return cli.usageError(u"autosubmit takes SERVICE --box NAME-OR-UUID, or SERVICE off"_s);
    int status = 0;
    Sharer* sharer = accountSharer(cli, args[0], &status);
    if (!sharer)
        return status;
    SharingSession session(cli);
    if (!cli.openStore())
        return 1;
    if (off) {
        // Unlinks the box currently tied to the sharer, if there is one. The auto-submit flag is
        // cleared either way.
        if (Box* box = boxForSharer(cli.context(), *sharer))
            removeBoxService(*box, *sharer);
        sharer->setShouldAutoSubmit(false);
        Settings::standard().sync();
        if (!cli.store().saveAction())
            return 1;
        cli.out() << "Automatic submission to " << sharer->title() << " is off." << '\n';
        return 0;
    }
    QString error;
    Box* box = cli.resolveBox(**boxOption, &error);
    if (!box)
        return cli.failure(error);
    // Smart boxes are refused because links are added only to plain boxes.
    if (objectCast<SmartBox>(box))
        return cli.failure(u"\"%1\" is a smart box; links are added to plain boxes only"_s.arg(box->name()));
    // The box link lives in the store and the flag in settings. Settings are synced first, then
    // the store is saved.
    setBoxService(*box, *sharer);
    sharer->setShouldAutoSubmit(true);
    Settings::standard().sync();
    if (!cli.store().saveAction())
        return 1;
    cli.out() << "Bookmarks added to \"" << box->name() << "\" are now sent to " << sharer->title() << "."
              << '\n';
    return 0;
}

} // namespace

// The second field of each entry is its help line, shown as written.
void registerSharingCommands(Cli& cli)
{
    cli.addCommand(
        {u"account"_s,
         u"account set SERVICE USER | account check SERVICE   store (password on stdin) or test the "
         "account of instapaper, readitlater or pinboard"_s,
         account});
    cli.addCommand(
        {u"send"_s,
         u"send SERVICE (--box NAME-OR-UUID | UUID...)   send bookmarks to a service and wait for the "
         "outcome"_s,
         send});
    cli.addCommand(
        {u"autosubmit"_s,
         u"autosubmit SERVICE --box NAME-OR-UUID | autosubmit SERVICE off   send what is added to a box "
         "automatically, or stop"_s,
         autosubmit});
}

} // namespace quillfold
