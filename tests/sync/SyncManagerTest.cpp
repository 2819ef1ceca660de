/*
 * Tests the sync manager over a real cloud folder inside the test's temporary directory:
 * connecting, timer planning, leech failures, merge refusal, error wording, disconnecting and
 * start-up. SyncManagerTest stores the folder path in the CloudFolderPath setting and builds
 * machine a. Tests that need another machine build one over the same folder. Edge cases are a
 * table of named lambdas run through a parameterised fixture. Most tests read a completion's
 * result right after the call returns. The file-arrival test instead spins the event loop until
 * its handler runs.
 */
#include "SyncTestSupport.h"

#include "base/Clock.h"
#include "base/Log.h"
#include "base/NotificationCenter.h"
#include "sync/CloudFolderFileSystem.h"
#include "sync/EnsemblesSyncManager.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QTimeZone>

using namespace Qt::StringLiterals;

namespace quillfold::test {
namespace {

// A cloud folder whose connection fails with a chosen engine code.
class UnreachableFolder : public CloudFolderFileSystem
{
public:
    // Every connect completes with an error built from the stored code and changes nothing else.
    UnreachableFolder(const QString& root, int code) : CloudFolderFileSystem(root), m_code(code) {}
    void connect(Completion completion) override { completion(syncError(m_code, u"unreachable"_s)); }

private:
    int m_code;
};

// One machine: its own store, and a manager over it.
struct Machine
{
    // The application support folder is set only while the store opens, so the store's file lands
    // in dataDir. It is cleared afterwards so later machines do not inherit it.
    Machine(const QString& dataDir)
    {
        QDir().mkpath(dataDir);
        setApplicationSupportDirectory(dataDir);
        store = std::make_unique<Store>();
        context = store->managedObjectContext();
        store->setUpContents();
        setApplicationSupportDirectory({});
        manager = std::make_unique<EnsemblesSyncManager>();
        manager->setManagedObjectContext(context);
    }
    // Releases the manager before the store behind its context.
    ~Machine() { manager.reset(); }

    std::optional<Error> sync()
    {
        // Preset to an error, so a completion that never runs reads as a failure rather than
        // success.
        std::optional<Error> result = syncError(CDEErrorCodeUnknown, u"never completed"_s);
        manager->synchronizeWithCompletion([&](std::optional<Error> e) { result = e; });
        return result;
    }
    QStringList titles()
    {
        QStringList list;
        // A failed fetch gives an empty list. Sorting makes comparisons independent of fetch
        // order.
        for (Bookmark* b : Queries(*context).fetchAllBookmarks().value_or(QList<Bookmark*>()))
            list << b->title();
        list.sort();
        return list;
    }

    std::unique_ptr<Store> store;
    ObjectContext* context = nullptr;
    std::unique_ptr<EnsemblesSyncManager> manager;
};

class SyncManagerTest : public SyncTest
{
public:
    void SetUp() override
    {
        SyncTest::SetUp();
        // The folder exists, and the setting points at it, before machine a is built, so a's
        // manager finds the folder through the settings that SyncTest::SetUp installed.
        cloudDir = path(u"cloud"_s);
        QDir().mkpath(cloudDir);
        m_settings->setValue(u"CloudFolderPath"_s, cloudDir);
        a = std::make_unique<Machine>(path(u"a"_s));
    }
    void TearDown() override
    {
        // Machine a goes first, while the settings it uses are still installed as the standard
        // ones.
        a.reset();
        SyncTest::TearDown();
    }
    Settings& settings() { return *m_settings; }
    void failConnectionsWith(Machine& m, int code)
    {
        // The factory ignores its integer argument and builds an UnreachableFolder on the given
        // root, so every later connect fails with code.
        m.manager->setFileSystemFactory(
            [code](int, const QString& root) { return std::make_shared<UnreachableFolder>(root, code); });
    }

