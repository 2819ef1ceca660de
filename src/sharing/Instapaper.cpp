/*
 * Sends bookmarks to Instapaper and checks its account. authenticate() makes one GET with the user
 * name and an optional password in the query, then maps the status to a completion. send() opens a
 * batch, queues one form-encoded POST to the add endpoint for each bookmark that has a URL, and
 * starts the queue. Each finished request comes back through sharerConnectionDidFinish, which
 * accepts it, rejects it with an explained error, or skips it by status. The auto-submit flag
 * lives in the standard settings.
 */
#include "Instapaper.h"

#include "base/Settings.h"
#include "base/Text.h"
#include "model/Entities.h"

#include <QNetworkRequest>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {
// Settings key passed to endpoint() together with each path.
const QString BaseURLKey = u"InstapaperBaseURL"_s;
const QString AutoSubmitKey = u"InstapaperAutoSubmit"_s;
// A batch stops growing once its queue holds more than this many requests, so that one
// selection cannot flood the service; the request that crosses the line still goes.
constexpr qsizetype QueueLimit = 150;
} // namespace

bool Instapaper::isValidAccount() const
{
    return !encode(userName()).isEmpty();
}

bool Instapaper::shouldAutoSubmit() const
{
    return Settings::standard().boolForKey(AutoSubmitKey);
}

void Instapaper::setShouldAutoSubmit(bool on)
{
    Settings::standard().setBool(AutoSubmitKey, on);
}

void Instapaper::authenticate(const Completion& completion)
{
    const QString user = encode(userName());
    // Fails at once, without a request, when there is no user name; 403 is the same code the
    // answer handler below uses for bad credentials.
    if (user.isEmpty()) {
        if (completion)
            completion(false, makeError({}, tr("Instapaper authentication failed."),
                                        tr("Username is required."), 403));
        return;
    }
    const QString secret = password().value_or(QString());
    const QString pass = encode(secret);
    QString text = format(u"%@?username=%@"_s, endpoint(BaseURLKey, u"/api/authenticate"_s), user);
    // An empty password is left out of the query entirely rather than sent as an empty value.
    if (!pass.isEmpty())
        text += format(u"&password=%@"_s, pass);
    QNetworkRequest request(QUrl::fromEncoded(text.toUtf8()));
    request.setTransferTimeout(SharerConnection::TimeoutMs);
    get(request, {secret, pass}, [completion](const Answer& answer) {
        if (!completion)
            return;
        // A transport failure wins over any status and is passed on unchanged.
        if (answer.transportError) {
            completion(false, answer.transportError);
            return;
        }
        switch (answer.statusCode) {
        case 200:
            completion(true, std::nullopt);
            break;
        case 403:
            completion(false, makeError({}, tr("Instapaper authentication failed."),
                                        tr("Invalid username or password."), 403));
            break;
        case 500:
            completion(false,
                       makeError({}, tr("Instapaper connection failed."),
                                 tr("The service encountered an error. Please try again later."), 500));
            break;
        // Any other status reports failure with no error to show.
        default:
            completion(false, std::nullopt);
            break;
        }
    });
}

bool Instapaper::send(const QList<Bookmark*>& bookmarks)
{
    beginBatch();
    const QString user = encode(userName());
    if (bookmarks.isEmpty() || user.isEmpty())
        return false;
    const QString secret = password().value_or(QString());
    const QString pass = encode(secret);
    // The note goes out as the selection field only when InstapaperSubmitNote is on and the note
    // stays non-empty after encoding.
    const bool submitNote = Settings::standard().boolForKey(u"InstapaperSubmitNote"_s);
    const QUrl addURL = QUrl::fromEncoded(endpoint(BaseURLKey, u"/api/add"_s).toUtf8());
    for (Bookmark* bookmark : distinct(bookmarks)) {
        if (queuedCount() > QueueLimit)
            break;
        // Bookmarks without a URL are passed over and add nothing to the queue, so they do not
        // count toward the limit.
        if (bookmark->url().isEmpty())
            continue;
        QString body = format(u"url=%@&username=%@"_s, encodeURL(bookmark->url()), user);
        if (!pass.isEmpty())
            body += format(u"&password=%@"_s, pass);
        const QString title = encode(bookmark->title());
        if (!title.isEmpty())
            body += format(u"&title=%@"_s, title);
        if (submitNote) {
            const QString note = encode(bookmark->note());
            if (!note.isEmpty())
                body += format(u"&selection=%@"_s, note);
        }
        auto connection = makeConnection(addURL, body, u"POST"_s);
        connection->addSecret(secret);
        connection->addSecret(pass);
        connection->objectIDs = {bookmark->uuid()};
        enqueue(std::move(connection));
    }
    connectNext();
    return queuedCount() > 0;
}

void Instapaper::sharerConnectionDidFinish(SharerConnection* connection)
{
    const int status = connection->statusCode();
    QString suggestion;
    // 201 is the only success. 400, 403 and 500 reject with a suggestion that fits the status, and
    // any other status is skipped rather than reported.
    switch (status) {
    case 201:
        accept(connection);
        return;
    case 400:
        suggestion =
            tr("Bad request or exceeded the rate limit. Probably missing a required parameter, such as url.");
        break;
    case 403:
        suggestion = tr("Invalid username or password.");
        break;
    case 500:
        suggestion = tr("The service encountered an error. Please try again later.");
        break;
    default:
        skip(connection);
        return;
    }
    reject(connection, makeError({}, tr("Instapaper connection failed."), suggestion, status));
}

} // namespace quillfold
