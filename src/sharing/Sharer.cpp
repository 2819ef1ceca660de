/*
 * Gives each sharer its account data, value escaping and a queue that sends one SharerConnection
 * at a time. Requests go in with enqueue and run through connectNext; each answer goes to accept,
 * reject or skip, which release the finished connection and start the next one. A transport
 * failure in sharerConnectionDidFail drops the queue and ends the batch without the notification.
 * m_running, m_sentObjects and m_batchError hold the state of one batch: batchStarted fires when
 * it begins, and endBatch packs that state into the BatchOutcome sent with batchEnded.
 */
#include "Sharer.h"

#include "base/Log.h"
#include "base/NotificationCenter.h"
#include "base/Settings.h"
#include "base/Text.h"
#include "model/Entities.h"
#include "sharing/Keychain.h"
#include "sharing/SharedServices.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSet>

using namespace Qt::StringLiterals;

namespace quillfold {

// Adds up the uuids of all accepted requests: two requests carrying 1 and 3 uuids give 4.
qsizetype BatchOutcome::sentCount() const
{
    qsizetype count = 0;
    for (const QStringList& ids : sentObjects)
        count += ids.size();
    return count;
}

QString sentNotificationTitle(qsizetype count, const QString& sharerTitle)
{
    // Counts below 2 take the singular, so 0 and 1 both read "bookmark"; a count of 2 gives "Sent
    // 2 bookmarks to …".
    const QString noun = count < 2 ? QObject::tr("bookmark") : QObject::tr("bookmarks");
    return format(QObject::tr("Sent %lu %@ to %@."), qulonglong(count), noun, sharerTitle);
}

Sharer::Sharer(SharedServices& services) : m_services(services) {}

Sharer::~Sharer()
{
    // Cancelling disconnects the reply before aborting it, so a destroyed sharer gets no late
    // callback from its request in flight.
    if (m_current)
        m_current->cancel();
}

QString Sharer::userName() const
{
    // Without an identifier the key would be the bare "UserName", so nothing is read.
    if (identifier().isEmpty())
        return {};
    return Settings::standard().stringForKey(identifier() + u"UserName"_s);
}

void Sharer::setUserName(const QString& name)
{
    if (!identifier().isEmpty())
        Settings::standard().setValue(identifier() + u"UserName"_s, name);
}

std::optional<QString> Sharer::password() const
{
    auto item = GenericKeychainItem::find(m_services.secretStore(), identifier(), userName());
    if (!item)
        return std::nullopt;
    return item->password();
}

bool Sharer::setPassword(const std::optional<QString>& password)
{
    const QString service = identifier(), user = userName();
    if (service.isEmpty() || user.isEmpty())
        return false;
    SecretStore& store = m_services.secretStore();
    // An existing item is updated in place; an absent password is written as an empty string.
    if (auto item = GenericKeychainItem::find(store, service, user))
        return item->setPassword(password.value_or(u""_s));
    // Otherwise a new item is added, and that result alone is the answer; a failure is also
    // logged.
    if (!GenericKeychainItem::add(store, service, user, password.value_or(QString()))) {
        logLine(u"Adding password to Keychain failed!"_s);
        return false;
    }
    return true;
}

void Sharer::authenticate(const Completion& completion)
{
    // The completion may be empty, so it is checked before the call.
    if (completion)
        completion(false, std::nullopt);
}

bool Sharer::send(const QList<Bookmark*>&)
{
    return false;
}

QString Sharer::encode(const QString& text)
{
    if (text.isEmpty())
        return u""_s;
    // Example: "a&amp;b #c" becomes "a&b #c", then "a&b%20%23c", since space and "#" are not kept,
    // then "a%26b%20%23c".
    QString decoded = text;
    decoded.replace(u"&amp;"_s, u"&"_s);
    // The reserved characters and marks a URL carries as they are; "#", "[" and "]"
    // are escaped, as they may not appear in a URL's query.
    static const QByteArray keep = QByteArrayLiteral(";/?:@&=+$,!~*'()");
    QString escaped = QString::fromLatin1(QUrl::toPercentEncoding(decoded, keep));
    // "&" is in the keep set, so it survives the first pass and is escaped here instead.
    escaped.replace(u"&"_s, u"%26"_s);
    return escaped;
}

QString Sharer::encodeURL(const QUrl& url)
{
    if (url.isEmpty())
        return u""_s;
    return QString::fromLatin1(QUrl::toPercentEncoding(absoluteString(url)));
}

QNetworkAccessManager* Sharer::network() const
{
    return m_services.network();
}

QString Sharer::endpoint(const QString& baseKey, const QString& path)
{
    QString base = Settings::standard().stringForKey(baseKey);
    while (base.endsWith(u'/'))
        base.chop(1);
    return base + path;
}

QList<Bookmark*> Sharer::distinct(const QList<Bookmark*>& bookmarks)
{
    QList<Bookmark*> result;
    QSet<Bookmark*> seen;
    // Null entries and repeats are dropped, and each bookmark stays at its first place: [a, b, a,
    // null] gives [a, b].
    for (Bookmark* b : bookmarks) {
        if (b && !seen.contains(b)) {
            seen.insert(b);
            result << b;
        }
    }
    return result;
}

std::unique_ptr<SharerConnection>
Sharer::makeConnection(const QUrl& url, const std::optional<QString>& params, const QString& method)
{
    // The sharer is the delegate, so every answer comes back to its delegate methods; requestType
    // shows in the logged description.
    auto connection = SharerConnection::connectionWithURL(network(), url, params, method, this);
    connection->requestType = u"add"_s;
    return connection;
}

void Sharer::beginBatch()
{
    // A batch still running keeps its list, so the bookmarks sent in both batches are reported
    // together.
    if (!m_running)
        m_sentObjects.clear();
}

void Sharer::enqueue(std::unique_ptr<SharerConnection> connection)
{
    m_queue.push_back(std::move(connection));
}

std::unique_ptr<SharerConnection> Sharer::dequeue()
{
    if (m_queue.empty())
        return nullptr;
    auto first = std::move(m_queue.front());
    m_queue.pop_front();
    return first;
}

bool Sharer::connectNext()
{
    // One request at a time: the one in flight starts the next when it ends.
    if (m_current)
        return true;
    if (auto next = dequeue()) {
        // The first request of a batch emits batchStarted and clears any error left from before.
        if (!m_running) {
            m_running = true;
            m_batchError.reset();
            emit batchStarted(this);
        }
        m_current = std::move(next);
        // A request that cannot start goes through the transport-failure path, which clears the
        // queue and ends the batch at once.
        if (!m_current->start()) {
            Error error;
            error.description = tr("Connection failed");
            sharerConnectionDidFail(m_current.get(), error);
        }
        return true;
    }
    // A batch with no requests still emits batchStarted, so listeners always see a start before
    // its end.
    if (!m_running) {
        m_running = true;
        m_batchError.reset();
        emit batchStarted(this);
    }
    // Each accepted request's uuids become one list entry in the notification's user info.
    QVariantList sent;
    for (const QStringList& ids : std::as_const(m_sentObjects))
        sent << QVariant(ids);
    NotificationCenter::defaultCenter().post(QString::fromUtf16(SharerDidFinishSuccessfully), this,
                                             {{u"sentObjects"_s, sent}});
    endBatch(true);
    return false;
}

// m_current is emptied at once, so connectNext can start the next request while the old object
// lives on until the event loop deletes it.
void Sharer::releaseCurrent()
{
    // The connection is in the middle of its own callback: let it return first.
    if (m_current)
        m_current.release()->deleteLater();
}

void Sharer::accept(SharerConnection* connection)
{
    // The request's uuids are kept as one entry; connectNext then starts the next request or
    // reports the batch.
    m_sentObjects << connection->objectIDs;
    releaseCurrent();
    connectNext();
}

void Sharer::reject(SharerConnection* connection, const Error& error)
{
    logLine(connection->description());
    // Clearing the queue makes connectNext end the batch at once, still posting what was accepted
    // before this rejection.
    m_queue.clear();
    m_batchError = error;
    m_services.presentError(identifier(), error);
    releaseCurrent();
    connectNext();
}

void Sharer::skip(SharerConnection*)
{
    releaseCurrent();
    connectNext();
}

// The error is shown before batchEnded fires; nothing is posted, since endBatch gets false.
void Sharer::sharerConnectionDidFail(SharerConnection* connection, const Error& error)
{
    logLine(connection->description());
    m_batchError = error;
    m_services.presentError(identifier(), error);
    releaseCurrent();
    m_queue.clear();
    endBatch(false);
}

void Sharer::endBatch(bool notified)
{
    // std::exchange resets the stored error for the next batch; m_sentObjects stays readable until
    // beginBatch starts a new batch.
    m_running = false;
    BatchOutcome outcome;
    outcome.sentObjects = m_sentObjects;
    outcome.error = std::exchange(m_batchError, std::nullopt);
    outcome.notified = notified;
    emit batchEnded(this, outcome);
}

void Sharer::get(const QNetworkRequest& request, const QStringList& secrets,
                 std::function<void(const Answer&)> done)
{
    QNetworkReply* reply = network()->get(request);
    // The reply is bound to this sharer's lifetime; any HTTP status counts as an answer, and only
    // a missing one becomes a transport error.
    QObject::connect(reply, &QNetworkReply::finished, this, [reply, secrets, done = std::move(done)] {
        reply->deleteLater();
        Answer answer;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid()) {
            answer.statusCode = status.toInt();
        } else {
            Error error;
            error.domain = u"QNetworkReply"_s;
            error.code = int(reply->error());
            QString text = reply->errorString();
            for (const QString& secret : secrets) {
                // Empty secrets are skipped, as they name nothing to hide.
                if (!secret.isEmpty())
                    text.replace(secret, u"****"_s);
            }
            error.description = text;
            answer.transportError = error;
        }
        done(answer);
    });
}

} // namespace quillfold
