/*
 * Lets one copy of the program own a per-user lock file and a local socket beside it, and lets
 * later copies pass requests to that owner. acquire() takes the lock without waiting, removes any
 * leftover socket and starts listening. Each connection sends one JSON line, gets one JSON line
 * back and is then closed. dispatch() emits messageReceived with the reply for every request, then
 * the signal chosen by the request's kind, and listeners may fill in that reply before it is sent.
 * The sending side retries until its deadline, because the owner may hold the lock before it
 * listens, and the send helpers reduce each answer to its ok field.
 */
#include "SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <unistd.h>

namespace quillfold {

namespace {

// A request is a line of JSON; anything longer is not one of ours.
constexpr qint64 MaxRequestBytes = 16 * 1024 * 1024;
// A client that connects and then says nothing is dropped after this long.
constexpr int IdleClientMs = 10000;

// The trailing newline ends the message, because both sides read with readLine.
QByteArray encodeLine(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

// Items that are not strings become empty strings, and a value that is not an array gives an empty
// list.
QStringList stringList(const QJsonValue& value)
{
    QStringList list;
    for (const QJsonValue& item : value.toArray())
        list.append(item.toString());
    return list;
}

} // namespace

// insert replaces existing keys, so a later failure overwrites an earlier error.
void SingleInstanceReply::fail(const QString& error)
{
    m_object.insert(QStringLiteral("ok"), false);
    m_object.insert(QStringLiteral("error"), error);
}

SingleInstance::SingleInstance(const QString& name, QObject* parent) : QObject(parent), m_name(name) {}

SingleInstance::~SingleInstance()
{
    // Closes the server and unlocks, so the next start finds the lock free.
    release();
}

QString SingleInstance::runtimeDirectory()
{
    // Falls back to the shared temporary folder when XDG_RUNTIME_DIR is unset or is not a
    // directory.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir())
        return runtime;
    return QDir::tempPath();
}

QString SingleInstance::lockFilePath() const
{
    // The temporary folder is shared by every user: their locks must not meet.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const bool perUser = !runtime.isEmpty() && QFileInfo(runtime).isDir();
    // For the name "app" and uid 1000 in the temporary folder, this gives app-1000.lock; under
    // XDG_RUNTIME_DIR it is just app.lock.
    const QString base = perUser ? m_name : m_name + u'-' + QString::number(::getuid());
    return runtimeDirectory() + u'/' + base + u".lock";
}

QString SingleInstance::socketPath() const
{
    QString path = lockFilePath();
    // The socket sits beside the lock file: app-1000.lock becomes app-1000.socket.
    path.chop(int(qstrlen(".lock")));
    return path + u".socket";
}

bool SingleInstance::acquire()
{
    // A second call while already listening changes nothing and reports success.
    if (m_server)
        return true;
    m_lock = std::make_unique<QLockFile>(lockFilePath());
    // Only a lock whose holder is gone counts as stale, however old it is.
    m_lock->setStaleLockTime(0);
    // tryLock(0) does not wait, so a lock held by a live process fails at once.
    if (!m_lock->tryLock(0)) {
        switch (m_lock->error()) {
        case QLockFile::LockFailedError:
            m_error = QStringLiteral("another instance holds %1").arg(lockFilePath());
            break;
        case QLockFile::PermissionError:
            m_error = QStringLiteral("cannot create the lock file %1").arg(lockFilePath());
            break;
        default:
            m_error = QStringLiteral("cannot take the lock file %1").arg(lockFilePath());
            break;
        }
        // Dropping the QLockFile after a failure lets a later acquire() start again from nothing.
        m_lock.reset();
        return false;
    }
    // We hold the lock, so a socket file left there belongs to a dead holder.
    QLocalServer::removeServer(socketPath());
    auto* server = new QLocalServer(this);
    // Only the same user may connect to the socket.
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(socketPath())) {
        m_error = QStringLiteral("cannot listen on %1: %2").arg(socketPath(), server->errorString());
        // If listening fails, the lock is released too, so the lock is never held without a
        // listening socket.
        delete server;
        m_lock->unlock();
        m_lock.reset();
        return false;
    }
    m_server = server;
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::acceptConnections);
    return true;
}

