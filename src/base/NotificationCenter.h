#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

namespace quillfold {

// Named in-process notifications ("kSharerDidFinishSuccessfully", "StatusItemClicked",
// ...), posted and observed on the main thread.
class NotificationCenter : public QObject
{
    Q_OBJECT
public:
    static NotificationCenter& defaultCenter();

    void post(const QString& name, const QObject* sender = nullptr, const QVariantMap& userInfo = {});
    // Calls handler for each notification of that name until receiver is destroyed or
    // the returned connection is disconnected.
    QMetaObject::Connection observe(const QString& name, QObject* receiver,
                                    std::function<void(const QObject* sender, const QVariantMap& userInfo)> handler);

signals:
    void posted(const QString& name, const QObject* sender, const QVariantMap& userInfo);
};

// Raises a desktop notification (the desktop program) or prints it (the command line).
class UserNotifier
{
public:
    virtual ~UserNotifier() = default;
    virtual void notifyWithTitle(const QString& title, const QString& description, const QString& notificationName,
                                 const QVariantMap& userInfo) = 0;
};

// The notifier in force; none until the program installs one (then nothing is shown).
UserNotifier* userNotifier();
void setUserNotifier(UserNotifier* notifier);

// Raises a user notification through the notifier in force, unless the setting
// "ShowNotifications" is off.
void notifyWithTitle(const QString& title, const QString& description, const QString& notificationName,
                     const QVariantMap& userInfo = {});

} // namespace quillfold
