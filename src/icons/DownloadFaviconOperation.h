#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QThreadPool;
class QTimer;

namespace quillfold {

// What one download hands back: the bookmark's uuid and, when an icon was obtained, its
// 16 by 16 PNG (empty otherwise).
struct FaviconResult
{
    QString uuid;
    QByteArray image;
};

class DownloadFaviconOperationDelegate
{
public:
    virtual ~DownloadFaviconOperationDelegate() = default;
    // Always called on the main thread; never for a cancelled operation.
    virtual void faviconOperationFinished(const FaviconResult& result) = 0;
};

struct FaviconDownloadOptions
{
    // The fallback service's base address ("/s2/favicons?domain=HOST" is added); empty
    // turns the fallback off.
    QString fallbackBaseURL;
    // Per request, from sending it to the last byte.
    std::chrono::milliseconds timeout{15000};
    // Larger answers are dropped unread: no favicon is that big.
    qint64 maxBytes = 2 * 1024 * 1024;
    int maxRedirects = 5;
};

// One bookmark's favicon download: the site's own icon first, then the fallback
// service. The network requests run on the main thread's event loop; decoding and
// reducing the image run on a pool thread, whose answer comes back with a queued call.
class DownloadFaviconOperation : public QObject
{
    Q_OBJECT
public:
    DownloadFaviconOperation(const QUrl& url, const QString& uuid, DownloadFaviconOperationDelegate* delegate,
                             QObject* parent = nullptr);
    ~DownloadFaviconOperation() override;

    QUrl url() const { return m_url; }
    QString uuid() const { return m_uuid; }
    // The fallback service's address for a favicon address; empty without a service.
    static QUrl fallbackURL(const QUrl& faviconURL, const QString& serviceBaseURL);

    void start(QNetworkAccessManager* network, QThreadPool* pool, const FaviconDownloadOptions& options);
    // Stops the download; a cancelled operation never reports.
    void cancel();
    bool isCancelled() const { return m_cancelled; }
    bool isFinished() const { return m_finished; }

private:
    struct Mailbox;
    enum class Stage
    {
        Site,
        Fallback
    };

    void fetch(const QUrl& url);
    void replyFinished();
    void decode(const QByteArray& bytes);
    void decoded(bool formedImage, const QByteArray& png);
    void report(const QByteArray& png);

    QUrl m_url;
    QString m_uuid;
    DownloadFaviconOperationDelegate* m_delegate;
    QNetworkAccessManager* m_network = nullptr;
    QThreadPool* m_pool = nullptr;
    FaviconDownloadOptions m_options;
    Stage m_stage = Stage::Site;
    QPointer<QNetworkReply> m_reply;
    QTimer* m_deadline = nullptr;
    bool m_tooLarge = false;
    bool m_cancelled = false;
    bool m_finished = false;
    std::shared_ptr<Mailbox> m_mailbox;
};

} // namespace quillfold
