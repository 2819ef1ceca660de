/*
 * Tests of the application delegate and the pieces it drives. The AppDelegateTest fixture builds a
 * delegate on recording UI and view doubles and a recording hot-key backend, runs its launch
 * sequence, and hands each test the store's object context. The tests then act through the
 * delegate or its window controller (scheme links, drops, quitting, hot keys, the first-run
 * bubble, another process's commits) and check what the doubles recorded. Tests outside the
 * fixture cover percentDecodeStrict, LaunchState, AppDelegate::initialize and a
 * NotificationsController given its own window factory and timer.
 */
#include "AppTestSupport.h"

#include "app/NotificationsController.h"
#include "app/Pasteboard.h"
#include "app/StoreWatcher.h"
#include "app/UrlScheme.h"
#include "app/platform/PTHotKey.h"
#include "base/Text.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMimeData>
#include <QTimer>

using namespace Qt::StringLiterals;
using namespace quillfold;
using namespace quillfold::test;

namespace {

// Each test gets a delegate that has already run awakeFromNib and applicationDidFinishLaunching,
// so the Welcome bookmark is in the inbox before the test body starts.
class AppDelegateTest : public ModelTest
{
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        // The login item looks at the autostart folder: keep it inside the test.
        m_savedConfig = qgetenv("XDG_CONFIG_HOME");
        // Set before the delegate is constructed, so every lookup of the autostart folder lands
        // under the test's own directory.
        qputenv("XDG_CONFIG_HOME", m_dir.filePath(u"config"_s).toUtf8());
        m_center = std::make_unique<PTHotKeyCenter>(std::make_unique<RecordingHotKeyBackend>());
        // Both launch flags true means this is not a first run, so no first-run bubble is shown
        // here (FirstRunBubbleClosesOnTheFirstStatusItemClick checks that).
        m_app = std::make_unique<AppDelegate>(m_ui, AppDelegate::LaunchState{true, true});
        m_app->setHotKeyCenter(m_center.get());
        // These setters, like the hot-key center and the view, are given before awakeFromNib; the
        // first-run test repeats the same calls on its second delegate.
        m_app->setRegistersOnSessionBus(false);
        m_app->setInstallsDesktopEntry(false);
        m_app->setExecutablePath(m_dir.filePath(u"bin/quillfold"_s));
        m_app->windowController().setView(&m_view);
        // A fatal failure here ends SetUp, and googletest then skips the test body.
        ASSERT_TRUE(m_app->awakeFromNib());
        m_app->applicationDidFinishLaunching();
        m_context = m_app->store().managedObjectContext();
    }
    void TearDown() override
    {
        // The delegate goes first, before the loop turn and before the environment is restored.
        m_app.reset();
        // A quit in a test leaves the application exiting, and every event loop started
        // after it would return at once; running the main loop for a turn clears that.
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
        QCoreApplication::exec();
        qputenv("XDG_CONFIG_HOME", m_savedConfig);
        ModelTest::TearDown();
    }
    // The cast holds because SetUp gave the center a RecordingHotKeyBackend.
    RecordingHotKeyBackend& backend() { return static_cast<RecordingHotKeyBackend&>(*m_center->backend()); }
    // Sorted, so that comparisons do not depend on the order the inbox is fetched in.
    QStringList inboxURLs()
    {
        QStringList urls;
        for (Bookmark* b : Queries(*m_context).fetchInbox()->bookmarks())
            urls << absoluteString(b->url());
        urls.sort();
        return urls;
    }
    QStringList inboxTitles()
    {
        QStringList titles;
        for (Bookmark* b : Queries(*m_context).fetchInbox()->bookmarks())
            titles << b->title();
        titles.sort();
        return titles;
    }

    RecordingUi m_ui;
    RecordingView m_view;
    std::unique_ptr<PTHotKeyCenter> m_center;
    std::unique_ptr<AppDelegate> m_app;
    ObjectContext* m_context = nullptr;
    QByteArray m_savedConfig;
};

// The launch stores a bookmark with this address, titled "Welcome to Quillfold", so it is in every
// inbox listing and counts as a duplicate when added again.
const QString Welcome = u"https://quillfold.org/"_s;

