/*
 * Implements and registers import, export, backup and restore. Import chooses by file suffix: a
 * .qfdexport archive is merged, and any other file goes to the HTML importer, which reports
 * through CliImportProgress on standard error. While an HTML import runs, SIGINT only sets a flag,
 * and the next progress call turns it into a stop; the previous handler is restored when the
 * import ends. Restore replaces the store before opening it, while the other commands open it
 * first.
 */
#include "Cli.h"

#include "base/Paths.h"
#include "exchange/Archive.h"
#include "exchange/HtmlExport.h"
#include "exchange/HtmlImport.h"
#include "exchange/ImportProgress.h"
#include "model/Entities.h"
#include "model/Store.h"

#include <QFileInfo>

#include <csignal>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {

// Written by the signal handler and read in importDidProgress; volatile sig_atomic_t is the type a
// handler may store into.
volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int)
{
    stopRequested = 1;
}

// The progress sheet of the command line: the information line once, then the share
// done, rewritten in place on a terminal and every tenth otherwise. Ctrl+C is the Stop
// button: what was imported so far is kept and saved.
class CliImportProgress : public ImportProgress
{
public:
    // Decided once: a terminal gets one line rewritten in place, anything else a line per ten
    // percent.
    explicit CliImportProgress(QTextStream& err) : m_err(err), m_terminal(::isatty(STDERR_FILENO) != 0) {}

    void importWillStart(double, double maximum, const QString& infoString) override
    {
        m_maximum = maximum;
        // Reset so that a stop from an earlier import does not end this one.
        stopRequested = 0;
        // Zero-initialized: no flags and an empty mask. The handler in place before is saved in
        // m_previous for importDidEnd.
        struct sigaction action = {};
        action.sa_handler = requestStop;
        ::sigaction(SIGINT, &action, &m_previous);
        m_err << "Importing " << qint64(maximum) << " links (Ctrl+C stops and keeps what was imported)\n";
        if (!infoString.isEmpty())
            m_err << infoString << '\n';
        m_err.flush();
    }

    bool importDidProgress(const QString&, double value) override
    {
        // Example: maximum 200 and value 75 give 37; a terminal shows 37%, while a pipe prints
        // nothing until 40% at value 80.
        const int percent = int(100.0 * value / m_maximum);
        if (percent != m_percent && (m_terminal || percent % 10 == 0)) {
            m_percent = percent;
            m_err << (m_terminal ? "\r" : "") << "Importing: " << percent << "%" << (m_terminal ? "" : "\n");
            m_err.flush();
        }
        // Returns false once Ctrl+C was pressed, which tells the importer to stop.
        return stopRequested == 0;
    }

    void importDidEnd(bool stopped) override
    {
        ::sigaction(SIGINT, &m_previous, nullptr);
        if (m_terminal)
            m_err << '\n';
        if (stopped)
            m_err << "Stopped.\n";
        m_err.flush();
    }

private:
    QTextStream& m_err;
    bool m_terminal;
    // Stays 1 until importWillStart sets it, so a progress call before that does not divide by
    // zero.
    double m_maximum = 1;
    int m_percent = -1;
    struct sigaction m_previous = {};
};

int importCommand(Cli& cli, QStringList args)
{
    if (args.size() != 1)
        return cli.usageError(u"import takes one FILE"_s);
    const QString path = args.first();
    const QString suffix = QFileInfo(path).suffix().toLower();
    // A backup is refused before the store is opened.
    if (suffix == u"qfdbackup"_s)
        return cli.failure(u"\"%1\" is a backup: use restore"_s.arg(path));
    if (!QFileInfo(path).isFile())
        return cli.failure(u"no file \"%1\""_s.arg(path));
    if (!cli.openStore())
        return 1;

    // An archive merge runs without CliImportProgress; its counts come from the merge report.
    if (suffix == u"qfdexport"_s) {
        const Result<ArchiveMergeReport> merged = ArchiveExport::importFromQFD(cli.context(), path);
        if (!merged)
            return cli.failure(merged.error().message());
        cli.out() << "Added " << merged->boxesAdded << " boxes, " << merged->smartBoxesAdded
                  << " smart boxes and " << merged->bookmarksAdded << " bookmarks; updated "
                  << merged->boxesUpdated << " boxes, " << merged->smartBoxesUpdated << " smart boxes and "
                  << merged->bookmarksUpdated << " bookmarks.\n";
        return 0;
    }

    HtmlImporter importer(cli.context());
    CliImportProgress progress(cli.err());
    importer.setProgress(&progress);
    // The import's own error tells what was kept; the store's would be a second line.
    importer.setSaveAction([&cli] { return cli.context().save(); });
    const Result<HtmlImportOutcome> imported = importer.importFromHTML(path);
    if (!imported)
        return cli.failure(imported.error().message());
    // A successful import without a box found no usable links; this is reported but the status is
    // still 0.
    if (!imported->box) {
        cli.out() << "No usable links in \"" << path << "\".\n";
        return 0;
    }
    cli.out() << "Imported " << imported->created << " bookmarks into the box \"" << imported->box->name()
              << "\" (" << imported->duplicates << " duplicates).\n";
    return 0;
}

