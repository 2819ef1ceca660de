// Favicon downloads of many bookmarks on many local sites: how long the whole run takes
// with the default queue width, how many connections were open at once and how much
// memory the process needed. Usage: favicon_bench [BOOKMARKS] [HOSTS] [SAVE-EVERY] [LATENCY-MS]
#include "BenchSupport.h"

#include "LocalHttpServer.h"
#include "TestImages.h"

#include "base/Paths.h"
#include "base/Settings.h"
#include "icons/DownloadController.h"
#include "model/Entities.h"
#include "model/ObjectContext.h"
#include "model/Queries.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QThread>

#include <memory>
#include <vector>

using namespace Qt::StringLiterals;
using namespace quillfold;
using Response = test::LocalHttpServer::Response;

namespace {

// The sites live on a thread of their own, as remote servers would.
struct Sites
{
    Sites(int hosts, int latencyMs)
    {
        // The anchor object lives on the server thread, and work queued on it runs there.
        anchor.moveToThread(&thread);
        thread.start();
        // The blocking queued call runs the lambda on the server thread and waits for it to
        // finish. That wait is why capturing the constructor's locals by reference holds.
        QMetaObject::invokeMethod(
            &anchor,
            [&] {
                const QByteArray ico = test::icoOf({{16, Qt::red}, {32, Qt::green}, {48, Qt::blue}});
                const QByteArray png = test::pngOf(32, Qt::darkCyan);
                for (int i = 0; i < hosts; ++i) {
                    // Every fourth site has no icon of its own and sends the loader to the
                    // fallback service.
                    const bool hasIcon = i % 4 != 3;
                    // All servers, including the fallback, share one stats object, so its counts
                    // cover every request in the run.
                    servers.push_back(std::make_unique<test::LocalHttpServer>(
                        [hasIcon, ico, latencyMs](const QByteArray&) {
                            Response r =
                                hasIcon ? Response{200, ico, "image/x-icon"} : Response{404, {}, "text/html"};
                            // Each answer is delayed by latencyMs; 0 answers at once.
                            r.delayMs = latencyMs;
                            return r;
                        },
                        stats));
                }
                fallback = std::make_unique<test::LocalHttpServer>(
                    [png, latencyMs](const QByteArray&) {
                        Response r{200, png, "image/png"};
                        r.delayMs = latencyMs;
                        return r;
                    },
                    stats);
            },
            Qt::BlockingQueuedConnection);
    }
    ~Sites()
    {
        // The servers are destroyed on the thread they were created on, and this must happen
        // before quit(), while that thread still serves the blocking call.
        QMetaObject::invokeMethod(
            &anchor,
            [&] {
                servers.clear();
                fallback.reset();
            },
            Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }

    // The thread is declared before the anchor, so the anchor is destroyed first.
    QThread thread;
    QObject anchor;
    std::shared_ptr<test::ServerStats> stats = std::make_shared<test::ServerStats>();
    std::vector<std::unique_ptr<test::LocalHttpServer>> servers;
    std::unique_ptr<test::LocalHttpServer> fallback;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // Defaults are 2,000 bookmarks on 500 hosts, a save every 200 icons, and no latency.
    const int bookmarkCount = args.size() > 1 ? args[1].toInt() : 2000;
    const int hostCount = args.size() > 2 ? args[2].toInt() : 500;
    // Icons loaded between saves; 0 keeps every change unsaved until the end.
    const int saveEvery = args.size() > 3 ? args[3].toInt() : 200;
    // How long each server takes to answer.
    const int latencyMs = args.size() > 4 ? args[4].toInt() : 0;

    QTemporaryDir dir;
    Settings settings(dir.filePath(u"Quillfold.conf"_s));
    settings.registerDefaultsFromFile(QStringLiteral(QUILLFOLD_RESOURCES_DIR "/defaults.plist"));
    Settings::setStandard(&settings);
    QDir().mkpath(dir.filePath(u"data"_s));
    setApplicationSupportDirectory(dir.filePath(u"data"_s));

    Sites sites(hostCount, latencyMs);
    // The icon service's base URL points at the local fallback server, so lookups for sites
    // without an icon are answered locally.
    settings.setValue(u"FaviconServiceBaseURL"_s, sites.fallback->url(u"/"_s).toString());

    ObjectContext context;
    if (!context.open(dir.filePath(u"data/quillfold.db"_s)).ok())
        return 1;
    // LoadFavicons is off while the bookmarks are inserted and saved, and it is turned on only
    // just before the timed run.
    settings.setBool(u"LoadFavicons"_s, false);
    for (int i = 0; i < bookmarkCount; ++i) {
        auto* bookmark = context.insert<Bookmark>();
        bookmark->setTitle(u"Page %1"_s.arg(i));
        // Bookmark i goes to host i % hostCount with path /page/i; 2,000 bookmarks over 500 hosts
        // puts 4 on each host.
        bookmark->setUrl(sites.servers[size_t(i % hostCount)]->url(u"/page/%1"_s.arg(i)));
    }
    if (!context.save().ok())
        return 1;
    settings.setBool(u"LoadFavicons"_s, true);
    context.disableUndo();

    DownloadController controller(&context);
    // The controller becomes the context's favicon downloader, which the fetchFavicon calls below
    // go through.
    context.setFaviconDownloader(&controller);
    qint64 stored = 0, builtIn = 0;
    // A site icon counts as stored, anything else as built-in. With saveEvery 200, a save is
    // queued after the 200th, 400th and later icons, so it runs from the event loop and not inside
    // the signal.
    QObject::connect(&controller, &DownloadController::faviconLoaded, [&](const QString&, bool siteIcon) {
        ++(siteIcon ? stored : builtIn);
        // As the command line does: a save now and then keeps the unsaved changes small.
        if (saveEvery > 0 && (stored + builtIn) % saveEvery == 0)
            QMetaObject::invokeMethod(
                &controller, [&] { context.save(); }, Qt::QueuedConnection);
    });
    // This is the peak before any download starts, to compare with the final peak.
    const double memoryBefore = bench::peakMemoryMiB();

    bench::Stopwatch watch;
    // Fetching the bookmarks and queuing their icon requests is timed separately as askSeconds,
    // which is part of the total.
    const auto bookmarks = Queries(context).fetchAllBookmarks();
    for (Bookmark* bookmark : *bookmarks)
        bookmark->fetchFavicon();
    const double askSeconds = watch.seconds();
    QEventLoop loop;
    QObject::connect(&controller, &DownloadController::idle, &loop, &QEventLoop::quit);
    // The loop runs only if work is pending; an idle signal sent before exec() would otherwise be
    // missed and the wait would never end.
    if (!controller.isIdle())
        loop.exec();
    const double seconds = watch.seconds();
    watch.restart();
    // The final save is timed apart from the downloads.
    const bool saved = context.save().ok();
    const double saveSeconds = watch.seconds();

    std::printf("favicon_bench: %d bookmarks on %d local hosts answering after %d ms, queue width %d, saving "
                "every %d icons\n",
                bookmarkCount, hostCount, latencyMs, controller.queueWidth(), saveEvery);
    bench::report(u"all favicons loaded"_s, seconds, "s");
    bench::report(u"of which fetching the bookmarks and asking for their icons"_s, askSeconds, "s");
    // For example, 2,000 icons in 4 s gives 500 per second.
    bench::report(u"favicons per second"_s, double(stored + builtIn) / seconds, "1/s");
    bench::report(u"save of the icons"_s, saveSeconds, saved ? "s" : "s (failed)");
    bench::report(u"icons stored"_s, double(stored), "");
    bench::report(u"built-in images"_s, double(builtIn), "");
    // The counters come from the servers' shared stats and are read atomically.
    bench::report(u"requests served"_s, double(sites.stats->requests.load()), "");
    bench::report(u"peak open connections"_s, double(sites.stats->peakOpenConnections.load()), "");
    bench::report(u"peak requests in flight"_s, double(sites.stats->peakUnanswered.load()), "");
    bench::report(u"peak memory before the downloads"_s, memoryBefore, "MiB");
    bench::report(u"peak memory (process, servers included)"_s, bench::peakMemoryMiB(), "MiB");
    // The downloader is detached from the context before the controller, declared later, is
    // destroyed ahead of it.
    context.setFaviconDownloader(nullptr);
    Settings::setStandard(nullptr);
    return 0;
}
