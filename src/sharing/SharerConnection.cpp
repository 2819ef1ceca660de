/*
 * Wraps one HTTP exchange for a sharer. connectionWithURL builds a request that never uses the
 * cache, has a transfer timeout, a method and an optional form body; start sends it and connects
 * the reply's signals. The metadata, data and finish handlers fill in the status, header fields
 * and body, pass each step to the delegate, and end with either DidFinish or DidFail. m_reply is
 * set only while the exchange runs, and m_hasResponse marks that a status arrived. redact and
 * description produce log text with the secrets masked.
 */
#include "SharerConnection.h"

#include "base/Log.h"
#include "base/Text.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace quillfold {

SharerConnection::SharerConnection(QNetworkAccessManager* network, SharerConnectionDelegate* delegate)
    : m_network(network), m_delegate(delegate)
{
}

SharerConnection::~SharerConnection()
{
    // A connection destroyed mid-exchange aborts its reply without calling the delegate.
    cancel();
}

std::unique_ptr<SharerConnection> SharerConnection::connectionWithURL(QNetworkAccessManager* network,
                                                                      const QUrl& url,
                                                                      const std::optional<QString>& params,
                                                                      const QString& method,
                                                                      SharerConnectionDelegate* delegate)
{
    std::unique_ptr<SharerConnection> connection(new SharerConnection(network, delegate));
    connection->m_request.setUrl(url);
    // Every answer must come from the service: a cached "accepted" would report a
    // bookmark as sent that never left.
    connection->m_request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                                       QNetworkRequest::AlwaysNetwork);
    connection->m_request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    connection->m_request.setTransferTimeout(TimeoutMs);
    connection->m_method = method.toLatin1();
    if (params)
        connection->setParams(*params);
    return connection;
}

bool SharerConnection::setParams(const QString& params)
{
    // Only a null string is refused: an empty but non-null one still sets an empty form body and
    // returns true.
    if (params.isNull())
        return false;
    m_body = params.toUtf8();
    m_hasBody = true;
    m_request.setHeader(QNetworkRequest::ContentTypeHeader,
                        QByteArrayLiteral("application/x-www-form-urlencoded"));
    return true;
}

bool SharerConnection::setMethod(const QString& method)
{
    if (method.isEmpty())
        return false;
    m_method = method.toLatin1();
    return true;
}

void SharerConnection::setRawHeader(const QByteArray& name, const QByteArray& value)
{
    m_request.setRawHeader(name, value);
}

void SharerConnection::addSecret(const QString& secret)
{
    // Duplicates are skipped, so each secret is replaced once per pass.
    if (!secret.isEmpty() && !m_secrets.contains(secret))
        m_secrets << secret;
}

bool SharerConnection::start()
{
    // Restarting aborts any earlier reply first and forgets its answer.
    cancel();
    m_receivedData.clear();
    m_hasResponse = false;
    m_statusCode = 0;
    m_headerFields.clear();
    // Nothing is sent and no delegate call is made; the caller decides what a failed start means.
    if (!m_network || !m_request.url().isValid() || m_method.isEmpty()) {
        logLine(u"Connection failed"_s);
        return false;
    }
    // A custom request allows any verb; a body is attached only when setParams set one.
    QNetworkReply* reply = m_hasBody ? m_network->sendCustomRequest(m_request, m_method, m_body)
                                     : m_network->sendCustomRequest(m_request, m_method);
    m_reply = reply;
    QObject::connect(reply, &QNetworkReply::metaDataChanged, this, &SharerConnection::onMetaDataChanged);
    QObject::connect(reply, &QNetworkReply::readyRead, this, &SharerConnection::onReadyRead);
    QObject::connect(reply, &QNetworkReply::finished, this, &SharerConnection::onFinished);
    return true;
}

void SharerConnection::cancel()
{
    if (!m_reply)
        return;
    QNetworkReply* reply = m_reply;
    // m_reply is cleared and the signals are cut before abort(), so the finished signal raised by
    // the abort never reaches onFinished.
    m_reply = nullptr;
    QObject::disconnect(reply, nullptr, this, nullptr);
    reply->abort();
    reply->deleteLater();
}

