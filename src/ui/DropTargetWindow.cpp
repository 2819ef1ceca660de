/*
 * Shows a small, always-on-top, draggable square that forwards drag-and-drop and clicks to a
 * StatusItemView, so dropping links on it acts like dropping them on the tray icon. Each Qt drag
 * event becomes a StatusItemDrag handed to the view's matching step, and the view's answer decides
 * whether Qt accepts the drag. A press followed by movement moves the window instead of clicking.
 */
#include "DropTargetWindow.h"

#include "app/platform/StatusItemView.h"

#include <QDragEnterEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QPainter>
#include <QScreen>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {
// Collects the data, allowed actions and source of a Qt drag event, which each view step receives.
StatusItemDrag dragOf(QDropEvent* event)
{
    StatusItemDrag drag;
    drag.mimeData = event->mimeData();
    drag.sourceActions = event->possibleActions();
    drag.source = event->source();
    return drag;
}
} // namespace

DropTargetWindow::DropTargetWindow(StatusItemView& view, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), m_view(view)
{
    setObjectName(u"DropTarget"_s);
    setWindowTitle(tr("Drop links here"));
    setAcceptDrops(true);
    setFixedSize(88, 88);
    setToolTip(tr("Drop links here to add them to the Inbox; click to show or hide the window."));
    // The target starts near the primary screen's top right, 24 px from the right edge and 48 px
    // below the top of the available area.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.right() - width() - 24, area.top() + 48);
    }
    // The target is repainted whenever the view's highlight changes.
    connect(&m_view, &StatusItemView::highlightChanged, this, qOverload<>(&QWidget::update));
}

void DropTargetWindow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The fill is blue while an accepted drag hovers, and otherwise uses the bubbles' dark fill
    // and light border.
    const QColor fill = m_hovering ? QColor(0x3e, 0x63, 0xdd) : QColor::fromRgbF(0.0863f, 0.1176f, 0.1922f);
    painter.setBrush(fill);
    painter.setPen(QPen(QColor::fromRgbF(0.8118f, 0.8196f, 0.8510f), 2, Qt::DashLine));
    painter.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 14, 14);
    QIcon(u":/quillfold/images/quillfold.svg"_s).paint(&painter, QRect(24, 12, 40, 40));
    painter.setPen(Qt::white);
    painter.drawText(QRect(0, 56, width(), 24), Qt::AlignCenter, tr("Drop here"));
}

void DropTargetWindow::dragEnterEvent(QDragEnterEvent* event)
{
    // The view chooses the drop action; IgnoreAction refuses the drag, with no highlight.
    const Qt::DropAction action = m_view.draggingEntered(dragOf(event));
    if (action == Qt::IgnoreAction) {
        event->ignore();
        return;
    }
    m_hovering = true;
    update();
    event->setDropAction(action);
    event->accept();
}

void DropTargetWindow::dragMoveEvent(QDragMoveEvent* event)
{
    const Qt::DropAction action = m_view.draggingUpdated(dragOf(event));
    if (action == Qt::IgnoreAction) {
        event->ignore();
        return;
    }
    event->setDropAction(action);
    event->accept();
}

void DropTargetWindow::dragLeaveEvent(QDragLeaveEvent*)
{
    m_hovering = false;
    update();
    // Qt's leave event carries no drag data, so exit and end receive an empty drag.
    StatusItemDrag drag;
    m_view.draggingExited(drag);
    m_view.draggingEnded(drag);
}

void DropTargetWindow::dropEvent(QDropEvent* event)
{
    m_hovering = false;
    update();
    const StatusItemDrag drag = dragOf(event);
    // The drop is performed only if preparation succeeded; conclude and end run either way, so the
    // view always finishes the drag.
    bool done = m_view.prepareForDragOperation(drag) && m_view.performDragOperation(drag);
    m_view.concludeDragOperation(drag);
    m_view.draggingEnded(drag);
    if (done)
        event->acceptProposedAction();
    else
        event->ignore();
}

void DropTargetWindow::mousePressEvent(QMouseEvent* event)
{
    // The press point is stored relative to the window's top-left, so the grabbed spot stays under
    // the cursor while moving.
    m_pressOffset = event->globalPosition().toPoint() - frameGeometry().topLeft();
    m_moved = false;
}

void DropTargetWindow::mouseMoveEvent(QMouseEvent* event)
{
    if (!(event->buttons() & Qt::LeftButton))
        return;
    m_moved = true;
    move(event->globalPosition().toPoint() - m_pressOffset);
}

void DropTargetWindow::mouseReleaseEvent(QMouseEvent*)
{
    // A release counts as a click only when the window was not moved since the press.
    if (!m_moved)
        m_view.click();
}

} // namespace quillfold
