#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QTcpServer>

#include <functional>

namespace quillfold::test {

// One request as it reached the server: the raw target (path and query as sent).
struct HttpRequest
{
    QByteArray method;
    QByteArray target;
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;

    QByteArray path() const
    {
        return target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?'));
    }
    QByteArray query() const
    {
        return target.indexOf('?') < 0 ? QByteArray() : target.mid(target.indexOf('?') + 1);
    }
    QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
    // "user:password" from a Basic authorisation.
    QByteArray basicCredentials() const;
};

struct HttpResponse
{
    HttpResponse(int status = 200, QByteArray body = {}, QList<QPair<QByteArray, QByteArray>> headers = {})
        : status(status), body(std::move(body)), headers(std::move(headers))
    {
    }
    int status;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
};

// A small HTTP/1.1 server on 127.0.0.1 for the sharers' tests: records every request
// and answers through a handler, optionally after a pause so that a client sending a
// second request before the first was answered shows up as an overlap.
class FakeHttpServer : public QObject
{
    Q_OBJECT
public:
    FakeHttpServer();
    QByteArray baseURL() const;
    quint16 port() const { return m_server.serverPort(); }

    std::function<HttpResponse(const HttpRequest&)> handler = [](const HttpRequest&) {
        return HttpResponse{};
    };
    int answerDelayMs = 0;

    QList<HttpRequest> requests;
    // A request arrived while an earlier one was still unanswered.
    bool overlapped = false;

private:
    void onConnection();
    void handle(class QTcpSocket* socket, const HttpRequest& request);

    QTcpServer m_server;
    int m_unanswered = 0;
};

} // namespace quillfold::test
