/*
 * Drives the Cli command runner in process, with output and errors captured in strings, and
 * through the built executable where a value must cross processes. Every in-process run gets
 * --data-dir pointing at one folder in the test's temporary directory, so commands within a test
 * share a store that starts with its first-run contents. SetUp installs a Settings loaded with the
 * bundled defaults as the standard instance and TearDown removes it with any data directory
 * override. Exit status 0 means success, 1 a failed operation and 2 a usage error.
 */
#include "cli/Cli.h"

#include "../model/ModelTestSupport.h"
#include "model/Database.h"

#include "base/Paths.h"
#include "base/Settings.h"
#include "model/Entities.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace quillfold;

namespace {

struct Outcome
{
    int status;
    QString out, err;
    // A non-JSON output gives a null document, whose array() is empty.
    QJsonDocument json() const { return QJsonDocument::fromJson(out.toUtf8()); }
};

class CliTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_settings = std::make_unique<Settings>(m_dir.filePath(u"Quillfold.conf"_s));
        m_settings->registerDefaultsFromFile(QStringLiteral(QUILLFOLD_RESOURCES_DIR "/defaults.plist"));
        // Code reading the standard settings, Cli included, sees this instance until TearDown
        // resets it.
        Settings::setStandard(m_settings.get());
    }
    void TearDown() override
    {
        // Some tests point the data directory elsewhere; clearing it here keeps that from reaching
        // the next test.
        setApplicationSupportDirectory({});
        Settings::setStandard(nullptr);
    }

    Outcome run(QStringList args)
    {
        // Two prepends give, for example, --data-dir DIR boxes --json.
        args.prepend(m_dir.filePath(u"data"_s));
        args.prepend(u"--data-dir"_s);
        QString out, err;
        // Separate streams let a test check that a message goes to errors rather than output.
        QTextStream o(&out), e(&err);
        Cli cli(o, e);
        const int status = cli.run(args);
        return {status, out, err};
    }

    QTemporaryDir m_dir;
    std::unique_ptr<Settings> m_settings;
};

TEST_F(CliTest, BoxesShowsTheFirstRunContentsWithFixedIdentities)
{
    const Outcome r = run({u"boxes"_s, u"--json"_s});
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    const QJsonArray rows = r.json().array();
    QStringList kinds, uuids;
    for (const QJsonValue& v : rows) {
        kinds << v[u"kind"_s].toString();
        uuids << v[u"uuid"_s].toString();
    }
    // The first run makes two groups, the Inbox, the all-bookmarks box and three smart boxes, in
    // this order.
    EXPECT_EQ(kinds, (QStringList{u"Group"_s, u"Inbox"_s, u"Group"_s, u"AllBookmarksBox"_s, u"SmartBox"_s,
                                  u"SmartBox"_s, u"SmartBox"_s}));
    EXPECT_EQ(uuids.mid(0, 4), (QStringList{u"boxesgroup-72F68A5A-B70F-4B85-9207-116682EBB06D"_s,
                                            u"inbox-46825F9F-B0C4-4F13-AF28-C58386532323"_s,
                                            u"smartboxesgroup-1E986B02-EF87-4E70-BB22-253A4DD8CC09"_s,
                                            u"allbookmarkssmartbox-E2D31005-74F1-4617-BC7A-14F999F4E53D"_s}));
    // The smart boxes' identifiers are decimal numbers rather than prefixed UUIDs and must match
    // exactly on every run.
    EXPECT_EQ(uuids.mid(4), (QStringList{u"4757025593497791345"_s, u"1221486881667616555"_s,
                                         u"11686743657578627398"_s}));
    EXPECT_EQ(rows[1][u"group"_s].toString(), u"Boxes"_s);
    // The Inbox sits in the Boxes group and holds the one welcome bookmark; a group row has null
    // for its own group.
    EXPECT_EQ(rows[1][u"count"_s].toInt(), 1);
    EXPECT_TRUE(rows[0][u"group"_s].isNull());

    // A second run changes nothing.
    const Outcome again = run({u"boxes"_s, u"--json"_s});
    // Identical output shows identities and counts are not regenerated once the store exists.
    EXPECT_EQ(again.out, r.out);
}

