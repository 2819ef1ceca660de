#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QVariantMap>

namespace quillfold {

// Desktop notifications through the freedesktop notification server
// (org.freedesktop.Notifications on the session bus). Each notification carries the
// "default" action, which servers send when the user clicks the notification's body;
// the user info given with it comes back with the click.
class FreedesktopNotifications : public QObject
{
    Q_OBJECT
public:
    explicit FreedesktopNotifications(const QDBusConnection& bus = QDBusConnection::sessionBus(),
                                      QObject* parent = nullptr);

    // Whether a notification server runs (or can be started and answers within a
    // second). Quick when there is no bus or nobody owns or can start the name. The
    // answer is remembered until a server appears or goes away.
    bool isAvailable();

    // Sends a notification; shown() follows with its id, or failed() when no server
    // took it (then the caller shows its own window).
    void notify(const QString& title, const QString& body, const QVariantMap& userInfo = {});
    void close(uint id);

    // The application name and desktop entry (without ".desktop") servers show and group by.
    void setApplication(const QString& appName, const QString& desktopEntry, const QString& iconName);

    static QString serviceName();

signals:
    void shown(uint id, const QVariantMap& userInfo);
    void failed(const QString& title, const QString& body, const QVariantMap& userInfo, const QString& error);
    // The user clicked the notification (the "default" action).
    void activated(uint id, const QVariantMap& userInfo);
    void closed(uint id, uint reason);

private slots:
    void onActionInvoked(uint id, const QString& actionKey);
    void onNotificationClosed(uint id, uint reason);
    void onOwnerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);

private:
    QDBusConnection m_bus;
    QString m_appName;
    QString m_desktopEntry;
    QString m_iconName;
    int m_available = -1; // unknown until asked
    QHash<uint, QVariantMap> m_userInfo;
    QList<uint> m_order; // oldest first, so that the kept user info stays bounded
};

} // namespace quillfold
