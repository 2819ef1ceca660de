/*
 * Tests the favicon download controller end to end against HTTP servers on 127.0.0.1. Each test
 * gets a fresh settings file and object store in a temporary directory, with the favicon service
 * setting pointed at a local fallback server, and adds bookmarks whose URL change asks the
 * controller for an icon. Held sites freeze downloads so a test can read the controller's running
 * and to-do counts and see which servers were asked. All replies, results and refills arrive as Qt
 * events, so waitUntil and settle spin the event loop. The controller is made lazily, so a test
 * can set the connection width before it exists.
 */
#include "LocalHttpServer.h"
#include "TestImages.h"

#include "base/Log.h"
#include "base/Paths.h"
#include "base/Settings.h"
#include "icons/DownloadController.h"
#include "model/Entities.h"
#include "model/ObjectContext.h"
#include "model/Queries.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <memory>
#include <vector>

using namespace Qt::StringLiterals;
using namespace quillfold;
using namespace quillfold::test;
using Response = LocalHttpServer::Response;

namespace {

// Runs the event loop until the condition holds; the cap only keeps a broken test from
// hanging.
bool waitUntil(const std::function<bool()>& condition, int capMs = 20000)
{
    QDeadlineTimer cap(capMs);
    // A 5 ms tick wakes the blocking processEvents call, so the condition and the cap are
    // rechecked even when no other event arrives.
    QTimer tick;
    tick.start(5);
    while (!condition() && !cap.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // The condition is checked once more, so the caller learns whether it held or the cap ran out.
    return condition();
}

// Lets queued work (refills, replies already in) run without waiting for anything.
void settle()
{
    // Twenty short passes give room to chains of queued events, where one handled event posts the
    // next (reply, then result, then refill), without waiting on any condition.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

Response notFound()
{
    return {404, "<html>Not Found</html>", "text/html"};
}

// Answers at once by default; tests pass OnRelease to hold the reply until the server's release().
Response image(const QByteArray& bytes, Response::When when = Response::When::Now)
{
    Response r{200, bytes, "image/x-icon"};
    r.when = when;
    return r;
}

QImage storedImage(Bookmark* bookmark)
{
    // Decodes the stored bytes as PNG, so a non-PNG store gives a null image and fails the size
    // and colour checks.
    return QImage::fromData(bookmark->icon()->image(), "PNG");
}

class FaviconDownloadTest : public ::testing::Test
{
protected:
    // The fallback service URL points at m_fallback so that no outside service is contacted, and
    // the settings are installed as the standard ones before the context opens.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_settings = std::make_unique<Settings>(m_dir.filePath(u"Quillfold.conf"_s));
        m_settings->registerDefaultsFromFile(QStringLiteral(QUILLFOLD_RESOURCES_DIR "/defaults.plist"));
        m_settings->setBool(u"LoadFavicons"_s, true);
        m_settings->setValue(u"FaviconServiceBaseURL"_s, m_fallback.url(u"/"_s).toString());
        Settings::setStandard(m_settings.get());
        setApplicationSupportDirectory(m_dir.filePath(u"data"_s));
        QDir().mkpath(m_dir.filePath(u"data"_s));
        m_context = openContext();
    }
    void TearDown() override
    {
        // The controller goes first, while the context it was made with still exists.
        m_controller.reset();
        m_context.reset();
        setApplicationSupportDirectory({});
        Settings::setStandard(nullptr);
    }

    std::unique_ptr<ObjectContext> openContext()
    {
        auto context = std::make_unique<ObjectContext>();
        EXPECT_TRUE(context->open(m_dir.filePath(u"data/quillfold.db"_s)).ok());
        return context;
    }

    // Made on first use, so that a test can set the queue width first.
    DownloadController& controller()
    {
        // The 300 ms timeout makes servers that never answer end quickly; each faviconLoaded
        // result appends its uuid to m_loaded, so tests can check the count and order of
        // callbacks.
        if (!m_controller) {
            m_controller = std::make_unique<DownloadController>(m_context.get());
            FaviconDownloadOptions options;
            options.timeout = std::chrono::milliseconds(300);
            m_controller->setOptions(options);
            m_context->setFaviconDownloader(m_controller.get());
            QObject::connect(m_controller.get(), &DownloadController::faviconLoaded,
                             [this](const QString& uuid, bool) { m_loaded << uuid; });
        }
        return *m_controller;
    }

    Bookmark* addBookmark(const QUrl& url, const QString& title = u"Site"_s)
    {
        // Makes sure the controller is registered as the context's downloader before setUrl, which
        // is what queues the request.
        controller();
        auto* bookmark = m_context->insert<Bookmark>();
        bookmark->setTitle(title);
        bookmark->setUrl(url); // asks for the favicon
        return bookmark;
    }

    bool waitUntilLoaded(Bookmark* bookmark)
    {
        return waitUntil([bookmark] { return !bookmark->isLoading(); });
    }

    QTemporaryDir m_dir;
    // Answers 404 to every target until a test sets another handler.
    LocalHttpServer m_fallback{[](const QByteArray&) { return notFound(); }};
    std::unique_ptr<Settings> m_settings;
    std::unique_ptr<ObjectContext> m_context;
    std::unique_ptr<DownloadController> m_controller;
    QStringList m_loaded; // uuids, in the order their results were taken
};

// Sites whose every favicon request waits for release(), sharing one set of counts.
struct HeldSites
{
    // All sites share one ServerStats, so its unanswered count measures concurrency across every
    // site.
    explicit HeldSites(int count)
    {
        for (int i = 0; i < count; ++i)
            sites.push_back(std::make_unique<LocalHttpServer>(
                [](const QByteArray&) { return image(pngOf(32, Qt::red), Response::When::OnRelease); },
                stats));
    }
    QUrl page(int i) const { return sites[i]->url(u"/page"_s); }
    int requestsOf(int i) const { return int(sites[i]->targets().size()); }
    // Indices of the sites that got at least one request, in ascending order.
    QList<int> requested() const
    {
        QList<int> result;
        for (int i = 0; i < int(sites.size()); ++i)
            if (requestsOf(i) > 0)
                result << i;
        return result;
    }
    std::shared_ptr<ServerStats> stats = std::make_shared<ServerStats>();
    std::vector<std::unique_ptr<LocalHttpServer>> sites;
};

TEST_F(FaviconDownloadTest, TheSiteIconIsReducedToSixteenBySixteen)
{
    // The three sizes have distinct colours, so a red centre pixel shows the 16 pixel entry was
    // chosen over scaling a larger one.
    LocalHttpServer site([](const QByteArray& target) {
        return target == "/favicon.ico" ? image(icoOf({{16, Qt::red}, {32, Qt::green}, {48, Qt::blue}}))
                                        : notFound();
    });
    Bookmark* bookmark = addBookmark(site.url(u"/articles/1?ref=feed"_s));
    EXPECT_TRUE(bookmark->isLoading());
    ASSERT_TRUE(waitUntilLoaded(bookmark));

    EXPECT_TRUE(bookmark->icon()->hasSiteIcon());
    const QImage icon = storedImage(bookmark);
    EXPECT_EQ(icon.size(), QSize(16, 16));
    EXPECT_EQ(icon.pixelColor(8, 8), QColor(Qt::red));
    // Only /favicon.ico is asked; the page path and query of the bookmark URL are not fetched.
    EXPECT_EQ(site.targets(), QList<QByteArray>{"/favicon.ico"});
    EXPECT_TRUE(m_fallback.targets().isEmpty());
    EXPECT_EQ(m_loaded, QStringList{bookmark->uuid()});
}

TEST_F(FaviconDownloadTest, ASiteWithoutFaviconFallsBackToTheService)
{
    m_fallback.setHandler([](const QByteArray& target) {
        return target == "/s2/favicons?domain=127.0.0.1" ? image(pngOf(32, Qt::green)) : notFound();
    });
    const QList<std::pair<const char*, Response>> cases = {
        {"not found", notFound()},
        {"an error page served as success", {200, "<html>Oops</html>", "text/html"}},
        {"an image too large to decode", image(blackPngOf(30000))},
    };
    for (const auto& [name, answer] : cases) {
        SCOPED_TRACE(name);
        LocalHttpServer site([&](const QByteArray&) { return answer; });
        // m_fallback lives across the loop, so this count lets the check below look only at this
        // case's service requests.
        const qsizetype asked = m_fallback.targets().size();
        Bookmark* bookmark = addBookmark(site.url(u"/"_s));
        ASSERT_TRUE(waitUntilLoaded(bookmark));

        EXPECT_EQ(site.targets(), QList<QByteArray>{"/favicon.ico"});
        // The service is asked by domain only; its 32 pixel green PNG is reduced to 16 by 16.
        EXPECT_EQ(m_fallback.targets().mid(asked), QList<QByteArray>{"/s2/favicons?domain=127.0.0.1"});
        const QImage icon = storedImage(bookmark);
        EXPECT_EQ(icon.size(), QSize(16, 16));
        EXPECT_EQ(icon.pixelColor(0, 0), QColor(Qt::green));
    }
}

TEST_F(FaviconDownloadTest, RedirectsAreFollowed)
{
    LocalHttpServer site([](const QByteArray& target) {
        // The 301 Location leads to a blue PNG; a blue pixel and an untouched fallback show the
        // redirect was followed instead of falling back.
        if (target == "/favicon.ico")
            return Response{301, {}, "text/html", "/static/icon.png"};
        return target == "/static/icon.png" ? image(pngOf(16, Qt::blue)) : notFound();
    });
    Bookmark* bookmark = addBookmark(site.url(u"/"_s));
    ASSERT_TRUE(waitUntilLoaded(bookmark));
    EXPECT_EQ(storedImage(bookmark).pixelColor(4, 4), QColor(Qt::blue));
    EXPECT_TRUE(m_fallback.targets().isEmpty());
}

double peakMemoryMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is read as kilobytes, so dividing by 1024 gives MiB; it is a peak, so later
    // readings only grow.
    return double(usage.ru_maxrss) / 1024.0;
}

TEST_F(FaviconDownloadTest, WhatGivesNoImageEndsWithTheBuiltInImage)
{
    struct Case
    {
        const char* name;
        Response site;
        Response fallback;
        // When false, the service URL setting is blanked below, so the site's answer alone
        // decides.
        bool fallbackOn = true;
    };
    Response never = notFound();
    never.when = Response::When::Never;
    const QByteArray png = pngOf(32, Qt::red);
    // Every case must end with the built-in image, no site icon, and still a faviconLoaded
    // callback; never-answering servers end through the 300 ms timeout, and 3 << 20 gives a 3 MiB
    // body.
    const QList<Case> cases = {
        {"neither site nor service has one", notFound(), notFound()},
        {"bytes that are not an image",
         {200, "<html>hello</html>", "text/html"},
         {200, "GIF89a?", "image/gif"}},
        {"a 30,000 by 30,000 png", image(blackPngOf(30000)), image(blackPngOf(30000))},
        {"a corrupt png, no service", image(png.left(png.size() - 40)), {}, false},
        {"more bytes than any favicon", image(QByteArray(3 << 20, 'x')), notFound()},
        {"servers that never answer", never, never},
        {"a redirect loop", {302, {}, "text/html", "/favicon.ico"}, {}, false},
    };
    // Because the reading is a peak, the difference after the loop is how far all cases together
    // raised the high-water mark.
    const double memoryBefore = peakMemoryMiB();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalHttpServer site([&](const QByteArray&) { return c.site; });
        m_fallback.setHandler([&](const QByteArray&) { return c.fallback; });
        m_settings->setValue(u"FaviconServiceBaseURL"_s,
                             c.fallbackOn ? m_fallback.url(u"/"_s).toString() : QString());
        Bookmark* bookmark = addBookmark(site.url(u"/"_s));
        ASSERT_TRUE(waitUntilLoaded(bookmark));
        EXPECT_EQ(bookmark->icon()->image(), BookmarkIcon::BuiltInImage);
        EXPECT_FALSE(bookmark->icon()->hasSiteIcon());
        EXPECT_EQ(m_loaded.last(), bookmark->uuid());
    }
    // Decoding the large png once would take 900 MB; a bounded decoder stays far below.
    EXPECT_LT(peakMemoryMiB() - memoryBefore, 200.0);
    // No work is left queued or running after all the failure cases.
    EXPECT_TRUE(controller().isIdle());
}

