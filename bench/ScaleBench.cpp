// Commands that walk many objects, on a store made by importing a generated browser file of
// N links (default 100,000): listing All Bookmarks and the imported box as JSON, the broad
// text search as JSON and the HTML export, each through quillfold-cli in a fresh process
// (wall time and peak memory, best of three), side by side with buku on the same links
// (when installed) and with the floor: the sqlite3 shell writing the same columns with
// their tags as JSON. Also what one loaded bookmark costs in memory.
//   scale_bench [N] [--keep DIR] [--runs R]
#include "BenchSupport.h"
#include "NetscapeGenerator.h"
#include "ProcessMeasure.h"

#include "base/Settings.h"
#include "model/Database.h"
#include "model/Entities.h"
#include "model/ObjectContext.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <malloc.h>

#include <cstring>

using namespace Qt::StringLiterals;
using namespace quillfold;
using namespace quillfold::bench;

namespace {

// Path of the command-line program, fixed at build time; every quillfold run below starts from it
// with --data-dir pointing at the generated store.
QString cli()
{
    return QStringLiteral(QUILLFOLD_CLI_PATH);
}

// The columns `list --json` writes, tags as a JSON array, in the shell's own JSON.
QString floorQuery(const QString& where, const QString& orderBy)
{
    // Selects the columns that list writes, with three joins. A correlated subquery gathers each
    // bookmark's tag strings into a JSON array. Left joins keep bookmarks with no box or no icon,
    // and hasIcon comes out as 0 or 1. An empty where leaves the WHERE clause out. Otherwise
    // "WHERE <where> " goes before ORDER BY, so where "b.box_id = 7" with orderBy "b.title" ends
    // in "... WHERE b.box_id = 7 ORDER BY b.title".
    return u"SELECT b.uuid, x.name AS box, b.title, b.smartURLString AS url, b.note, "
           "(SELECT json_group_array(t.string) FROM Bookmark_tags j JOIN Tag t ON t.id = j.member "
           "WHERE j.owner = b.id) AS tags, b.label, b.visits, b.dateCreated, b.dateLastVisited, "
           "b.dateModified, "
           "i.image IS NOT NULL AS hasIcon FROM Bookmark b LEFT JOIN BaseNode x ON x.id = b.box_id "
           "LEFT JOIN BookmarkIcon i ON i.id = b.icon_id "_s +
           (where.isEmpty() ? QString() : u"WHERE "_s + where + u' ') + u"ORDER BY "_s + orderBy;
}

// buku's table, as buku 4.7 creates it (BukuDb.initdb), filled from our store: title in
// metadata, tags as ",a,b," in lower case, the note in desc.
bool fillBuku(const QString& store, const QString& bukuDb)
{
    // Deleting any earlier file makes each fill start from an empty table; otherwise INSERT OR
    // IGNORE would keep rows left from a previous run.
    QFile::remove(bukuDb);
    Database db;
    if (!db.open(bukuDb, Database::OpenMode::ReadWriteCreate))
        return false;
    // The store is attached as schema q, so one INSERT ... SELECT copies rows across the two
    // files. Single quotes in the path are doubled to keep the ATTACH literal valid. Tags are
    // lower-cased, de-duplicated, sorted and wrapped in commas, so "Foo" and "bar" become
    // ",bar,foo,". An untagged bookmark gets "," because concatenating with NULL gives NULL.
    // Bookmarks with no address are left out, and later rows with an address already present are
    // dropped against the UNIQUE URL column.
    const QStringList steps = {
        u"CREATE TABLE if not exists bookmarks (id integer PRIMARY KEY, URL text NOT NULL UNIQUE, "
        "metadata text default '', tags text default ',', desc text default '', flags integer default 0)"_s,
        u"ATTACH DATABASE '%1' AS q"_s.arg(QString(store).replace(u'\'', u"''"_s)),
        u"INSERT OR IGNORE INTO bookmarks (URL, metadata, tags, desc, flags) "
        "SELECT b.smartURLString, coalesce(b.title, ''), "
        "coalesce(',' || (SELECT group_concat(s, ',') FROM (SELECT DISTINCT lower(t.string) AS s "
        "FROM q.Bookmark_tags j JOIN q.Tag t ON t.id = j.member WHERE j.owner = b.id ORDER BY 1)) || ',', "
        "','), "
        "coalesce(b.note, ''), 0 FROM q.Bookmark b WHERE b.smartURLString IS NOT NULL ORDER BY b.id"_s,
        u"DETACH DATABASE q"_s,
    };
    // Steps run in order and the first failure returns false; the caller then treats the reference
    // program as absent.
    for (const QString& sql : steps) {
        if (!db.exec(sql))
            return false;
    }
    return true;
}

// A failed run reports -1 for both times so it cannot pass for a fast one; peak memory is reported
// either way.
void reportRun(const QString& name, const Run& run)
{
    report(name + u", time"_s, run.ok ? run.seconds : -1, "s");
    report(name + u", processor time"_s, run.ok ? run.cpuSeconds : -1, "s");
    report(name + u", peak memory"_s, run.peakMiB, "MiB");
}

// Nothing is printed if either run failed or the reference took no time. Otherwise it prints the
// wall-time ratio ours/reference, plus the processor-time ratio when the reference recorded one. A
// timeFactor of 0 stops there. Otherwise it prints a target line, which is met when the ratio is
// at most timeFactor and, if memoryMiB > 0, our peak is at most memoryMiB. For example, 3.0 s
// against 1.2 s with factor 2 gives a ratio of 2.5, so missed.
void verdict(const QString& name, const Run& ours, const Run& reference, double timeFactor, double memoryMiB)
{
    if (!ours.ok || !reference.ok || reference.seconds <= 0)
        return;
    const double ratio = ours.seconds / reference.seconds;
    report(name + u", time ratio"_s, ratio, "x");
    if (reference.cpuSeconds > 0)
        report(name + u", processor time ratio"_s, ours.cpuSeconds / reference.cpuSeconds, "x");
    if (timeFactor <= 0)
        return;
    std::printf("%s: target within %.0fx%s: %s\n", qPrintable(name), timeFactor,
                memoryMiB > 0 ? qPrintable(u" and at most %1 MB"_s.arg(memoryMiB)) : "",
                ratio <= timeFactor && (memoryMiB <= 0 || ours.peakMiB <= memoryMiB) ? "met" : "missed");
    // Flushed at once so each result is visible before the next, possibly long, run starts, even
    // when stdout is a file or pipe and so fully buffered.
    std::fflush(stdout);
}

// Heap bytes in use, as the allocator counts them.
double heapBytes()
{
    // Counts only the bytes the allocator has handed out and not yet freed; the difference between
    // two readings is what the code between them kept allocated.
    return double(mallinfo2().uordblks);
}

} // namespace

