/*
 * Drives the quillfold-cli program as two separate machines sharing one cloud folder. The tests
 * check that adds, edits, deletes, boxes and held mass deletions reach the other side, and which
 * exit status bad input gets. Machine runs each command as a child process, with HOME and the XDG
 * folders inside its own root and --data-dir put in front. The fixture connects both machines to
 * the folder before every test, and syncBoth runs a, b, a so each side sees the other's changes.
 */
#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace {

struct Outcome
{
    // Stays -1 unless the process exits normally, so a crash shows up as a failed status.
    int status = -1;
    QString out, err;
    QJsonDocument json() const { return QJsonDocument::fromJson(out.toUtf8()); }
};

// A machine as quillfold-cli sees it: its own data folder and settings file.
class Machine
{
public:
    // The config folder exists before the first run, since XDG_CONFIG_HOME points there.
    explicit Machine(const QString& root) : m_root(root) { QDir().mkpath(root + u"/config"_s); }

    Outcome run(QStringList args) const
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Points every settings, data and runtime location into this machine's root, so the two
        // machines and the user's real files never mix.
        env.insert(u"HOME"_s, m_root);
        env.insert(u"XDG_CONFIG_HOME"_s, m_root + u"/config"_s);
        env.insert(u"XDG_DATA_HOME"_s, m_root + u"/share"_s);
        env.insert(u"XDG_RUNTIME_DIR"_s, m_root);
        p.setProcessEnvironment(env);
        // Prepended in reverse, so the command line starts "--data-dir ROOT/data" followed by the
        // caller's arguments.
        args.prepend(m_root + u"/data"_s);
        args.prepend(u"--data-dir"_s);
        p.start(QStringLiteral(QUILLFOLD_CLI_PATH), args);
        p.waitForFinished(120000);
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
                QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
    }
    Outcome ok(const QStringList& args) const
    {
        // Flags a nonzero status with the command and its stderr, but still returns the outcome so
        // the caller can go on.
        Outcome r = run(args);
        EXPECT_EQ(r.status, 0) << args.join(u' ').toStdString() << ": " << r.err.toStdString();
        return r;
    }
    QJsonArray list() const { return ok({u"list"_s, u"--json"_s}).json().array(); }
    // Returns an empty object when no bookmark has that uuid, which is how the tests check that a
    // deletion arrived.
    QJsonObject bookmark(const QString& uuid) const
    {
        for (const QJsonValue& v : list()) {
            if (v[u"uuid"_s].toString() == uuid)
                return v.toObject();
        }
        return {};
    }
    // Returns the first bookmark with that title, or an empty string when there is none.
    QString uuidOf(const QString& title) const
    {
        for (const QJsonValue& v : list()) {
            if (v[u"title"_s].toString() == title)
                return v[u"uuid"_s].toString();
        }
        return {};
    }

private:
    QString m_root;
};

class EngineCliTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        QDir().mkpath(cloud());
        a.ok({u"sync"_s, u"connect"_s, u"cloud-folder"_s, cloud()});
        b.ok({u"sync"_s, u"connect"_s, u"cloud-folder"_s, cloud()});
    }
    QString cloud() const { return m_dir.filePath(u"cloud"_s); }
    // a sends, b receives and sends its own changes, then a receives b's, so one call carries
    // changes both ways.
    void syncBoth()
    {
        a.ok({u"sync"_s, u"now"_s});
        b.ok({u"sync"_s, u"now"_s});
        a.ok({u"sync"_s, u"now"_s});
    }

    QTemporaryDir m_dir;
    // Members are built in declaration order, so m_dir already exists when the machines take their
    // roots from it.
    Machine a{m_dir.filePath(u"a"_s)};
    Machine b{m_dir.filePath(u"b"_s)};
};

