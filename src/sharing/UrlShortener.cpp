/*
 * Asks a shortener service, whose base address comes from the settings, for a short form of a
 * bookmark's URL, and stores the result on the bookmark. shortenURL waits for the answer in a
 * local event loop and falls back to the long URL. copyShortURL works without blocking: it finds
 * the bookmark again by uuid once the answer arrives, and then copy writes the URL to the
 * clipboard. copyFinished carries the copied URL, or an empty one after any failure.
 */
#include "UrlShortener.h"

#include "base/Log.h"
#include "base/NotificationCenter.h"
#include "base/Settings.h"
#include "base/Text.h"
#include "model/Entities.h"
#include "model/ObjectContext.h"
#include "model/Queries.h"
#include "sharing/Platform.h"
#include "sharing/SharedServices.h"
#include "sharing/SharerConnection.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {

QNetworkRequest shortenerRequest(const QUrl& longURL)
{
    QNetworkRequest request(UrlShortener::requestURL(longURL));
    // The same 60-second limit as sharer connections ensures the blocking wait in shortenURL ends.
    request.setTransferTimeout(SharerConnection::TimeoutMs);
    return request;
}

// Only a failure to get an answer is an error; an answer's status is reported apart.
QString transportError(QNetworkReply* reply)
{
    const bool answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    // A 500 answer gives "(null)" here; its status is logged on its own.
    return answered || reply->error() == QNetworkReply::NoError ? u"(null)"_s : reply->errorString();
}

} // namespace

UrlShortener::UrlShortener(SharedServices& services, QObject* parent) : QObject(parent), m_services(services)
{
}

QUrl UrlShortener::requestURL(const QUrl& longURL)
{
    QString base = Settings::standard().stringForKey(u"ShortenerBaseURL"_s);
    while (base.endsWith(u'/'))
        base.chop(1);
    // The long URL goes in unescaped: the service reads everything after "longurl=".
    return QUrl::fromEncoded((base + u"/api.php?longurl="_s + absoluteString(longURL)).toUtf8());
}

QString UrlShortener::shortenURL(Bookmark* bookmark)
{
    // A short URL already stored is returned without a request.
    if (!bookmark->shortURL().isEmpty())
        return absoluteString(bookmark->shortURL());
    const QUrl longURL = bookmark->url();
    QNetworkReply* reply = m_services.network()->get(shortenerRequest(longURL));
    QEventLoop loop;
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The reply may already be finished, and then quit would never come; the local loop skips user
    // input but still runs network events.
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    reply->deleteLater();
    // The status is 0 when no answer arrived.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->readAll();
    if (status == 200 && !body.isEmpty()) {
        const QString shortText = QString::fromUtf8(body).trimmed();
        bookmark->setShortURL(QUrl(shortText));
        return shortText;
    }
    logLine(format(u"Error copying short url (error:%@, statusCode:%ld)"_s, transportError(reply), status));
    // Any failure falls back to the long URL.
    return absoluteString(longURL);
}

void UrlShortener::copyShortURL(Bookmark* bookmark)
{
    if (!bookmark->shortURL().isEmpty()) {
        copy(bookmark->shortURL());
        return;
    }
    // The bookmark may be gone when the answer arrives: find it again by its uuid.
    QPointer<ObjectContext> context = bookmark->managedObjectContext();
    const QString uuid = bookmark->uuid();
    QNetworkReply* reply = m_services.network()->get(shortenerRequest(bookmark->url()));
    // Bound to this shortener, so the answer is dropped if the shortener is destroyed first.
    connect(reply, &QNetworkReply::finished, this, [this, reply, context, uuid] {
        reply->deleteLater();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // Only a missing answer is shown to the user; the other failures below end silently.
        if (!status.isValid()) {
            Error error;
            error.domain = u"QNetworkReply"_s;
            error.code = int(reply->error());
            error.description = reply->errorString();
            logLine(format(u"Error copying short url (%@)"_s, error.debugDescription()));
            m_services.presentError(u"copyShortURL"_s, error);
            emit copyFinished({});
            return;
        }
        const QByteArray body = reply->readAll();
        // No bookmark is found when the context is gone or no bookmark has that uuid.
        Bookmark* target = context ? Queries(*context).fetchBookmarkWithUUID(uuid) : nullptr;
        if (status.toInt() != 200 || body.isEmpty() || !target) {
            emit copyFinished({});
            return;
        }
        target->setShortURL(QUrl(QString::fromUtf8(body).trimmed()));
        // A body that does not parse to a URL leaves it empty and ends the copy.
        if (target->shortURL().isEmpty()) {
            emit copyFinished({});
            return;
        }
        copy(target->shortURL());
    });
}

void UrlShortener::copy(const QUrl& url)
{
    ClipboardWriter* clipboard = m_services.clipboard();
    // Without a clipboard writer, or when the write fails, the copy ends with an empty URL.
    if (!clipboard || !clipboard->writeUrl(url)) {
        logLine(u"Error writing short url to the clipboard"_s);
        emit copyFinished({});
        return;
    }
    // The notification depends on the setting and on a notifier being present; copyFinished
    // carries the URL either way.
    if (Settings::standard().boolForKey(u"ShowNotifications"_s)) {
        if (UserNotifier* notifier = userNotifier())
            notifier->notifyWithTitle(tr("Short URL copied to clipboard."), absoluteString(url),
                                      u"URL Shortened"_s, {});
    }
    emit copyFinished(url);
}

} // namespace quillfold