int main(int argc, char** argv)
{
    // argc > 3 requires "--measure", a result file and at least a program name. This check comes
    // before QCoreApplication is built, so the measuring copy stays as lean as runMeasured needs.
    if (argc > 3 && std::strcmp(argv[1], "--measure") == 0)
        return measureChild(argv + 2);
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString keep;
    if (const qsizetype i = args.indexOf(u"--keep"_s); i >= 0 && i + 1 < args.size()) {
        keep = args.at(i + 1);
        args.remove(i, 2);
    }
    int runs = 3;
    if (const qsizetype i = args.indexOf(u"--runs"_s); i >= 0 && i + 1 < args.size()) {
        // At least one run, so the best-of loops always have a result; a value that is not a
        // number gives 0 and so 1.
        runs = std::max(1, args.at(i + 1).toInt());
        args.remove(i, 2);
    }
    // N is the first argument left once the options are removed; text that is not a number gives
    // 0.
    const qsizetype n = args.isEmpty() ? 100000 : args.first().toLongLong();
    const QString tag = QString::number(n) + u" links: "_s;

    QTemporaryDir temp;
    // With --keep the generated file, store and exports stay in that directory; otherwise they go
    // to a temporary directory removed at exit.
    const QDir work(keep.isEmpty() ? temp.path() : keep);
    QDir().mkpath(work.path());
    // Every quillfold run gets its config and cache under the work directory, kept apart from the
    // user's own.
    const QStringList environment = {u"XDG_CONFIG_HOME="_s + work.filePath(u"config"_s),
                                     u"XDG_CACHE_HOME="_s + work.filePath(u"cache"_s)};

    // The store: an import of the generated file, made once and kept with --keep.
    const QString file = work.filePath(u"bookmarks-%1.html"_s.arg(n));
    const QString data = work.filePath(u"data-%1"_s.arg(n));
    const QString store = QDir(data).filePath(u"quillfold.db"_s);
    // The store is built only when its file is missing, so a kept directory skips the import on
    // later invocations; the import time is reported but never compared.
    if (!QFile::exists(store)) {
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly) || out.write(generateBookmarkFile(n).html) < 0)
            return 1;
        out.close();
        // The setting is changed through the program itself before the import, so the import runs
        // with favicons off; this run's result is not checked.
        runMeasured({cli(), u"--data-dir"_s, data, u"set"_s, u"LoadFavicons"_s, u"NO"_s}, environment);
        const Run imported = runMeasured({cli(), u"--data-dir"_s, data, u"import"_s, file}, environment);
        if (!imported.ok) {
            std::fprintf(stderr, "the import failed\n");
            return 1;
        }
        report(tag + u"import to make the store (not compared)"_s, imported.seconds, "s");
    }

    // The imported box: the one holding most bookmarks.
    QString importedBox, importedBoxId;
    qint64 bookmarks = 0;
    {
        Database db;
        if (!db.open(store, Database::OpenMode::ReadOnly))
            return 1;
        // Groups bookmarks by box, largest first, and keeps one row. Its uuid names the box for
        // list --box, and its numeric id goes into the floor's WHERE. Bookmarks without a box drop
        // out of the inner join.
        auto stmt =
            db.prepare(u"SELECT x.uuid, x.id, count(*) FROM Bookmark b JOIN BaseNode x ON x.id = b.box_id "
                       "GROUP BY b.box_id ORDER BY count(*) DESC LIMIT 1"_s);
        // An empty store gives no row, and the bench exits with 1.
        if (!stmt || !stmt->step())
            return 1;
        importedBox = stmt->columnText(0);
        importedBoxId = QString::number(stmt->columnInt64(1));
        bookmarks = db.scalar(u"SELECT count(*) FROM Bookmark"_s)->toLongLong();
    }
    report(tag + u"bookmarks in the store"_s, double(bookmarks), "");

    // Searches PATH; an empty result means the reference columns are skipped.
    const QString buku = QStandardPaths::findExecutable(u"buku"_s);
    const QString bukuHome = work.filePath(u"buku-%1"_s.arg(n));
    // Both variables point at a folder of its own for this N, where the database is filled below,
    // so the reference runs stay apart from any existing data.
    const QStringList bukuEnvironment = {u"XDG_DATA_HOME="_s + bukuHome, u"HOME="_s + bukuHome};
    bool haveBuku = false;
    if (!buku.isEmpty()) {
        QDir().mkpath(bukuHome + u"/buku"_s);
        // The comparison runs only if the fill succeeded.
        haveBuku = fillBuku(store, bukuHome + u"/buku/bookmarks.db"_s);
        std::printf("note: buku's database is filled directly with the sqlite3 library in buku's own schema "
                    "(table bookmarks as buku 4.7 creates it), from the same store: an import through buku "
                    "itself takes about 30 minutes for 100,000 links\n");
    } else {
        std::printf("note: buku is not installed; its columns are skipped\n");
    }
    std::fflush(stdout);

    const QStringList quillfold = {cli(), u"--data-dir"_s, data};
    // The floor opens the store read-only and prints JSON itself, so it writes the same shape
    // without changing the file.
    const QStringList shell = {u"sqlite3"_s, u"-json"_s, u"-readonly"_s, store};

    // All Bookmarks as JSON.
    const Run allOurs = bestOf(
        runs, quillfold + QStringList{u"list"_s, u"--box"_s, u"All Bookmarks"_s, u"--json"_s}, environment);
    // No WHERE: every bookmark, ordered by title.
    const Run allFloor = bestOf(runs, shell + QStringList{floorQuery({}, u"b.title"_s)});
    reportRun(tag + u"list --box 'All Bookmarks' --json (quillfold)"_s, allOurs);
    if (haveBuku) {
        const Run bukuList =
            bestOf(runs, {buku, u"--nostdin"_s, u"--nc"_s, u"-p"_s, u"-j"_s}, bukuEnvironment);
        reportRun(tag + u"buku -p -j"_s, bukuList);
        // Factor 0: only ratios are printed, with no target.
        verdict(tag + u"list All Bookmarks against buku -p -j"_s, allOurs, bukuList, 0, 0);
    }
    reportRun(tag + u"floor: sqlite3 -json, same columns with tags, by title"_s, allFloor);
    // Target: at most twice the floor's wall time and at most 120 MiB peak.
    verdict(tag + u"list All Bookmarks against the floor"_s, allOurs, allFloor, 2, 120);

    // The imported box as JSON (sorted by title in natural order).
    const Run boxOurs =
        bestOf(runs, quillfold + QStringList{u"list"_s, u"--box"_s, importedBox, u"--json"_s}, environment);
    const Run boxFloor =
        bestOf(runs, shell + QStringList{floorQuery(u"b.box_id = "_s + importedBoxId, u"b.title"_s)});
    reportRun(tag + u"list --box <the imported box> --json (quillfold)"_s, boxOurs);
    reportRun(tag + u"floor: sqlite3 -json of the imported box"_s, boxFloor);
    verdict(tag + u"list the imported box against the floor"_s, boxOurs, boxFloor, 2, 120);

    // The broad text search (title, note, address or tag) as JSON, for a word of the
    // generated titles that a few percent of the links hold.
    const QString term = u"kalo"_s;
    const QString like = u"'%"_s + term + u"%'"_s;
    // The same four-way match as the broad search: title, note, address or any tag string. For
    // ASCII text, SQLite's LIKE ignores case.
    const QString searchWhere =
        u"b.title LIKE %1 OR b.note LIKE %1 OR b.smartURLString LIKE %1 OR EXISTS (SELECT 1 FROM "
        u"Bookmark_tags j "
        "JOIN Tag t ON t.id = j.member WHERE j.owner = b.id AND t.string LIKE %1)"_s.arg(like);
    {
        Database db;
        if (db.open(store, Database::OpenMode::ReadOnly)) {
            // The number of matches is printed only if the store opens; it plays no part in the
            // timings.
            report(tag + u"search \""_s + term + u"\": matches"_s,
                   db.scalar(u"SELECT count(*) FROM Bookmark b WHERE "_s + searchWhere)->toDouble(), "");
        }
    }
    const Run searchOurs = bestOf(runs, quillfold + QStringList{u"search"_s, term, u"--json"_s}, environment);
    // Ordered by creation date, newest first, instead of by title.
    const Run searchFloor =
        bestOf(runs, shell + QStringList{floorQuery(searchWhere, u"b.dateCreated DESC"_s)});
    reportRun(tag + u"search "_s + term + u" --json (quillfold)"_s, searchOurs);
    reportRun(tag + u"floor: sqlite3 -json of the same matches"_s, searchFloor);
    // Memory 0: the target checks time only.
    verdict(tag + u"search against the floor"_s, searchOurs, searchFloor, 2, 0);

    // The HTML export.
    Run exportOurs, exportBuku;
    // Not done through bestOf, because the previous export must be deleted before each run.
    const QString exported = work.filePath(u"export-%1.html"_s.arg(n));
    for (int i = 0; i < runs; ++i) {
        QFile::remove(exported);
        // Keeps the fastest successful run. Peak memory is the highest over all runs, failed ones
        // included. Runs of 2.1 s/80 MiB, 1.9 s/95 MiB and 2.0 s/110 MiB keep 1.9 s with 110 MiB.
        const Run run = runMeasured(quillfold + QStringList{u"export"_s, u"--html"_s, exported}, environment);
        if (run.ok && (!exportOurs.ok || run.seconds < exportOurs.seconds))
            exportOurs = Run{true, run.seconds, std::max(exportOurs.peakMiB, run.peakMiB), run.cpuSeconds};
        exportOurs.peakMiB = std::max(exportOurs.peakMiB, run.peakMiB);
    }
    reportRun(tag + u"export --html (quillfold)"_s, exportOurs);
    if (haveBuku) {
        const QString bukuExported = work.filePath(u"buku-export-%1.html"_s.arg(n));
        for (int i = 0; i < runs; ++i) {
            QFile::remove(bukuExported);
            const Run run =
                runMeasured({buku, u"--nostdin"_s, u"--nc"_s, u"-e"_s, bukuExported}, bukuEnvironment);
            if (run.ok && (!exportBuku.ok || run.seconds < exportBuku.seconds))
                exportBuku =
                    Run{true, run.seconds, std::max(exportBuku.peakMiB, run.peakMiB), run.cpuSeconds};
            exportBuku.peakMiB = std::max(exportBuku.peakMiB, run.peakMiB);
        }
        reportRun(tag + u"buku -e"_s, exportBuku);
        verdict(tag + u"export --html against buku -e"_s, exportOurs, exportBuku, 2, 120);
    }
    // Reading one setting measures starting and stopping the program, a baseline against the other
    // command timings.
    const Run startup = bestOf(runs, quillfold + QStringList{u"get"_s, u"LoadFavicons"_s}, environment);
    reportRun(tag + u"quillfold-cli start and stop alone"_s, startup);

    // What a loaded bookmark costs: every bookmark of the store loaded, then with its tags,
    // box and icon resolved, in this process.
    {
        // Gives the in-process part settings of its own. They are installed as the standard before
        // the context opens and cleared before they go out of scope, so nothing points at
        // destroyed settings.
        QTemporaryDir settingsDir;
        Settings settings(settingsDir.filePath(u"Quillfold.conf"_s));
        settings.registerDefaultsFromFile(QStringLiteral(QUILLFOLD_RESOURCES_DIR "/defaults.plist"));
        settings.setBool(u"LoadFavicons"_s, false);
        Settings::setStandard(&settings);
        {
            // The inner block destroys the context and all its objects before the standard
            // settings are cleared.
            ObjectContext context;
            if (!context.open(store))
                return 1;
            // Three heap readings bracket two steps: before fetching, after loading attributes,
            // and after resolving relations. Each difference is divided by the number of
            // bookmarks.
            const double before = heapBytes();
            Stopwatch clock;
            const auto all = context.executeFetchRequest(FetchRequest::forEntity(u"Bookmark"_s));
            if (!all)
                return 1;
            const double loadSeconds = clock.seconds();
            const double loaded = heapBytes();
            clock.restart();
            qint64 tags = 0;
            // Reading tags, box and icon on every bookmark makes those relations load; the results
            // are dropped, and only the tag counts are summed.
            for (ManagedObject* o : *all) {
                auto* b = static_cast<Bookmark*>(o);
                tags += b->tags().size();
                (void)b->box();
                if (BookmarkIcon* icon = b->icon())
                    (void)icon->hasSiteIcon();
            }
            const double linkSeconds = clock.seconds();
            const double linked = heapBytes();
            // At least 1, so an empty store cannot divide by zero. For example, 100,000 bookmarks
            // and 52,000,000 extra heap bytes give 520 bytes each.
            const double count = double(std::max<qsizetype>(1, all->size()));
            report(tag + u"in-process fetch of every bookmark"_s, loadSeconds, "s");
            report(tag + u"memory per loaded bookmark (attributes)"_s, (loaded - before) / count, "bytes");
            report(tag + u"in-process tags, box and icon of every bookmark"_s, linkSeconds, "s");
            report(tag + u"memory per loaded bookmark with tags, box and icon (icons included)"_s,
                   (linked - before) / count, "bytes");
            report(tag + u"tag links read"_s, double(tags), "");
        }
        Settings::setStandard(nullptr);
    }
    return 0;
}
