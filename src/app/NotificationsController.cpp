/*
 * Keeps at most MaxWindows fallback notification windows and stacks each new one below those open.
 * The factory builds each window from its placement and this object owns it. A window goes when
 * its close notification arrives or after LifetimeMs through the delayed call.
 */
#include "NotificationsController.h"

#include "base/NotificationCenter.h"

#include <QPointer>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace quillfold {

NotificationsController::NotificationsController(NotificationWindowFactory factory, QObject* parent)
    : QObject(parent), m_factory(std::move(factory)),
      m_delayedCall([](int ms, std::function<void()> call) { QTimer::singleShot(ms, std::move(call)); })
{
    NotificationCenter::defaultCenter().observe(
        u"kNotificationWindowShouldClose"_s, this,
        [this](const QObject* sender, const QVariantMap&) { remove(const_cast<QObject*>(sender)); });
}

NotificationsController::~NotificationsController() = default;

QList<QObject*> NotificationsController::windows() const
{
    QList<QObject*> list;
    for (const auto& w : m_windows)
        list << w->object();
    return list;
}

void NotificationsController::notifyWithTitle(const QString& title, const QString& description,
                                              const QVariantMap& userInfo, QPoint attachedToPoint)
{
    if (m_windows.size() >= MaxWindows || !m_factory)
        return;
    NotificationWindowPlacement placement;
    placement.hasAnchor = attachedToPoint != QPoint(-1, -1);
    placement.anchor = placement.hasAnchor ? attachedToPoint : QPoint();
    placement.arrow = placement.hasAnchor && m_windows.empty();
    for (const auto& w : m_windows)
        placement.offset += w->height();
    std::unique_ptr<NotificationWindow> window = m_factory(title, description, userInfo, placement);
    if (!window)
        return;
    QPointer<QObject> object = window->object();
    m_windows.push_back(std::move(window));
    // QPointer guards make a late timer do nothing once the controller or the window is gone.
    QPointer<NotificationsController> self(this);
    m_delayedCall(LifetimeMs, [self, object] {
        if (self && object)
            self->remove(object);
    });
}

void NotificationsController::remove(QObject* window)
{
    for (auto it = m_windows.begin(); it != m_windows.end(); ++it) {
        if ((*it)->object() == window) {
            // Erasing destroys the window; an unknown object is ignored.
            m_windows.erase(it);
            return;
        }
    }
}

} // namespace quillfold