TEST_F(CliTest, InfoAndList)
{
    const Outcome info = run({u"info"_s, u"--json"_s});
    ASSERT_EQ(info.status, 0);
    const QJsonObject o = info.json().object();
    EXPECT_EQ(o[u"modelVersion"_s].toInt(), 6);
    // boxes counts one and smartBoxes four, so the all-bookmarks box counts as a smart box.
    EXPECT_EQ(o[u"boxes"_s].toInt(), 1);
    EXPECT_EQ(o[u"smartBoxes"_s].toInt(), 4);
    EXPECT_EQ(o[u"bookmarks"_s].toInt(), 1);
    EXPECT_TRUE(o[u"store"_s].toString().endsWith(u"/data/quillfold.db"_s));

    const Outcome list = run({u"list"_s, u"--json"_s});
    ASSERT_EQ(list.status, 0);
    const QJsonObject welcome = list.json().array().first().toObject();
    // Each field is present even when empty, so a never visited bookmark has null for
    // dateLastVisited.
    for (const char* key : {"uuid", "box", "title", "url", "note", "tags", "label", "visits", "dateCreated",
                            "dateLastVisited", "dateModified", "hasIcon"})
        EXPECT_TRUE(welcome.contains(QString::fromLatin1(key))) << key;
    EXPECT_EQ(welcome[u"box"_s].toString(), u"Inbox"_s);
    EXPECT_TRUE(welcome[u"dateLastVisited"_s].isNull());

    // A smart box by name, and by uuid.
    EXPECT_EQ(run({u"list"_s, u"--box"_s, u"Untagged"_s, u"--json"_s}).json().array().size(), 1);
    // A smart box can be named by its numeric identifier; this one matches nothing in the
    // first-run store.
    EXPECT_EQ(run({u"list"_s, u"--box"_s, u"1221486881667616555"_s, u"--json"_s}).json().array().size(), 0);
}

TEST_F(CliTest, ErrorsAndUsage)
{
    struct Case
    {
        QStringList args;
        int status;
        QString errPart;
    };
    // Usage mistakes give 2, while a well-formed command that fails, such as an unknown box or a
    // value of the wrong type, gives 1.
    const Case cases[] = {
        {{}, 2, u"no command"_s},
        {{u"frobnicate"_s}, 2, u"unknown command"_s},
        {{u"info"_s, u"extra"_s}, 2, u"usage:"_s},
        {{u"list"_s, u"--box"_s}, 2, u"--box needs"_s},
        {{u"list"_s, u"--box"_s, u"Nowhere"_s}, 1, u"no box \"Nowhere\""_s},
        {{u"get"_s}, 2, u"get takes one KEY"_s},
        {{u"set"_s, u"SearchCategory"_s, u"three"_s}, 1, u"takes a whole number"_s},
    };
    for (const Case& c : cases) {
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.join(u' ').toStdString();
        EXPECT_TRUE(r.err.contains(c.errPart)) << r.err.toStdString();
    }
}

TEST_F(CliTest, ADataFolderThatCannotBeMadeIsReported)
{
    // Its parent is a plain file.
    QFile blocker(m_dir.filePath(u"blocker"_s));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QString out, err;
    QTextStream o(&out), e(&err);
    Cli cli(o, e);
    // The data directory lies under a regular file, so it cannot be created and the command fails
    // with status 1.
    EXPECT_EQ(cli.run({u"--data-dir"_s, blocker.fileName() + u"/data"_s, u"boxes"_s}), 1);
    EXPECT_TRUE(err.contains(u"Failed to initialize the store"_s)) << err.toStdString();
}