void SingleInstance::release()
{
    if (m_server) {
        m_server->close();
        delete m_server;
        m_server = nullptr;
    }
    if (m_lock) {
        m_lock->unlock();
        m_lock.reset();
    }
}

bool SingleInstance::isRunningElsewhere() const
{
    // The process that holds the lock does not count as running elsewhere.
    if (m_server)
        return false;
    QLockFile probe(lockFilePath());
    probe.setStaleLockTime(0);
    // Getting the lock shows that nobody holds it. It is released at once, so a later acquire()
    // can take it.
    if (probe.tryLock(0)) {
        probe.unlock();
        return false;
    }
    // Only a live holder answers true; permission and other errors give false.
    return probe.error() == QLockFile::LockFailedError;
}

void SingleInstance::acceptConnections()
{
    // Takes every pending connection, since one signal may stand for several.
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        // Each socket deletes itself once the client disconnects or readRequest disconnects it.
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readRequest(socket); });
        QPointer<QLocalSocket> guard(socket);
        // The QPointer guard keeps the timer from touching a socket that was already deleted; a
        // client still connected after 10 s is aborted.
        QTimer::singleShot(IdleClientMs, this, [guard] {
            if (guard)
                guard->abort();
        });
        // Data already buffered is read now instead of waiting for another readyRead.
        if (socket->bytesAvailable() > 0)
            readRequest(socket);
    }
}

void SingleInstance::readRequest(QLocalSocket* socket)
{
    // A partial line waits for more data, but a client that sends more than MaxRequestBytes
    // without a newline is cut off.
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > MaxRequestBytes)
            socket->abort();
        return;
    }
    const QByteArray line = socket->readLine(MaxRequestBytes);
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
    QJsonObject answer;
    // Malformed input still gets an answer, so the client does not wait out its whole deadline.
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        answer = {{QStringLiteral("ok"), false},
                  {QStringLiteral("error"), QStringLiteral("not a JSON object")}};
    } else {
        answer = dispatch(document.object());
    }
    socket->write(encodeLine(answer));
    socket->flush();
    // Each connection carries one request: the server disconnects after answering.
    socket->disconnectFromServer();
}

QJsonObject SingleInstance::dispatch(const QJsonObject& message)
{
    // Listeners of messageReceived see every request and share the reply that the kind-specific
    // signal may later fill in.
    SingleInstanceReply reply;
    emit messageReceived(message, &reply);
    const QString kind = message.value(QStringLiteral("kind")).toString();
    if (kind == u"url") {
        const QString url = message.value(QStringLiteral("url")).toString();
        if (url.isEmpty())
            reply.fail(QStringLiteral("no url"));
        else
            emit urlReceived(url);
    } else if (kind == u"reopen") {
        emit reopenRequested();
    } else if (kind == u"toggle") {
        emit toggleRequested();
    } else if (kind == u"addURLs") {
        // count is set to 0 first, so the answer carries it even when no listener sets it.
        reply.setValue(QStringLiteral("count"), 0);
        emit addURLsRequested(stringList(message.value(QStringLiteral("urls"))),
                              stringList(message.value(QStringLiteral("titles"))), &reply);
    } else if (kind == u"settingsChanged") {
        emit settingsChanged(message.value(QStringLiteral("key")).toString());
    } else {
        // A missing or unknown kind fails; for example, a missing kind gives the error unknown
        // request "".
        reply.fail(QStringLiteral("unknown request \"%1\"").arg(kind));
    }
    return reply.object();
}