// Every edge case of the scheme: what is stored, whether it beeps, and the log line.
TEST_F(AppDelegateTest, UrlSchemeArguments)
{
    // A case with neither storedTitle nor logStart, like the mode=1 one, expects nothing stored
    // and no log check; panel expects one add window.
    struct Case
    {
        const char* name;
        QString argument;
        QString storedTitle; // empty: nothing stored
        QString logStart;    // empty: no log line expected
        bool panel = false;
    };
    // The address plus 102400 letters; the expected reason is "Link of ", and the check below
    // keeps its log line under 1000 characters.
    const QString huge = u"quillfold-app:url=https%3A%2F%2Fexample.org%2F"_s + QString(100 * 1024, u'a');
    const QList<Case> cases = {
        {"address and title", u"quillfold-app:url=https%3A%2F%2Fexample.org%2Fa&title=A"_s, u"A"_s, {}},
        {"no title: the decoded address",
         u"quillfold-app:url=https%3A%2F%2Fexample.org%2Fb%3Fq%3D1"_s,
         u"https://example.org/b?q=1"_s,
         {}},
        {"empty title keeps the address",
         u"quillfold-app:url=https%3A%2F%2Fexample.org%2Fc&title="_s,
         u"https://example.org/c"_s,
         {}},
        {"UTF-8 title", u"quillfold-app:url=https%3A%2F%2Fexample.org%2Fd&title=Caf%C3%A9"_s, u"Café"_s, {}},
        {"mode=1 opens the add window",
         u"quillfold-app:url=https%3A%2F%2Fexample.org%2Fe&title=E&mode=1"_s,
         {},
         {},
         true},
        {"mode in second place is no title",
         u"quillfold-app:url=https%3A%2F%2Fexample.org%2Ff&mode=1"_s,
         u"https://example.org/f"_s,
         {}},
        {"no url=", u"quillfold-app:title=A"_s, {}, u"Can't find URL in string: "_s},
        {"url= without address", u"quillfold-app:url=&title=A"_s, {}, u"Can't find URL in string: "_s},
        {"bad escape",
         u"quillfold-app:url=https%3A%2F%2Fexample.org%2F%zz"_s,
         {},
         u"Invalid decoded URL: "_s},
        {"trailing %", u"quillfold-app:url=https%3A%2F%2Fexample.org%2F%"_s, {}, u"Invalid decoded URL: "_s},
        {"not UTF-8", u"quillfold-app:url=https%3A%2F%2Fexample.org%2F%FF"_s, {}, u"Invalid decoded URL: "_s},
        {"mail link without host",
         u"quillfold-app:url=mailto%3Ame%40example.org"_s,
         {},
         u"Can not create url from address: "_s},
        {"CR/LF in the address",
         u"quillfold-app:url=https%3A%2F%2Fexample.org%2Fg%0D%0AX-Evil%3A%201"_s,
         {},
         u"Can not create url from address: "_s},
        {"100 KB argument", huge, {}, u"Link of "_s},
        {"empty argument", QString(), {}, u"Separating URL components"_s},
    };
    // The cases share one inbox, so earlier additions are part of "before" for later ones.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList before = inboxTitles();
        const int beeps = m_ui.beeps;
        const qsizetype panels = m_view.panels.size();
        LogCapture log;
        m_app->handleUrlEvent(c.argument);
        QStringList added = inboxTitles();
        // removeOne takes away one title for each earlier one, so a second bookmark with an
        // already listed title still shows up as added.
        for (const QString& t : before)
            added.removeOne(t);
        // A stored case must not beep; a failing case must beep exactly once and log its reason.
        if (!c.storedTitle.isEmpty()) {
            EXPECT_EQ(added, QStringList{c.storedTitle});
            EXPECT_EQ(m_ui.beeps, beeps);
        } else {
            EXPECT_TRUE(added.isEmpty()) << added.join(u',').toStdString();
        }
        if (c.panel) {
            ASSERT_EQ(m_view.panels.size(), panels + 1);
            // The panel is recorded as "address|title": the decoded address and the title E from
            // the link.
            EXPECT_EQ(m_view.panels.last(), u"https://example.org/e|E"_s);
        } else {
            EXPECT_EQ(m_view.panels.size(), panels);
        }
        if (!c.logStart.isEmpty()) {
            EXPECT_EQ(m_ui.beeps, beeps + 1);
            // The reason is the last line (URL validation may tell its own first).
            ASSERT_FALSE(log.lines().isEmpty());
            // One line is the reason, and the URL validation may add one line before it; more than
            // two fails.
            EXPECT_LE(log.lines().size(), 2);
            EXPECT_TRUE(log.lines().last().startsWith(c.logStart)) << log.lines().last().toStdString();
            // A huge argument is not copied whole into the log.
            EXPECT_LT(log.lines().last().size(), 1000);
        }
    }
    // After all cases nothing is left unsaved: stored links were saved, and refused ones changed
    // nothing.
    EXPECT_FALSE(m_app->store().managedObjectContext()->hasChanges());
}

