/*
 * Tests StatusItemView, a status-area item that, on each click, runs its action, posts
 * StatusItemClicked and flips its highlight. It also passes drag events to a
 * StatusItemDragDestination delegate while a delayed trigger calls the delegate's dragAction, but
 * only if the same drag is still hovering. Delays go through a replaceable DelayedCall.
 * ManualDelays records each one so a test can run it by hand, and one test uses the default, which
 * runs on the main loop. DragOpenedWindow is also tested: it hides a window a drag opened once the
 * drag ends, unless the drag entered it.
 */
#include "app/platform/StatusItemView.h"
#include "base/NotificationCenter.h"

#include <QMimeData>
#include <QTest>

#include <gtest/gtest.h>

using namespace quillfold;

namespace {

// Records the name of each call it receives and returns different actions for entered and updated,
// so the tests can see that the view passes on the delegate's answers.
class RecordingDestination : public StatusItemDragDestination
{
public:
    Qt::DropAction draggingEntered(const StatusItemDrag&) override
    {
        // The comma operator records the call and then returns CopyAction.
        return calls.append(u"entered"_qs), Qt::CopyAction;
    }
    Qt::DropAction draggingUpdated(const StatusItemDrag&) override
    {
        return calls.append(u"updated"_qs), Qt::LinkAction;
    }
    void draggingExited(const StatusItemDrag&) override { calls.append(u"exited"_qs); }
    bool prepareForDragOperation(const StatusItemDrag&) override { return calls.append(u"prepare"_qs), true; }
    bool performDragOperation(const StatusItemDrag& drag) override
    {
        calls.append(u"perform"_qs);
        // Reports success only when the drag carries URLs.
        return drag.mimeData && drag.mimeData->hasUrls();
    }
    void concludeDragOperation(const StatusItemDrag&) override { calls.append(u"conclude"_qs); }
    void draggingEnded(const StatusItemDrag&) override { calls.append(u"ended"_qs); }
    void dragAction() override { ++dragActions; }