int exportCommand(Cli& cli, QStringList args)
{
    const bool html = Cli::takeFlag(args, u"--html"_s);
    const bool csv = Cli::takeFlag(args, u"--csv"_s);
    const bool archive = Cli::takeFlag(args, u"--archive"_s);
    // Exactly one format flag and one remaining argument are required. The flags are taken out
    // first, so they may come before or after FILE.
    if (int(html) + int(csv) + int(archive) != 1 || args.size() != 1)
        return cli.usageError(u"export takes one of --html, --csv or --archive, and FILE"_s);
    if (!cli.openStore())
        return 1;
    const QString path = args.first();
    // The archive writer is used when neither --html nor --csv was given.
    const Status written = html  ? exportAsHTML(cli.context(), path)
                           : csv ? exportAsCSV(cli.context(), path)
                                 : ArchiveExport::exportAsQFD(cli.context(), path);
    if (!written)
        return cli.failure(written.error().message());
    cli.out() << "Exported to \"" << path << "\".\n";
    return 0;
}

void printCounts(QTextStream& out, const BackupManifest& m)
{
    out << m.boxes << " boxes, " << m.smartBoxes << " smart boxes, " << m.bookmarks << " bookmarks, "
        << m.tags << " tags";
}

int backupCommand(Cli& cli, QStringList args)
{
    if (args.size() != 1)
        return cli.usageError(u"backup takes one FILE"_s);
    if (!cli.openStore())
        return 1;
    const Result<BackupManifest> made = Backup::backupAction(cli.context(), args.first());
    if (!made)
        return cli.failure(made.error().message());
    cli.out() << "Backed up ";
    printCounts(cli.out(), *made);
    cli.out() << " to \"" << args.first() << "\".\n";
    return 0;
}

int restoreCommand(Cli& cli, QStringList args)
{
    if (args.size() != 1)
        return cli.usageError(u"restore takes one FILE"_s);
    // The store is replaced while closed and opened afterwards.
    const Result<RestoreOutcome> restored = Backup::restore(args.first(), localStoreURL());
    if (!restored)
        return cli.failure(restored.error().message());
    // Opening after the restore also reports a restored store that cannot be opened, with status
    // 1.
    if (!cli.openStore())
        return 1;
    cli.out() << "Restored ";
    printCounts(cli.out(), restored->manifest);
    cli.out() << " from \"" << args.first() << "\".\n";
    // An empty path means no copy of the previous store was kept, so no undo hint is printed.
    if (!restored->previousStoreBackup.isEmpty())
        cli.out() << "The store as it was is kept in \"" << restored->previousStoreBackup
                  << "\"; restore it to undo.\n";
    return 0;
}

} // namespace

void registerExchangeCommands(Cli& cli)
{
    // The order of these calls is the order in which usage lists the commands.
    cli.addCommand(
        {u"import"_s,
         u"import FILE                            a bookmarks HTML file, or a .qfdexport archive to merge"_s,
         importCommand});
    cli.addCommand({u"export"_s, u"export (--html|--csv|--archive) FILE   every box with its bookmarks"_s,
                    exportCommand});
    cli.addCommand({u"backup"_s, u"backup FILE                            a .qfdbackup of the whole store"_s,
                    backupCommand});
    cli.addCommand(
        {u"restore"_s,
         u"restore FILE                           replace the store by a backup (the old one is kept)"_s,
         restoreCommand});
}

} // namespace quillfold