TEST(PercentDecodeStrict, RefusesMalformedEscapesAndBadUtf8)
{
    // %20 becomes a space and the two bytes C3 A9 together decode as é.
    EXPECT_EQ(percentDecodeStrict(u"a%20b%C3%A9"), u"a bé"_s);
    EXPECT_EQ(percentDecodeStrict(u"plain"), u"plain"_s);
    // In order: a lone %, one hex digit, non-hex digits, a non-hex first digit, a UTF-8 lead byte
    // without its continuation, and bytes that are no UTF-8 at all; each yields an empty optional.
    for (const char16_t* bad : {u"%", u"%2", u"%zz", u"%g0", u"%C3", u"%FF%FE"})
        EXPECT_FALSE(percentDecodeStrict(bad).has_value()) << QString::fromUtf16(bad).toStdString();
}

// Drops on the window and on the status item: three links of which one is stored.
TEST_F(AppDelegateTest, DropOfThreeLinksOneStoredWithTheWindowHidden)
{
    // Stored with notifications off so that the drop below is the only source of notification
    // windows.
    settings().setBool(u"ShowNotifications"_s, false);
    m_app->handleUrlEvent(u"quillfold-app:url=https%3A%2F%2Fexample.org%2Fstored"_s);
    settings().setBool(u"ShowNotifications"_s, true);
    ASSERT_TRUE(m_ui.windows.isEmpty());
    QMimeData data;
    data.setUrls({QUrl(u"https://example.org/one"_s), QUrl(u"https://example.org/stored"_s),
                  QUrl(u"https://example.org/two"_s)});
    // A null source marks the drag as coming from outside the program.
    StatusItemDrag drag{&data, Qt::CopyAction | Qt::LinkAction, nullptr};
    MainWindowController& controller = m_app->windowController();
    // Of the offered copy and link actions, the status item picks copy.
    EXPECT_EQ(m_app->statusItemView().draggingEntered(drag), Qt::CopyAction);
    EXPECT_TRUE(m_app->statusItemView().performDragOperation(drag));
    // Sorted, the example.org links come before the Welcome address, since "q" sorts after "e".
    EXPECT_EQ(inboxURLs(), (QStringList{u"https://example.org/one"_s, u"https://example.org/stored"_s,
                                        u"https://example.org/two"_s, Welcome}));
    // No notification server here: the fallback windows, stacked below the tray icon.
    ASSERT_EQ(m_ui.windows.size(), 2);
    EXPECT_EQ(m_ui.windows[0].title, u"2 Bookmarks added to Inbox"_s);
    EXPECT_TRUE(m_ui.windows[0].placement.arrow);
    EXPECT_EQ(m_ui.windows[1].title, u"Bookmark already exists."_s);
    EXPECT_FALSE(m_ui.windows[1].placement.arrow);
    EXPECT_EQ(m_ui.windows[1].placement.offset, 50);

    // Clicking the duplicate's window reveals the stored bookmark.
    const QString stored = m_ui.windows[1].userInfo.value(u"bookmark_UUID"_s).toString();
    ASSERT_FALSE(stored.isEmpty());
    NotificationCenter::defaultCenter().post(u"kNotificationWindowClicked"_s, nullptr,
                                             m_ui.windows[1].userInfo);
    EXPECT_EQ(m_view.selected, stored);
    EXPECT_TRUE(m_view.visible);

    // With the window visible no "added" notification; our own drags are refused.
    m_ui.windows.clear();
    data.setUrls({QUrl(u"https://example.org/three"_s)});
    EXPECT_TRUE(controller.windowDrop(drag));
    EXPECT_TRUE(m_ui.windows.isEmpty());
    QObject list;
    // A drag whose source is a QObject of the program is refused at entry and at drop.
    EXPECT_EQ(controller.windowDragEntered({&data, Qt::CopyAction, &list}), Qt::IgnoreAction);
    EXPECT_FALSE(controller.windowDrop({&data, Qt::CopyAction, &list}));
    QMimeData nothing;
    // Data with only an image type and no links is ignored.
    nothing.setData(u"image/png"_s, "x");
    EXPECT_EQ(controller.draggingEntered({&nothing, Qt::CopyAction, nullptr}), Qt::IgnoreAction);
}