    QStringList calls;
    int dragActions = 0;
};

// Delayed calls that the test runs itself, so that no test waits on a clock.
struct ManualDelays
{
    // Each entry holds the requested delay in milliseconds and the call. Entries are never
    // removed, so indexes stay valid and a call can be run after a later one.
    QList<QPair<int, std::function<void()>>> pending;
    DelayedCall delayedCall()
    {
        return [this](int ms, std::function<void()> call) { pending.append({ms, std::move(call)}); };
    }
    // Runs the call no matter how much time it asked for, so the view's own checks decide what
    // happens.
    void runAt(int index) { pending.at(index).second(); }
};

TEST(StatusItemView, AClickRunsTheActionAnnouncesItAndTogglesTheHighlight)
{
    StatusItemView view;
    int toggled = 0;
    view.setAction([&] { ++toggled; });
    QList<const QObject*> senders;
    QObject observer;
    NotificationCenter::defaultCenter().observe(
        QStringLiteral("StatusItemClicked"), &observer,
        [&](const QObject* sender, const QVariantMap&) { senders.append(sender); });
    QList<bool> redraws;
    QObject::connect(&view, &StatusItemView::highlightChanged, [&](bool on) { redraws.append(on); });

    // Each click flips the highlight. highlightChanged reports the new state, giving true and then
    // false over the two clicks.
    view.click();
    EXPECT_TRUE(view.isHighlighted());
    view.click();
    EXPECT_FALSE(view.isHighlighted());
    EXPECT_EQ(toggled, 2);
    EXPECT_EQ(senders, (QList<const QObject*>{&view, &view}));
    EXPECT_EQ(redraws, (QList<bool>{true, false}));
}

TEST(StatusItemView, DragsAreForwardedAndTheTriggerFiresOnlyWhileTheSameDragHovers)
{
    StatusItemView view;
    RecordingDestination destination;
    view.setDragDestinationDelegate(&destination);
    ManualDelays delays;
    view.setDelayedCall(delays.delayedCall());
    QMimeData urls;
    urls.setUrls({QUrl(QStringLiteral("https://example.org/"))});
    const StatusItemDrag drag{&urls, Qt::CopyAction | Qt::LinkAction, nullptr};

    // Hovering: the trigger is due after triggerDelay (1.0 s) and sends dragAction.
    EXPECT_EQ(view.draggingEntered(drag), Qt::CopyAction);
    EXPECT_TRUE(view.isTracking());
    EXPECT_EQ(view.draggingUpdated(drag), Qt::LinkAction);
    // Entering schedules one trigger; updating schedules none.
    ASSERT_EQ(delays.pending.size(), 1);
    // The 1.0 second trigger delay becomes 1000 ms.
    EXPECT_EQ(delays.pending[0].first, 1000);
    delays.runAt(0);
    EXPECT_EQ(destination.dragActions, 1);
    EXPECT_TRUE(view.isTracking()) << "updates and the trigger keep tracking";

    // Every end of the drag stops tracking; a trigger due after it does nothing.
    for (const QString& end : {u"exited"_qs, u"prepare"_qs, u"perform"_qs, u"conclude"_qs, u"ended"_qs}) {
        view.draggingEntered(drag);
        if (end == u"exited")
            view.draggingExited(drag);
        else if (end == u"prepare")
            EXPECT_TRUE(view.prepareForDragOperation(drag));
        else if (end == u"perform")
            EXPECT_TRUE(view.performDragOperation(drag));
        else if (end == u"conclude")
            view.concludeDragOperation(drag);
        else
            view.draggingEnded(drag);
        EXPECT_FALSE(view.isTracking()) << end.toStdString();
        delays.runAt(int(delays.pending.size()) - 1);
        EXPECT_EQ(destination.dragActions, 1) << end.toStdString();
        EXPECT_EQ(destination.calls.last(), end);
    }

    // The trigger of an earlier hover does not fire early for a later one.
    view.draggingEntered(drag);
    view.draggingExited(drag);
    view.draggingEntered(drag);
    // The second to last trigger belongs to the hover that was exited. It must do nothing, while
    // the last one, from the current hover, fires.
    delays.runAt(int(delays.pending.size()) - 2);
    EXPECT_EQ(destination.dragActions, 1);
    delays.runAt(int(delays.pending.size()) - 1);
    EXPECT_EQ(destination.dragActions, 2);
}

TEST(StatusItemView, WithoutADelegateOrItsOperationsTheAnswersAreNo)
{
    QMimeData text;
    text.setText(QStringLiteral("https://example.org/"));
    const StatusItemDrag drag{&text};
    StatusItemDragDestination implementsNothing;
    // Both a null delegate and the base class's default methods must answer IgnoreAction and
    // false.
    for (StatusItemDragDestination* delegate :
         {static_cast<StatusItemDragDestination*>(nullptr), &implementsNothing}) {
        StatusItemView view;
        view.setDragDestinationDelegate(delegate);
        ManualDelays delays;
        view.setDelayedCall(delays.delayedCall());
        EXPECT_EQ(view.draggingEntered(drag), Qt::IgnoreAction);
        EXPECT_EQ(view.draggingUpdated(drag), Qt::IgnoreAction);
        delays.runAt(0); // no dragAction to send: nothing happens
        EXPECT_FALSE(view.prepareForDragOperation(drag));
        EXPECT_FALSE(view.performDragOperation(drag));
        view.draggingEnded(drag);
    }
}

TEST(StatusItemView, TheTriggerRunsOnTheMainLoopByDefault)
{
    StatusItemView view;
    RecordingDestination destination;
    view.setDragDestinationDelegate(&destination);
    // 0.05 seconds, after which the default delayed call runs while QTRY spins the event loop.
    view.setTriggerDelay(0.05);
    view.draggingEntered({});
    QTRY_COMPARE_WITH_TIMEOUT(destination.dragActions, 1, 10000);
}

TEST(StatusItemView, MidPointIsTheMiddleOfTheBottomEdge)
{
    StatusItemView view;
    EXPECT_EQ(view.midPoint(), QPoint(0, 0));
    view.setFrame(QRect(1200, 0, 32, 24));
    // The middle of the bottom edge: x = 1200 + 32 / 2 = 1216, y = 0 + 24 = 24.
    EXPECT_EQ(view.midPoint(), QPoint(1216, 24));
}

TEST(DragOpenedWindow, AWindowADragOpenedHidesAgainUnlessTheDragEnteredIt)
{
    bool visible = false;
    int hides = 0;
    // The callbacks are, in order: whether the window is visible, show it, and hide it.
    DragOpenedWindow window([&] { return visible; }, [&] { visible = true; },
                            [&] {
                                visible = false;
                                ++hides;
                            });
    ManualDelays delays;
    window.setDelayedCall(delays.delayedCall());

    // Opened by the drag, which ends outside the window: hidden after 0.2 s.
    EXPECT_TRUE(window.dragAction());
    EXPECT_TRUE(visible);
    window.dragEnded();
    ASSERT_EQ(delays.pending.size(), 1);
    EXPECT_EQ(delays.pending[0].first, 200);
    delays.runAt(0);
    EXPECT_FALSE(visible);

    // The drag entered the window (a drop there): it stays open.
    window.dragAction();
    window.draggingEnteredWindow();
    window.dragEnded();
    // The count stays at 1 because the drag entered the window, so no new hide was scheduled.
    EXPECT_EQ(delays.pending.size(), 1);
    EXPECT_TRUE(visible);

    // Already visible: the drag did not open it, so its end hides nothing.
    EXPECT_FALSE(window.dragAction());
    window.dragEnded();
    EXPECT_EQ(delays.pending.size(), 1);
    EXPECT_EQ(hides, 1);
}

} // namespace