// With width 2, the controller takes batches of four into its running set but opens only two
// connections; the next batch is taken only when all four have ended.
TEST_F(FaviconDownloadTest, BatchesOfTwiceTheWidthStartWhenTheWholeBatchEnded)
{
    m_settings->setInteger(u"MaxConcurrentConnectionsCount"_s, 2);
    HeldSites held(10);
    QList<Bookmark*> bookmarks;
    for (int i = 0; i < 10; ++i)
        bookmarks << addBookmark(held.page(i));
    ASSERT_EQ(controller().queueWidth(), 2);

    // Two held requests mean the first two of the batch of four have started: running 4, to do 6.
    ASSERT_TRUE(waitUntil([&] { return held.stats->unanswered == 2; }));
    settle();
    EXPECT_EQ(controller().runningCount(), 4);
    EXPECT_EQ(controller().toDoCount(), 6);
    EXPECT_EQ(held.requested(), (QList<int>{0, 1}));

    // Three of the batch end: the queue runs the rest of the batch, nothing new.
    for (int finished = 0; finished < 3; ++finished) {
        // Sites are requested in order 0, 1, 2, so this releases each in turn; every end lets the
        // next of the batch start.
        const int site = held.requested().value(finished);
        held.sites[site]->release();
        ASSERT_TRUE(waitUntilLoaded(bookmarks[site]));
        settle();
    }
    EXPECT_EQ(held.requested(), (QList<int>{0, 1, 2, 3}));
    EXPECT_EQ(controller().runningCount(), 1);
    // After three ends, only site 3 runs and the six still waiting stay untouched.
    EXPECT_EQ(controller().toDoCount(), 6);

    // The last of the batch ends: the next four are taken, two of them start.
    held.sites[3]->release();
    // Site 3 ending closes the batch: four more are taken (running 4, to do 2) and sites 4 and 5
    // start.
    ASSERT_TRUE(waitUntil([&] { return held.stats->unanswered == 2; }));
    EXPECT_EQ(controller().runningCount(), 4);
    EXPECT_EQ(held.requested(), (QList<int>{0, 1, 2, 3, 4, 5}));

    // Releases everything round by round; each round waits for a new held request or for the
    // controller to go idle.
    while (!controller().isIdle()) {
        for (auto& site : held.sites)
            site->release();
        ASSERT_TRUE(waitUntil([&] { return held.stats->unanswered > 0 || controller().isIdle(); }));
    }
    for (Bookmark* bookmark : bookmarks)
        EXPECT_TRUE(bookmark->icon()->hasSiteIcon());
    EXPECT_EQ(held.stats->peakUnanswered, 2);
    EXPECT_EQ(m_loaded.size(), 10);
}

