/*
 * Tests the Store's start-up and save paths end to end, on a real file in the fixture's data
 * directory. start() mimics one program start and takes the pre-upgrade backup before the Store
 * opens the file. Tests can thus compare a first start, a second start, and a start on an older
 * layout built by createLayoutFixture. Other tests feed the Store foreign files, a competing
 * writer holding the write lock, a busy sync check and a child process killed mid-save. They then
 * check what is shown, kept and logged.
 */
#include "ModelTestSupport.h"

#include "base/Clock.h"
#include "base/Log.h"
#include "model/Database.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTimeZone>

#include <QThread>

#include <csignal>

using namespace Qt::StringLiterals;
using namespace quillfold;
using namespace quillfold::test;

namespace {

// Records every error the Store shows and answers each with resolve, which a test may set.
class RecordingPresenter : public ErrorPresenter
{
public:
    bool displayError(const Error& error) override
    {
        shown << error;
        return resolve;
    }
    QList<Error> shown;
    bool resolve = false;
};

class StoreTest : public ModelTest
{
protected:
    // One program start: the pre-upgrade copy, the store opened, contents written.
    std::unique_ptr<Store> start(ErrorPresenter* presenter = nullptr)
    {
        // The backup step runs before the Store opens the file, so it sees the file as the
        // previous start left it.
        Store::makeBackupOfDatabaseIfNeeded();
        auto store = std::make_unique<Store>(presenter);
        store->setUpContents();
        return store;
    }
    QStringList backups() const
    {
        // Backup copies carry a timestamp inside the name that this pattern matches.
        return QDir(dataDir()).entryList({u"quillfold (backup *).db"_s}, QDir::Files);
    }
};

TEST_F(StoreTest, FirstStartWritesTheDefaultContents)
{
    LogCapture log;
    auto store = start();
    ObjectContext* context = store->managedObjectContext();
    ASSERT_TRUE(context);
    EXPECT_TRUE(QFile::exists(storePath()));
    // No file existed before this start, so there was nothing to back up.
    EXPECT_TRUE(backups().isEmpty());
    EXPECT_TRUE(log.contains(u"Database has been initialised with default values ((null))."_s)) << log.lines().join(u'\n').toStdString();

    Queries q(*context);
    Group* boxes = q.fetchBoxesGroup();
    Group* smart = q.fetchSmartBoxesGroup();
    ASSERT_TRUE(boxes && smart);
    EXPECT_EQ(boxes->uuid(), FixedIdentity::BoxesGroup);
    EXPECT_EQ(smart->uuid(), FixedIdentity::SmartBoxesGroup);
    Inbox* inbox = q.fetchInbox();
    ASSERT_TRUE(inbox);
    EXPECT_EQ(inbox->parent(), boxes);
    EXPECT_EQ(inbox->uuid(), FixedIdentity::Inbox);
    ASSERT_EQ(inbox->bookmarks().size(), 1);
    EXPECT_EQ(inbox->bookmarks().first()->uuid(), Store::welcomeBookmarkUUID());
    AllBookmarksBox* all = q.fetchAllBookmarksBox();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->parent(), smart);

    const auto smartBoxes = q.fetchSortedSmartBoxes();
    ASSERT_TRUE(smartBoxes);
    QStringList names, predicates;
    for (Box* b : *smartBoxes) {
        names << b->name();
        // The All Bookmarks box is left out of the predicate list, so three predicates face four
        // names.
        if (auto* s = objectCast<SmartBox>(b); s && b != all)
            predicates << s->predicateFormat();
    }
    EXPECT_EQ(names, (QStringList{u"All Bookmarks"_s, u"Added Today"_s, u"Visited Today"_s, u"Untagged"_s}));
    EXPECT_EQ(predicates, (QStringList{u"smartDateCreated == $TODAY"_s, u"smartDateLastVisited == $TODAY"_s,
                                       u"tags.@count == 0"_s}));
    // Identities are fingerprints of name, parent and predicate: fixed for every install.
    EXPECT_EQ(smartBoxes->at(1)->uuid(), smartBoxes->at(1)->propertyHashString());
    EXPECT_EQ(smartBoxes->at(1)->identifier(), smartBoxes->at(1)->uuid());
    // The inbox is the only box counted here, and the four smart boxes are counted separately.
    EXPECT_EQ(q.totalBoxesCount(), 1);
    EXPECT_EQ(q.totalSmartBoxesCount(), 4);
}

