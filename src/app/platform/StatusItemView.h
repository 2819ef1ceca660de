#pragma once

#include <QObject>
#include <QPoint>
#include <QRect>

#include <functional>
#include <optional>

class QMimeData;

namespace quillfold {

// What a drag over the status item carries.
struct StatusItemDrag
{
    const QMimeData* mimeData = nullptr;
    Qt::DropActions sourceActions = Qt::CopyAction;
    QObject* source = nullptr; // the dragging widget when it is ours, else none
};

// The drag-destination delegate of the status item (the main window controller). Every
// operation has the answer of a delegate that does not handle it: no operation, or no.
class StatusItemDragDestination
{
public:
    virtual ~StatusItemDragDestination() = default;
    virtual Qt::DropAction draggingEntered(const StatusItemDrag&) { return Qt::IgnoreAction; }
    virtual Qt::DropAction draggingUpdated(const StatusItemDrag&) { return Qt::IgnoreAction; }
    virtual void draggingExited(const StatusItemDrag&) {}
    virtual bool prepareForDragOperation(const StatusItemDrag&) { return false; }
    virtual bool performDragOperation(const StatusItemDrag&) { return false; }
    virtual void concludeDragOperation(const StatusItemDrag&) {}
    virtual void draggingEnded(const StatusItemDrag&) {}
    // A drag has hovered the item for the trigger delay.
    virtual void dragAction() {}
};

// Runs a function after a delay on the main loop; tests hand in one they drive by hand.
using DelayedCall = std::function<void(int milliseconds, std::function<void()> call)>;

// The status item's behaviour, apart from its drawing: clicks run the target action,
// announce "StatusItemClicked" and toggle the highlight; drags are handed to the
// drag-destination delegate, and a drag that hovers for triggerDelay seconds sends it
// dragAction. The tray icon and the floating drop target both drive one of these.
class StatusItemView : public QObject
{
    Q_OBJECT
public:
    explicit StatusItemView(QObject* parent = nullptr);

    void setAction(std::function<void()> action) { m_action = std::move(action); }
    void setDragDestinationDelegate(StatusItemDragDestination* delegate) { m_delegate = delegate; }
    StatusItemDragDestination* dragDestinationDelegate() const { return m_delegate; }
    void setDelayedCall(DelayedCall delayedCall) { m_delayedCall = std::move(delayedCall); }

    double triggerDelay() const { return m_triggerDelay; }
    void setTriggerDelay(double seconds) { m_triggerDelay = seconds; }

    bool isHighlighted() const { return m_highlighted; }
    bool isTracking() const { return m_tracking; }

    // The item's frame on screen (none while it has no window); bubbles and fallback
    // notifications point at midPoint(): the middle of its bottom edge, the origin without a frame.
    void setFrame(std::optional<QRect> frameOnScreen) { m_frame = frameOnScreen; }
    QPoint midPoint() const;

    // A click on the item.
    void click();

    Qt::DropAction draggingEntered(const StatusItemDrag& drag);
    Qt::DropAction draggingUpdated(const StatusItemDrag& drag);
    void draggingExited(const StatusItemDrag& drag);
    bool prepareForDragOperation(const StatusItemDrag& drag);
    bool performDragOperation(const StatusItemDrag& drag);
    void concludeDragOperation(const StatusItemDrag& drag);
    void draggingEnded(const StatusItemDrag& drag);

    // Sends dragAction to the delegate when a drag still hovers.
    void triggerDragAction();

signals:
    // Redraw: the image is drawn inverted while highlighted.
    void highlightChanged(bool highlighted);

private:
    void schedule(int milliseconds, std::function<void()> call);

    std::function<void()> m_action;
    StatusItemDragDestination* m_delegate = nullptr;
    DelayedCall m_delayedCall;
    double m_triggerDelay = 1.0;
    bool m_highlighted = false;
    bool m_tracking = false;
    quint64 m_hover = 0; // which hover a pending trigger belongs to
    std::optional<QRect> m_frame;
};

// The main window controller's side of a drag that opened its window: the window is
// hidden again 0.2 s after such a drag ends outside it, and stays when the drag entered it.
class DragOpenedWindow
{
public:
    DragOpenedWindow(std::function<bool()> isVisible, std::function<void()> show, std::function<void()> hide);
    void setDelayedCall(DelayedCall delayedCall) { m_delayedCall = std::move(delayedCall); }

    // The status item's dragAction: shows a hidden window and remembers that the drag did.
    // Answers whether the window was hidden (the caller activates the program when not).
    bool dragAction();
    // The drag reached the main window: it keeps the window open.
    void draggingEnteredWindow()
    {
        m_openedByDrag = false;
        m_hidePending = false;
    }
    // The drag over the status item ended.
    void dragEnded();
    bool openedByDrag() const { return m_openedByDrag; }

    static constexpr int HideDelayMs = 200;

private:
    std::function<bool()> m_isVisible;
    std::function<void()> m_show;
    std::function<void()> m_hide;
    DelayedCall m_delayedCall;
    bool m_openedByDrag = false;
    bool m_hidePending = false;
};

} // namespace quillfold