TEST_F(CliTest, SettingsRoundTripThroughTheProgram)
{
    // Through the real binary, so that the value crosses processes.
    const QString cli = QStringLiteral(QUILLFOLD_CLI_PATH);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Redirected XDG directories keep the program off the user's own files; without --data-dir,
    // info reports the store under this data home.
    env.insert(u"XDG_CONFIG_HOME"_s, m_dir.filePath(u"config"_s));
    env.insert(u"XDG_DATA_HOME"_s, m_dir.filePath(u"xdgdata"_s));
    auto exec = [&](const QStringList& args) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(cli, args);
        EXPECT_TRUE(p.waitForFinished(30000));
        return std::make_pair(p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()).trimmed());
    };
    // get prints a boolean as YES, and set accepts "false", which reads back as NO.
    EXPECT_EQ(exec({u"get"_s, u"CheckForDuplicates"_s}), std::make_pair(0, u"YES"_s));
    EXPECT_EQ(exec({u"set"_s, u"CheckForDuplicates"_s, u"false"_s}).first, 0);
    EXPECT_EQ(exec({u"get"_s, u"CheckForDuplicates"_s}), std::make_pair(0, u"NO"_s));
    EXPECT_EQ(exec({u"set"_s, u"SearchCategory"_s, u"3"_s}).first, 0);
    EXPECT_EQ(exec({u"get"_s, u"SearchCategory"_s}), std::make_pair(0, u"3"_s));
    const auto info = exec({u"info"_s});
    EXPECT_EQ(info.first, 0);
    EXPECT_TRUE(info.second.contains(m_dir.filePath(u"xdgdata/Quillfold/quillfold.db"_s)));
}

// The program itself moves a legacy favicon when it updates an older store.
TEST_F(CliTest, TheProgramUpdatesALayout5StoreWithItsFavicons)
{
    const QString data = m_dir.filePath(u"old"_s);
    ASSERT_TRUE(QDir().mkpath(data));
    // Builds a layout-5 store, then writes a PNG favicon straight into its Bookmark table.
    test::createLayoutFixture(data + u"/quillfold.db"_s, 5);
    QImage image(32, 32, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(image.save(&buffer, "PNG"));
    {
        // The block ends before the program starts, so this process no longer holds the store
        // open.
        Database db;
        ASSERT_TRUE(db.open(data + u"/quillfold.db"_s, Database::OpenMode::ReadWrite).ok());
        auto set = db.prepare(u"UPDATE Bookmark SET favicon = ? WHERE url = 'https://www.qt.io/'"_s);
        ASSERT_TRUE(set.ok());
        set->bindAll({png});
        ASSERT_TRUE(set->run().ok());
    }
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"XDG_CONFIG_HOME"_s, m_dir.filePath(u"config"_s));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(QUILLFOLD_CLI_PATH),
            {u"--data-dir"_s, data, u"list"_s, u"--box"_s, u"Reading"_s, u"--json"_s});
    ASSERT_TRUE(p.waitForFinished(30000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    const QJsonArray rows = QJsonDocument::fromJson(p.readAllStandardOutput()).array();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0][u"url"_s].toString(), u"https://www.qt.io/"_s);
    // hasIcon shows the favicon was carried over while the program updated the store.
    EXPECT_TRUE(rows[0][u"hasIcon"_s].toBool());
}

