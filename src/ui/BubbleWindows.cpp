/*
 * BubbleWindow draws a dark rounded body with an optional triangle on top, and masks the window to
 * that outline. outline() is the single source of the shape: painting, resizing, placing and
 * toggling the arrow all rebuild the mask from it. pointAt keeps the bubble inside the screen's
 * available area and moves the arrow tip under the given point. StartUpHelpBubble and
 * NotificationBubble fill m_content. The notification bubble reports close and click requests
 * through the default notification center, leaving the reaction to whoever listens there.
 */
#include "BubbleWindows.h"

#include "base/NotificationCenter.h"
#include "base/Paths.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace quillfold {

BubbleWindow::BubbleWindow(QWidget* parent)
    : QWidget(parent,
              Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus)
{
    // Together with the no-focus flag, showing the bubble does not take focus from the window the
    // user is working in.
    setAttribute(Qt::WA_ShowWithoutActivating);
    m_content = new QWidget(this);
    auto* layout = new QVBoxLayout(this);
    // The top margin reserves the arrow's height, so the content sits below the arrow.
    layout->setContentsMargins(12, 12 + ArrowHeight, 12, 12);
    layout->addWidget(m_content);
    // White text reads on the dark body colour.
    QPalette p = palette();
    p.setColor(QPalette::WindowText, Qt::white);
    setPalette(p);
}

void BubbleWindow::setHasArrow(bool on)
{
    m_arrow = on;
    // The margin and mask change together, so the content and the outline agree on whether the
    // arrow band exists.
    layout()->setContentsMargins(12, 12 + (on ? ArrowHeight : 0), 12, 12);
    setMask(QRegion(outline().toFillPolygon().toPolygon()));
    update();
}

void BubbleWindow::pointAt(QPoint point, int distance)
{
    adjustSize();
    QScreen* screen = QGuiApplication::screenAt(point);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    // With no screen at all, an area of 1280 by 800 is assumed.
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
    int x = point.x() - width() / 2;
    // The bubble is centred on the point, then clamped. The max keeps the upper bound from falling
    // below the lower, so a bubble wider than the area sticks to its left edge. Example: area 0 to
    // 1279, width 300, point x 1250 gives 1100, clamped to 979.
    x = std::clamp(x, area.left(), std::max(area.left(), area.right() - width()));
    const int y = std::max(area.top(), point.y() + distance - (m_arrow ? 0 : 0));
    move(x, y);
    // The arrow's x is relative to the bubble and kept 16 px from either side. In the example
    // above, 1250 - 979 = 271 lies within 16 to 284.
    m_arrowX = std::clamp(point.x() - x, 16, std::max(16, width() - 16));
    setMask(QRegion(outline().toFillPolygon().toPolygon()));
    update();
}

QPainterPath BubbleWindow::outline() const
{
    // The body is inset by 1 px so the pen stays inside, and by the arrow height at the top when
    // the arrow is shown.
    const QRectF body = QRectF(rect()).adjusted(1, 1 + (m_arrow ? ArrowHeight : 0), -1, -1);
    QPainterPath path;
    path.addRoundedRect(body, 8, 8);
    if (m_arrow) {
        QPainterPath arrow;
        // An arrow x of 0 means pointAt has not run yet, so the arrow is centred.
        const double x = m_arrowX ? m_arrowX : width() / 2.0;
        // The triangle's base reaches 1 px into the body, so the union leaves no seam between
        // them.
        arrow.moveTo(x - ArrowHeight, body.top() + 1);
        arrow.lineTo(x, 1);
        arrow.lineTo(x + ArrowHeight, body.top() + 1);
        arrow.closeSubpath();
        path = path.united(arrow);
    }
    return path;
}

void BubbleWindow::resizeEvent(QResizeEvent* event)
{
    // A shape rather than a translucent window: desktops without a compositor draw
    // translucent windows black.
    setMask(QRegion(outline().toFillPolygon().toPolygon()));
    QWidget::resizeEvent(event);
}