// Width 1 gives batches of two: sites 0 and 1 run and site 2 waits. After site 0 ends, a new
// request tops the running set back up to two with the oldest waiting one, and the new one waits
// in its place.
TEST_F(FaviconDownloadTest, ANewRequestTopsUpTheRunningSet)
{
    m_settings->setInteger(u"MaxConcurrentConnectionsCount"_s, 1);
    HeldSites held(4);
    Bookmark* a = addBookmark(held.page(0));
    addBookmark(held.page(1));
    addBookmark(held.page(2));
    ASSERT_TRUE(waitUntil([&] { return held.requestsOf(0) == 1; }));
    held.sites[0]->release();
    ASSERT_TRUE(waitUntilLoaded(a));
    settle();
    EXPECT_EQ(controller().runningCount(), 1);
    EXPECT_EQ(controller().toDoCount(), 1);

    addBookmark(held.page(3));
    settle();
    EXPECT_EQ(controller().runningCount(), 2); // the oldest waiting one joined
    EXPECT_EQ(controller().toDoCount(), 1);
}

TEST_F(FaviconDownloadTest, AskingTwiceForOneBookmarkDownloadsOnce)
{
    HeldSites held(1);
    Bookmark* bookmark = addBookmark(held.page(0));
    // A request while one is already queued is still accepted but must not start a second
    // download.
    EXPECT_TRUE(controller().downloadFaviconForBookmark(bookmark));
    ASSERT_TRUE(waitUntil([&] { return held.requestsOf(0) == 1; }));
    EXPECT_TRUE(controller().downloadFaviconForBookmark(bookmark));
    held.sites[0]->release();
    ASSERT_TRUE(waitUntil([&] { return controller().isIdle(); }));
    settle();
    EXPECT_EQ(held.requestsOf(0), 1);
    EXPECT_EQ(m_loaded, QStringList{bookmark->uuid()});
}

