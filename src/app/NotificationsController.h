#pragma once

#include "app/platform/StatusItemView.h"

#include <QObject>
#include <QPoint>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <vector>

namespace quillfold {

// One fallback notification window on screen. The window posts
// "kNotificationWindowClicked" (with its user info) when clicked and
// "kNotificationWindowShouldClose" when its close button is used, with object() as sender.
class NotificationWindow
{
public:
    virtual ~NotificationWindow() = default;
    virtual int height() const = 0;
    virtual QObject* object() = 0;
};

// Where a window goes: below `anchor` (a null point: the top right of the screen),
// moved down by `offset`; only the first window of a stack has the arrow.
struct NotificationWindowPlacement
{
    QPoint anchor;
    bool hasAnchor = false;
    int offset = 0;
    bool arrow = false;
};

using NotificationWindowFactory = std::function<std::unique_ptr<NotificationWindow>(
    const QString& title, const QString& description, const QVariantMap& userInfo,
    const NotificationWindowPlacement& placement)>;

// The notification windows shown when no notification server answers: at most four at a
// time, stacked below the status item, each gone after five seconds.
class NotificationsController : public QObject
{
    Q_OBJECT
public:
    static constexpr int MaxWindows = 4;
    static constexpr int LifetimeMs = 5000;

    explicit NotificationsController(NotificationWindowFactory factory, QObject* parent = nullptr);
    ~NotificationsController() override;

    void setDelayedCall(DelayedCall delayedCall) { m_delayedCall = std::move(delayedCall); }

    // `point` (-1, -1) for none: the window then goes to the top right of the screen.
    void notifyWithTitle(const QString& title, const QString& description, const QVariantMap& userInfo,
                         QPoint attachedToPoint);
    int windowCount() const { return int(m_windows.size()); }
    QList<QObject*> windows() const;

private:
    void remove(QObject* window);

    NotificationWindowFactory m_factory;
    DelayedCall m_delayedCall;
    std::vector<std::unique_ptr<NotificationWindow>> m_windows;
};

} // namespace quillfold
