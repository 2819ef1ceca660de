/*
 * Provides a process-wide notification hub built on one Qt signal, plus the installed user
 * notifier. post emits posted for every notification. observe connects a lambda that filters by
 * name, and Qt drops the connection when the receiver is destroyed. notifyWithTitle consults the
 * ShowNotifications setting before asking the notifier.
 */
#include "NotificationCenter.h"

#include "Settings.h"

#include <atomic>

namespace quillfold {

NotificationCenter& NotificationCenter::defaultCenter()
{
    static NotificationCenter center;
    return center;
}

void NotificationCenter::post(const QString& name, const QObject* sender, const QVariantMap& userInfo)
{
    emit posted(name, sender, userInfo);
}

QMetaObject::Connection NotificationCenter::observe(
    const QString& name, QObject* receiver, std::function<void(const QObject*, const QVariantMap&)> handler)
{
    // Every observer hangs on the same signal, so each post runs all of their lambdas and the name
    // comparison discards the rest. The receiver gives the connection its lifetime and thread
    // context.
    return connect(this, &NotificationCenter::posted, receiver,
                   [name, handler = std::move(handler)](const QString& posted, const QObject* sender,
                                                       const QVariantMap& userInfo) {
                       if (posted == name)
                           handler(sender, userInfo);
                   });
}

namespace {
std::atomic<UserNotifier*> s_notifier{nullptr};
}

UserNotifier* userNotifier()
{
    return s_notifier.load();
}

void setUserNotifier(UserNotifier* notifier)
{
    s_notifier.store(notifier);
}

void notifyWithTitle(const QString& title, const QString& description, const QString& notificationName,
                     const QVariantMap& userInfo)
{
    // boolForKey yields false for a missing or unreadable value, so notifications stay off unless
    // the setting or its default is true.
    if (!Settings::standard().boolForKey(QStringLiteral("ShowNotifications")))
        return;
    if (UserNotifier* notifier = userNotifier())
        notifier->notifyWithTitle(title, description, notificationName, userInfo);
}

} // namespace quillfold