// Width 1 gives a running set of A and B, with C, D and E waiting. A and B were asked before they
// were deleted; C and D must be dropped without a request; only E gets a callback.
TEST_F(FaviconDownloadTest, DeletedBookmarksGetNoCallback)
{
    m_settings->setInteger(u"MaxConcurrentConnectionsCount"_s, 1);
    HeldSites held(5);
    // A, C and E ask through their url (loading, so deleting them cancels); B and D are
    // asked for directly, so only the store tells that they are gone.
    auto direct = [&](int i) {
        auto* bookmark = m_context->insert<Bookmark>();
        // With loading turned off, setUrl does not queue a request, so the direct call below is
        // the only one.
        m_settings->setBool(u"LoadFavicons"_s, false);
        bookmark->setUrl(held.page(i));
        m_settings->setBool(u"LoadFavicons"_s, true);
        EXPECT_TRUE(controller().downloadFaviconForBookmark(bookmark));
        return bookmark;
    };
    Bookmark* a = addBookmark(held.page(0));
    Bookmark* b = direct(1);
    Bookmark* c = addBookmark(held.page(2));
    Bookmark* d = direct(3);
    Bookmark* e = addBookmark(held.page(4));
    ASSERT_TRUE(waitUntil([&] { return held.requestsOf(0) == 1; }));
    ASSERT_EQ(controller().runningCount(), 2);

    const QString uuidE = e->uuid();
    for (Bookmark* gone : {a, b, c, d})
        m_context->deleteObject(gone);
    m_context->processPendingChanges();
    // At most four rounds of releasing every held site; each waits for idle or for a fresh held
    // request.
    for (int round = 0; round < 4 && !controller().isIdle(); ++round) {
        for (auto& site : held.sites)
            site->release();
        waitUntil([&] { return controller().isIdle() || held.stats->unanswered > 0; });
    }
    ASSERT_TRUE(waitUntil([&] { return controller().isIdle(); }));
    settle();

    EXPECT_EQ(m_loaded, QStringList{uuidE});
    EXPECT_TRUE(e->icon()->hasSiteIcon());
    EXPECT_EQ(held.requested(), (QList<int>{0, 1, 4})); // C and D were dropped unasked
}

