#include "icons/DownloadController.h"

#include "base/Log.h"
#include "base/Settings.h"
#include "base/Text.h"
#include "model/Entities.h"
#include "model/ObjectContext.h"
#include "model/Queries.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {

// The site's own icon address: the bookmark's scheme (http when it has none), host and
// port, and "/favicon.ico". Invalid when there is no host.
QUrl faviconURLForBookmarkURL(QUrl url)
{
    // "example.com/page" parses as a bare path; read it as a web address.
    if (url.scheme().isEmpty() && url.host().isEmpty() && !url.path().isEmpty())
        url = QUrl(u"http://"_s + url.toString());
    if (url.host().isEmpty())
        return {};
    QUrl favicon;
    favicon.setScheme(url.scheme().isEmpty() ? u"http"_s : url.scheme().toLower());
    favicon.setHost(url.host());
    favicon.setPort(url.port());
    favicon.setPath(u"/favicon.ico"_s);
    return favicon.isValid() ? favicon : QUrl();
}

} // namespace

DownloadController::DownloadController(ObjectContext* context, QObject* parent)
    : QObject(parent), m_context(context)
{
    const qint64 width = Settings::standard().integerForKey(u"MaxConcurrentConnectionsCount"_s);
    m_width = int(std::clamp<qint64>(width, 1, 1024));
    m_pool.setMaxThreadCount(std::clamp(m_width, 1, std::max(1, QThread::idealThreadCount())));
}

DownloadController::~DownloadController()
{
    auto all = m_toDo.values() + m_running.values();
    for (DownloadFaviconOperation* operation : all)
        operation->cancel();
    // Decoding jobs still hold their answers; let them end before the operations go.
    m_pool.waitForDone();
    qDeleteAll(all);
}

DownloadController& DownloadController::sharedInstance()
{
    static QPointer<DownloadController> instance;
    if (!instance)
        instance = new DownloadController(nullptr, QCoreApplication::instance());
    return *instance;
}

void DownloadController::setContext(ObjectContext* context)
{
    if (context == m_context)
        return;
    // Waiting and running downloads belong to the previous store.
    const QStringList uuids = m_toDo.keys() + m_running.keys();
    for (const QString& uuid : uuids)
        cancelFaviconOperations(uuid);
    m_context = context;
}

bool DownloadController::downloadFaviconForBookmark(Bookmark* bookmark)
{
    if (!bookmark)
        return false;
    const QString uuid = bookmark->uuid();
    if (uuid.isEmpty()) {
        logLine(format(u"Invalid UUID: \"%@\" for bookmark titled: \"%@\""_s, uuid, bookmark->title()));
        return false;
    }
    if (m_running.contains(uuid) || m_toDo.contains(uuid))
        return true;
    const QUrl url = faviconURLForBookmarkURL(bookmark->url());
    if (!url.isValid()) {
        logLine(format(u"Invalid URL: \"%@\" for bookmark titled: \"%@\""_s, bookmark->url().toString(),
                       bookmark->title()));
        return false;
    }
    if (!m_context)
        m_context = bookmark->managedObjectContext();
    if (!m_context || bookmark->managedObjectContext() != m_context) {
        logLine(format(u"Error creating download operation for favicon (%@)"_s, bookmark->title()));
        return false;
    }
    m_toDo.insert(uuid, new DownloadFaviconOperation(url, uuid, this, this));
    m_keys.insert(uuid, bookmark->primaryKey());
    m_toDoOrder.push_back(uuid);
    // The request usually comes from inside the store (a setter, a fetch, an undo); the
    // refill queries the store, so it runs once the store has returned to the event loop.
    scheduleRefill();
    return true;
}

bool DownloadController::cancelFaviconOperationsForBookmark(Bookmark* bookmark)
{
    return bookmark && cancelFaviconOperations(bookmark->uuid());
}

bool DownloadController::cancelFaviconOperations(const QString& uuid)
{
    if (uuid.isEmpty())
        return false;
    if (DownloadFaviconOperation* operation = m_running.take(uuid)) {
        operation->cancel();
        if (DownloadFaviconOperation* waiting = m_toDo.take(uuid))
            discard(waiting);
        const auto queued = std::find(m_queue.begin(), m_queue.end(), operation);
        if (queued != m_queue.end())
            m_queue.erase(queued);
        discard(operation);
        // The next one starts from the event loop: a deletion of several bookmarks
        // cancels them all before any of them would start a request of its own.
        scheduleStart();
        // The next batch is taken when the running set empties; a set emptied by
        // cancelling must take it too, or waiting downloads would wait for a new request.
        if (m_running.isEmpty() && !m_toDo.isEmpty())
            scheduleRefill();
        emitIdleIfDone();
        return true;
    }
    if (DownloadFaviconOperation* waiting = m_toDo.take(uuid))
        discard(waiting);
    emitIdleIfDone();
    return false;
}

