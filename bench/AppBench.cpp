// The desktop program's start-up and hand-over:
//   app_bench [N] [--runs R] [--keep DIR]
// - start to the Inbox list drawn (then quit), on the first-run store and on a store whose
//   Inbox holds N bookmarks (default 100,000), with the peak memory of each;
// - a link handed from a second start to the running program: the second process ends
//   once the first has stored the bookmark, so its run time is the hand-over's.
// The program runs on the offscreen platform without a session bus, in a private home.
#include "BenchSupport.h"
#include "NetscapeGenerator.h"
#include "ProcessMeasure.h"
#include "app/platform/SingleInstance.h"
#include "model/Database.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cstring>

using namespace Qt::StringLiterals;
using namespace quillfold;
using namespace quillfold::bench;

namespace {

QStringList environmentFor(const QDir& home)
{
    return {u"HOME="_s + home.path(),
            u"XDG_CONFIG_HOME="_s + home.filePath(u"config"_s),
            u"XDG_DATA_HOME="_s + home.filePath(u"data"_s),
            u"XDG_CACHE_HOME="_s + home.filePath(u"cache"_s),
            u"XDG_RUNTIME_DIR="_s + home.filePath(u"run"_s),
            u"QT_QPA_PLATFORM=offscreen"_s,
            u"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/quillfold-bench"_s};
}

QDir makeHome(const QString& path)
{
    QDir home(path);
    for (const char* sub : {"config", "data/Quillfold", "cache", "run"})
        home.mkpath(QString::fromLatin1(sub));
    QFile::setPermissions(home.filePath(u"run"_s), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return home;
}

bool run(const QStringList& command, const QStringList& environment)
{
    return runMeasured(command, environment).ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 3 && std::strcmp(argv[1], "--measure") == 0)
        return measureChild(argv + 2);
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    int runs = 3;
    if (const qsizetype i = args.indexOf(u"--runs"_s); i >= 0 && i + 1 < args.size()) {
        runs = std::max(1, args.at(i + 1).toInt());
        args.remove(i, 2);
    }
    QString keep;
    if (const qsizetype i = args.indexOf(u"--keep"_s); i >= 0 && i + 1 < args.size()) {
        keep = args.at(i + 1);
        args.remove(i, 2);
    }
    const qsizetype n = args.isEmpty() ? 100000 : args.first().toLongLong();
    const QString program = QStringLiteral(QUILLFOLD_PATH);
    const QString cli = QStringLiteral(QUILLFOLD_CLI_PATH);
    QTemporaryDir temp;
    const QDir work(keep.isEmpty() ? temp.path() : keep);
    // The stores are made once and kept with --keep.
    const bool made = QFile::exists(work.filePath(u"full/data/Quillfold/quillfold.db"_s));

    // The first-run store, and one whose Inbox holds n bookmarks (an import, moved there).
    const QDir empty = makeHome(work.filePath(u"empty"_s));
    const QDir full = makeHome(work.filePath(u"full"_s));
    for (const QDir& home : {empty, full}) {
        if (made)
            break;
        const QStringList env = environmentFor(home);
        run({cli, u"set"_s, u"LoadFavicons"_s, u"NO"_s}, env);
        // Not a first run: no bubble, as on every later start.
        run({program}, env + QStringList{u"QUILLFOLD_QUIT_WHEN_SHOWN=1"_s});
    }
    if (!made) {
        const QString file = temp.filePath(u"bookmarks.html"_s);
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly) || out.write(generateBookmarkFile(n).html) < 0)
            return 1;
        out.close();
        const Run imported = runMeasured({cli, u"import"_s, file}, environmentFor(full));
        if (!imported.ok) {
            std::fprintf(stderr, "the import failed\n");
            return 1;
        }
        Database db;
        if (!db.open(full.filePath(u"data/Quillfold/quillfold.db"_s), Database::OpenMode::ReadWrite))
            return 1;
        const Status moved =
            db.exec(u"UPDATE Bookmark SET box_id = (SELECT id FROM BaseNode WHERE identifier LIKE "
                    "'inbox-%') WHERE box_id IS NOT NULL"_s);
        if (!moved) {
            std::fprintf(stderr, "moving the bookmarks failed: %s\n", qPrintable(moved.error().description));
            return 1;
        }
    }

    const Run emptyStart =
        bestOf(runs, {program}, environmentFor(empty) + QStringList{u"QUILLFOLD_QUIT_WHEN_SHOWN=1"_s});
    const Run fullStart =
        bestOf(runs, {program}, environmentFor(full) + QStringList{u"QUILLFOLD_QUIT_WHEN_SHOWN=1"_s});
    if (!emptyStart.ok || !fullStart.ok) {
        std::fprintf(stderr, "a start failed\n");
        return 1;
    }
    report(u"start to Inbox list drawn, first-run store"_s, emptyStart.seconds, "s");
    report(u"peak memory, first-run store"_s, emptyStart.peakMiB, "MiB");
    report(u"start to Inbox list drawn, %1 bookmarks in the Inbox"_s.arg(n), fullStart.seconds, "s");
    report(u"peak memory, %1 bookmarks in the Inbox"_s.arg(n), fullStart.peakMiB, "MiB");
    report(u"start time added by %1 bookmarks"_s.arg(n), fullStart.seconds - emptyStart.seconds, "s");
    // Processor time is steadier than wall time on a machine that does other work.
    report(u"processor time of the start, first-run store"_s, emptyStart.cpuSeconds, "s");
    report(u"processor time of the start, %1 bookmarks in the Inbox"_s.arg(n), fullStart.cpuSeconds, "s");

    // Hand-over: the running program on the full store takes links from later starts.
    QProcess first;
    first.setProgram(program);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& e : environmentFor(full))
        env.insert(e.section(u'=', 0, 0), e.section(u'=', 1));
    first.setProcessEnvironment(env);
    first.setStandardOutputFile(QProcess::nullDevice());
    first.setStandardErrorFile(work.filePath(u"program.log"_s));
    first.start();
    qputenv("XDG_RUNTIME_DIR", full.filePath(u"run"_s).toUtf8());
    SingleInstance probe;
    bool ready = false;
    for (int i = 0; i < 300 && !ready; ++i) {
        ready = probe.isRunningElsewhere() && probe.sendReopen(500);
        if (!ready)
            QThread::msleep(100);
    }
    if (!ready) {
        std::fprintf(stderr, "the program did not come up\n");
        return 1;
    }
    Run best;
    for (int i = 0; i < std::max(runs, 5); ++i) {
        const QString link =
            u"quillfold-app:url=https%3A%2F%2Fhandover.example%2F%1&title=Hand%20over%20%1"_s.arg(i);
        const Run r = runMeasured({program, link}, environmentFor(full));
        if (r.ok && (!best.ok || r.seconds < best.seconds))
            best = r;
    }
    report(u"hand-over of a link from a second start to the store, %1 bookmarks"_s.arg(n), best.seconds, "s");
    first.terminate();
    if (!first.waitForFinished(40000)) {
        std::fprintf(stderr, "the program did not quit: %s\n", qPrintable(first.errorString()));
        first.kill();
        first.waitForFinished();
    }
    return 0;
}