// The second add is a duplicate; with the setting off neither the added nor the already-exists
// notification opens a window.
TEST_F(AppDelegateTest, ShowNotificationsOffShowsNothing)
{
    settings().setBool(u"ShowNotifications"_s, false);
    m_app->handleUrlEvent(u"quillfold-app:url=https%3A%2F%2Fexample.org%2Fquiet"_s);
    m_app->handleUrlEvent(u"quillfold-app:url=https%3A%2F%2Fexample.org%2Fquiet"_s);
    EXPECT_TRUE(m_ui.windows.isEmpty());
    EXPECT_EQ(m_app->notificationsController().windowCount(), 0);
}

TEST_F(AppDelegateTest, ModifyAndAddOfAStoredLinkSaysSoInsteadOfOpeningTheWindow)
{
    // Welcome is already stored, so no add panel opens and the duplicate notification is shown
    // instead.
    m_app->windowController().modifyAndAddURL(QUrl(Welcome), u"W"_s);
    EXPECT_TRUE(m_view.panels.isEmpty());
    ASSERT_EQ(m_ui.windows.size(), 1);
    EXPECT_EQ(m_ui.windows[0].title, u"Bookmark already exists."_s);
    m_app->windowController().modifyAndAddURL(QUrl(u"https://example.org/new"_s), u"N"_s);
    EXPECT_EQ(m_view.panels, QStringList{u"https://example.org/new|N"_s});
}

// The busy check always answers true and the pending work never calls back, so the quit can only
// end by the limit, lowered here from 30000 to 300 ms.
TEST_F(AppDelegateTest, QuitSavesThenWaitsForSyncWorkAtMostTheLimit)
{
    EXPECT_EQ(m_app->syncWaitLimitMs(), 30000);
    Queries(*m_context).fetchInbox()->setName(u"Renamed"_s);
    ASSERT_TRUE(m_context->hasChanges());
    bool busy = true;
    m_app->setSyncBusyCheck([&] { return busy; });
    std::function<void()> never; // the sync never calls back
    // The completion is kept in never and called only after terminate has returned.
    m_app->setPendingSyncWork([&](std::function<void()> done) { never = std::move(done); });
    m_app->setSyncWaitLimitMs(300);
    LogCapture log;
    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(m_app->terminate());
    // 250 rather than 300 leaves room for timer imprecision.
    EXPECT_GE(timer.elapsed(), 250);
    EXPECT_FALSE(m_context->hasChanges()); // saved before the wait
    // The one alert is the "currently syncing" warning.
    ASSERT_EQ(m_ui.alerts.size(), 1);
    EXPECT_TRUE(m_ui.alerts[0].startsWith(u"Quillfold is currently syncing.|Quitting now would interrupt"_s));
    EXPECT_TRUE(log.containsSubstring(u"did not finish within"_s));
    // The status item is removed exactly once during the quit.
    EXPECT_EQ(m_ui.statusItemRemovals, 1);
    // A late answer after the quit harms nothing.
    never();
}

TEST_F(AppDelegateTest, QuitEndsAsSoonAsTheSyncWorkIsDone)
{
    // The work completes after 50 ms, far below the 30 s limit, and no busy check is set.
    m_app->setPendingSyncWork([](std::function<void()> done) { QTimer::singleShot(50, done); });
    LogCapture log;
    // With the 30 s limit in force, a quit that waited for the limit would say so.
    EXPECT_TRUE(m_app->terminate());
    EXPECT_FALSE(log.containsSubstring(u"did not finish within"_s));
    EXPECT_TRUE(m_ui.alerts.isEmpty());
}

TEST_F(AppDelegateTest, AFailedSaveAtQuitAsksAndCancelKeepsRunning)
{
    Queries(*m_context).fetchInbox()->setName(u"Unsaved"_s);
    // A read-only store file makes the save fail.
    m_context->database().exec(u"PRAGMA query_only = ON"_s);
    // Setting quitAnyway to false makes the recording UI answer the failed-save alert with cancel.
    m_ui.quitAnyway = false;
    EXPECT_FALSE(m_app->terminate());
    EXPECT_EQ(m_ui.quitAlerts, 1);
    EXPECT_TRUE(m_context->hasChanges());
    // Writes are allowed again so that TearDown runs on a writable store.
    m_context->database().exec(u"PRAGMA query_only = OFF"_s);
}

