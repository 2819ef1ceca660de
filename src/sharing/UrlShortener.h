#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

namespace quillfold {

class Bookmark;
class SharedServices;

// Short links from the shortening service set as "ShortenerBaseURL": a GET of
// "/api.php?longurl=" followed by the long URL as it is, answered with the short URL as
// plain text. A bookmark keeps its short URL in memory only.
class UrlShortener : public QObject
{
    Q_OBJECT
public:
    explicit UrlShortener(SharedServices& services, QObject* parent = nullptr);

    static QUrl requestURL(const QUrl& longURL);

    // Waits for the answer. The short URL's text; the long URL's when shortening failed
    // (logged only).
    QString shortenURL(Bookmark* bookmark);

    // "Copy Short URL": puts the bookmark's short URL on the clipboard, fetching it first
    // when the bookmark has none. A transport error is presented, another status ignored.
    void copyShortURL(Bookmark* bookmark);

signals:
    // A copy ended: with the URL placed on the clipboard, or an empty URL.
    void copyFinished(const QUrl& copied);

private:
    void copy(const QUrl& url);

    SharedServices& m_services;
};

} // namespace quillfold
