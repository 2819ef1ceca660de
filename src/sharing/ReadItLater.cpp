/*
 * Sends bookmarks to a service that speaks the Pocket protocol and checks its account.
 * authenticate() makes one GET with the user name, password and application key in the query.
 * send() works differently from the sharers that send one request per bookmark. It builds a single
 * POST whose form body lists every bookmark in a "new" value and, when tags are submitted, in an
 * "update_tags" value. It also records each bookmark's uuid on that one connection.
 * sharerConnectionDidFinish maps the status to accept, to a rejection with a suggestion, or to
 * skip.
 */
#include "ReadItLater.h"

#include "base/Settings.h"
#include "base/Text.h"
#include "model/Entities.h"

#include <QNetworkRequest>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {
const QString BaseURLKey = u"PocketBaseURL"_s;
const QString AutoSubmitKey = u"ReadItLaterAutoSubmit"_s;
constexpr qsizetype QueueLimit = 220;

// Widens the Latin-1 key constant to a QString for format().
QString apiKey()
{
    return QString::fromLatin1(ReadItLater::ApiKey);
}
} // namespace

bool ReadItLater::isValidAccount() const
{
    // Both the user name and the password must be non-empty after encoding.
    return !encode(userName()).isEmpty() && !encode(password().value_or(QString())).isEmpty();
}

bool ReadItLater::shouldAutoSubmit() const
{
    return Settings::standard().boolForKey(AutoSubmitKey);
}

void ReadItLater::setShouldAutoSubmit(bool on)
{
    Settings::standard().setBool(AutoSubmitKey, on);
}

void ReadItLater::authenticate(const Completion& completion)
{
    const QString user = encode(userName());
    const QString secret = password().value_or(QString());
    const QString pass = encode(secret);
    // Either credential missing fails at once with 403, naming the user name when both are absent.
    if (user.isEmpty() || pass.isEmpty()) {
        if (completion)
            completion(false,
                       makeError({}, tr("Pocket authentication failed."),
                                 user.isEmpty() ? tr("Username is required.") : tr("Password is required."),
                                 403));
        return;
    }
    const QString text = format(u"%@?username=%@&password=%@&apikey=%@"_s,
                                endpoint(BaseURLKey, u"/v2/auth"_s), user, pass, apiKey());
    QNetworkRequest request(QUrl::fromEncoded(text.toUtf8()));
    request.setTransferTimeout(SharerConnection::TimeoutMs);
    get(request, {secret, pass}, [completion](const Answer& answer) {
        if (!completion)
            return;
        if (answer.transportError) {
            completion(false, answer.transportError);
            return;
        }
        // 200 is success; 401, 403 and 503 each get their own explanation; any other status
        // reports failure with no error to show.
        switch (answer.statusCode) {
        case 200:
            completion(true, std::nullopt);
            break;
        case 401:
            completion(false, makeError({}, tr("Pocket authentication failed."),
                                        tr("Your username and/or password is incorrect."), 401));
            break;
        case 403:
            completion(false,
                       makeError({}, tr("Pocket connection failed."),
                                 tr("Rate limit exceeded, please wait a little bit before resubmitting."),
                                 403));
            break;
        case 503:
            completion(false, makeError({}, tr("Pocket connection failed."),
                                        tr("Pocket's sync server is down for scheduled maintenance."), 503));
            break;
        default:
            completion(false, std::nullopt);
            break;
        }
    });
}

bool ReadItLater::send(const QList<Bookmark*>& bookmarks)
{
    beginBatch();
    const QString user = encode(userName());
    const QString secret = password().value_or(QString());
    const QString pass = encode(secret);
    if (bookmarks.isEmpty() || user.isEmpty() || pass.isEmpty())
        return false;
    // The credentials open the form body, and the lists are appended after the loop.
    QString body = format(u"username=%@&password=%@&apikey=%@"_s, user, pass, apiKey());
    const bool submitTags = Settings::standard().boolForKey(u"ReadItLaterSubmitTags"_s);
    // One connection carries the whole batch, so a single answer covers every bookmark at once.
    auto connection = makeConnection(QUrl::fromEncoded(endpoint(BaseURLKey, u"/v2/send"_s).toUtf8()),
                                     std::nullopt, u"POST"_s);
    connection->addSecret(secret);
    connection->addSecret(pass);
    QString added, tagged;
    qulonglong n = 0, m = 0;
    for (Bookmark* bookmark : distinct(bookmarks)) {
        if (queuedCount() > QueueLimit)
            break;
        if (bookmark->url().isEmpty())
            continue;
        const QString url = encodeURL(bookmark->url());
        // Entries are numbered from 0 and joined by commas; two bookmarks give "0":{...},"1":{...}
        // inside the braces added below.
        added += format(u"%@\"%lu\":{\"url\":\"%@\",\"title\":\"%@\"}"_s, n > 0 ? u","_s : u""_s, n, url,
                        encode(bookmark->title()));
        ++n;
        // Tags have their own counter, so the indices in update_tags count only tagged bookmarks.
        // If only the second of two bookmarks has tags, it is "0" there but "1" in new.
        if (submitTags) {
            // Tags are joined by commas here, not by spaces.
            const QString tags = encode(bookmark->sortedTagStrings().join(u','));
            if (!tags.isEmpty()) {
                tagged += format(u"%@\"%lu\":{\"url\":\"%@\",\"tags\":\"%@\"}"_s, m > 0 ? u","_s : u""_s, m,
                                 url, tags);
                ++m;
            }
        }
        // Every bookmark placed in the lists is recorded on the one connection, so the single
        // answer settles all of them together.
        connection->objectIDs << bookmark->uuid();
    }
    body += format(u"&new={%@}"_s, added);
    // update_tags is sent only when at least one bookmark had tags.
    if (!tagged.isEmpty())
        body += format(u"&update_tags={%@}"_s, tagged);
    connection->setParams(body);
    enqueue(std::move(connection));
    connectNext();
    return queuedCount() > 0;
}

void ReadItLater::sharerConnectionDidFinish(SharerConnection* connection)
{
    const int status = connection->statusCode();
    QString suggestion;
    switch (status) {
    // 200 is the only success for the whole batch.
    case 200:
        accept(connection);
        return;
    case 400:
        suggestion = tr("Invalid request.");
        break;
    // No full stop here, unlike the account check's text.
    case 401:
        suggestion = tr("Your username and/or password is incorrect");
        break;
    case 403: {
        suggestion = tr("Rate limit exceeded, please wait a little bit before resubmitting.");
        // Headers are read only when the answer has any; a missing or non-numeric field counts as
        // 0 seconds.
        if (!connection->headerFields().isEmpty()) {
            const auto seconds = [connection](const QByteArray& name) {
                return connection->headerField(name).value_or(QByteArray()).trimmed().toLongLong();
            };
            // The longer of the two reset times wins. From 120 seconds on, whole minutes are shown
            // by integer division, so 150 gives 2; below that, for example at 119, the generic
            // text stays.
            const qint64 wait = std::max(seconds("X-Limit-Key-Reset"), seconds("X-Limit-User-Reset"));
            if (wait >= 120)
                suggestion = format(tr("Rate limit exceeded, please wait %ld minutes before resubmitting."),
                                    wait / 60);
        }
        break;
    }
    case 503:
        suggestion = tr("Pocket's sync server is down for scheduled maintenance. Please try again later.");
        break;
    // Other statuses are skipped rather than reported as errors.
    default:
        skip(connection);
        return;
    }
    reject(connection, makeError({}, tr("Pocket connection failed."), suggestion, status));
}

} // namespace quillfold
