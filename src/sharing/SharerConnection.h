#pragma once

#include "base/Error.h"

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace quillfold {

class SharerConnection;

// What a connection tells the sharer that made it; every callback is optional.
class SharerConnectionDelegate
{
public:
    virtual ~SharerConnectionDelegate() = default;
    virtual void sharerConnectionDidReceiveResponse(SharerConnection*) {}
    virtual void sharerConnectionDidReceiveData(SharerConnection*, const QByteArray&) {}
    // A transport failure: no HTTP answer arrived.
    virtual void sharerConnectionDidFail(SharerConnection*, const Error&) {}
    // An HTTP answer arrived in full, whatever its status.
    virtual void sharerConnectionDidFinish(SharerConnection*) {}
};

// One HTTP exchange of a sharer: never served from a cache, 60 seconds to complete,
// the body exactly as the sharer built it.
class SharerConnection : public QObject
{
    Q_OBJECT
public:
    static constexpr int TimeoutMs = 60000;

    // The body is the UTF-8 bytes of `params` when given, sent as a form.
    static std::unique_ptr<SharerConnection>
    connectionWithURL(QNetworkAccessManager* network, const QUrl& url, const std::optional<QString>& params,
                      const QString& method, SharerConnectionDelegate* delegate);
    ~SharerConnection() override;

    // Each answers false and changes nothing without a value.
    bool setParams(const QString& params);
    bool setMethod(const QString& method);
    void setRawHeader(const QByteArray& name, const QByteArray& value);
    // Texts that must never appear in a description or an error (passwords, in every
    // form the request carries them).
    void addSecret(const QString& secret);

    // Starts the exchange at once; false (logged) when it cannot be started.
    bool start();
    // Stops the exchange without calling the delegate.
    void cancel();

    QUrl url() const { return m_request.url(); }
    QString method() const { return QString::fromLatin1(m_method); }
    QByteArray body() const { return m_body; }
    const QNetworkRequest& request() const { return m_request; }
    bool isRunning() const { return m_reply != nullptr; }

    // The answer: status (0 before one arrived), header fields, body.
    int statusCode() const { return m_statusCode; }
    const QList<QPair<QByteArray, QByteArray>>& headerFields() const { return m_headerFields; }
    // A header field's value by case-insensitive name; none when absent.
    std::optional<QByteArray> headerField(const QByteArray& name) const;
    const QByteArray& receivedData() const { return m_receivedData; }
    // The body as UTF-8 text; none before an answer arrived.
    std::optional<QString> receivedDataString() const;

    QStringList objectIDs;
    QString requestType;

    // For logs, with every secret and the authorisation replaced by "****".
    QString description() const;
    QString redact(QString text) const;

private:
    SharerConnection(QNetworkAccessManager* network, SharerConnectionDelegate* delegate);
    void onMetaDataChanged();
    void onReadyRead();
    void onFinished();

    QNetworkAccessManager* m_network;
    SharerConnectionDelegate* m_delegate;
    QNetworkRequest m_request;
    QByteArray m_method;
    QByteArray m_body;
    bool m_hasBody = false;
    QStringList m_secrets;
    QPointer<QNetworkReply> m_reply;
    int m_statusCode = 0;
    QList<QPair<QByteArray, QByteArray>> m_headerFields;
    QByteArray m_receivedData;
    bool m_hasResponse = false;
};

} // namespace quillfold
