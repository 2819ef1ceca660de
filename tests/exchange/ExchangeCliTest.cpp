/*
 * Runs the command-line program as a child process against data directories inside a per-test
 * temporary folder, and checks its exit codes, printed messages and the files it writes. cli()
 * points the config and cache locations into that folder and puts --data-dir before the subcommand
 * arguments. The first test chains set, import, export, backup, restore and info, so each later
 * step reads files an earlier one left. The second expects exit code 1 for failures and 2 for
 * usage errors, and a store left unchanged by a failed restore.
 */
#include "ExchangeTestSupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gmock/gmock.h>

using namespace Qt::StringLiterals;
using namespace quillfold::test;
using ::testing::HasSubstr;

namespace {

struct Outcome
{
    // Stays -1 unless the child ended with a normal exit, so a crash cannot pass as exit code 0.
    int status = -1;
    std::string out, err;
};

class ExchangeCliTest : public ::testing::Test
{
protected:
    // Output is read only after waiting up to 120000 ms (two minutes) for the process to finish.
    Outcome cli(const QString& dataDir, const QStringList& args)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Config and cache go under the temporary folder, so runs neither read nor change the
        // user's own settings.
        env.insert(u"XDG_CONFIG_HOME"_s, dir.filePath(u"config"_s));
        env.insert(u"XDG_CACHE_HOME"_s, dir.filePath(u"cache"_s));
        p.setProcessEnvironment(env);
        // QUILLFOLD_CLI_PATH is a macro string literal; --data-dir and the chosen directory
        // precede every subcommand.
        p.start(QStringLiteral(QUILLFOLD_CLI_PATH), QStringList{u"--data-dir"_s, dataDir} + args);
        p.waitForFinished(120000);
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
                p.readAllStandardOutput().toStdString(), p.readAllStandardError().toStdString()};
    }
    QString path(const QString& name) const { return dir.filePath(name); }

    // Deleted with its contents when the fixture is destroyed, so each test starts from nothing.
    QTemporaryDir dir;
};

} // namespace

TEST_F(ExchangeCliTest, ImportExportBackupAndRestoreAsAScriptRunsThem)
{
    const QString home = path(u"home"_s);
    // No site icons: tests reach no server they did not start.
    ASSERT_EQ(cli(home, {u"set"_s, u"LoadFavicons"_s, u"NO"_s}).status, 0);
    Outcome r = cli(home, {u"import"_s, exchangeData(u"firefox.html"_s)});
    ASSERT_EQ(r.status, 0) << r.err;
    // The box in the message carries the base name of the imported file, "firefox".
    EXPECT_THAT(r.out, HasSubstr("Imported 5 bookmarks into the box \"firefox\" (1 duplicates)."));

    r = cli(home, {u"export"_s, u"--csv"_s, path(u"out.csv"_s)});
    ASSERT_EQ(r.status, 0) << r.err;
    const QByteArray csv = readAll(path(u"out.csv"_s));
    // The CSV header ends in CRLF.
    EXPECT_TRUE(csv.startsWith("Box,Title,URL,Note,Tags\r\n"));
    // Each field is quoted, and "&" and "'" appear literally rather than as entities.
    EXPECT_TRUE(csv.contains(
        "\"firefox\",\"Fish & Chips 'n' more\",\"https://www.example.org/search?q=fish&lang=en\""));
    ASSERT_EQ(cli(home, {u"export"_s, u"--html"_s, path(u"out.html"_s)}).status, 0);
    ASSERT_EQ(cli(home, {u"export"_s, u"--archive"_s, path(u"out.qfdexport"_s)}).status, 0);

    r = cli(home, {u"backup"_s, path(u"all.qfdbackup"_s)});
    ASSERT_EQ(r.status, 0) << r.err;
    // Captured before the restore to serve as the baseline for the restored store.
    const Outcome info = cli(home, {u"info"_s, u"--json"_s});

    // Restored on a fresh data directory, the store says what it said.
    const QString fresh = path(u"fresh"_s);
    r = cli(fresh, {u"restore"_s, path(u"all.qfdbackup"_s)});
    ASSERT_EQ(r.status, 0) << r.err;
    // Drops the "store" entry so the comparison covers every other field of the JSON.
    auto counts = [](const Outcome& o) {
        QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(o.out)).object();
        json.remove(u"store"_s);
        return json;
    };
    EXPECT_EQ(counts(cli(fresh, {u"info"_s, u"--json"_s})), counts(info));
    // 6 is the welcome bookmark plus the five imported ones.
    EXPECT_EQ(counts(info).value(u"bookmarks"_s).toInt(), 6); // the welcome bookmark and five imported

    // The archive merges into a third store.
    const QString third = path(u"third"_s);
    r = cli(third, {u"import"_s, path(u"out.qfdexport"_s)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Added 1 boxes, 0 smart boxes and 5 bookmarks"));
}

TEST_F(ExchangeCliTest, FailuresExitWithOneAndUsageErrorsWithTwo)
{
    const QString home = path(u"home"_s);
    // 3000 bytes of 'g', which is not a valid backup.
    ASSERT_TRUE(writeAll(path(u"garbage.qfdbackup"_s), QByteArray(3000, 'g')));
    ASSERT_EQ(cli(home, {u"info"_s}).status, 0);
    // The earlier info run leaves a database file whose bytes are snapshotted here, so the failed
    // restore can be shown to leave it untouched.
    const QByteArray before = readAll(home + u"/quillfold.db"_s);

    Outcome r = cli(home, {u"restore"_s, path(u"garbage.qfdbackup"_s)});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("Could not restore the backup."));
    EXPECT_EQ(readAll(home + u"/quillfold.db"_s), before);

    r = cli(home, {u"import"_s, path(u"garbage.qfdbackup"_s)});
    EXPECT_EQ(r.status, 1);
    // Importing a backup file fails and its message points to the restore command.
    EXPECT_THAT(r.err, HasSubstr("use restore"));
    ASSERT_TRUE(writeAll(path(u"page.html"_s), "<html>no bookmarks</html>"));
    r = cli(home, {u"import"_s, path(u"page.html"_s)});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("Could not import bookmarks. \"page.html\" is not a bookmarks file."));
    // An unknown format, two formats at once and a missing path are usage errors (2).
    EXPECT_EQ(cli(home, {u"export"_s, u"--pdf"_s, path(u"x"_s)}).status, 2);
    EXPECT_EQ(cli(home, {u"export"_s, u"--html"_s, u"--csv"_s, path(u"x"_s)}).status, 2);
    EXPECT_EQ(cli(home, {u"backup"_s}).status, 2);
    // A missing parent folder is a failure (1), not a usage error.
    EXPECT_EQ(cli(home, {u"export"_s, u"--html"_s, path(u"missing/x.html"_s)}).status, 1);
}