TEST_F(EngineCliTest, ABookmarkAddedRetitledTaggedAndDeletedOnOneSideFollowsOnTheOther)
{
    a.ok({u"add"_s, u"https://example.org/sync"_s, u"--title"_s, u"Sync me"_s});
    const QString uuid = a.uuidOf(u"Sync me"_s);
    ASSERT_FALSE(uuid.isEmpty());
    syncBoth();
    EXPECT_EQ(b.bookmark(uuid)[u"url"_s].toString(), u"https://example.org/sync"_s);

    a.ok({u"edit"_s, uuid, u"--title"_s, u"Synced"_s, u"--tags"_s, u"blue,red"_s});
    syncBoth();
    const QJsonObject changed = b.bookmark(uuid);
    EXPECT_EQ(changed[u"title"_s].toString(), u"Synced"_s);
    EXPECT_EQ(changed[u"tags"_s].toArray(), (QJsonArray{u"blue"_s, u"red"_s}));

    a.ok({u"delete"_s, uuid});
    syncBoth();
    EXPECT_TRUE(b.bookmark(uuid).isEmpty());
    EXPECT_EQ(a.list(), b.list());

    // Zipped as the desktop program writes them, so one folder serves both programs.
    QDirIterator files(cloud(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    int count = 0;
    for (; files.hasNext(); ++count) {
        const QString f = files.next();
        EXPECT_TRUE(f.endsWith(u".cdezip"_s)) << f.toStdString();
    }
    EXPECT_GT(count, 0);
    // and a sync with nothing new sends nothing again.
    EXPECT_TRUE(a.ok({u"sync"_s, u"now"_s}).out.contains(u"0 files sent"_s));
}

TEST_F(EngineCliTest, ConcurrentRetitlesEndWithTheSameTitleOnBoth)
{
    a.ok({u"add"_s, u"https://example.org/both"_s, u"--title"_s, u"Both"_s});
    const QString uuid = a.uuidOf(u"Both"_s);
    syncBoth();
    a.ok({u"edit"_s, uuid, u"--title"_s, u"From A"_s});
    b.ok({u"edit"_s, uuid, u"--title"_s, u"From B"_s});
    syncBoth();
    const QString title = a.bookmark(uuid)[u"title"_s].toString();
    // Either edit may win; the test only requires that both machines agree on the winner.
    EXPECT_TRUE(title == u"From A"_s || title == u"From B"_s) << title.toStdString();
    EXPECT_EQ(b.bookmark(uuid)[u"title"_s].toString(), title);
}

TEST_F(EngineCliTest, StatusBoxesAndDisconnect)
{
    const QJsonObject status = a.ok({u"sync"_s, u"status"_s, u"--json"_s}).json().object();
    EXPECT_EQ(status[u"service"_s].toInt(), 2);
    EXPECT_EQ(status[u"serviceName"_s].toString(), u"Cloud Folder"_s);
    EXPECT_TRUE(status[u"leeched"_s].toBool());
    EXPECT_FALSE(status[u"busy"_s].toBool());
    EXPECT_TRUE(status[u"lastSyncDate"_s].isString());
    EXPECT_TRUE(status[u"lastError"_s].isNull());
    // Only the presence of these keys is checked, not their values.
    for (const char* key : {"nextSyncDate", "interval"})
        EXPECT_TRUE(status.contains(QLatin1StringView(key))) << key;

    // A box made on one side reaches the other; a fixed box is refused.
    a.ok({u"box"_s, u"add"_s, u"Reading"_s});
    // Inbox is a fixed box, so deleting it exits with 1.
    EXPECT_EQ(a.run({u"box"_s, u"delete"_s, u"Inbox"_s}).status, 1);
    syncBoth();
    EXPECT_TRUE(b.ok({u"boxes"_s}).out.contains(u"Reading"_s));
    b.ok({u"box"_s, u"delete"_s, u"Reading"_s});
    syncBoth();
    EXPECT_FALSE(a.ok({u"boxes"_s}).out.contains(u"Reading"_s));

    a.ok({u"sync"_s, u"disconnect"_s});
    const QJsonObject after = a.ok({u"sync"_s, u"status"_s, u"--json"_s}).json().object();
    EXPECT_EQ(after[u"service"_s].toInt(), 0);
    EXPECT_FALSE(after[u"leeched"_s].toBool());
    // Once disconnected, a sync exits with 1, while the files already in the folder stay.
    EXPECT_EQ(a.run({u"sync"_s, u"now"_s}).status, 1);
    EXPECT_TRUE(QDir(cloud() + u"/MainStore/changes"_s).entryList(QDir::Files).size() > 0)
        << "the cloud keeps its files";
}

TEST_F(EngineCliTest, AMassDeletionIsHeldUntilAccepted)
{
    // 60 new bookmarks plus the seeded one gives the 61 in the message below.
    QStringList add{u"add"_s};
    for (int i = 0; i < 60; ++i)
        add << u"https://example.org/many/%1"_s.arg(i);
    a.ok(add);
    syncBoth();
    QStringList del{u"delete"_s};
    for (const QJsonValue& v : a.list()) {
        // del already holds "delete", so uuids are added while its size is at most 55, which adds
        // exactly 55 of them.
        if (v[u"url"_s].toString().contains(u"/many/"_s) && del.size() <= 55)
            del << v[u"uuid"_s].toString();
    }
    a.ok(del);
    a.ok({u"sync"_s, u"now"_s});
    const Outcome held = b.run({u"sync"_s, u"now"_s});
    // b refuses the incoming deletions with status 1 and a message naming --accept-deletions, and
    // keeps all 61.
    EXPECT_EQ(held.status, 1);
    EXPECT_TRUE(held.err.contains(u"55 of your 61 bookmarks"_s)) << held.err.toStdString();
    EXPECT_TRUE(held.err.contains(u"--accept-deletions"_s));
    EXPECT_EQ(b.list().size(), 61);
    b.ok({u"sync"_s, u"now"_s, u"--accept-deletions"_s});
    // With deletions accepted, 61 - 55 = 6 bookmarks remain.
    EXPECT_EQ(b.list().size(), 6);
}

// Status 1 is used for refused operations and 2 for rejected arguments. "--label 9" gets 2
// although uuid "x" does not exist, so arguments are checked before anything is looked up.
TEST(EngineCliUsage, BadInputIsRefusedWithoutChangingAnything)
{
    QTemporaryDir dir;
    Machine m(dir.filePath(u"m"_s));
    EXPECT_EQ(m.run({u"sync"_s, u"connect"_s, u"cloud-folder"_s, dir.filePath(u"missing"_s)}).status, 1);
    EXPECT_EQ(m.run({u"sync"_s, u"connect"_s, u"elsewhere"_s}).status, 2);
    EXPECT_EQ(m.run({u"sync"_s, u"now"_s}).status, 1);
    EXPECT_EQ(m.run({u"edit"_s, u"no-such-uuid"_s, u"--title"_s, u"x"_s}).status, 1);
    EXPECT_EQ(m.run({u"edit"_s, u"x"_s, u"--label"_s, u"9"_s}).status, 2);
    // A new data folder holds only the seeded bookmark, so the first listed uuid is that one; the
    // wrong second uuid makes the whole delete fail.
    const QString welcome = m.list().first()[u"uuid"_s].toString();
    const Outcome partly = m.run({u"delete"_s, welcome, u"no-such-uuid"_s});
    EXPECT_EQ(partly.status, 1);
    EXPECT_EQ(m.list().size(), 1) << "nothing is deleted when one uuid is wrong";
}

} // namespace
