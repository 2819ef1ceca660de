#pragma once

#include <QWidget>

namespace quillfold {

class StatusItemView;

// The tray cannot take drops, so this small floating window stands in for the tray
// icon as a drop target: it drives the same status item logic (hover for a second opens
// the main window; a drop adds the links to the Inbox).
class DropTargetWindow : public QWidget
{
    Q_OBJECT
public:
    explicit DropTargetWindow(StatusItemView& view, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    StatusItemView& m_view;
    QPoint m_pressOffset;
    bool m_moved = false;
    bool m_hovering = false;
};

} // namespace quillfold
