// Import, HTML export and CSV export of generated Netscape bookmark files of 1,000,
// 10,000 and 100,000 links through quillfold-cli, each in a fresh process that reports
// its own time and peak memory, next to two floors: reading and scanning the file once,
// and inserting the same rows into the store's tables in one SQLite transaction. When
// `buku` is installed, its import of the same file is measured the same way.
//   exchange_bench [N ...] [--keep DIR]
#include "BenchSupport.h"
#include "NetscapeGenerator.h"
#include "ProcessMeasure.h"

#include "base/Log.h"
#include "base/Paths.h"
#include "base/Settings.h"
#include "base/Text.h"
#include "exchange/BookmarkHtmlScanner.h"
#include "exchange/HtmlImport.h"
#include "model/Database.h"
#include "model/EntityDescription.h"
#include "model/ObjectContext.h"
#include "model/Store.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cmath>
#include <cstring>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace quillfold;
using namespace quillfold::bench;

namespace {

QString cli()
{
    return QStringLiteral(QUILLFOLD_CLI_PATH);
}

// Settings and caches of the command-line runs live in the benchmark's folder, never in
// the user's.
QStringList cliEnvironment;

// The rows an import of the file writes, made ready beforehand, then inserted with
// prepared statements in one transaction into a fresh store of the same schema.
double insertFloor(const BookmarkHtmlScan& scan, const QString& storePath)
{
    {
        ObjectContext context;
        if (!context.open(storePath))
            return -1;
    }
    struct Row
    {
        QString title, url, note, uuid, iconUuid;
        double created = 0;
        QStringList tags;
    };
    std::vector<Row> rows;
    rows.reserve(scan.records.size());
    for (const ImportRecord& r : scan.records) {
        Row row;
        row.title = decodeImportEntities(r.title.value_or(QString()));
        row.url = absoluteString(r.url);
        row.note = r.note ? decodeImportEntities(*r.note) : QString();
        row.uuid = newUUIDString();
        row.iconUuid = newUUIDString();
        row.created = r.dateAddedString ? r.dateAddedString->toDouble() : 0;
        if (r.tagsString)
            row.tags = decodeImportEntities(*r.tagsString).split(u',', Qt::SkipEmptyParts);
        if (r.folderName)
            row.tags << decodeImportEntities(*r.folderName);
        row.tags.removeDuplicates();
        rows.push_back(std::move(row));
    }
    const ManagedObjectModel& model = ManagedObjectModel::current();
    Database db;
    if (!db.open(storePath, Database::OpenMode::ReadWrite))
        return -1;
    db.exec(u"PRAGMA journal_mode=WAL"_s);
    db.exec(u"PRAGMA synchronous=FULL"_s);
    // The same settings the store runs with.
    db.exec(u"PRAGMA cache_size=-32768"_s);
    Stopwatch clock;
    Transaction transaction(db);
    Statement icon = db.prepare(u"INSERT INTO BookmarkIcon (ent, uuid) VALUES (?, ?)"_s).value();
    Statement bookmark =
        db.prepare(u"INSERT INTO Bookmark (ent, title, url, note, visits, dateCreated, dateModified, uuid, "
                   u"smartURLString, smartDateCreated, box_id, icon_id, isLoading, label) "
                   u"VALUES (?, ?, ?, ?, 0, ?, ?, ?, ?, ?, 1, ?, 0, 0)"_s)
            .value();
    Statement setIcon = db.prepare(u"UPDATE BookmarkIcon SET bookmark_id = ? WHERE id = ?"_s).value();
    Statement tag = db.prepare(u"INSERT INTO Tag (ent, string) VALUES (?, ?)"_s).value();
    Statement join = db.prepare(u"INSERT INTO Bookmark_tags (owner, member) VALUES (?, ?)"_s).value();
    QHash<QString, qint64> tagIds;
    const int iconCode = model.entity(u"BookmarkIcon"_s)->code,
              bookmarkCode = model.entity(u"Bookmark"_s)->code, tagCode = model.entity(u"Tag"_s)->code;
    for (const Row& row : rows) {
        icon.reset();
        icon.bindAll({iconCode, row.iconUuid});
        icon.run();
        const qint64 iconId = db.lastInsertRowId();
        bookmark.reset();
        bookmark.bindAll({bookmarkCode, row.title, row.url, row.note, row.created, row.created, row.uuid,
                          row.url, std::floor(row.created / 86400) * 86400, iconId});
        bookmark.run();
        const qint64 bookmarkId = db.lastInsertRowId();
        setIcon.reset();
        setIcon.bindAll({bookmarkId, iconId});
        setIcon.run();
        for (const QString& t : row.tags) {
            qint64& id = tagIds[t];
            if (!id) {
                tag.reset();
                tag.bindAll({tagCode, t});
                tag.run();
                id = db.lastInsertRowId();
            }
            join.reset();
            join.bindAll({bookmarkId, id});
            join.run();
        }
    }
    transaction.commit();
    return clock.seconds();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 3 && std::strcmp(argv[1], "--measure") == 0)
        return measureChild(argv + 2);
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString keep;
    if (const qsizetype i = args.indexOf(u"--keep"_s); i >= 0 && i + 1 < args.size()) {
        keep = args.at(i + 1);
        args.remove(i, 2);
    }
    QList<qsizetype> sizes;
    for (const QString& a : args)
        sizes << a.toLongLong();
    if (sizes.isEmpty())
        sizes = {1000, 10000, 100000};

