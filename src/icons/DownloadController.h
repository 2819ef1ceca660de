#pragma once

#include "icons/DownloadFaviconOperation.h"
#include "model/ModelServices.h"
#include "model/ObjectContext.h"

#include <QHash>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QThreadPool>

#include <deque>

namespace quillfold {

class Bookmark;

// Schedules favicon downloads in bounded batches. Accepted downloads wait in the to-do
// list; at most twice the queue width of them are handed to the queue at once (the
// running set), of which the queue runs "MaxConcurrentConnectionsCount" at a time. The
// next batch is taken only when the whole running set has finished, so an import of
// thousands of bookmarks fills the to-do list, not the network.
//
// Everything here runs on the main thread (the store is single-threaded); only image
// decoding happens on pool threads, whose results come back through the event loop.
class DownloadController : public QObject, public FaviconDownloader, public DownloadFaviconOperationDelegate
{
    Q_OBJECT
public:
    // Reads the queue width from the standard settings, once.
    explicit DownloadController(ObjectContext* context = nullptr, QObject* parent = nullptr);
    ~DownloadController() override;

    // The program's controller, made on first use and kept until the application ends.
    static DownloadController& sharedInstance();

    // The store whose bookmarks get the icons.
    void setContext(ObjectContext* context);
    ObjectContext* context() const { return m_context; }

    // Whether the bookmark's favicon is being or will be downloaded.
    bool downloadFaviconForBookmark(Bookmark* bookmark);
    // Whether a running download was cancelled; a waiting one is dropped either way.
    bool cancelFaviconOperationsForBookmark(Bookmark* bookmark);
    bool cancelOperationsForBookmark(Bookmark* bookmark)
    {
        return cancelFaviconOperationsForBookmark(bookmark);
    }
    bool cancelFaviconOperations(const QString& uuid);

    // FaviconDownloader, as the model calls it.
    bool downloadFavicon(Bookmark* bookmark) override { return downloadFaviconForBookmark(bookmark); }
    void cancelDownloads(const QString& uuid) override { cancelFaviconOperations(uuid); }

    void faviconOperationFinished(const FaviconResult& result) override;

    // Moves waiting downloads of bookmarks that still exist into the running set, up to
    // the batch limit; drops those whose bookmark is gone.
    void addOperationsToFaviconQueue();

    // Network limits of each download; the fallback address is read from the setting
    // "FaviconServiceBaseURL" when a download starts and is ignored here.
    void setOptions(const FaviconDownloadOptions& options) { m_options = options; }
    FaviconDownloadOptions options() const { return m_options; }

    int queueWidth() const { return m_width; }
    int batchLimit() const { return 2 * m_width; }
    qsizetype toDoCount() const { return m_toDo.size(); }
    qsizetype runningCount() const { return m_running.size(); }
    // Downloads of the running set that are on the network or decoding now.
    qsizetype executingCount() const { return m_executing.size(); }
    bool isIdle() const { return m_toDo.isEmpty() && m_running.isEmpty(); }

signals:
    // After the bookmark took the result: siteIcon is false for the built-in image.
    void faviconLoaded(const QString& uuid, bool siteIcon);
    // Nothing waits and nothing runs any more.
    void idle();

private:
    void scheduleRefill();
    void scheduleStart();
    void startQueued();
    void discard(DownloadFaviconOperation* operation);
    void emitIdleIfDone();
    // The bookmark of a download, by the address it had when it was asked for (when it
    // still has that uuid), else by uuid; none when it is gone.
    Bookmark* registeredBookmark(const QString& uuid) const;
    Bookmark* bookmarkWithUUID(const QString& uuid) const;

    QPointer<ObjectContext> m_context;
    int m_width = 1;
    FaviconDownloadOptions m_options;
    QHash<QString, DownloadFaviconOperation*> m_toDo;
    std::deque<QString> m_toDoOrder; // may hold uuids already taken or cancelled
    QHash<QString, qint64> m_keys;   // uuid -> the bookmark's primary key
    QHash<QString, DownloadFaviconOperation*> m_running;
    std::deque<DownloadFaviconOperation*> m_queue; // running, not started yet
    QSet<DownloadFaviconOperation*> m_executing;
    bool m_refillScheduled = false;
    bool m_startScheduled = false;
    QNetworkAccessManager m_network;
    QThreadPool m_pool;
};

// Makes the shared controller the context's favicon downloader; the desktop program and
// the command line call it once the store is open.
DownloadController& installFaviconDownloader(ObjectContext& context);

} // namespace quillfold
