/*
 * Sends bookmarks to Pinboard and checks its account; both use an HTTP Basic header built from the
 * user name and password. authenticate() fetches the posts endpoint and maps 200 and 401 to
 * answers. send() opens a batch, queues one GET to the add endpoint for each bookmark that has a
 * URL, with its fields in the query string, and starts the queue. sharerConnectionDidFinish judges
 * each answer from its body text alone. Here, unlike the user name alone, a password is required
 * for every call.
 */
#include "Pinboard.h"

#include "base/Log.h"
#include "base/Settings.h"
#include "base/Text.h"
#include "model/Entities.h"

#include <QNetworkRequest>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {
const QString BaseURLKey = u"PinboardBaseURL"_s;
const QString AutoSubmitKey = u"PinboardAutoSubmit"_s;
// The loop stops once more than 150 requests are queued.
constexpr qsizetype QueueLimit = 150;

// Any "/" or "@" left after encode() becomes %2F or %40. In this file the result serves only as an
// emptiness check and as one of the secrets given to get().
QString escapeForUserInfo(const QString& password)
{
    QString escaped = Sharer::encode(password);
    escaped.replace(u"/"_s, u"%2F"_s);
    escaped.replace(u"@"_s, u"%40"_s);
    return escaped;
}
} // namespace

bool Pinboard::isValidAccount() const
{
    // Both a user name and a password must stay non-empty after escaping.
    return !encode(userName()).isEmpty() && !encodePasswordForPinboard().isEmpty();
}

bool Pinboard::shouldAutoSubmit() const
{
    return Settings::standard().boolForKey(AutoSubmitKey);
}

void Pinboard::setShouldAutoSubmit(bool on)
{
    Settings::standard().setBool(AutoSubmitKey, on);
}

QString Pinboard::encodePasswordForPinboard() const
{
    return escapeForUserInfo(password().value_or(QString()));
}

QByteArray Pinboard::authorization(const QString& password) const
{
    // The service sees the same name and password as from a URL's user-info part, which
    // the client would decode before answering the challenge.
    return "Basic " + (userName() + u':' + password).toUtf8().toBase64();
}

void Pinboard::authenticate(const Completion& completion)
{
    const QString user = encode(userName());
    const QString secret = password().value_or(QString());
    // Missing credentials fail at once with a 403 error that names the absent one, checking the
    // user name first.
    if (user.isEmpty() || escapeForUserInfo(secret).isEmpty()) {
        if (completion)
            completion(false,
                       makeError({}, tr("Pinboard authentication failed."),
                                 user.isEmpty() ? tr("Username is required.") : tr("Password is required."),
                                 403));
        return;
    }
    QNetworkRequest request(QUrl::fromEncoded(endpoint(BaseURLKey, u"/v1/posts/get"_s).toUtf8()));
    // AlwaysNetwork keeps a cached reply from passing off an old answer as a fresh login check.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setTransferTimeout(SharerConnection::TimeoutMs);
    request.setRawHeader("Authorization", authorization(secret));
    get(request, {secret, escapeForUserInfo(secret)}, [completion](const Answer& answer) {
        if (!completion)
            return;
        if (answer.transportError) {
            completion(false, answer.transportError);
            return;
        }
        // Every status besides 200 and 401 yields an error that carries that status, so a failed
        // check always has something to show.
        if (answer.statusCode == 200)
            completion(true, std::nullopt);
        else if (answer.statusCode == 401)
            completion(false, makeError({}, tr("Pinboard authentication failed."),
                                        tr("Invalid username or password."), 401));
        else
            completion(false, makeError({}, tr("Pinboard connection failed."),
                                        tr("The service encountered an error. Please try again later."),
                                        answer.statusCode));
    });
}

bool Pinboard::send(const QList<Bookmark*>& bookmarks)
{
    beginBatch();
    const QString user = encode(userName());
    const QString secret = password().value_or(QString());
    if (bookmarks.isEmpty() || user.isEmpty() || escapeForUserInfo(secret).isEmpty())
        return false;
    // The path ends in "?", so each query starts "?&url=..."; the empty first parameter is part of
    // the URL as built.
    const QString base = endpoint(BaseURLKey, u"/v1/posts/add?"_s);
    // The header is built once and shared by every request in the batch.
    const QByteArray auth = authorization(secret);
    const bool submitNote = Settings::standard().boolForKey(u"PinboardSubmitNote"_s);
    const bool submitTags = Settings::standard().boolForKey(u"PinboardSubmitTags"_s);
    for (Bookmark* bookmark : distinct(bookmarks)) {
        if (queuedCount() > QueueLimit)
            break;
        // Bookmarks without a URL are passed over and queue nothing.
        if (bookmark->url().isEmpty())
            continue;
        QString text = base + format(u"&url=%@"_s, encodeURL(bookmark->url()));
        const QString title = encode(bookmark->title());
        if (!title.isEmpty())
            text += format(u"&description=%@"_s, title);
        if (submitNote) {
            const QString note = encode(bookmark->note());
            if (!note.isEmpty())
                text += format(u"&extended=%@"_s, note);
        }
        if (submitTags) {
            // Tags go out separated by spaces, and only when PinboardSubmitTags is set and some
            // text remains after encoding.
            const QString tags = encode(bookmark->sortedTagStrings().join(u' '));
            if (!tags.isEmpty())
                text += format(u"&tags=%@"_s, tags);
        }
        // Entries already there stay as they are; new ones are private.
        text += u"&replace=no&shared=no"_s;
        // No body is sent: every field is in the URL and the account is in the header.
        auto connection = makeConnection(QUrl::fromEncoded(text.toUtf8()), std::nullopt, u"GET"_s);
        connection->setRawHeader("Authorization", auth);
        connection->addSecret(secret);
        connection->objectIDs = {bookmark->uuid()};
        enqueue(std::move(connection));
    }
    connectNext();
    return queuedCount() > 0;
}

void Pinboard::sharerConnectionDidFinish(SharerConnection* connection)
{
    // The service answers in its body; the status is not examined.
    const QString body = connection->receivedDataString().value_or(QString());
    // A body containing the quoted word "done" is success. "item already exists" is logged and
    // accepted too, since replace=no leaves the existing entry in place. Anything else, even with
    // status 200, is rejected with the status attached.
    if (body.contains(u"\"done\""_s)) {
        accept(connection);
    } else if (body.contains(u"\"item already exists\""_s)) {
        logLine(u"Pinboard: item already exists"_s);
        accept(connection);
    } else {
        reject(connection, makeError({}, tr("Pinboard connection failed."),
                                     tr("The service encountered an error. Please try again later."),
                                     connection->statusCode()));
    }
}

} // namespace quillfold