TEST_F(CliTest, TheHotKeyIsRecordedAsTheRecorderStoresItAndTheRunningProgramIsTold)
{
    // A stand-in for the running desktop program, holding the single-instance lock.
    QTemporaryDir runtime;
    // A private runtime directory keeps the lock and the notice between this test's processes; it
    // is restored at the end.
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    QProcess program;
    program.start(QStringLiteral(QUILLFOLD_LOCK_HOLDER), {});
    // The helper prints ready once it holds the lock; waiting keeps set from running before anyone
    // can be told.
    ASSERT_TRUE(program.waitForReadyRead(10000));
    ASSERT_EQ(program.readLine().trimmed(), "ready");

    const Outcome set = run({u"set"_s, u"ShowMainWindowShortcut"_s, u"Ctrl+Shift+B"_s});
    EXPECT_EQ(set.status, 0) << set.err.toStdString();
    // The key text is stored as a map of code and flags, the form the recorder uses.
    EXPECT_EQ(m_settings->dictionaryForKey(u"ShowMainWindowShortcut"_s),
              (QVariantMap{{u"hotKeyCode"_s, 0x62}, {u"hotKeyFlags"_s, 0x40000 | 0x20000}}));
    // Waits until a whole line is there, giving up after 10 seconds with no new data.
    while (!program.canReadLine() && program.waitForReadyRead(10000)) {
    }
    EXPECT_EQ(program.readLine().trimmed(), "settingsChanged ShowMainWindowShortcut");
    EXPECT_EQ(run({u"get"_s, u"ShowMainWindowShortcut"_s}).out, u"Ctrl+Shift+B\n"_s);

    // A key with no modifier is refused with status 1 and the stored shortcut stays unchanged.
    const Outcome refused = run({u"set"_s, u"ShowMainWindowShortcut"_s, u"B"_s});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.contains(u"no modifier"_s)) << refused.err.toStdString();
    EXPECT_EQ(m_settings->dictionaryForKey(u"ShowMainWindowShortcut"_s).value(u"hotKeyCode"_s), 0x62);

    // none removes the stored value rather than storing an empty map, and get then prints none.
    EXPECT_EQ(run({u"set"_s, u"ShowMainWindowShortcut"_s, u"none"_s}).status, 0);
    EXPECT_FALSE(m_settings->hasStoredValue(u"ShowMainWindowShortcut"_s));
    EXPECT_EQ(run({u"get"_s, u"ShowMainWindowShortcut"_s}).out, u"none\n"_s);

    program.kill();
    program.waitForFinished();
    qputenv("XDG_RUNTIME_DIR", savedRuntime);
}

TEST_F(CliTest, AddSearchTagsSmartAndDupes)
{
    ASSERT_EQ(run({u"add"_s, u"https://stored.example/"_s}).status, 0);
    const Outcome added = run({u"add"_s, u"https://a.example/one"_s, u"https://stored.example/"_s,
                               u"https://b.example/two"_s, u"--tags"_s, u"news, tech"_s, u"--note"_s, u"read\nlater"_s});
    ASSERT_EQ(added.status, 0) << added.err.toStdString();
    // With the duplicate check on by default, the stored link is counted but not added again.
    EXPECT_TRUE(added.out.contains(u"Added 2 to Inbox; 1 already existed."_s)) << added.out.toStdString();

    // Upper-case ONE still finds the link whose address holds one.
    const Outcome found = run({u"search"_s, u"ONE"_s, u"--category"_s, u"3"_s, u"--json"_s});
    ASSERT_EQ(found.status, 0);
    const QJsonArray rows = found.json().array();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0][u"url"_s].toString(), u"https://a.example/one"_s);
    // The newline in the note comes back as a space.
    EXPECT_EQ(rows[0][u"note"_s].toString(), u"read later"_s);
    EXPECT_EQ(rows[0][u"tags"_s].toArray().size(), 2);

    // --all needs every tag on a bookmark and --any just one, so news with an unknown tag finds
    // both only with --any.
    EXPECT_EQ(run({u"tags"_s, u"news"_s, u"tech"_s, u"--all"_s, u"--json"_s}).json().array().size(), 2);
    EXPECT_EQ(run({u"tags"_s, u"news"_s, u"nothing"_s, u"--all"_s, u"--json"_s}).json().array().size(), 0);
    EXPECT_EQ(run({u"tags"_s, u"news"_s, u"nothing"_s, u"--any"_s, u"--json"_s}).json().array().size(), 2);

    // LIKE[c] ignores case, so the lower-case tech tag matches TECH and the new box counts both
    // links.
    const Outcome smart = run({u"smart"_s, u"add"_s, u"Tech"_s, u"--predicate"_s,
                               u"SUBQUERY(tags, $x, $x.string LIKE[c] \"TECH\").@count > 0"_s});
    ASSERT_EQ(smart.status, 0) << smart.err.toStdString();
    const QJsonArray boxes = run({u"smart"_s, u"list"_s, u"--json"_s}).json().array();
    ASSERT_EQ(boxes.last()[u"name"_s].toString(), u"Tech"_s);
    EXPECT_EQ(boxes.last()[u"count"_s].toInt(), 2);
    EXPECT_EQ(run({u"smart"_s, u"add"_s, u"Bad"_s, u"--predicate"_s, u"title =="_s}).status, 1);

    // Without the duplicate check a stored link is added again and shows up as a duplicate.
    ASSERT_EQ(run({u"set"_s, u"CheckForDuplicates"_s, u"NO"_s}).status, 0);
    // With the check off the same link is stored twice, and dupes lists that address once.
    ASSERT_EQ(run({u"add"_s, u"https://stored.example/"_s}).status, 0);
    const QJsonArray dupes = run({u"dupes"_s, u"--json"_s}).json().array();
    ASSERT_EQ(dupes.size(), 1);
    EXPECT_EQ(dupes[0][u"url"_s].toString(), u"https://stored.example/"_s);
    // Text that is not a link is refused with status 1.
    EXPECT_EQ(run({u"add"_s, u"not a link"_s}).status, 1);
}