TEST_F(StoreTest, DefaultSmartBoxIdentitiesAreTheSameOnEveryInstall)
{
    QStringList first;
    {
        auto store = start();
        const auto boxes = Queries(*store->managedObjectContext()).fetchSortedSmartBoxes();
        for (Box* b : *boxes)
            first << b->uuid();
    }
    // Deleting the data directory makes the second start a fresh install.
    QDir(dataDir()).removeRecursively();
    auto store = start();
    QStringList second;
    const auto boxes = Queries(*store->managedObjectContext()).fetchSortedSmartBoxes();
    for (Box* b : *boxes)
        second << b->uuid();
    EXPECT_EQ(first, second);
    // Pinned: a change of the hash or of the predicate text would split identities across machines.
    EXPECT_EQ(first.value(1), u"4757025593497791345"_s);
}

TEST_F(StoreTest, SecondStartChangesNothing)
{
    QString welcomeURI;
    {
        auto store = start();
        welcomeURI = Queries(*store->managedObjectContext()).fetchBookmarkWithUUID(Store::welcomeBookmarkUUID())->objectURI();
    }
    // Cleared so that the second start must set it again.
    settings().setBool(u"PersistentStoreIsCompatible"_s, false);
    const QByteArray before = [&] {
        QFile f(storePath());
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();
    auto store = start();
    EXPECT_TRUE(settings().boolForKey(u"PersistentStoreIsCompatible"_s));
    EXPECT_TRUE(backups().isEmpty());
    ObjectContext* context = store->managedObjectContext();
    // A second start on a current store leaves no unsaved changes behind.
    EXPECT_FALSE(context->hasChanges());
    EXPECT_EQ(Queries(*context).totalBoxesCount(), 1);
    EXPECT_EQ(Queries(*context).totalBookmarksCount(), 1);
    // Object addresses stay valid across starts.
    ManagedObject* welcome = context->objectWithURI(welcomeURI);
    ASSERT_TRUE(welcome);
    EXPECT_EQ(static_cast<Bookmark*>(welcome)->uuid(), Store::welcomeBookmarkUUID());
}

// Each test runs once per layout version listed in the instantiation below.
class LayoutUpgradeTest : public StoreTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(LayoutUpgradeTest, OlderLayoutIsCopiedOnceAndMigrated)
{
    QDir().mkpath(dataDir());
    createLayoutFixture(storePath(), GetParam());
    ASSERT_EQ(Database::readUserVersionFromHeader(storePath()), GetParam());

    // Fixes the clock so that the backup file name is predictable.
    ScopedClock clock(QDateTime(QDate(2014, 5, 1), QTime(10, 0), QTimeZone::utc()));
    LogCapture log;
    {
        auto store = start();
        ASSERT_TRUE(store->managedObjectContext());
        // The flag is false while the store starts on an older file.
        EXPECT_FALSE(settings().boolForKey(u"PersistentStoreIsCompatible"_s));
        EXPECT_EQ(backups(), QStringList{u"quillfold (backup 2014-05-01 10:00:00 +0000).db"_s});
        EXPECT_TRUE(log.containsSubstring(u"Backing up database from:\n"_s));
        // The copy is the old file, byte for byte.
        EXPECT_EQ(Database::readUserVersionFromHeader(dataDir() + u'/' + backups().first()), GetParam());

        ObjectContext* context = store->managedObjectContext();
        // The context reports the version the file had when opened.
        EXPECT_EQ(context->openedVersion(), GetParam());
        Queries q(*context);
        EXPECT_EQ(q.totalBookmarksCount(), 3);
        EXPECT_TRUE(q.fetchBoxesGroup());
        Inbox* inbox = q.fetchInbox();
        ASSERT_TRUE(inbox);
        // Bookmarks 1 and 2 of the fixture.
        EXPECT_EQ(inbox->bookmarksCount(), 2);
        // Columns the old layout lacked read as absent, and new values can be saved.
        Bookmark* b = q.fetchBookmarkWithURL(QUrl(u"https://www.qt.io/"_s));
        ASSERT_TRUE(b);
        EXPECT_FALSE(b->value(u"dateLastSynced"_s).isValid());
        // The fixture linked this bookmark to 'dev' and to an empty tag, and only dev appears.
        EXPECT_EQ(b->sortedTagsAsString(), u"dev"_s);
        // statusCode is one of the Bookmark columns missing from every older layout, so saving it
        // needs the migrated table.
        b->setValue(u"statusCode"_s, 200);
        EXPECT_TRUE(context->save().ok());
    }
    // Once the store is released, the file header carries the current version.
    EXPECT_EQ(Database::readUserVersionFromHeader(storePath()), ManagedObjectModel::CurrentVersion);
    auto again = start();
    // The next start finds the current layout: the flag is true and no further backup is made.
    EXPECT_TRUE(settings().boolForKey(u"PersistentStoreIsCompatible"_s));
    EXPECT_EQ(backups().size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LayoutUpgradeTest, ::testing::Values(2, 3, 4, 5));

TEST_F(StoreTest, ForeignOrDamagedFilesAreRefusedAndKept)
{
    struct Case
    {
        const char* name;
        QByteArray content;
    };
    // A 100-byte header that begins with the SQLite magic string and is zero apart from one byte.
    // The truncated case follows it with 100 bytes of 0x01.
    QByteArray sqliteHeaderOnly = QByteArray("SQLite format 3\0", 16) + QByteArray(84, '\0');
    sqliteHeaderOnly[18] = 1;
    const Case cases[] = {
        {"text", "these are not the bookmarks you are looking for\n"},
        {"binary", QByteArray(4096, '\xA5')},
        {"truncated", sqliteHeaderOnly + QByteArray(100, '\x01')},
    };
    // Each case rewrites the same store path.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir().mkpath(dataDir());
        {
            QFile f(storePath());
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(c.content);
        }
        RecordingPresenter presenter;
        LogCapture log;
        Store::makeBackupOfDatabaseIfNeeded();
        Store store(&presenter);
        // The missing context shows that the store refused to open the file.
        EXPECT_EQ(store.managedObjectContext(), nullptr);
        ASSERT_GE(presenter.shown.size(), 1);
        EXPECT_FALSE(presenter.shown.first().message().isEmpty());
        QFile f(storePath());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        // The refused file is left byte for byte as written.
        EXPECT_EQ(f.readAll(), c.content);
    }
}

TEST_F(StoreTest, AFullStoreFromAnotherTableSetIsNotTakenOver)
{
    QDir().mkpath(dataDir());
    {
        Database db;
        ASSERT_TRUE(db.open(storePath(), Database::OpenMode::ReadWriteCreate).ok());
        ASSERT_TRUE(db.exec(u"CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)"_s).ok());
    }
    ObjectContext context;
    // A file that already holds other tables is refused rather than given the store's tables.
    EXPECT_FALSE(context.open(storePath()).ok());
    Database db;
    // Opened read-only so that the check itself creates nothing.
    ASSERT_TRUE(db.open(storePath(), Database::OpenMode::ReadOnly).ok());
    EXPECT_FALSE(db.tableExists(u"Bookmark"_s));
}

TEST_F(StoreTest, SaveFailureAtQuitAsksOrCancels)
{
    auto store = start();
    ObjectContext* context = store->managedObjectContext();
    Queries(*context).fetchInbox()->setName(u"Renamed"_s);
    // Another connection holds the write lock, so the save cannot commit.
    Database other;
    ASSERT_TRUE(other.open(storePath(), Database::OpenMode::ReadWrite).ok());
    ASSERT_TRUE(other.exec(u"PRAGMA busy_timeout = 0"_s).ok());
    // BEGIN IMMEDIATE takes the write lock at once. A busy timeout of 0 keeps this connection from
    // waiting on anything.
    ASSERT_TRUE(other.exec(u"BEGIN IMMEDIATE"_s).ok());
    // The store's connection waits only 50 ms for the lock before its save fails.
    context->database().exec(u"PRAGMA busy_timeout = 50"_s);

    // The failed save asks whether to quit anyway and keeps the changes.
    EXPECT_EQ(store->saveForTermination(), Store::TerminateReply::AskQuitAnyway);
    EXPECT_TRUE(context->hasChanges());
    other.exec(u"ROLLBACK"_s);
    // With the lock released by the rollback, the save commits and the reply is Now.
    EXPECT_EQ(store->saveForTermination(), Store::TerminateReply::Now);
    EXPECT_FALSE(context->hasChanges());
    EXPECT_EQ(Store::quitAlertTexts().message, u"Could not save changes while quitting.  Quit anyway?"_s);
}

TEST_F(StoreTest, SaveIsSkippedWhileSyncIsBusy)
{
    auto store = start();
    bool busy = true;
    // busy is captured by reference so that the test can flip it between saves.
    store->setSyncBusyCheck([&] { return busy; });
    ObjectContext* context = store->managedObjectContext();
    Queries(*context).fetchInbox()->setName(u"Later"_s);
    // The skipped save still reports success, and the changes remain pending.
    EXPECT_TRUE(store->saveAction().ok());
    EXPECT_TRUE(context->hasChanges());
    busy = false;
    EXPECT_TRUE(store->saveAction().ok());
    EXPECT_FALSE(context->hasChanges());
}

// A child process saves 20,000 bookmarks in one transaction and is killed at a random
// moment; the store must then hold either none or all of them, and pass its integrity check.
TEST_F(StoreTest, KilledSaveLeavesTheStoreBeforeOrAfter)
{
    // When this variable holds a path, this process is the child. It writes to that path and
    // returns without asserting anything.
    const QString child = qEnvironmentVariable("QUILLFOLD_KILL_CHILD");
    if (!child.isEmpty()) {
        auto context = openContext(child);
        Queries q(*context);
        Inbox* inbox = q.fetchInbox();
        for (int i = 0; i < 20000; ++i) {
            auto* b = context->insert<Bookmark>();
            b->setTitle(u"Bookmark %1"_s.arg(i));
            b->setUrl(QUrl(u"https://example.com/%1"_s.arg(i)));
            b->setBox(inbox);
        }
        // "saving" is flushed before the long save, so the parent can time the kill from it.
        fputs("saving\n", stdout);
        fflush(stdout);
        context->save();
        fputs("saved\n", stdout);
        fflush(stdout);
        return;
    }
    {
        // The parent first creates the store with its default contents, including the welcome
        // bookmark.
        auto store = start();
    }
    // The kill comes this many milliseconds after the child reports it is saving.
    for (int delayMs : {0, 30, 80}) {
        SCOPED_TRACE(delayMs);
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"QUILLFOLD_KILL_CHILD"_s, storePath());
        process.setProcessEnvironment(env);
        process.start(QCoreApplication::applicationFilePath(),
                      {u"--gtest_filter=StoreTest.KilledSaveLeavesTheStoreBeforeOrAfter"_s});
        ASSERT_TRUE(process.waitForStarted());
        QByteArray out;
        // Reads output until "saving" appears, waiting up to 20 seconds for each read.
        while (!out.contains("saving") && process.waitForReadyRead(20000))
            out += process.readAllStandardOutput();
        QThread::msleep(delayMs);
        ::kill(pid_t(process.processId()), SIGKILL);
        process.waitForFinished();

        auto context = openContext();
        auto check = context->database().scalar(u"PRAGMA integrity_check"_s);
        ASSERT_TRUE(check.ok());
        EXPECT_EQ(check->toString(), u"ok"_s);
        // With the welcome bookmark, the count is 1 or 20001. Both give (count - 1) % 20000 == 0,
        // while a partial save would not.
        const qint64 count = Queries(*context).totalBookmarksCount();
        EXPECT_TRUE((count - 1) % 20000 == 0) << count;
    }
}

} // namespace

int main(int argc, char** argv)
{
    // The application object comes first because tests relaunch this binary through
    // applicationFilePath. InitGoogleTest then takes gtest flags such as --gtest_filter from the
    // arguments.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