// Width 1: A and B form the running set, but only A has a connection. Deleting both cancels the
// whole set, so the next batch starts with C and B's site is never asked.
TEST_F(FaviconDownloadTest, CancellingTheWholeRunningSetStartsTheNextBatch)
{
    m_settings->setInteger(u"MaxConcurrentConnectionsCount"_s, 1);
    HeldSites held(3);
    Bookmark* a = addBookmark(held.page(0));
    Bookmark* b = addBookmark(held.page(1));
    Bookmark* c = addBookmark(held.page(2));
    ASSERT_TRUE(waitUntil([&] { return held.requestsOf(0) == 1; }));
    settle();
    ASSERT_EQ(controller().toDoCount(), 1);

    m_context->deleteObject(a);
    m_context->deleteObject(b);
    ASSERT_TRUE(waitUntil([&] { return held.requestsOf(2) == 1; }));
    held.sites[2]->release();
    ASSERT_TRUE(waitUntilLoaded(c));
    EXPECT_TRUE(c->icon()->hasSiteIcon());
    EXPECT_EQ(held.requestsOf(1), 0);
}

TEST_F(FaviconDownloadTest, AWidthBelowOneRunsOneDownloadAtATime)
{
    for (const qint64 width : {0, -3}) {
        SCOPED_TRACE(width);
        // Dropping the controller makes the next controller() call read the new width; each pass
        // also gets new sites with fresh stats.
        m_controller.reset();
        m_loaded.clear();
        m_settings->setInteger(u"MaxConcurrentConnectionsCount"_s, width);
        HeldSites held(3);
        QList<Bookmark*> bookmarks;
        for (int i = 0; i < 3; ++i)
            bookmarks << addBookmark(held.page(i));
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(waitUntil([&] { return held.requestsOf(i) == 1; }));
            settle();
            EXPECT_EQ(held.stats->unanswered, 1);
            held.sites[i]->release();
            ASSERT_TRUE(waitUntilLoaded(bookmarks[i]));
        }
        // Widths of 0 and -3 both keep at most one request unanswered at a time.
        EXPECT_EQ(held.stats->peakUnanswered, 1);
    }
}

