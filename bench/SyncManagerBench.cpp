// Cloud sync through the desktop program's sync manager (and so through the zip wrapper)
// between two stores in one process: a store of N generated bookmarks (default 10,000)
// connects and sends everything, an empty store connects and receives it, then 100
// retitles go across, then a sync with nothing new. Wall time and the bytes in the cloud
// folder next to the store file.
//   syncmanager_bench [N]
#include "BenchSupport.h"
#include "StoreGenerator.h"

#include "base/Paths.h"
#include "base/Settings.h"
#include "model/Entities.h"
#include "model/Queries.h"
#include "model/Store.h"
#include "sync/EnsemblesSyncManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>

using namespace Qt::StringLiterals;
using namespace quillfold;
using namespace quillfold::bench;

namespace {

qint64 folderBytes(const QString& path)
{
    qint64 total = 0;
    QDirIterator it(path, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        total += it.nextFileInfo().size();
    return total;
}

struct Machine
{
    // Each store is created and set up while the application support directory points at dir, and
    // the directory is cleared before the manager is attached. The stores of a and b therefore
    // land in separate folders.
    explicit Machine(const QString& dir)
    {
        QDir().mkpath(dir);
        setApplicationSupportDirectory(dir);
        store = std::make_unique<Store>();
        context = store->managedObjectContext();
        store->setUpContents();
        setApplicationSupportDirectory({});
        manager.setManagedObjectContext(context);
    }
    bool connect()
    {
        bool ok = false;
        // The completion captures ok by reference, so connect reports success only if it has
        // already run without an error when connectToSyncService returns.
        manager.connectToSyncService(SyncServiceCloudFolder, [&](std::optional<Error> e) { ok = !e; });
        return ok;
    }
    bool sync()
    {
        bool ok = false;
        // As with connect, the result reflects a completion that has run before the call returns;
        // a later call leaves ok false.
        manager.synchronizeWithCompletion([&](std::optional<Error> e) { ok = !e; });
        return ok;
    }
    // Members are destroyed in reverse order, so the manager goes before the store that owns the
    // context it was given.
    std::unique_ptr<Store> store;
    ObjectContext* context = nullptr;
    EnsemblesSyncManager manager;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    QTemporaryDir dir;
    // The settings live in the temporary folder and hold defaults from the resources file.
    // Favicons are off, and the cloud folder path is set before any machine connects. The settings
    // are installed as the standard ones until they are reset at the end.
    Settings settings(dir.filePath(u"Quillfold.conf"_s));
    settings.registerDefaultsFromFile(QStringLiteral(QUILLFOLD_RESOURCES_DIR "/defaults.plist"));
    settings.setBool(u"LoadFavicons"_s, false);
    settings.setValue(u"CloudFolderPath"_s, dir.filePath(u"cloud"_s));
    Settings::setStandard(&settings);
    QDir().mkpath(dir.filePath(u"cloud"_s));
    const QString name = u"sync manager, %1 bookmarks: "_s.arg(count);

    Machine a(dir.filePath(u"a"_s));
    // The bookmarks are generated and saved before the stopwatch starts, so the first figure is
    // connect time alone.
    generateBookmarks(*a.context, count);
    a.context->save();
    Stopwatch watch;
    const bool sent = a.connect();
    report(name + u"first sync, sending"_s, sent ? watch.seconds() : -1, "s");

    // The second store is created only after the first has sent, so it starts empty and receives
    // everything on connect.
    Machine b(dir.filePath(u"b"_s));
    watch.restart();
    const bool received = b.connect();
    report(name + u"first sync, empty receiving store"_s, received ? watch.seconds() : -1, "s");
    report(name + u"bookmarks received"_s, double(Queries(*b.context).fetchAllBookmarks()->size()), "");
    report(name + u"cloud folder"_s, double(folderBytes(dir.filePath(u"cloud"_s))) / 1048576.0, "MiB");
    report(name + u"store file"_s, double(QFileInfo(a.context->storePath()).size()) / 1048576.0, "MiB");

    // Up to 100 bookmarks are retitled and saved, giving the incremental sync a known number of
    // changes.
    const QList<Bookmark*> bookmarks = *Queries(*a.context).fetchAllBookmarks();
    for (int i = 0; i < 100 && i < bookmarks.size(); ++i)
        bookmarks[i]->setTitle(u"Retitled %1"_s.arg(i));
    a.context->save();
    // The cloud size is taken before the send, so the KiB figure is only what the retitles added.
    const qint64 before = folderBytes(dir.filePath(u"cloud"_s));
    watch.restart();
    const bool up = a.sync();
    report(name + u"100 changes, sending"_s, up ? watch.seconds() : -1, "s");
    watch.restart();
    const bool down = b.sync();
    report(name + u"100 changes, receiving"_s, down ? watch.seconds() : -1, "s");
    report(name + u"cloud bytes of 100 changes"_s,
           double(folderBytes(dir.filePath(u"cloud"_s)) - before) / 1024.0, "KiB");
    watch.restart();
    const bool idle = b.sync();
    report(name + u"sync with nothing new"_s, idle ? watch.seconds() : -1, "s");
    // Peak memory covers the whole process, with both stores and their managers together.
    report(name + u"peak memory (both stores)"_s, peakMemoryMiB(), "MiB");
    // The standard pointer is reset before the local settings object is destroyed.
    Settings::setStandard(nullptr);
    return 0;
}