    QTemporaryDir temp;
    const QDir work(keep.isEmpty() ? temp.path() : keep);
    QDir().mkpath(work.path());
    const QString buku = QStandardPaths::findExecutable(u"buku"_s);
    cliEnvironment = {u"XDG_CONFIG_HOME="_s + work.filePath(u"config"_s),
                      u"XDG_CACHE_HOME="_s + work.filePath(u"cache"_s)};
    LogCapture quiet;
    QTemporaryDir settingsDir;
    Settings settings(settingsDir.filePath(u"Quillfold.conf"_s));
    settings.registerDefaultsFromFile(QStringLiteral(QUILLFOLD_RESOURCES_DIR "/defaults.plist"));
    settings.setBool(u"LoadFavicons"_s, false);
    Settings::setStandard(&settings);

    for (const qsizetype n : sizes) {
        const GeneratedBookmarkFile generated = generateBookmarkFile(n);
        const QString file = work.filePath(u"bookmarks-%1.html"_s.arg(n));
        {
            QFile out(file);
            out.open(QIODevice::WriteOnly);
            out.write(generated.html);
        }
        const QString tag = QString::number(n);
        report(tag + u" links: file size"_s, double(generated.html.size()) / (1024.0 * 1024.0), "MiB");
        report(tag + u" links: distinct usable links"_s, double(generated.distinctUsable()), "");

        // Floor 1: read the file, check that it is UTF-8 and scan it once (best of three).
        double scanBest = 1e9;
        for (int i = 0; i < 3; ++i) {
            Stopwatch clock;
            QFile in(file);
            in.open(QIODevice::ReadOnly);
            const QByteArray bytes = in.readAll();
            if (!QByteArrayView(bytes).isValidUtf8())
                return 1;
            const BookmarkHtmlSpans spans = scanBookmarkHtml(QByteArrayView(bytes));
            scanBest = std::min(scanBest, clock.seconds());
        }
        report(tag + u" links: floor, read and scan once"_s, scanBest, "s");
        // The rows to insert, copied out of the file beforehand (not timed).
        const BookmarkHtmlScan scan = scanBookmarkHtml(QString::fromUtf8(generated.html));
        // Each side is the best of three runs: this machine's timings wander by a third.
        constexpr int Runs = 3;
        const QString floorStore = work.filePath(u"floor-%1.db"_s.arg(n));
        double insert = 1e9;
        for (int i = 0; i < Runs; ++i) {
            // Always a fresh store.
            for (const QString& suffix : {u""_s, u"-wal"_s, u"-shm"_s})
                QFile::remove(floorStore + suffix);
            insert = std::min(insert, insertFloor(scan, floorStore));
        }
        report(tag + u" links: floor, insert the same rows in one transaction"_s, insert, "s");
        report(tag + u" links: floor, both"_s, scanBest + insert, "s");

        // The same import in this process, split into its parts: where the time goes.
        {
            const QString inProcess = work.filePath(u"inprocess-%1"_s.arg(n));
            QDir(inProcess).removeRecursively();
            setApplicationSupportDirectory(inProcess);
            Store store;
            store.setUpContents();
            ObjectContext& context = *store.managedObjectContext();
            HtmlImporter importer(context);
            double saveSeconds = 0;
            importer.setSaveAction([&] {
                Stopwatch save;
                const Status s = context.save();
                saveSeconds += save.seconds();
                return s;
            });
            Stopwatch total;
            importer.importFromHTML(file);
            const double all = total.seconds();
            report(tag + u" links: in-process import"_s, all, "s");
            report(tag + u" links: in-process import, scanning and making the objects"_s, all - saveSeconds,
                   "s");
            report(tag + u" links: in-process import, the saves"_s, saveSeconds, "s");
        }

        // The import as a user runs it, into a data directory that already has its
        // first-run contents.
        const QString data = work.filePath(u"data-%1"_s.arg(n));
        QDir(data).removeRecursively();
        runMeasured({cli(), u"--data-dir"_s, data, u"info"_s}, cliEnvironment);
        runMeasured({cli(), u"--data-dir"_s, data, u"set"_s, u"LoadFavicons"_s, u"NO"_s}, cliEnvironment);
        // Best time of three imports, each into a store with the first-run contents only;
        // the highest peak memory of the three.
        Run imported;
        for (int i = 0; i < Runs; ++i) {
            for (const QString& name : {u"quillfold.db"_s, u"quillfold.db-wal"_s, u"quillfold.db-shm"_s})
                QFile::remove(QDir(data).filePath(name));
            runMeasured({cli(), u"--data-dir"_s, data, u"info"_s}, cliEnvironment);
            const Run run = runMeasured({cli(), u"--data-dir"_s, data, u"import"_s, file}, cliEnvironment);
            if (!run.ok) {
                imported = run;
                break;
            }
            const double peak = std::max(imported.peakMiB, run.peakMiB);
            if (!imported.ok || run.seconds < imported.seconds)
                imported = run;
            imported.peakMiB = peak;
        }
        report(tag + u" links: quillfold-cli import"_s, imported.ok ? imported.seconds : -1, "s");
        report(tag + u" links: quillfold-cli import peak memory"_s, imported.peakMiB, "MiB");
        report(tag + u" links: import / floor"_s, imported.seconds / (scanBest + insert), "x");
        const Run html = runMeasured({cli(), u"--data-dir"_s, data, u"export"_s, u"--html"_s,
                                      work.filePath(u"export-%1.html"_s.arg(n))},
                                     cliEnvironment);
        report(tag + u" links: quillfold-cli export --html"_s, html.ok ? html.seconds : -1, "s");
        report(tag + u" links: quillfold-cli export --html peak memory"_s, html.peakMiB, "MiB");
        const Run csv = runMeasured(
            {cli(), u"--data-dir"_s, data, u"export"_s, u"--csv"_s, work.filePath(u"export-%1.csv"_s.arg(n))},
            cliEnvironment);
        report(tag + u" links: quillfold-cli export --csv"_s, csv.ok ? csv.seconds : -1, "s");
        report(tag + u" links: quillfold-cli export --csv peak memory"_s, csv.peakMiB, "MiB");
        const Run startup =
            runMeasured({cli(), u"--data-dir"_s, data, u"get"_s, u"LoadFavicons"_s}, cliEnvironment);
        report(tag + u" links: quillfold-cli start and stop alone"_s, startup.seconds, "s");
        // With site icons on (the default), every new link also queues an icon download.
        {
            const QString withIcons = work.filePath(u"data-icons-%1"_s.arg(n));
            QDir(withIcons).removeRecursively();
            runMeasured({cli(), u"--data-dir"_s, withIcons, u"set"_s, u"LoadFavicons"_s, u"YES"_s},
                        cliEnvironment);
            runMeasured({cli(), u"--data-dir"_s, withIcons, u"info"_s}, cliEnvironment);
            const Run icons =
                runMeasured({cli(), u"--data-dir"_s, withIcons, u"import"_s, file}, cliEnvironment);
            runMeasured({cli(), u"--data-dir"_s, withIcons, u"set"_s, u"LoadFavicons"_s, u"NO"_s},
                        cliEnvironment);
            report(tag + u" links: quillfold-cli import with site icons on"_s, icons.ok ? icons.seconds : -1,
                   "s");
            report(tag + u" links: quillfold-cli import with site icons on, peak memory"_s, icons.peakMiB,
                   "MiB");
        }

        if (!buku.isEmpty()) {
            // buku's import asks two questions (auto-tag by date, append tags of existing
            // links); "n" to both is its least work. --nostdin would refuse the answers,
            // --tacit skips confirmations; the database lives in a folder of its own.
            const QString bukuHome = work.filePath(u"buku-%1"_s.arg(n));
            QDir(bukuHome).removeRecursively();
            QDir().mkpath(bukuHome);
            const QString answers = work.filePath(u"answers"_s);
            {
                QFile a(answers);
                a.open(QIODevice::WriteOnly);
                a.write("n\nn\nn\nn\n");
            }
            const Run b = runMeasured({buku, u"--tacit"_s, u"-i"_s, file},
                                      {u"XDG_DATA_HOME="_s + bukuHome, u"HOME="_s + bukuHome}, answers);
            report(tag + u" links: buku -i"_s, b.ok ? b.seconds : -1, "s");
            report(tag + u" links: buku -i peak memory"_s, b.peakMiB, "MiB");
            if (b.ok && imported.ok) {
                report(tag + u" links: buku time / quillfold time"_s, b.seconds / imported.seconds, "x");
                report(tag + u" links: quillfold memory / buku memory"_s, imported.peakMiB / b.peakMiB, "x");
            }
        }
    }
    return 0;
}
