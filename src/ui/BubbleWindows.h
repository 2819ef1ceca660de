#pragma once

#include "app/NotificationsController.h"

#include <QColor>
#include <QPainterPath>
#include <QVariantMap>
#include <QWidget>

class QLabel;

namespace quillfold {

// A borderless window with rounded corners that floats above the others, optionally with
// an arrow on top pointing at a spot (the tray icon).
class BubbleWindow : public QWidget
{
    Q_OBJECT
public:
    static QColor borderColor() { return QColor::fromRgbF(0.8118f, 0.8196f, 0.8510f); }
    static QColor backgroundColor() { return QColor::fromRgbF(0.0863f, 0.1176f, 0.1922f); }
    static constexpr int ArrowHeight = 12;

    explicit BubbleWindow(QWidget* parent = nullptr);

    // Places the bubble below `point` (its arrow's tip there) inside the screen.
    void pointAt(QPoint point, int distance);
    void setHasArrow(bool on);
    bool hasArrow() const { return m_arrow; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    QPainterPath outline() const;

    QWidget* m_content;

private:
    bool m_arrow = true;
    int m_arrowX = 0;
};

// The first-run help pointing at the tray icon.
class StartUpHelpBubble : public BubbleWindow
{
    Q_OBJECT
public:
    explicit StartUpHelpBubble(QWidget* parent = nullptr);
};

// A notification of our own, for desktops without a notification server.
class NotificationBubble : public BubbleWindow, public NotificationWindow
{
    Q_OBJECT
public:
    NotificationBubble(const QString& title, const QString& description, const QVariantMap& userInfo);

    void place(const NotificationWindowPlacement& placement);
    int height() const override { return QWidget::height(); }
    QObject* object() override { return this; }
    QVariantMap userInfo() const { return m_userInfo; }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QVariantMap m_userInfo;
};

} // namespace quillfold