std::optional<QJsonObject> SingleInstance::sendMessage(const QJsonObject& message, int timeoutMs) const
{
    // One deadline covers connecting, sending and waiting for the answer together.
    const QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    // The holder may have taken the lock but not be listening yet: keep trying until the
    // deadline rather than failing on the first refusal.
    for (;;) {
        socket.connectToServer(socketPath());
        // Each wait lasts at least 1 ms, so a nearly spent deadline still gets one attempt.
        if (socket.waitForConnected(int(qMax<qint64>(1, deadline.remainingTime()))))
            break;
        if (deadline.hasExpired()) {
            m_error = QStringLiteral("no answer on %1: %2").arg(socketPath(), socket.errorString());
            return std::nullopt;
        }
        // The socket is reset before the next attempt, and the pause of up to 50 ms (shorter near
        // the deadline) keeps the loop from spinning.
        socket.abort();
        QThread::msleep(qMin<qint64>(50, qMax<qint64>(1, deadline.remainingTime())));
    }
    socket.write(encodeLine(message));
    if (!socket.waitForBytesWritten(int(qMax<qint64>(1, deadline.remainingTime())))) {
        m_error = QStringLiteral("cannot send to %1: %2").arg(socketPath(), socket.errorString());
        return std::nullopt;
    }
    // The loop waits until a whole answer line has arrived, which may take several reads.
    while (!socket.canReadLine()) {
        if (deadline.hasExpired() ||
            !socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))) {
            m_error = QStringLiteral("no answer from the running program within %1 ms").arg(timeoutMs);
            return std::nullopt;
        }
    }
    const QJsonDocument answer = QJsonDocument::fromJson(socket.readLine(MaxRequestBytes));
    if (!answer.isObject()) {
        m_error = QStringLiteral("the running program gave an answer that is not JSON");
        return std::nullopt;
    }
    socket.disconnectFromServer();
    const QJsonObject object = answer.object();
    // A failure answer is still returned, with m_error taken from its error field; answeredOk then
    // reports false.
    if (!object.value(QStringLiteral("ok")).toBool())
        m_error = object.value(QStringLiteral("error")).toString();
    return object;
}

namespace {

bool answeredOk(const std::optional<QJsonObject>& answer)
{
    // No answer at all and an ok field that is missing or false both count as failure.
    return answer && answer->value(QStringLiteral("ok")).toBool();
}

} // namespace

bool SingleInstance::sendURL(const QString& url, int timeoutMs) const
{
    return answeredOk(sendMessage(
        {{QStringLiteral("kind"), QStringLiteral("url")}, {QStringLiteral("url"), url}}, timeoutMs));
}

bool SingleInstance::sendReopen(int timeoutMs) const
{
    return answeredOk(sendMessage({{QStringLiteral("kind"), QStringLiteral("reopen")}}, timeoutMs));
}

bool SingleInstance::sendToggle(int timeoutMs) const
{
    return answeredOk(sendMessage({{QStringLiteral("kind"), QStringLiteral("toggle")}}, timeoutMs));
}

bool SingleInstance::sendSettingsChanged(const QString& key, int timeoutMs) const
{
    return answeredOk(sendMessage(
        {{QStringLiteral("kind"), QStringLiteral("settingsChanged")}, {QStringLiteral("key"), key}},
        timeoutMs));
}

std::optional<int> SingleInstance::sendAddURLs(const QStringList& urls, const QStringList& titles,
                                               int timeoutMs) const
{
    const auto answer = sendMessage({{QStringLiteral("kind"), QStringLiteral("addURLs")},
                                     {QStringLiteral("urls"), QJsonArray::fromStringList(urls)},
                                     {QStringLiteral("titles"), QJsonArray::fromStringList(titles)}},
                                    timeoutMs);
    if (!answeredOk(answer))
        return std::nullopt;
    // A count missing from a successful answer reads as 0.
    return answer->value(QStringLiteral("count")).toInt();
}

} // namespace quillfold