void DownloadController::faviconOperationFinished(const FaviconResult& result)
{
    if (result.uuid.isEmpty())
        return;
    Bookmark* bookmark = m_context ? bookmarkWithUUID(result.uuid) : nullptr;
    if (DownloadFaviconOperation* operation = m_running.take(result.uuid)) {
        discard(operation);
        startQueued();
    }
    if (m_running.isEmpty())
        addOperationsToFaviconQueue();

    if (m_context) {
        if (bookmark && !bookmark->isDeleted()) {
            bookmark->faviconDidLoad(result.image);
            emit faviconLoaded(result.uuid, !result.image.isEmpty());
        }
    }
    emitIdleIfDone();
}

void DownloadController::addOperationsToFaviconQueue()
{
    if (m_toDo.isEmpty() || !m_context)
        return;
    const int limit = batchLimit();
    Queries queries(*m_context);
    while (m_running.size() < limit && !m_toDoOrder.empty()) {
        // The next candidates in the to-do order. A bookmark is found by its address
        // first; only the others cost a query, which walks all unsaved changes.
        QStringList candidates;
        while (!m_toDoOrder.empty() && m_running.size() + candidates.size() < limit) {
            const QString uuid = m_toDoOrder.front();
            m_toDoOrder.pop_front();
            if (m_toDo.contains(uuid) && !candidates.contains(uuid))
                candidates << uuid; // absent: cancelled while waiting
        }
        QSet<QString> present;
        QStringList unknown;
        for (const QString& uuid : candidates) {
            if (registeredBookmark(uuid))
                present.insert(uuid);
            else
                unknown << uuid;
        }
        const auto found = unknown.isEmpty() ? std::optional<QList<Bookmark*>>(QList<Bookmark*>())
                                             : queries.fetchBookmarksWithUUIDs(unknown);
        if (found) {
            for (Bookmark* bookmark : *found)
                present.insert(bookmark->uuid());
        }
        for (const QString& uuid : candidates) {
            DownloadFaviconOperation* operation = m_toDo.take(uuid);
            // A failed query counts as present: better one needless download than a
            // lost icon. Bookmarks deleted meanwhile are dropped without a word.
            if (!found || present.contains(uuid)) {
                m_running.insert(uuid, operation);
                m_queue.push_back(operation);
            } else {
                discard(operation);
            }
        }
    }
    startQueued();
}

void DownloadController::scheduleRefill()
{
    if (m_refillScheduled)
        return;
    m_refillScheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_refillScheduled = false;
            addOperationsToFaviconQueue();
            emitIdleIfDone();
        },
        Qt::QueuedConnection);
}

void DownloadController::scheduleStart()
{
    if (m_startScheduled)
        return;
    m_startScheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_startScheduled = false;
            startQueued();
        },
        Qt::QueuedConnection);
}

void DownloadController::startQueued()
{
    while (!m_queue.empty() && m_executing.size() < m_width) {
        DownloadFaviconOperation* operation = m_queue.front();
        m_queue.pop_front();
        m_executing.insert(operation);
        FaviconDownloadOptions options = m_options;
        options.fallbackBaseURL = Settings::standard().stringForKey(u"FaviconServiceBaseURL"_s);
        operation->start(&m_network, &m_pool, options);
    }
}

Bookmark* DownloadController::registeredBookmark(const QString& uuid) const
{
    const qint64 key = m_keys.value(uuid);
    auto* bookmark = key > 0 ? objectCast<Bookmark>(m_context->existingObject(u"Bookmark"_s, key)) : nullptr;
    return bookmark && bookmark->uuid() == uuid ? bookmark : nullptr;
}

Bookmark* DownloadController::bookmarkWithUUID(const QString& uuid) const
{
    // The address lookup is one step in the context's identity map; the query by uuid
    // walks every unsaved change and so grows with a long run of icons.
    if (Bookmark* bookmark = registeredBookmark(uuid))
        return bookmark;
    return Queries(*m_context).fetchBookmarkWithUUID(uuid);
}

void DownloadController::discard(DownloadFaviconOperation* operation)
{
    if (!m_toDo.contains(operation->uuid()) && !m_running.contains(operation->uuid()))
        m_keys.remove(operation->uuid());
    m_executing.remove(operation);
    operation->cancel();
    // It may be the one calling us.
    operation->deleteLater();
}

void DownloadController::emitIdleIfDone()
{
    if (isIdle() && !m_refillScheduled)
        emit idle();
}

DownloadController& installFaviconDownloader(ObjectContext& context)
{
    DownloadController& controller = DownloadController::sharedInstance();
    controller.setContext(&context);
    context.setFaviconDownloader(&controller);
    return controller;
}

} // namespace quillfold
