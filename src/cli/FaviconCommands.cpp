/*
 * Reloads every bookmark's favicon. It checks the LoadFavicons setting, opens the store, installs
 * the downloader and asks each bookmark to fetch, then runs an event loop until the
 * DownloadController reports idle. A connection counts the loaded icons, site or built-in, and
 * queues a save every SaveEvery of them; a final save and the two counts end the run.
 */
#include "Cli.h"

#include "base/Settings.h"
#include "base/Text.h"
#include "icons/DownloadController.h"
#include "model/Queries.h"
#include "model/Store.h"

#include <QEventLoop>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {

// Example: saves are queued after the 200th, 400th and so on loaded icon, counting both kinds.
constexpr qint64 SaveEvery = 200;

int favicons(Cli& cli, QStringList args)
{
    if (!args.isEmpty())
        return cli.usageError(u"favicons takes no arguments"_s);
    if (!Settings::standard().boolForKey(u"LoadFavicons"_s))
        return cli.failure(
            u"favicons are turned off; turn them on with: quillfold-cli set LoadFavicons YES"_s);
    if (!cli.openStore())
        return 1;
    ObjectContext& context = cli.context();
    DownloadController& controller = installFaviconDownloader(context);
    qint64 stored = 0, builtIn = 0;
    // counter is the connection's context object, so the lambda, which captures locals by
    // reference, is disconnected when counter goes out of scope at return.
    QObject counter;
    QObject::connect(&controller, &DownloadController::faviconLoaded, &counter,
                     [&](const QString&, bool siteIcon) {
                         ++(siteIcon ? stored : builtIn);
                         // Saving now and then keeps what an interrupted run loaded, and keeps
                         // small the unsaved changes that every store query walks.
                         if ((stored + builtIn) % SaveEvery == 0)
                             QMetaObject::invokeMethod(
                                 &counter, [&cli] { cli.store().saveAction(); }, Qt::QueuedConnection);
                     });

    // Icons are never undoable; a one-shot command keeps no history at all.
    context.disableUndo();
    const auto bookmarks = Queries(context).fetchAllBookmarks();
    if (!bookmarks) {
        // The downloader is detached on this return path too.
        context.setFaviconDownloader(nullptr);
        return cli.failure(u"the bookmarks could not be read"_s);
    }
    qint64 loading = 0;
    for (Bookmark* bookmark : *bookmarks) {
        bookmark->fetchFavicon();
        // Only bookmarks that actually started loading are counted.
        if (bookmark->isLoading())
            ++loading;
    }
    cli.out() << format(u"Loading favicons of %ld of %ld bookmarks..."_s, loading, qint64(bookmarks->size()))
              << Qt::endl;

    // The loop is entered only while downloads are running, since it ends only on the controller's
    // idle signal.
    if (!controller.isIdle()) {
        QEventLoop loop;
        QObject::connect(&controller, &DownloadController::idle, &loop, &QEventLoop::quit);
        loop.exec();
    }
    context.setFaviconDownloader(nullptr);
    // A failed final save makes the status 1 without a line from this command.
    if (!cli.store().saveAction())
        return 1;
    cli.out() << format(u"Stored %ld icons; %ld fell back to the built-in image."_s, stored, builtIn) << '\n';
    return 0;
}

} // namespace

void registerFaviconCommands(Cli& cli)
{
    cli.addCommand(
        {u"favicons"_s,
         u"favicons                               reload every bookmark's favicon, wait until all ended"_s,
         favicons});
}

} // namespace quillfold
