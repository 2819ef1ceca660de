/*
 * Runs the fake server. It listens on localhost and buffers each connection's bytes until a full
 * request has arrived, meaning the header block plus a Content-Length body. Each request is parsed
 * into an HttpRequest, recorded, and answered with the handler's response, either at once or after
 * answerDelayMs. m_unanswered counts requests received but not yet answered, and overlapped is set
 * when a request arrives while that count is above zero.
 */
#include "FakeHttpServer.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace quillfold::test {

QByteArray HttpRequest::basicCredentials() const
{
    // Header names were stored in lower case, so the lookup matches any spelling of Authorization.
    const QByteArray value = header("authorization");
    if (!value.startsWith("Basic "))
        return {};
    // Skips the six bytes of "Basic " and decodes the rest. Any other scheme, or no header at all,
    // gives an empty array.
    return QByteArray::fromBase64(value.mid(6));
}

FakeHttpServer::FakeHttpServer()
{
    // No port is given, so the system picks a free one, which port() and baseURL() read back.
    m_server.listen(QHostAddress::LocalHost);
    connect(&m_server, &QTcpServer::newConnection, this, &FakeHttpServer::onConnection);
}

QByteArray FakeHttpServer::baseURL() const
{
    return "http://127.0.0.1:" + QByteArray::number(port());
}

void FakeHttpServer::onConnection()
{
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        // The buffer is shared with the readyRead handler and holds partial requests across reads,
        // one buffer per connection.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            *buffer += socket->readAll();
            // The loop takes every complete request in the buffer. It returns when the header
            // block or the body is still incomplete, leaving those bytes for the next readyRead.
            for (;;) {
                const qsizetype end = buffer->indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                HttpRequest request;
                // Lines are split on \n, and trimmed drops the \r that ends each one.
                const QList<QByteArray> lines = buffer->left(end).split('\n');
                const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
                request.method = first.value(0);
                request.target = first.value(1);
                for (qsizetype i = 1; i < lines.size(); ++i) {
                    const qsizetype colon = lines[i].indexOf(':');
                    // colon > 0 skips lines with no header name before the colon.
                    if (colon > 0)
                        request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                               lines[i].mid(colon + 1).trimmed());
                }
                // A missing Content-Length means an empty body. For example, with the blank line
                // found at offset 100 and a length of 20, 124 bytes must be buffered before the
                // request is taken.
                const qsizetype length = request.headers.value("content-length", "0").toLongLong();
                if (buffer->size() < end + 4 + length)
                    return;
                request.body = buffer->mid(end + 4, length);
                // The consumed bytes are removed, so the next pass starts at the following
                // request.
                buffer->remove(0, end + 4 + length);
                handle(socket, request);
            }
        });
    }
}

void FakeHttpServer::handle(QTcpSocket* socket, const HttpRequest& request)
{
    // A request arriving while an earlier one still awaits its answer marks an overlap.
    if (m_unanswered > 0)
        overlapped = true;
    ++m_unanswered;
    requests << request;
    const HttpResponse response = handler(request);
    // The QPointer becomes null if the socket is deleted after a disconnect before a delayed
    // answer runs. The answer then only lowers the count.
    QPointer<QTcpSocket> guard(socket);
    auto answer = [this, guard, response] {
        --m_unanswered;
        if (!guard)
            return;
        QByteArray text = "HTTP/1.1 " + QByteArray::number(response.status) + " Answer\r\n";
        for (const auto& [name, value] : response.headers)
            text += name + ": " + value + "\r\n";
        text +=
            "Content-Length: " + QByteArray::number(response.body.size()) + "\r\nConnection: close\r\n\r\n";
        text += response.body;
        guard->write(text);
        guard->disconnectFromHost();
    };
    // The delay keeps each request unanswered for that long, so a client that sends before the
    // answer comes trips overlapped.
    if (answerDelayMs > 0)
        QTimer::singleShot(answerDelayMs, this, answer);
    else
        answer();
}

} // namespace quillfold::test