void BubbleWindow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath path = outline();
    // The whole rectangle is filled with the border colour first. Edge pixels the polygon mask
    // lets through, but the antialiased path leaves uncovered, then show the border colour.
    painter.fillRect(rect(), borderColor());
    painter.setPen(QPen(borderColor(), 1.5));
    painter.setBrush(backgroundColor());
    painter.drawPath(path);
}

StartUpHelpBubble::StartUpHelpBubble(QWidget* parent) : BubbleWindow(parent)
{
    setObjectName(u"StartUpHelp"_s);
    setWindowTitle(tr("%1 Help").arg(QString::fromUtf16(ApplicationName)));
    auto* layout = new QVBoxLayout(m_content);
    layout->setContentsMargins(4, 4, 4, 4);
    auto* title = new QLabel(tr("%1 lives here").arg(QString::fromUtf16(ApplicationName)), m_content);
    QFont bold = title->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.2);
    title->setFont(bold);
    auto* text = new QLabel(tr("Click the icon to show or hide your bookmarks.\n"
                               "Drop links on it, or on its drop target, to add them to the Inbox.\n"
                               "Your browser's bookmarklet sends links here too."),
                            m_content);
    layout->addWidget(title);
    layout->addWidget(text);
}

NotificationBubble::NotificationBubble(const QString& title, const QString& description,
                                       const QVariantMap& userInfo)
    : m_userInfo(userInfo)
{
    setObjectName(u"NotificationWindow"_s);
    auto* row = new QHBoxLayout(m_content);
    row->setContentsMargins(2, 2, 2, 2);
    auto* icon = new QLabel(m_content);
    // The application icon is drawn at 32 by 32 px.
    icon->setPixmap(QIcon(u":/quillfold/images/quillfold.svg"_s).pixmap(32, 32));
    auto* texts = new QVBoxLayout;
    auto* titleLabel = new QLabel(title, m_content);
    QFont bold = titleLabel->font();
    bold.setBold(true);
    titleLabel->setFont(bold);
    texts->addWidget(titleLabel);
    if (!description.isEmpty()) {
        auto* body = new QLabel(description, m_content);
        // Long descriptions wrap at 320 px, inside the bubble's fixed 360 px width.
        body->setMaximumWidth(320);
        body->setWordWrap(true);
        texts->addWidget(body);
    }
    auto* close = new QToolButton(m_content);
    close->setText(u"×"_s);
    close->setAutoRaise(true);
    // The button does not close the bubble itself. It posts a close request with the bubble as
    // sender, so the owner can remove it from its list.
    connect(close, &QToolButton::clicked, this,
            [this] { NotificationCenter::defaultCenter().post(u"kNotificationWindowShouldClose"_s, this); });
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addLayout(texts, 1);
    row->addWidget(close, 0, Qt::AlignTop);
    // A fixed width lets adjustSize grow only the height to fit wrapped text.
    setFixedWidth(360);
}

void NotificationBubble::place(const NotificationWindowPlacement& placement)
{
    // The arrow is set first, so the margins are final before adjustSize computes the height that
    // placement uses.
    setHasArrow(placement.arrow);
    adjustSize();
    if (placement.hasAnchor) {
        // With an anchor, the bubble hangs below the anchor, shifted down by the offset, with its
        // top edge 4 px lower.
        pointAt(placement.anchor + QPoint(0, placement.offset), 4);
        return;
    }
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
    // Without an anchor, the bubble goes to the primary screen's top right, 8 px in, pushed down
    // by the offset. With right 1919 and width 360, x becomes 1551.
    move(area.right() - width() - 8, area.top() + 8 + placement.offset);
}

void NotificationBubble::mouseReleaseEvent(QMouseEvent* event)
{
    // A left click anywhere outside the close button posts the click with the bubble's user info.
    if (event->button() == Qt::LeftButton)
        NotificationCenter::defaultCenter().post(u"kNotificationWindowClicked"_s, this, m_userInfo);
}

} // namespace quillfold