TEST_F(AppDelegateTest, HotKeyFollowsTheStoredShortcut)
{
    // No shortcut is in the settings, so updateHotKey at launch registered nothing.
    EXPECT_TRUE(backend().registered.isEmpty()); // none stored
    QVariantMap shortcut;
    QString error;
    ASSERT_TRUE(parseShortcutText(u"Ctrl+Shift+B"_s, &shortcut, &error));
    settings().setValue(u"ShowMainWindowShortcut"_s, shortcut);
    m_app->updateHotKey();
    ASSERT_EQ(backend().registered.size(), 1);
    // The registered map holds one entry; its key is the identifier the backend's handler is
    // called with below.
    const PTKeyCombo combo = backend().registered.begin().value();
    EXPECT_EQ(combo.keyCode(), 0x62);
    EXPECT_EQ(combo.modifiers(), HotKeyModifier::Control | HotKeyModifier::Shift);
    // A press toggles the window.
    backend().handler(backend().registered.begin().key(), HotKeyBackend::Event::Pressed);
    EXPECT_TRUE(m_view.visible);
    backend().handler(backend().registered.begin().key(), HotKeyBackend::Event::Released);
    EXPECT_TRUE(m_view.visible);
    backend().handler(backend().registered.begin().key(), HotKeyBackend::Event::Pressed);
    EXPECT_FALSE(m_view.visible);
    // Cleared: nothing registered.
    settings().removeObjectForKey(u"ShowMainWindowShortcut"_s);
    m_app->updateHotKey();
    EXPECT_TRUE(backend().registered.isEmpty());
}

TEST_F(AppDelegateTest, FirstRunBubbleClosesOnTheFirstStatusItemClick)
{
    // This launch was not a first run.
    EXPECT_TRUE(m_ui.bubbleShows.isEmpty());
    RecordingUi ui;
    // The first launch flag false makes this a first run; the shared hot-key center is reused, and
    // no executable path is set.
    AppDelegate first(ui, AppDelegate::LaunchState{false, true});
    first.setRegistersOnSessionBus(false);
    first.setInstallsDesktopEntry(false);
    first.setHotKeyCenter(m_center.get());
    RecordingView view;
    first.windowController().setView(&view);
    ASSERT_TRUE(first.awakeFromNib());
    first.applicationDidFinishLaunching();
    // The bubble is shown once during the launch.
    EXPECT_EQ(ui.bubbleShows, QList<bool>{true});
    first.statusItemView().click();
    // The first click both hides the bubble and shows the window.
    EXPECT_EQ(ui.bubbleShows, (QList<bool>{true, false}));
    EXPECT_TRUE(view.visible);
    first.statusItemView().click();
    // Later clicks only toggle the window; the bubble list does not grow.
    EXPECT_EQ(ui.bubbleShows.size(), 2);
    EXPECT_FALSE(view.visible);
}

TEST(LaunchState, FirstRunUnlessBothTheFolderAndTheRecordExisted)
{
    // Only the case where both flags are true is not a first run.
    EXPECT_TRUE((AppDelegate::LaunchState{false, false}).isFirstRun());
    EXPECT_TRUE((AppDelegate::LaunchState{true, false}).isFirstRun());
    EXPECT_TRUE((AppDelegate::LaunchState{false, true}).isFirstRun());
    EXPECT_FALSE((AppDelegate::LaunchState{true, true}).isFirstRun());
}

class InitializeTest : public ModelTest
{
};

TEST_F(InitializeTest, WritesTheLaunchRecordOnce)
{
    // On an empty test directory neither the launch record nor the support folder exists;
    // initialize writes the record into the settings.
    AppDelegate::LaunchState first = AppDelegate::initialize();
    EXPECT_FALSE(first.launchRecordExisted);
    EXPECT_FALSE(first.supportFolderExisted);
    EXPECT_TRUE(first.isFirstRun());
    EXPECT_TRUE(settings().hasStoredValue(AppDelegate::launchRecordKey()));
    // With the data folder made and the record written by the first call, the second call sees
    // both and reports no first run.
    QDir().mkpath(dataDir());
    AppDelegate::LaunchState second = AppDelegate::initialize();
    EXPECT_FALSE(second.isFirstRun());
}

