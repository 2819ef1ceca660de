/*
 * Implements the status item's click and drag behaviour and the window controller's hiding of a
 * window a drag opened. StatusItemView forwards each drag callback to its delegate. Every callback
 * except entry and update clears the tracking flag, and entry schedules a trigger through the
 * DelayedCall that sends dragAction only while the same hover is still tracked. DragOpenedWindow
 * answers that dragAction by showing the window, and when the drag ends it hides the window after
 * HideDelayMs unless draggingEnteredWindow cleared the pending hide first. Both default to Qt
 * single-shot timers, and tests replace them through setDelayedCall.
 */
#include "StatusItemView.h"

#include "base/NotificationCenter.h"

#include <QPointer>
#include <QTimer>

namespace quillfold {

namespace {

// The QPointer turns a call made after the context is destroyed into a no-op, and passing the
// context as the timer's receiver makes Qt drop a timer still pending when the context dies.
DelayedCall mainLoopDelayedCall(QObject* context)
{
    QPointer<QObject> guard(context);
    return [guard](int milliseconds, std::function<void()> call) {
        if (guard)
            QTimer::singleShot(milliseconds, guard.data(), std::move(call));
    };
}

} // namespace

StatusItemView::StatusItemView(QObject* parent) : QObject(parent), m_delayedCall(mainLoopDelayedCall(this)) {}

QPoint StatusItemView::midPoint() const
{
    // Without a frame the result is the origin (0,0); a frame at (100,0) sized 24x22 gives
    // (112,22).
    if (!m_frame)
        return {};
    return {m_frame->x() + m_frame->width() / 2, m_frame->y() + m_frame->height()};
}

// The action runs before the notification is posted, then the highlight flips, so two clicks bring
// it back to where it was.
void StatusItemView::click()
{
    if (m_action)
        m_action();
    NotificationCenter::defaultCenter().post(QStringLiteral("StatusItemClicked"), this);
    m_highlighted = !m_highlighted;
    emit highlightChanged(m_highlighted);
}

// With an empty DelayedCall the call is dropped, so the hover trigger never fires.
void StatusItemView::schedule(int milliseconds, std::function<void()> call)
{
    if (m_delayedCall)
        m_delayedCall(milliseconds, std::move(call));
}

Qt::DropAction StatusItemView::draggingEntered(const StatusItemDrag& drag)
{
    m_tracking = true;
    // A trigger left over from an earlier hover must not fire for this one early.
    const quint64 hover = ++m_hover;
    QPointer<StatusItemView> self(this);
    // Seconds become whole milliseconds by truncation: 1.0 gives 1000 and 0.0015 gives 1. The
    // guarded self also makes the trigger a no-op once the view is gone.
    schedule(int(m_triggerDelay * 1000), [self, hover] {
        if (self && self->m_hover == hover)
            self->triggerDragAction();
    });
    // Without a delegate the drag is answered with IgnoreAction, but the trigger is still
    // scheduled; triggerDragAction then finds no delegate and does nothing.
    return m_delegate ? m_delegate->draggingEntered(drag) : Qt::IgnoreAction;
}

Qt::DropAction StatusItemView::draggingUpdated(const StatusItemDrag& drag)
{
    return m_delegate ? m_delegate->draggingUpdated(drag) : Qt::IgnoreAction;
}

// This and the three callbacks after it clear tracking, so a trigger still pending for this hover
// finds m_tracking false and sends nothing.
void StatusItemView::draggingExited(const StatusItemDrag& drag)
{
    m_tracking = false;
    if (m_delegate)
        m_delegate->draggingExited(drag);
}

bool StatusItemView::prepareForDragOperation(const StatusItemDrag& drag)
{
    m_tracking = false;
    return m_delegate && m_delegate->prepareForDragOperation(drag);
}

bool StatusItemView::performDragOperation(const StatusItemDrag& drag)
{
    m_tracking = false;
    return m_delegate && m_delegate->performDragOperation(drag);
}

void StatusItemView::concludeDragOperation(const StatusItemDrag& drag)
{
    m_tracking = false;
    if (m_delegate)
        m_delegate->concludeDragOperation(drag);
}

void StatusItemView::draggingEnded(const StatusItemDrag& drag)
{
    m_tracking = false;
    if (m_delegate)
        m_delegate->draggingEnded(drag);
}

void StatusItemView::triggerDragAction()
{
    // Both checks are needed: the hover number in the scheduled closure proves only that no newer
    // entry happened, not that this drag is still over the item.
    if (m_tracking && m_delegate)
        m_delegate->dragAction();
}

DragOpenedWindow::DragOpenedWindow(std::function<bool()> isVisible, std::function<void()> show,
                                   std::function<void()> hide)
    : m_isVisible(std::move(isVisible)), m_show(std::move(show)), m_hide(std::move(hide)),
      m_delayedCall([](int milliseconds, std::function<void()> call) {
          QTimer::singleShot(milliseconds, std::move(call));
      })
{
}

bool DragOpenedWindow::dragAction()
{
    // An already visible window is left alone and openedByDrag keeps its value, so a later
    // dragEnded hides only a window that a drag opened.
    if (m_isVisible())
        return false;
    m_openedByDrag = true;
    m_show();
    return true;
}

void DragOpenedWindow::dragEnded()
{
    // The flag is consumed here, so a second dragEnded without a new dragAction does nothing.
    if (!m_openedByDrag)
        return;
    m_openedByDrag = false;
    if (!m_isVisible())
        return;
    // A drag that leaves the drop target for the main window reaches it within the delay:
    // then the window stays.
    m_hidePending = true;
    // The closure reads m_hidePending when it runs, so a draggingEnteredWindow within 200 ms
    // cancels the hide; the visibility check skips a window that was closed meanwhile.
    m_delayedCall(HideDelayMs, [this] {
        if (m_hidePending && m_isVisible())
            m_hide();
        m_hidePending = false;
    });
}

} // namespace quillfold