void SharerConnection::onMetaDataChanged()
{
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Metadata without a status, so no HTTP answer yet, is ignored.
    if (!status.isValid())
        return;
    m_statusCode = status.toInt();
    m_headerFields = m_reply->rawHeaderPairs();
    // A later status drops the body bytes gathered before it.
    m_receivedData.clear();
    m_hasResponse = true;
    if (m_delegate)
        m_delegate->sharerConnectionDidReceiveResponse(this);
}

void SharerConnection::onReadyRead()
{
    const QByteArray data = m_reply->readAll();
    if (data.isEmpty())
        return;
    m_receivedData += data;
    if (m_delegate)
        m_delegate->sharerConnectionDidReceiveData(this, data);
}

void SharerConnection::onFinished()
{
    QNetworkReply* reply = m_reply;
    if (!reply)
        return;
    // Bytes still unread are taken first, so receivedData is whole before the delegate is told.
    if (reply->bytesAvailable() > 0)
        onReadyRead();
    const bool answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    // An answer whose metadata signal never came still sets the status and informs the delegate
    // before the finish.
    if (answered && !m_hasResponse)
        onMetaDataChanged();
    Error error;
    // No status means no HTTP answer arrived, for example when the transfer timeout expired.
    if (!answered) {
        // Qt's texts name the host and at times the whole URL, which may carry a password.
        error.domain = u"QNetworkReply"_s;
        error.code = int(reply->error());
        error.description = redact(reply->errorString());
    }
    // The reply is let go before the delegate call, so isRunning is false and a later cancel does
    // nothing.
    m_reply = nullptr;
    QObject::disconnect(reply, nullptr, this, nullptr);
    reply->deleteLater();
    if (!m_delegate)
        return;
    // The delegate may destroy this connection: nothing touches members after the call.
    if (answered)
        m_delegate->sharerConnectionDidFinish(this);
    else
        m_delegate->sharerConnectionDidFail(this, error);
}

std::optional<QByteArray> SharerConnection::headerField(const QByteArray& name) const
{
    // The first match wins: "content-type" finds "Content-Type".
    for (const auto& [key, value] : m_headerFields) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

std::optional<QString> SharerConnection::receivedDataString() const
{
    // This tells "no answer yet" apart from an answer with an empty body, which gives an empty
    // string.
    if (!m_hasResponse)
        return std::nullopt;
    return QString::fromUtf8(m_receivedData);
}

QString SharerConnection::redact(QString text) const
{
    // Longest first, so that a secret inside a longer one leaves no tail behind.
    QStringList secrets = m_secrets;
    // With the secrets "pw" and "pw123", replacing "pw" first would leave "****123"; sorted by
    // length, "pw123" becomes "****".
    std::sort(secrets.begin(), secrets.end(),
              [](const QString& a, const QString& b) { return a.size() > b.size(); });
    for (const QString& secret : secrets)
        text.replace(secret, u"****"_s);
    // Any "password=" value up to "&" or whitespace is masked too: "a=1&password=x9&b=2" becomes
    // "a=1&password=****&b=2".
    static const QRegularExpression passwordParameter(u"(password=)[^&\\s]*"_s);
    text.replace(passwordParameter, u"\\1****"_s);
    return text;
}

QString SharerConnection::description() const
{
    QStringList request;
    request << QString::fromLatin1(m_method) + u' ' + QString::fromUtf8(m_request.url().toEncoded());
    for (const QByteArray& name : m_request.rawHeaderList()) {
        // The Authorization value is masked by name; every other header, the body and the answer
        // are masked only through the secrets and the password pattern.
        const bool secret = name.compare("Authorization", Qt::CaseInsensitive) == 0;
        request << QString::fromLatin1(name) + u": "_s +
                       (secret ? u"****"_s : QString::fromUtf8(m_request.rawHeader(name)));
    }
    if (m_hasBody)
        request << QString::fromUtf8(m_body);
    QStringList headers;
    for (const auto& [key, value] : m_headerFields)
        headers << QString::fromLatin1(key) + u": "_s + QString::fromUtf8(value);
    const QString connection = m_reply ? u"running"_s : u"idle"_s;
    const QString response = m_hasResponse ? QString::number(m_statusCode) : u"none"_s;
    return redact(format(u"RequestType:%@\nConnection:%@\nRequest:%@\nResponse:%@\nHeaderFields:%@\nIDs:%@"_s,
                         requestType, connection, request.join(u'\n'), response, headers.join(u", "_s),
                         objectIDs.join(u", "_s)));
}

} // namespace quillfold
