// A stand-in for the desktop's notification server, for tests: it owns
// org.freedesktop.Notifications on the session bus, writes one JSON line per call to a
// file (or stdout), and clicks or closes a notification when a test asks it to through
// its own interface org.quillfold.FakeNotifications (same object path):
//   gdbus call --session --dest org.freedesktop.Notifications
//     --object-path /org/freedesktop/Notifications
//     --method org.quillfold.FakeNotifications.InvokeAction 1 default
#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QVariantMap>

#include <cstdio>

namespace {

// The same path and interface name are used for registering the object, for owning the bus name in
// main, and for every signal sent.
const auto Path = QStringLiteral("/org/freedesktop/Notifications");
const auto Interface = QStringLiteral("org.freedesktop.Notifications");

// Appends one compact JSON object per call. An empty path or "-" writes to stdout instead of a
// file.
class Recorder
{
public:
    explicit Recorder(const QString& path)
    {
        if (path.isEmpty() || path == u"-")
            m_file.open(stdout, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
        else
            m_file.setFileName(path),
                m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
    }
    void write(const QJsonObject& line)
    {
        // Compact output plus a newline keeps one call per line. Flushing at once means a test
        // reading the log sees each call as soon as it returns.
        m_file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
        m_file.flush();
    }

private:
    QFile m_file;
};

// All signals go out from the standard path and interface, whichever adaptor triggers them, so
// clients listening to a real server receive them.
void emitSignal(const QString& name, const QVariantList& arguments)
{
    auto message = QDBusMessage::createSignal(Path, Interface, name);
    message.setArguments(arguments);
    QDBusConnection::sessionBus().send(message);
}

class NotificationsAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    NotificationsAdaptor(QObject* parent, Recorder& recorder)
        : QDBusAbstractAdaptor(parent), m_recorder(recorder)
    {
    }

public slots:
    // Advertises actions and body, so clients will send action lists, including the "default"
    // action that InvokeAction simulates.
    QStringList GetCapabilities() { return {QStringLiteral("actions"), QStringLiteral("body")}; }
    // QtDBus sends the non-const reference arguments as extra output values, so the reply carries
    // the name followed by vendor, version and spec version.
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion)
    {
        vendor = QStringLiteral("Quillfold tests");
        version = QStringLiteral("1");
        specVersion = QStringLiteral("1.2");
        return QStringLiteral("fake-notification-server");
    }
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout)
    {
        // A nonzero replacesId is reused as is and does not advance the counter. Otherwise ids
        // count up from 1, because the counter starts at 0 and is pre-incremented.
        const uint id = replacesId != 0 ? replacesId : ++m_lastId;
        QJsonObject hintObject;
        for (auto it = hints.begin(); it != hints.end(); ++it)
            hintObject.insert(it.key(), QJsonValue::fromVariant(it.value()));
        m_recorder.write({{QStringLiteral("call"), QStringLiteral("Notify")},
                          {QStringLiteral("id"), int(id)},
                          {QStringLiteral("app_name"), appName},
                          {QStringLiteral("app_icon"), appIcon},
                          {QStringLiteral("summary"), summary},
                          {QStringLiteral("body"), body},
                          {QStringLiteral("actions"), QJsonArray::fromStringList(actions)},
                          {QStringLiteral("hints"), hintObject},
                          {QStringLiteral("timeout"), timeout}});
        return id;
    }
    void CloseNotification(uint id)
    {
        m_recorder.write(
            {{QStringLiteral("call"), QStringLiteral("CloseNotification")}, {QStringLiteral("id"), int(id)}});
        // Reason 3 is the standard's code for a notification closed through CloseNotification.
        emitSignal(QStringLiteral("NotificationClosed"), {id, 3u});
    }

private:
    Recorder& m_recorder;
    uint m_lastId = 0;
};

// A second interface on the same object lets a test click or close notifications; InvokeAction is
// recorded in the log, while Close only emits the signal.
class ControlAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.quillfold.FakeNotifications")
public:
    ControlAdaptor(QObject* parent, Recorder& recorder) : QDBusAbstractAdaptor(parent), m_recorder(recorder)
    {
    }

public slots:
    // What a click on the notification's body sends (action key "default").
    void InvokeAction(uint id, const QString& actionKey)
    {
        m_recorder.write({{QStringLiteral("call"), QStringLiteral("InvokeAction")},
                          {QStringLiteral("id"), int(id)},
                          {QStringLiteral("action"), actionKey}});
        // ActionInvoked is sent before NotificationClosed with reason 2, the order in which a body
        // click that dismisses the notification is reported.
        emitSignal(QStringLiteral("ActionInvoked"), {id, actionKey});
        emitSignal(QStringLiteral("NotificationClosed"), {id, 2u});
    }
    // reason: 1 expired, 2 dismissed by the user.
    void Close(uint id, uint reason) { emitSignal(QStringLiteral("NotificationClosed"), {id, reason}); }

private:
    Recorder& m_recorder;
};

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int logIndex = args.indexOf(QStringLiteral("--log"));
    // --log is used only when a value follows it and it is not the program name at index 0.
    // Otherwise the recorder writes to stdout.
    Recorder recorder(logIndex > 0 && logIndex + 1 < args.size() ? args.at(logIndex + 1) : QString());

    // Both adaptors are children of root, so one registered object serves both interfaces and they
    // are freed with it.
    QObject root;
    new NotificationsAdaptor(&root, recorder);
    new ControlAdaptor(&root, recorder);
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "fake notification server: no session bus\n");
        return 1;
    }
    // The object is registered before the name is owned, so calls that arrive once the name is
    // taken find it.
    if (!bus.registerObject(Path, &root)) {
        std::fprintf(stderr, "fake notification server: cannot register the object\n");
        return 1;
    }
    // Take the name from anything that might hold it; a test wants this server, not the desktop's.
    const auto reply =
        bus.interface()->registerService(Interface, QDBusConnectionInterface::ReplaceExistingService,
                                         QDBusConnectionInterface::DontAllowReplacement);
    // DontAllowReplacement keeps any later caller from taking the name away while tests run; any
    // outcome other than owning it exits with 1.
    if (reply.value() != QDBusConnectionInterface::ServiceRegistered) {
        std::fprintf(stderr, "fake notification server: cannot own %s\n", qPrintable(Interface));
        return 1;
    }
    return app.exec();
}

#include "FakeNotificationServer.moc"
