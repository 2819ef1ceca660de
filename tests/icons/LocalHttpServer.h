#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>

namespace quillfold::test {

// Connection and request counts shared by several servers (one per site).
struct ServerStats
{
    std::atomic<int> openConnections{0};
    std::atomic<int> peakOpenConnections{0};
    std::atomic<int> unanswered{0}; // requests read and not answered yet
    std::atomic<int> peakUnanswered{0};
    std::atomic<int> requests{0};

    // Lock-free maximum: a failed compare_exchange_weak reloads seen, and the loop ends once value
    // is no longer greater or the store succeeds.
    static void raise(std::atomic<int>& peak, int value)
    {
        int seen = peak.load();
        while (value > seen && !peak.compare_exchange_weak(seen, value)) {
        }
    }
};

// A small HTTP/1.1 server on 127.0.0.1 for one site. Each request is answered by the
// handler's response and the connection is closed after it. A held response waits for
// release(); a response that never comes keeps the connection open and silent.
class LocalHttpServer : public QObject
{
public:
    struct Response
    {
        Response(int status = 200, QByteArray body = {}, QByteArray contentType = "application/octet-stream",
                 QByteArray location = {})
            : status(status), body(std::move(body)), contentType(std::move(contentType)),
              location(std::move(location))
        {
        }
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/octet-stream";
        QByteArray location; // for redirects
        enum class When
        {
            Now,
            OnRelease,
            Never
        } when = When::Now;
        // Used only with When::Now; the answer is then sent from a single-shot timer.
        int delayMs = 0; // before a Now answer, as a distant server would take
    };
    using Handler = std::function<Response(const QByteArray& target)>;

    explicit LocalHttpServer(Handler handler,
                             std::shared_ptr<ServerStats> stats = std::make_shared<ServerStats>())
        : m_handler(std::move(handler)), m_stats(std::move(stats))
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // Drains every pending connection, since one signal may stand for several.
            while (QTcpSocket* socket = m_server.nextPendingConnection())
                accept(socket);
        });
        // Port 0 lets the system pick a free port, which port() and url() then report.
        m_server.listen(QHostAddress::LocalHost, 0);
    }

    void setHandler(Handler handler) { m_handler = std::move(handler); }
    quint16 port() const { return m_server.serverPort(); }
    QUrl url(const QString& pathAndQuery = QStringLiteral("/")) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(pathAndQuery));
    }
    ServerStats& stats() { return *m_stats; }

    // Request targets ("/favicon.ico", "/s2/favicons?domain=...") in arrival order.
    QList<QByteArray> targets() const
    {
        QMutexLocker lock(&m_mutex);
        return m_targets;
    }
    int heldCount() const { return int(m_held.size()); }
    // Answers up to count held requests, oldest first.
    void release(int count = -1)
    {
        // The default of -1 never reaches zero by decrementing, so everything held is answered; a
        // null QPointer marks a socket already deleted after its client left, and it is skipped.
        while (!m_held.isEmpty() && count-- != 0) {
            auto [socket, response] = m_held.takeFirst();
            if (socket)
                answer(socket, response);
        }
    }

private:
    struct Connection
    {
        QByteArray buffer;
        bool requested = false;
        bool answered = false;
    };

    void accept(QTcpSocket* socket)
    {
        // Parenting to the server ties socket lifetime to it when the client does not disconnect
        // first.
        socket->setParent(this);
        m_stats->raise(m_stats->peakOpenConnections, ++m_stats->openConnections);
        auto connection = std::make_shared<Connection>();
        m_connections.insert(socket, connection);
        connect(socket, &QTcpSocket::disconnected, this, [this, socket, connection] {
            --m_stats->openConnections;
            // A client that closes before its answer still takes its request off the unanswered
            // count.
            settle(*connection); // the client gave up waiting
            m_connections.remove(socket);
            socket->deleteLater();
        });
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, connection] {
            // Only the first request on a connection is served; later bytes are ignored.
            if (connection->requested)
                return; // one request per connection
            connection->buffer.append(socket->readAll());
            // Waits for the blank line ending the headers; any body is never read.
            if (!connection->buffer.contains("\r\n\r\n"))
                return;
            connection->requested = true;
            const QByteArray& b = connection->buffer;
            // The target is the second space-separated word of the request line, for example
            // /favicon.ico from GET /favicon.ico HTTP/1.1.
            const QByteArray target = b.left(b.indexOf("\r\n")).split(' ').value(1);
            {
                QMutexLocker lock(&m_mutex);
                m_targets << target;
            }
            ++m_stats->requests;
            m_stats->raise(m_stats->peakUnanswered, ++m_stats->unanswered);
            const Response response = m_handler(target);
            if (response.when == Response::When::Now && response.delayMs > 0)
                QTimer::singleShot(response.delayMs, socket,
                                   [this, socket, response] { answer(socket, response); });
            else if (response.when == Response::When::Now)
                answer(socket, response);
            else if (response.when == Response::When::OnRelease)
                m_held.append({QPointer<QTcpSocket>(socket), response});
        });
    }

    void settle(Connection& connection)
    {
        // The answered flag keeps an answer followed by the client's disconnect from counting
        // twice.
        if (connection.requested && !connection.answered) {
            connection.answered = true;
            --m_stats->unanswered;
        }
    }

    void answer(QTcpSocket* socket, const Response& response)
    {
        if (const auto connection = m_connections.value(socket))
            settle(*connection);
        // The reason phrase is always Status, and the length comes from the body, so redirects
        // carry an empty body with Content-Length 0.
        QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + " Status\r\n";
        head += "Content-Type: " + response.contentType + "\r\n";
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
        if (!response.location.isEmpty())
            head += "Location: " + response.location + "\r\n";
        head += "Connection: close\r\n\r\n";
        socket->write(QByteArray(head + response.body));
        // Closes after the reply, matching the Connection: close header; one connection serves one
        // request.
        socket->disconnectFromHost();
    }

    Handler m_handler;
    std::shared_ptr<ServerStats> m_stats;
    QTcpServer m_server;
    mutable QMutex m_mutex;
    QList<QByteArray> m_targets;
    QList<std::pair<QPointer<QTcpSocket>, Response>> m_held;
    QHash<QTcpSocket*, std::shared_ptr<Connection>> m_connections;
};

} // namespace quillfold::test
