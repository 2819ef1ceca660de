// Builds a store of N bookmarks (default 100,000) with tags, generated deterministically;
// saves it, reopens it and counts, then runs `quillfold-cli info` on it as a user would.
//   store_bench [N] [--keep DIR]
#include "BenchSupport.h"
#include "StoreGenerator.h"

#include "base/Paths.h"
#include "base/Settings.h"
#include "model/Queries.h"
#include "model/Store.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>




using namespace Qt::StringLiterals;
using namespace quillfold;
using namespace quillfold::bench;


int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString keep;
    if (const qsizetype i = args.indexOf(u"--keep"_s); i >= 0 && i + 1 < args.size()) {
        keep = args.at(i + 1);
        args.remove(i, 2);
    }
    const int count = args.isEmpty() ? 100000 : args.first().toInt();

    QTemporaryDir temp;
    const QString dataDir = keep.isEmpty() ? temp.filePath(u"data"_s) : keep;
    // The data folder is emptied first so the build starts from nothing, and this includes a
    // folder given with --keep.
    QDir(dataDir).removeRecursively();
    Settings settings(temp.filePath(u"Quillfold.conf"_s));
    settings.registerDefaultsFromFile(QStringLiteral(QUILLFOLD_RESOURCES_DIR "/defaults.plist"));
    settings.setBool(u"LoadFavicons"_s, false);
    // The settings are installed as the standard before any Store is created and cleared only at
    // exit.
    Settings::setStandard(&settings);
    setApplicationSupportDirectory(dataDir);

    {
        // The block destroys the first Store before the reopen, so the reopen reads what was
        // saved.
        Store store;
        store.setUpContents();
        ObjectContext& context = *store.managedObjectContext();
        const double built = generateBookmarks(context, count);
        report(u"build %1 bookmarks in memory"_s.arg(count), built, "s");
        Stopwatch save;
        const Status saved = context.save();
        if (!saved) {
            std::fprintf(stderr, "save failed: %s\n", qPrintable(saved.error().debugDescription()));
            return 1;
        }
        report(u"save %1 bookmarks"_s.arg(count), save.seconds(), "s");
        report(u"peak memory after build and save"_s, peakMemoryMiB(), "MiB");
    }

    {
        // The reopen time includes setUpContents and creating the Queries object.
        Stopwatch reopen;
        Store store;
        store.setUpContents();
        ObjectContext& context = *store.managedObjectContext();
        Queries q(context);
        const double opened = reopen.seconds();
        report(u"reopen store"_s, opened, "s");
        Stopwatch counting;
        const qint64 bookmarks = q.totalBookmarksCount();
        const qint64 tagCount = q.totalTagsCount();
        // The last of the sorted smart boxes is counted as the Untagged box.
        const qint64 untagged = q.fetchSortedSmartBoxes()->last()->bookmarksCount();
        report(u"count bookmarks, tags and the Untagged box"_s, counting.seconds(), "s");
        report(u"bookmarks"_s, double(bookmarks), "");
        report(u"tags"_s, double(tagCount), "");
        report(u"untagged"_s, double(untagged), "");
        // Shows how many objects the three counts needed to load.
        report(u"objects loaded while counting"_s, double(context.loadedObjectCount()), "");
    }

    // The command line as a user runs it, in a fresh process, which reports its own peak
    // memory (VmHWM) on stderr.
    double best = 1e9;
    double peakKiB = 0;
    // Five fresh processes: the best wall time is kept with process start included, and the peak
    // is the highest VmHWM reported.
    for (int run = 0; run < 5; ++run) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"QUILLFOLD_REPORT_PEAK_MEMORY"_s, u"1"_s);
        p.setProcessEnvironment(env);
        Stopwatch info;
        p.start(QStringLiteral(QUILLFOLD_CLI_PATH), {u"--data-dir"_s, dataDir, u"info"_s});
        // Waits at most 60 s; the time is taken after the wait whether or not the process ended.
        p.waitForFinished(60000);
        best = std::min(best, info.seconds());
        if (p.exitCode() != 0) {
            std::fprintf(stderr, "quillfold-cli failed: %s\n", p.readAllStandardError().constData());
            return 1;
        }
        for (const QByteArray& line : p.readAllStandardError().split('\n')) {
            if (line.startsWith("VmHWM:"))
                peakKiB = std::max(peakKiB, line.mid(6).trimmed().split(' ').first().toDouble());
        }
    }
    report(u"quillfold-cli info (best of 5, including process start)"_s, best, "s");
    report(u"quillfold-cli info peak memory"_s, peakKiB / 1024.0, "MiB");
    Settings::setStandard(nullptr);
    return 0;
}