TEST_F(FaviconDownloadTest, TheFaviconAddressComesFromTheBookmarkAddress)
{
    LocalHttpServer site([](const QByteArray& target) {
        return target == "/favicon.ico" ? image(pngOf(16, Qt::red)) : notFound();
    });
    const QString hostAndPort = u"127.0.0.1:%1"_s.arg(site.port());
    struct Case
    {
        QString url;
        bool accepted;
        QString logged;
    };
    const QList<Case> cases = {
        {u"//"_s + hostAndPort + u"/page"_s, true, {}},         // no scheme: http
        {u"http://"_s + hostAndPort + u"/a/b?c#d"_s, true, {}}, // only host and port are kept
        {u"http:///no-host"_s, false, u"Invalid URL: \"http:///no-host\" for bookmark titled: \"T\""_s},
        {u"http://"_s + hostAndPort + u"/"_s, false, u"Invalid UUID: \"\" for bookmark titled: \"T\""_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        controller();
        // Loading is off while the URL is set, so the explicit call below is the only request.
        m_settings->setBool(u"LoadFavicons"_s, false);
        auto* bookmark = m_context->insert<Bookmark>();
        bookmark->setTitle(u"T"_s);
        bookmark->setUrl(QUrl(c.url));
        m_settings->setBool(u"LoadFavicons"_s, true);
        if (!c.logged.isEmpty() && c.logged.contains(u"UUID"_s))
            bookmark->setUuid({});
        LogCapture log;
        // The site is shared by all cases, so only requests after this count belong to this case.
        const int before = int(site.targets().size());
        EXPECT_EQ(controller().downloadFaviconForBookmark(bookmark), c.accepted);
        ASSERT_TRUE(waitUntil([&] { return controller().isIdle(); }));
        if (c.accepted) {
            EXPECT_EQ(site.targets().mid(before), QList<QByteArray>{"/favicon.ico"});
            EXPECT_TRUE(bookmark->icon()->hasSiteIcon());
        } else {
            EXPECT_EQ(log.lines(), QStringList{c.logged});
        }
    }
}

// The store is saved while a download hangs and both controller and context are dropped; on
// reopening, the bookmark still loads as loading and its download starts again, so the site sees a
// second request.
TEST_F(FaviconDownloadTest, AnInterruptedDownloadRestartsWhenItsBookmarkIsLoaded)
{
    Response never = notFound();
    never.when = Response::When::Never;
    LocalHttpServer site([&](const QByteArray&) { return never; });
    QString uuid;
    {
        Bookmark* bookmark = addBookmark(site.url(u"/"_s));
        uuid = bookmark->uuid();
        ASSERT_TRUE(waitUntil([&] { return site.targets().size() == 1; }));
        ASSERT_TRUE(m_context->save().ok());
        // Quit while the download runs.
        m_controller.reset();
        m_context.reset();
    }
    site.setHandler([](const QByteArray&) { return image(pngOf(16, Qt::red)); });
    m_context = openContext();
    // The controller exists before the fetch, so it is registered when the bookmark is loaded from
    // the store.
    controller();
    Bookmark* bookmark = Queries(*m_context).fetchBookmarkWithUUID(uuid);
    ASSERT_TRUE(bookmark);
    EXPECT_TRUE(bookmark->isLoading());
    ASSERT_TRUE(waitUntilLoaded(bookmark));
    EXPECT_TRUE(bookmark->icon()->hasSiteIcon());
    EXPECT_EQ(site.targets().size(), 2);
}

} // namespace

int main(int argc, char** argv)
{
    // The application object provides the event loop that the servers, the controller and
    // waitUntil rely on.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