    QString cloudDir;
    std::unique_ptr<Machine> a;
};

struct ManagerCase
{
    // Used as the test name suffix when the suite is instantiated.
    const char* name;
    std::function<void(SyncManagerTest&)> run;
};

const ManagerCase managerCases[] = {
    {"ConnectingToTheConnectedServiceDoesNothing",
     [](SyncManagerTest& t) {
         EnsemblesSyncManager& m = *t.a->manager;
         // The first connect succeeds. Connecting again to the same service returns false, never
         // calls the completion, and keeps the same engine object.
         ASSERT_TRUE(m.connectToSyncService(SyncServiceCloudFolder));
         CDEPersistentStoreEnsemble* engine = m.ensemble();
         bool called = false;
         EXPECT_FALSE(m.connectToSyncService(SyncServiceCloudFolder, [&](auto) { called = true; }));
         EXPECT_FALSE(called);
         EXPECT_EQ(m.ensemble(), engine);
         EXPECT_EQ(m.connectedSyncServiceID(), SyncServiceCloudFolder);
         EXPECT_EQ(m.connectedSyncServiceName(), u"Cloud Folder"_s);
     }},
    {"ConnectingToAnUnknownServiceIsRefused",
     [](SyncManagerTest& t) {
         EnsemblesSyncManager& m = *t.a->manager;
         // The stored id 1 is named in the expected log line and is reset to 0. No completion runs
         // and no engine is made.
         t.settings().setInteger(u"CloudSyncServiceID"_s, 1);
         LogCapture log;
         bool called = false;
         EXPECT_FALSE(m.connectToSyncService(SyncServiceDropbox, [&](auto) { called = true; }));
         EXPECT_TRUE(log.contains(u"Unknown service id (1)"_s)) << log.lines().join(u'\n').toStdString();
         EXPECT_EQ(t.settings().integerForKey(u"CloudSyncServiceID"_s), 0);
         EXPECT_FALSE(called);
         EXPECT_FALSE(m.ensemble());
     }},
    {"AnIntervalBelowFiveMinutesTurnsTheTimerOff",
     [](SyncManagerTest& t) {
         // A fixed clock makes the expected next date exact: 299 seconds leaves no timer and no
         // stored next date, while 300 plans one at now plus 300 seconds.
         ScopedClock clock(QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC));
         EnsemblesSyncManager& m = *t.a->manager;
         ASSERT_TRUE(m.connectToSyncService(SyncServiceCloudFolder));
         m.setSyncTimeInterval(299);
         EXPECT_FALSE(m.hasSyncTimer());
         EXPECT_FALSE(t.settings().hasStoredValue(u"CloudNextSyncDate"_s));
         m.setSyncTimeInterval(300);
         EXPECT_TRUE(m.hasSyncTimer());
         EXPECT_EQ(m.nextSyncDate(), clock.clock().nowUtc().addSecs(300));
     }},
    {"AScheduledFireSoonAfterASyncOnlyMovesTheNextDate",
     [](SyncManagerTest& t) {
         ScopedClock clock(QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC));
         EnsemblesSyncManager& m = *t.a->manager;
         int syncs = 0;
         m.setSyncHandler([&] { ++syncs; });
         ASSERT_TRUE(m.connectToSyncService(SyncServiceCloudFolder));
         // The last sync is set to now and the stored next date removed. A fire at +500 s only
         // sets the next date to last sync plus 1000 s without calling the handler. A fire at +950
         // s calls it once.
         m.setSyncTimeInterval(1000);
         const QDateTime manual = clock.clock().nowUtc();
         m.setLastSyncDate(manual);
         t.settings().removeObjectForKey(u"CloudNextSyncDate"_s);
         clock.clock().advanceSeconds(500);
         m.performScheduledSync();
         EXPECT_EQ(syncs, 0);
         EXPECT_EQ(m.nextSyncDate(), manual.addSecs(1000));
         clock.clock().advanceSeconds(450);
         m.performScheduledSync();
         EXPECT_EQ(syncs, 1);
     }},
    {"ALeechThatTimedOutKeepsTheConnection",
     [](SyncManagerTest& t) {
         EnsemblesSyncManager& m = *t.a->manager;
         // A coordinator timeout during the leech yields code 106. The connection and the stored
         // id 2 stay, and the retry text is kept as the last error.
         t.failConnectionsWith(*t.a, CDEErrorCodeFileCoordinatorTimedOut);
         ASSERT_TRUE(m.connectToSyncService(SyncServiceCloudFolder));
         const auto error = t.a->sync();
         ASSERT_TRUE(error);
         EXPECT_EQ(error->code, 106);
         EXPECT_EQ(m.connectedSyncServiceID(), SyncServiceCloudFolder);
         EXPECT_EQ(t.settings().integerForKey(u"CloudSyncServiceID"_s), 2);
         EXPECT_EQ(
             m.lastErrorLocalizedDescription(),
             u"Accessing a file with a coordinator timed out. Often because iCloud is still downloading. "
             "Retry a bit later."_s);
     }},
    {"ALeechThatCannotConnectDisconnects",
     [](SyncManagerTest& t) {
         EnsemblesSyncManager& m = *t.a->manager;
         // A connection error during the leech yields code 1002. The manager disconnects, clears
         // the stored id but keeps 2 as the last attempted service, and posts one failure
         // notification with the same code.
         t.failConnectionsWith(*t.a, CDEErrorCodeConnectionError);
         ASSERT_TRUE(m.connectToSyncService(SyncServiceCloudFolder));
         LogCapture log;
         int failures = 0;
         QObject receiver;
         NotificationCenter::defaultCenter().observe(
             kEnsemblesDidFailWithErrorNotification, &receiver, [&](const QObject*, const QVariantMap& info) {
                 EXPECT_EQ(info.value(u"error"_s).value<Error>().code, 1002);
                 ++failures;
             });
         const auto error = t.a->sync();
         ASSERT_TRUE(error);
         EXPECT_EQ(error->code, 1002);
         EXPECT_TRUE(log.contains(u"Leech failed, disconnecting from sync service."_s));
         EXPECT_EQ(m.connectedSyncServiceID(), SyncServiceNone);
         EXPECT_FALSE(m.canSynchronize());
         EXPECT_EQ(t.settings().integerForKey(u"CloudSyncServiceID"_s), 0);
         EXPECT_EQ(t.settings().integerForKey(u"CloudSyncLastAttemptServiceIDPrefsKey"_s), 2);
         EXPECT_EQ(m.lastErrorLocalizedDescription(), u"The cloud file system could not connect."_s);
         EXPECT_EQ(failures, 1);
     }},
    {"AMergeDeletingTheInboxIsRefusedAndOneDeletingABoxIsSaved",
     [](SyncManagerTest& t) {
         EnsemblesSyncManager& m = *t.a->manager;
         Queries q(*t.a->context);
         // The box is inserted but never saved. Change sets holding the inbox, the boxes group or
         // the all-bookmarks box are refused, while one holding only this box is accepted.
         Box* box = t.a->context->insert<Box>();
         box->setName(u"Work"_s);
         MergeChanges inbox{{q.fetchInbox()}, 0, 0};
         MergeChanges group{{box, q.fetchBoxesGroup()}, 0, 0};
         MergeChanges all{{q.fetchAllBookmarksBox()}, 0, 0};
         MergeChanges ordinary{{box}, 0, 0};
         auto answer = [&](const MergeChanges& c) {
             return m
                 .persistentStoreEnsembleShouldSaveMergedChangesInManagedObjectContextReparationManagedObjectContext(
                     nullptr, t.a->context, c, t.a->context);
         };
         EXPECT_FALSE(answer(inbox));
         EXPECT_FALSE(answer(group));
         EXPECT_FALSE(answer(all));
         EXPECT_TRUE(answer(ordinary));
     }},
    {"AnEmptyListOfSeveralErrorsIsReportedUnchanged",
     [](SyncManagerTest& t) {
         // With an empty errors list there is no inner error to use, so code 102 comes back with
         // its own description and no suggestion.
         const Error several =
             syncError(CDEErrorCodeMultipleErrors, u"several"_s, {{u"errors"_s, QVariantList()}});
         const auto user = t.a->manager->localizedErrorForEnsemblesError(several);
         ASSERT_TRUE(user);
         EXPECT_EQ(user->code, 102);
         EXPECT_EQ(user->description, u"several"_s);
         EXPECT_TRUE(user->recoverySuggestion.isEmpty());
     }},
};

