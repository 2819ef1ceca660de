/*
 * Fetches one bookmark's favicon in up to two HTTP requests: the site's own icon address first,
 * then, if that gives no decodable image, a fallback service address built from the site's host.
 * start() creates a single-shot deadline timer that every request reuses, then calls fetch(). Each
 * reply ends in replyFinished(), which either passes an empty answer straight to decoded() or
 * hands the bytes to decode() on the thread pool. The pool task posts its result back through the
 * shared Mailbox, so decoded() and report() run on the object's own thread. cancel() and the
 * destructor abort the live reply, and once m_cancelled is set no later step reports.
 */
#include "icons/DownloadFaviconOperation.h"

#include "model/FaviconImage.h"

#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThreadPool>
#include <QTimer>
#include <QUrlQuery>

using namespace Qt::StringLiterals;

namespace quillfold {

// Where a pool thread leaves its answer. The operation may be deleted on the main
// thread while the pool works; the mutex makes "still there, post to it" one step, and
// a deleted receiver drops the queued call.
struct DownloadFaviconOperation::Mailbox
{
    QMutex mutex;
    DownloadFaviconOperation* operation = nullptr;
};

DownloadFaviconOperation::DownloadFaviconOperation(const QUrl& url, const QString& uuid,
                                                   DownloadFaviconOperationDelegate* delegate,
                                                   QObject* parent)
    : QObject(parent), m_url(url), m_uuid(uuid), m_delegate(delegate), m_mailbox(std::make_shared<Mailbox>())
{
    // Set in the body once the mailbox exists; the destructor clears it under the mutex before any
    // member goes away.
    m_mailbox->operation = this;
}

DownloadFaviconOperation::~DownloadFaviconOperation()
{
    {
        // Waits for a pool task that is posting at this moment; after this block no task can reach
        // this object.
        QMutexLocker lock(&m_mailbox->mutex);
        m_mailbox->operation = nullptr;
    }
    if (m_reply) {
        // Disconnected first, so the finished signal that abort() emits does not reach
        // replyFinished() on an object being destroyed.
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
}

QUrl DownloadFaviconOperation::fallbackURL(const QUrl& faviconURL, const QString& serviceBaseURL)
{
    // Without a service or a host there is nothing to ask for, for example with a file URL.
    if (serviceBaseURL.isEmpty() || faviconURL.host().isEmpty())
        return {};
    QUrl url(serviceBaseURL);
    if (!url.isValid() || url.host().isEmpty())
        return {};
    QString path = url.path();
    // Trailing slashes are dropped, so a base path of "/base//" becomes "/base/s2/favicons"
    // without a doubled slash.
    while (path.endsWith(u'/'))
        path.chop(1);
    url.setPath(path + u"/s2/favicons"_s);
    QUrlQuery query;
    query.addQueryItem(u"domain"_s, faviconURL.host());
    url.setQuery(query);
    return url;
}

void DownloadFaviconOperation::start(QNetworkAccessManager* network, QThreadPool* pool,
                                     const FaviconDownloadOptions& options)
{
    // An operation cancelled before it starts never touches the network.
    if (m_cancelled)
        return;
    m_network = network;
    m_pool = pool;
    m_options = options;
    m_deadline = new QTimer(this);
    m_deadline->setSingleShot(true);
    connect(m_deadline, &QTimer::timeout, this, [this] {
        if (m_reply)
            m_reply->abort();
    });
    // Must be set before fetch(), which reads the stage to decide on the Connection header.
    m_stage = Stage::Site;
    fetch(m_url);
}

void DownloadFaviconOperation::cancel()
{
    if (m_cancelled)
        return;
    m_cancelled = true;
    if (m_deadline)
        m_deadline->stop();
    if (m_reply)
        m_reply->abort();
}

void DownloadFaviconOperation::fetch(const QUrl& url)
{
    QNetworkRequest request(url);
    // Follows redirects, but refuses one that goes from HTTPS down to HTTP.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(m_options.maxRedirects);
    request.setHeader(QNetworkRequest::UserAgentHeader, u"Quillfold favicon loader"_s);
    // One icon per site: a kept-alive connection to each of hundreds of hosts would only
    // pile up idle sockets. The fallback service is one host and keeps its connection.
    if (m_stage == Stage::Site)
        request.setRawHeader("Connection", "close");
    // Cleared for each request, so a size abort of the site request does not throw away the
    // fallback's answer.
    m_tooLarge = false;
    m_reply = m_network->get(request);
    auto tooLarge = [this](qint64 size) {
        // The flag is set before abort(), because the abort finishes the reply and replyFinished()
        // must then see the flag and read nothing. A missing Content-Length header converts to 0,
        // and an unknown total of -1 leaves the received count as the measure.
        if (size > m_options.maxBytes && m_reply && !m_tooLarge) {
            m_tooLarge = true;
            m_reply->abort();
        }
    };
    connect(m_reply, &QNetworkReply::metaDataChanged, this, [this, tooLarge] {
        if (m_reply)
            tooLarge(m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong());
    });
    connect(m_reply, &QNetworkReply::downloadProgress, this,
            [tooLarge](qint64 received, qint64 total) { tooLarge(std::max(received, total)); });
    connect(m_reply, &QNetworkReply::finished, this, &DownloadFaviconOperation::replyFinished);
    // Restarted for each request, so the fallback request gets its own full timeout.
    m_deadline->start(m_options.timeout);
}

void DownloadFaviconOperation::replyFinished()
{
    QNetworkReply* reply = m_reply;
    // Cleared first, so cancel(), the deadline and the destructor no longer abort a reply that has
    // already finished.
    m_reply = nullptr;
    m_deadline->stop();
    // The QPointer is null if the reply was destroyed before this ran.
    if (!reply)
        return;
    reply->deleteLater();
    if (m_cancelled)
        return;
    QByteArray bytes;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A transport error, an abort (timeout, size or cancel) and a non-2xx status all give no
    // bytes; a 404, for example, goes straight on to the fallback.
    if (reply->error() == QNetworkReply::NoError && !m_tooLarge && status >= 200 && status < 300)
        bytes = reply->readAll();
    if (bytes.isEmpty())
        decoded(false, {});
    else
        decode(bytes);
}

void DownloadFaviconOperation::decode(const QByteArray& bytes)
{
    // The task holds copies of the mailbox pointer and the bytes, never this, so it can outlive
    // the operation.
    m_pool->start([mailbox = m_mailbox, bytes] {
        const QList<QImage> representations = decodeImageRepresentations(bytes);
        const bool formedImage = !representations.isEmpty();
        const QByteArray png = formedImage ? normalizedFaviconImage(representations, 16, 16) : QByteArray();
        QMutexLocker lock(&mailbox->mutex);
        if (DownloadFaviconOperation* operation = mailbox->operation)
            QMetaObject::invokeMethod(
                operation, [operation, formedImage, png] { operation->decoded(formedImage, png); },
                Qt::QueuedConnection);
    });
}

void DownloadFaviconOperation::decoded(bool formedImage, const QByteArray& png)
{
    if (m_cancelled)
        return;
    // Bytes that are no image count as no answer: ask the fallback service.
    if (!formedImage && m_stage == Stage::Site) {
        const QUrl fallback = fallbackURL(m_url, m_options.fallbackBaseURL);
        // The URL is invalid when no service is configured or the site URL has no host; the empty
        // answer is then reported.
        if (fallback.isValid()) {
            m_stage = Stage::Fallback;
            fetch(fallback);
            return;
        }
    }
    // In the fallback stage, a failure reports the empty png.
    report(png);
}

void DownloadFaviconOperation::report(const QByteArray& png)
{
    m_finished = true;
    if (m_delegate)
        m_delegate->faviconOperationFinished({m_uuid, png});
}

} // namespace quillfold
