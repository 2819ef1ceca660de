// Builds a store of N bookmarks (default 100,000) with tags, generated deterministically;
// saves it, reopens it and counts, then runs `quillfold-cli info` on it as a user would.
//   store_bench [N] [--keep DIR]
#include "BenchSupport.h"

#include "base/Paths.h"
#include "base/Settings.h"
#include "model/Queries.h"
#include "model/Store.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>



#include <random>

using namespace Qt::StringLiterals;
using namespace quillfold;
using namespace quillfold::bench;

namespace {

QString word(std::mt19937& rng)
{
    static const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "qu", "ill", "fold"};
    std::uniform_int_distribution<int> count(2, 4), pick(0, 11);
    QString w;
    for (int i = count(rng); i > 0; --i)
        w += QString::fromLatin1(syllables[pick(rng)]);
    return w;
}

} // namespace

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
    QDir(dataDir).removeRecursively();
    Settings settings(temp.filePath(u"Quillfold.conf"_s));
    settings.registerDefaultsFromFile(QStringLiteral(QUILLFOLD_RESOURCES_DIR "/defaults.plist"));
    settings.setBool(u"LoadFavicons"_s, false);
    Settings::setStandard(&settings);
    setApplicationSupportDirectory(dataDir);

    std::mt19937 rng(20261212);
    QStringList vocabulary;
    for (int i = 0; i < 2000; ++i)
        vocabulary << word(rng) + QString::number(i);

    {
        Store store;
        store.setUpContents();
        ObjectContext& context = *store.managedObjectContext();
        Queries q(context);
        context.disableUndo();

        Stopwatch build;
        QList<Box*> boxes{q.fetchInbox()};
        for (int i = 0; i < 49; ++i) {
            auto* box = context.insert<Box>();
            box->setName(u"Box %1"_s.arg(i));
            box->setParent(q.fetchBoxesGroup());
            box->setSortIndex(i + 1);
            boxes << box;
        }
        QHash<QString, Tag*> tags;
        std::uniform_int_distribution<int> boxPick(0, int(boxes.size()) - 1), tagCount(0, 3),
            tagPick(0, int(vocabulary.size()) - 1), label(0, 7);
        for (int i = 0; i < count; ++i) {
            auto* b = context.insert<Bookmark>();
            b->setTitle(word(rng) + u' ' + word(rng) + u' ' + QString::number(i));
            b->setUrl(QUrl(u"https://%1.example.com/%2/%3"_s.arg(word(rng)).arg(i).arg(word(rng))));
            if (i % 3 == 0)
                b->setNote(u"Note about "_s + word(rng) + u' ' + word(rng));
            if (i % 5 == 0)
                b->setLabel(label(rng));
            b->setBox(boxes.at(boxPick(rng)));
            for (int t = tagCount(rng); t > 0; --t) {
                const QString s = vocabulary.at(tagPick(rng));
                Tag*& tag = tags[s];
                if (!tag) {
                    tag = context.insert<Tag>();
                    tag->setString(s);
                }
                if (!b->toMany(u"tags"_s).contains(tag))
                    b->addToMany(u"tags"_s, tag);
            }
        }
        report(u"build %1 bookmarks in memory"_s.arg(count), build.seconds(), "s");
        context.enableUndo();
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
        const qint64 untagged = q.fetchSortedSmartBoxes()->last()->bookmarksCount();
        report(u"count bookmarks, tags and the Untagged box"_s, counting.seconds(), "s");
        report(u"bookmarks"_s, double(bookmarks), "");
        report(u"tags"_s, double(tagCount), "");
        report(u"untagged"_s, double(untagged), "");
        report(u"objects loaded while counting"_s, double(context.loadedObjectCount()), "");
    }

    // The command line as a user runs it, in a fresh process, which reports its own peak
    // memory (VmHWM) on stderr.
    double best = 1e9;
    double peakKiB = 0;
    for (int run = 0; run < 5; ++run) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"QUILLFOLD_REPORT_PEAK_MEMORY"_s, u"1"_s);
        p.setProcessEnvironment(env);
        Stopwatch info;
        p.start(QStringLiteral(QUILLFOLD_CLI_PATH), {u"--data-dir"_s, dataDir, u"info"_s});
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