// Another process (the command line) commits to the store while the program runs.
TEST_F(AppDelegateTest, ChangesOfAnotherProcessAreNoticed)
{
    StoreWatcher* watcher = m_app->storeWatcher();
    ASSERT_TRUE(watcher);
    // Nothing has changed since the launch, so the first poll finds nothing.
    EXPECT_FALSE(watcher->poll());
    Bookmark* welcome = Queries(*m_context).fetchBookmarkWithURL(QUrl(Welcome));
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->title(), u"Welcome to Quillfold"_s);
    {
        Store other;
        ObjectContext* c = other.managedObjectContext();
        ASSERT_TRUE(c);
        Queries(*c).fetchBookmarkWithURL(QUrl(Welcome))->setTitle(u"Changed elsewhere"_s);
        auto* b = c->insert<Bookmark>();
        b->setBox(Queries(*c).fetchInbox());
        b->setUrl(QUrl(u"https://example.org/cli"_s));
        b->setTitle(u"From the CLI"_s);
        ASSERT_TRUE(c->save().ok());
    }
    int changes = 0;
    QObject::connect(m_app.get(), &AppDelegate::storeChangedElsewhere, [&] { ++changes; });
    // One poll that finds the commit emits storeChangedElsewhere once and refreshes the objects
    // already loaded: the same welcome pointer now has the new title.
    EXPECT_TRUE(watcher->poll());
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(welcome->title(), u"Changed elsewhere"_s);
    EXPECT_TRUE(inboxURLs().contains(u"https://example.org/cli"_s));
    // A second poll without new commits finds nothing.
    EXPECT_FALSE(watcher->poll());
    // Our own saves are not mistaken for another's.
    welcome->setTitle(u"Mine"_s);
    ASSERT_TRUE(m_context->save().ok());
    // A save through our own context does not make poll report a change.
    EXPECT_FALSE(watcher->poll());
}

TEST(NotificationsController, FourWindowsAtMostStackedAndGoneAfterFiveSeconds)
{
    // The delayed call is recorded as (milliseconds, call) instead of starting a timer, so the
    // test decides when windows time out.
    std::vector<std::pair<int, std::function<void()>>> pending;
    QList<NotificationWindowPlacement> placements;
    struct Window : NotificationWindow
    {
        QObject o;
        int height() const override { return 40; }
        QObject* object() override { return &o; }
    };
    // The factory records each placement it is asked for and gives back a window 40 high.
    NotificationsController controller(
        [&](const QString&, const QString&, const QVariantMap&, const NotificationWindowPlacement& p) {
            placements << p;
            return std::make_unique<Window>();
        });
    controller.setDelayedCall(
        [&](int ms, std::function<void()> call) { pending.emplace_back(ms, std::move(call)); });
    for (int i = 0; i < 5; ++i)
        controller.notifyWithTitle(u"T"_s, {}, {}, QPoint(100, 24));
    // Only four windows are made for five notifications.
    EXPECT_EQ(controller.windowCount(), 4);
    ASSERT_EQ(placements.size(), 4);
    EXPECT_TRUE(placements[0].arrow);
    EXPECT_EQ(placements[0].offset, 0);
    EXPECT_FALSE(placements[3].arrow);
    // Stacked windows are placed by height: the fourth sits 3 × 40 = 120 below the first, without
    // an arrow.
    EXPECT_EQ(placements[3].offset, 120);
    ASSERT_EQ(pending.size(), 4u);
    EXPECT_EQ(pending[0].first, 5000);
    // The close button of the second window.
    NotificationCenter::defaultCenter().post(u"kNotificationWindowShouldClose"_s, controller.windows().at(1));
    EXPECT_EQ(controller.windowCount(), 3);
    // Running every pending timeout, including the closed window's, leaves no window.
    for (auto& p : pending)
        p.second();
    EXPECT_EQ(controller.windowCount(), 0);
    // No point: top right, no arrow.
    controller.notifyWithTitle(u"T"_s, {}, {}, QPoint(-1, -1));
    EXPECT_FALSE(placements.last().hasAnchor);
    EXPECT_FALSE(placements.last().arrow);
}

} // namespace