TEST_F(CliTest, StreamedJsonIsTheDocumentQtWouldWrite)
{
    // Texts that need escaping, text beyond ASCII and beyond the basic plane, no tags and
    // several tags, no note and a note.
    struct Link
    {
        QString url, title, note, tags;
    };
    // Tags come out of order and in mixed case, and Item 10 and Item 9 test the order of listed
    // rows.
    const QList<Link> links = {
        {u"https://a.example/q?x=1&y=%22"_s, u"Say \"hi\" \\ back\tslash \x01 end"_s, {}, {}},
        {u"https://b.example/"_s, u"Caf\u00e9 \u65e5\u672c \U0001F600 \u2028"_s, u"note / with \x1f"_s,
         u"z\u00e9ta,Alpha,beta"_s},
        {u"https://c.example/"_s, u"Item 10"_s, u"plain"_s, u"one"_s},
        {u"https://d.example/"_s, u"Item 9"_s, {}, {}},
    };
    for (const Link& link : links) {
        QStringList args = {u"add"_s, link.url, u"--title"_s, link.title};
        if (!link.note.isEmpty())
            args << u"--note"_s << link.note;
        if (!link.tags.isEmpty())
            args << u"--tags"_s << link.tags;
        ASSERT_EQ(run(args).status, 0);
    }
    ASSERT_EQ(run({u"add"_s, u"https://e.example/"_s, u"--box"_s, u"Inbox"_s}).status, 0);

    for (const QString& box : {u"Inbox"_s, u"All Bookmarks"_s, u"Untagged"_s}) {
        const Outcome listed = run({u"list"_s, u"--box"_s, box, u"--json"_s});
        ASSERT_EQ(listed.status, 0) << listed.err.toStdString();
        // The same bookmarks through the objects, put together by Qt in one document.
        setApplicationSupportDirectory(m_dir.filePath(u"data"_s));
        QString expected;
        {
            QString error;
            QTextStream o(&error), e(&error);
            Cli cli(o, e);
            ASSERT_TRUE(cli.openStore());
            Box* b = cli.resolveBox(box, &error);
            ASSERT_TRUE(b) << error.toStdString();
            QJsonArray rows;
            // These rows, written Indented by QJsonDocument, are what the streamed output must
            // equal character for character.
            for (Bookmark* bookmark : b->sortedBookmarks())
                rows.append(Cli::bookmarkJson(bookmark));
            expected = QString::fromUtf8(QJsonDocument(rows).toJson(QJsonDocument::Indented));
        }
        EXPECT_EQ(listed.out.toStdString(), expected.toStdString()) << box.toStdString();
    }
    // No bookmark at all.
    const Outcome none = run({u"search"_s, u"nothing-like-this"_s, u"--json"_s});
    // Even with no match the output is the indented empty array, not empty text.
    EXPECT_EQ(none.out, QString::fromUtf8(QJsonDocument(QJsonArray()).toJson(QJsonDocument::Indented)));
}

} // namespace

int main(int argc, char** argv)
{
    // Cli and the QProcess calls run under a QCoreApplication made before the tests.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