class SyncManagerEdgeCase : public SyncManagerTest, public ::testing::WithParamInterface<ManagerCase>
{
    void TestBody() override {}
};

TEST_P(SyncManagerEdgeCase, Holds)
{
    GetParam().run(*this);
}

INSTANTIATE_TEST_SUITE_P(SyncManager, SyncManagerEdgeCase, ::testing::ValuesIn(managerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SyncManagerTest, TwoMachinesShareOneCloudFolderInZippedFiles)
{
    Machine b(path(u"b"_s));
    int merges = 0;
    // The observer is registered with b's manager, and the sender is checked again. Only
    // notifications without an error count as merges.
    NotificationCenter::defaultCenter().observe(kEnsemblesDidEndMergingNotification, b.manager.get(),
                                                [&](const QObject* sender, const QVariantMap& info) {
                                                    if (sender == b.manager.get() &&
                                                        !info.contains(u"error"_s))
                                                        ++merges;
                                                });
    std::optional<Error> first = syncError(CDEErrorCodeUnknown, u"never completed"_s);
    // The first connect also leeches and sets a last sync date.
    ASSERT_TRUE(a->manager->connectToSyncService(SyncServiceCloudFolder, [&](auto e) { first = e; }));
    ASSERT_FALSE(first) << describe(first);
    EXPECT_TRUE(a->manager->isLeeched());
    EXPECT_TRUE(a->manager->lastSyncDate().isValid());

    Bookmark* bm = a->context->insert<Bookmark>();
    bm->setTitle(u"Shared link"_s);
    bm->setUrl(QUrl(u"https://example.org/shared"_s));
    bm->setBox(Queries(*a->context).fetchInbox());
    // The manager saves what the user left unsaved before it syncs.
    ASSERT_FALSE(a->sync());

    std::optional<Error> joined = syncError(CDEErrorCodeUnknown, u"never completed"_s);
    // b's connect brings in a's bookmark through exactly one successful merge.
    ASSERT_TRUE(b.manager->connectToSyncService(SyncServiceCloudFolder, [&](auto e) { joined = e; }));
    ASSERT_FALSE(joined) << describe(joined);
    EXPECT_TRUE(b.titles().contains(u"Shared link"_s)) << b.titles().join(u", "_s).toStdString();
    EXPECT_EQ(merges, 1);
    EXPECT_TRUE(b.manager->lastErrorLocalizedDescription().isEmpty());

    // Every file in the cloud went through the zip wrapper.
    QStringList files;
    // Walks hidden files and subfolders too, so no file outside the wrapper escapes the check.
    for (QDirIterator it(cloudDir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();)
        files << it.next();
    ASSERT_FALSE(files.isEmpty());
    for (const QString& f : files)
        EXPECT_TRUE(f.endsWith(u".cdezip"_s)) << f.toStdString();
}

TEST_F(SyncManagerTest, FilesFromAnotherMachineStartASyncOnceTheFolderIsQuiet)
{
    int syncs = 0;
    // The handler runs the sync itself, so the handler count equals the syncs started by file
    // arrivals.
    a->manager->setSyncHandler([&] {
        ++syncs;
        a->sync();
    });
    // Arrivals must go quiet for 50 ms before the handler fires.
    a->manager->setArrivalSettleMs(50);
    ASSERT_TRUE(a->manager->connectToSyncService(SyncServiceCloudFolder, [](auto) {}));
    // Processes events in 20 ms slices until done returns true or ms pass. With a predicate that
    // is always false, it just waits ms.
    auto spinUntil = [](const std::function<bool()>& done, int ms) {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    };
    // Its own files are no news.
    spinUntil([] { return false; }, 400);
    EXPECT_EQ(syncs, 0);

    Machine b(path(u"b"_s));
    auto* bm = b.context->insert<Bookmark>();
    bm->setTitle(u"From the other machine"_s);
    bm->setUrl(QUrl(u"https://example.org/other"_s));
    bm->setBox(Queries(*b.context).fetchInbox());
    // b's connect writes files into the shared folder, which must start exactly one sync on a. The
    // last wait checks that a's own sync does not start another.
    ASSERT_TRUE(b.manager->connectToSyncService(SyncServiceCloudFolder, [](auto) {}));
    spinUntil([&] { return syncs > 0; }, 5000);
    EXPECT_EQ(syncs, 1);
    EXPECT_TRUE(a->titles().contains(u"From the other machine"_s));
    spinUntil([] { return false; }, 400);
    EXPECT_EQ(syncs, 1);
}

TEST_F(SyncManagerTest, DisconnectingForgetsTheConnectionAndItsDates)
{
    EnsemblesSyncManager& m = *a->manager;
    ASSERT_TRUE(m.connectToSyncService(SyncServiceCloudFolder, [](auto) {}));
    ASSERT_TRUE(m.isLeeched());
    ASSERT_TRUE(settings().hasStoredValue(u"CloudLastSyncDate"_s));
    ASSERT_TRUE(settings().hasStoredValue(u"CloudNextSyncDate"_s));
    std::optional<Error> result = syncError(CDEErrorCodeUnknown, u"never completed"_s);
    // Disconnecting completes without error and removes the timer, both dates and the stored
    // service id, but keeps 2 as the last attempted service.
    m.disconnectFromSyncServiceWithCompletion([&](auto e) { result = e; });
    EXPECT_FALSE(result) << describe(result);
    EXPECT_EQ(m.connectedSyncServiceID(), 0);
    EXPECT_FALSE(m.hasSyncTimer());
    EXPECT_FALSE(settings().hasStoredValue(u"CloudLastSyncDate"_s));
    EXPECT_FALSE(settings().hasStoredValue(u"CloudNextSyncDate"_s));
    EXPECT_EQ(settings().integerForKey(u"CloudSyncServiceID"_s), 0);
    EXPECT_EQ(settings().integerForKey(u"CloudSyncLastAttemptServiceIDPrefsKey"_s), 2);
    // The next start-up stays disconnected.
    Machine again(path(u"a"_s));
    // A fresh machine over the same folder runs setup and finds nothing to connect to.
    again.manager->setup();
    EXPECT_FALSE(again.manager->ensemble());
}

TEST_F(SyncManagerTest, StartUpReconnectsWithoutSyncingAndWakingReplansTheTimer)
{
    ScopedClock clock(QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC));
    // With id 2 stored, setup reconnects to the cloud folder without leeching or syncing and plans
    // the next sync 900 s ahead. A wake 4000 s later plans again from the new now.
    settings().setInteger(u"CloudSyncServiceID"_s, 2);
    SleepMonitor sleep;
    EnsemblesSyncManager& m = *a->manager;
    m.setSleepMonitor(&sleep);
    m.setup();
    EXPECT_EQ(m.connectedSyncServiceID(), SyncServiceCloudFolder);
    EXPECT_FALSE(m.isLeeched());
    EXPECT_FALSE(m.lastSyncDate().isValid());
    EXPECT_EQ(m.nextSyncDate(), clock.clock().nowUtc().addSecs(900));
    clock.clock().advanceSeconds(4000);
    emit sleep.didWake();
    EXPECT_EQ(m.nextSyncDate(), clock.clock().nowUtc().addSecs(900));
}

TEST_F(SyncManagerTest, EngineErrorsReadInTheUsersWords)
{
    EnsemblesSyncManager& m = *a->manager;
    struct Row
    {
        Error error;
        std::optional<QString> description;
        QString suggestion;
    };
    const Error inner = syncError(200, u"inner"_s, {{u"error"_s, u"Look in the folder."_s}});
    // Each row pairs an engine error with the text and suggestion the user sees. For code 102 both
    // come from the first inner error: its description and its error entry. A row with no
    // description expects no translation, for an error not built with syncError.
    const Row rows[] = {
        {syncError(101), u"The operation was cancelled."_s, {}},
        {syncError(201), u"Some change sets are missing. Usually temporarily missing data."_s,
         u"Retry a bit later."_s},
        {syncError(205),
         u"Quillfold is no longer registered in the cloud. Usually due to cloud data removal."_s,
         u"Please reconnect to the sync service."_s},
        {syncError(207), u"A save to the persistent store occurred during merge."_s,
         u"You can simply retry the merge."_s},
        {syncError(999), u"An unknown error occurred."_s, {}},
        {syncError(102, {}, {{u"errors"_s, QVariantList{QVariant::fromValue(inner)}}}), u"inner"_s,
         u"Look in the folder."_s},
        {syncError(CDEErrorCodeMassDeletion, {}, {{u"count"_s, 60}, {u"total"_s, 100}}),
         u"This sync would delete 60 of your 100 bookmarks."_s,
         u"Nothing was deleted. Accept the deletions to apply them."_s},
        {syncError(CDEErrorCodeCloudIdentityChanged),
         u"User changed cloud identity. This forces a deleech."_s,
         {}},
        {makeError({}, u"not the engine's"_s, {}, 5), std::nullopt, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.error.code);
        const auto user = m.localizedErrorForEnsemblesError(row.error);
        ASSERT_EQ(user.has_value(), row.description.has_value());
        if (!user)
            continue;
        EXPECT_EQ(user->description, *row.description);
        EXPECT_EQ(user->recoverySuggestion, row.suggestion);
    }
    // The identity texts speak of the cloud folder when that was the service in use.
    settings().setInteger(u"CloudSyncLastAttemptServiceIDPrefsKey"_s, 2);
    EXPECT_EQ(m.localizedErrorForEnsemblesError(syncError(202))->description,
              u"Please ensure that the cloud folder is available and that your sync client is running."_s);
    // A refused merge is not worth retrying and says why.
    const auto refused = m.localizedErrorForEnsemblesError(syncError(CDEErrorCodeMergeRefused));
    ASSERT_TRUE(refused);
    EXPECT_FALSE(isRetryableSyncError(*refused));
    EXPECT_NE(refused->description, u"An unknown error occurred."_s);
}

} // namespace
} // namespace quillfold::test
