/*
 * Tests SyncCommands and the quit path of AppDelegate against a real sync manager backed by a
 * cloud folder in a temporary directory. The fixture points XDG_CONFIG_HOME and the
 * CloudFolderPath setting at that directory, builds the delegate with a recording UI and hot-key
 * backend, turns off session-bus registration and desktop-entry installation, and shortens the
 * retry and title-return delays to 30 ms so their timers fire within a short spin. failWith swaps
 * in a file-system factory whose connect always fails with a chosen code, and post sends ensemble
 * activity notifications through the default notification center as the sync engine would.
 */
#include "AppTestSupport.h"

#include "app/SyncCommands.h"
#include "base/NotificationCenter.h"
#include "sync/CloudFolderFileSystem.h"
#include "sync/EnsemblesSyncManager.h"
#include "sync/SyncErrors.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>

using namespace Qt::StringLiterals;
using namespace quillfold;
using namespace quillfold::test;

namespace {

// A cloud folder whose connection fails with a chosen engine code.
class UnreachableFolder : public CloudFolderFileSystem
{
public:
    UnreachableFolder(const QString& root, int code) : CloudFolderFileSystem(root), m_code(code) {}
    // Fails every connection at once by calling the completion directly with the chosen code.
    void connect(Completion completion) override { completion(syncError(m_code, u"unreachable"_s)); }

private:
    int m_code;
};

// Keeps the event loop running for ms milliseconds so queued timers and notifications are
// delivered; each pass waits at most 10 ms.
void spin(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

class SyncCommandsTest : public ModelTest
{
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        m_savedConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", m_dir.filePath(u"config"_s).toUtf8());
        m_cloud = m_dir.filePath(u"cloud"_s);
        QDir().mkpath(m_cloud);
        settings().setValue(u"CloudFolderPath"_s, m_cloud);
        m_center = std::make_unique<PTHotKeyCenter>(std::make_unique<RecordingHotKeyBackend>());
        m_app = std::make_unique<AppDelegate>(m_ui, AppDelegate::LaunchState{true, true});
        m_app->setHotKeyCenter(m_center.get());
        m_app->setRegistersOnSessionBus(false);
        m_app->setInstallsDesktopEntry(false);
        m_app->setExecutablePath(m_dir.filePath(u"bin/quillfold"_s));
        // The setters above are applied before awakeFromNib, and the sync manager and commands are
        // only expected to exist after it.
        ASSERT_TRUE(m_app->awakeFromNib());
        ASSERT_TRUE(m_app->syncManager());
        ASSERT_TRUE(m_app->syncCommands());
        // 30 ms delays let spin(150) see repeated retries and spin(120) see the title return.
        m_app->syncCommands()->setRetryDelayMs(30);
        m_app->syncCommands()->setTitleReturnMs(30);
    }
    void TearDown() override
    {
        // The delegate is destroyed before the environment is restored and the base fixture tears
        // down.
        m_app.reset();
        qputenv("XDG_CONFIG_HOME", m_savedConfig);
        ModelTest::TearDown();
    }
    EnsemblesSyncManager& manager() { return *m_app->syncManager(); }
    SyncCommands& commands() { return *m_app->syncCommands(); }
    void failWith(int code)
    {
        // The factory ignores its first argument and builds a folder at the given root that always
        // fails with code.
        manager().setFileSystemFactory(
            [code](int, const QString& root) { return std::make_shared<UnreachableFolder>(root, code); });
    }
    void post(const QString& name, CDEEnsembleActivity activity, double fraction = 0)
    {
        NotificationCenter::defaultCenter().post(
            name, nullptr, {{CDEEnsembleActivityKey, int(activity)}, {CDEProgressFractionKey, fraction}});
    }

    RecordingUi m_ui;
    QByteArray m_savedConfig;
    QString m_cloud;
    std::unique_ptr<PTHotKeyCenter> m_center;
    std::unique_ptr<AppDelegate> m_app;
};

TEST_F(SyncCommandsTest, ATransientFailureIsRetriedAndOthersAreShown)
{
    // A coordinator timeout is handled as transient; the log line carries its code as (106).
    failWith(CDEErrorCodeFileCoordinatorTimedOut);
    ASSERT_TRUE(manager().connectToSyncService(SyncServiceCloudFolder));
    LogCapture log;
    commands().syncAction();
    EXPECT_TRUE(log.contains(u"Sync failed, will retry in 60 seconds (106)"_s));
    EXPECT_TRUE(commands().isRetryPending());
    spin(150);
    // With a 30 ms retry delay, 150 ms leaves room for at least one further attempt, each logging
    // the same line.
    EXPECT_GE(log.lines().count(u"Sync failed, will retry in 60 seconds (106)"_s), 2);
    EXPECT_TRUE(m_ui.errors.isEmpty());

    // Without the retry flag the same failure passes silently. (The pending retry finds
    // nothing to sync once disconnected, and stops.)
    manager().disconnectFromSyncServiceWithCompletion();
    spin(100);
    ASSERT_FALSE(commands().isRetryPending());
    ASSERT_TRUE(manager().connectToSyncService(SyncServiceCloudFolder));
    log.clear();
    // syncNow(false) is the call without the retry flag, unlike syncAction above, which scheduled
    // retries.
    commands().syncNow(false);
    EXPECT_FALSE(commands().isRetryPending());
    EXPECT_FALSE(log.containsSubstring(u"will retry"_s));
    EXPECT_TRUE(m_ui.errors.isEmpty());

    // Anything else is shown in the user's words and not retried.
    manager().disconnectFromSyncServiceWithCompletion();
    // 999 matches no known code and comes out as the generic unknown-error text.
    failWith(999);
    ASSERT_TRUE(manager().connectToSyncService(SyncServiceCloudFolder));
    commands().syncAction();
    EXPECT_FALSE(commands().isRetryPending());
    EXPECT_EQ(m_ui.errors, QStringList{u"An unknown error occurred."_s});
}

TEST_F(SyncCommandsTest, TheTitleFollowsTheEnginesActivityAndReturns)
{
    QList<bool> sorting;
    // Records each change of list sorting suspension in order.
    QObject::connect(&commands(), &SyncCommands::listSortingSuspended,
                     [&](bool suspended) { sorting << suspended; });
    bool detail = false;
    commands().setDetailCheck([&] { return detail; });
    int refreshes = 0;
    NotificationCenter::defaultCenter().observe(kRefreshAllViewsNotification, m_app.get(),
                                                [&](const QObject*, const QVariantMap&) { ++refreshes; });
    struct Step
    {
        QString notification;
        CDEEnsembleActivity activity;
        double fraction;
        bool detail;
        QString title;
    };
    const QString begin = CDEPersistentStoreEnsembleDidBeginActivityNotification;
    const QString progress = CDEPersistentStoreEnsembleDidMakeProgressWithActivityNotification;
    const QString end = CDEPersistentStoreEnsembleWillEndActivityNotification;
    using A = CDEEnsembleActivity;
    // Fractions appear only while the detail check is on, as a percentage with two decimals: 0.25
    // gives (25.00) and 0.125 gives (12.50). A Deleeching begin leaves the previous title
    // unchanged, and a ProcessingChanges begin returns to the bare name.
    const Step steps[] = {
        {begin, A::Leeching, 0, false, u"Quillfold : Preparing sync"_s},
        {progress, A::Leeching, 0.5, false, u"Quillfold : Transferring data…"_s},
        {progress, A::Leeching, 0.25, true, u"Quillfold : Transferring data… (25.00)"_s},
        {end, A::Leeching, 0, false, u"Quillfold : Data transferred"_s},
        {begin, A::Merging, 0, false, u"Quillfold : Initiating sync"_s},
        {progress, A::Merging, 0.125, true, u"Quillfold : Syncing… (12.50)"_s},
        {begin, A::Deleeching, 0, false, u"Quillfold : Syncing… (12.50)"_s},
        {progress, A::Merging, 0.5, false, u"Quillfold : Syncing…"_s},
        {end, A::Merging, 0, false, u"Quillfold : Synced"_s},
        {begin, A::ProcessingChanges, 0, false, u"Quillfold"_s},
    };
    for (const Step& step : steps) {
        detail = step.detail;
        post(step.notification, step.activity, step.fraction);
        EXPECT_EQ(commands().windowTitle(), step.title) << step.title.toStdString();
    }
    // Across the whole sequence sorting was suspended once and resumed once, and all views were
    // refreshed once.
    EXPECT_EQ(sorting, (QList<bool>{true, false}));
    EXPECT_EQ(refreshes, 1);

    // A second Merging end shows Synced again, and the 30 ms title-return timer restores the bare
    // name within the 120 ms spin.
    post(end, A::Merging);
    EXPECT_EQ(commands().windowTitle(), u"Quillfold : Synced"_s);
    spin(120);
    EXPECT_EQ(commands().windowTitle(), u"Quillfold"_s);
}

TEST_F(SyncCommandsTest, QuittingSealsPendingChangesOfAConnectedStore)
{
    // Seeded with an error so that a completion that never runs cannot pass as success.
    std::optional<Error> first = syncError(CDEErrorCodeUnknown);
    ASSERT_TRUE(manager().connectToSyncService(SyncServiceCloudFolder, [&](auto e) { first = e; }));
    ASSERT_FALSE(first) << first->debugDescription().toStdString();
    ObjectContext& context = *m_app->store().managedObjectContext();
    auto* b = context.insert<Bookmark>();
    b->setTitle(u"Made just before quitting"_s);
    b->setUrl(QUrl(u"https://example.org/late"_s));
    // The bookmark is inserted into the inbox and left unsaved right before quitting.
    b->setBox(Queries(context).fetchInbox());
    const QString outbox = manager().ensemble()->outboxPath();
    const int before = QDir(outbox).entryList(QDir::Files).size();
    LogCapture log;
    // Quitting answers Now, yet the outbox has gained one file by the time the call returns, so
    // the pending change was written out during termination.
    EXPECT_EQ(m_app->applicationShouldTerminate(), AppDelegate::TerminateReply::Now);
    EXPECT_TRUE(log.contains(u"Processing Cloud Folder sync shut down."_s));
    EXPECT_EQ(QDir(outbox).entryList(QDir::Files).size(), before + 1);
}

TEST_F(SyncCommandsTest, QuittingWithoutASyncServiceDoesNotWait)
{
    LogCapture log;
    // With no sync service connected, nothing is shut down and no shutdown line is logged.
    EXPECT_EQ(m_app->applicationShouldTerminate(), AppDelegate::TerminateReply::Now);
    EXPECT_FALSE(log.containsSubstring(u"sync shut down"_s));
}

} // namespace
