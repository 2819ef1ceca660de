/*
 * Sends desktop notifications over D-Bus and maps clicks and closes back to the user info each was
 * sent with. The constructor subscribes to the server's ActionInvoked and NotificationClosed
 * signals and watches who owns the service name. notify() sends asynchronously and, on reply,
 * records the id in a user-info hash and an oldest-first list capped at KeptUserInfo; incoming
 * signals act only on ids still in that list. m_available caches isAvailable() as -1 unknown, 0 no
 * or 1 yes, and a failed send or an owner change resets it.
 */
#include "FreedesktopNotifications.h"

#include "base/Log.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>

namespace quillfold {

namespace {

const auto Path = QStringLiteral("/org/freedesktop/Notifications");
const auto Interface = QStringLiteral("org.freedesktop.Notifications");
// Servers that are started on demand get this long to answer the first time.
constexpr int ActivationTimeoutMs = 1000;
// Clicks on notifications older than the last this many find no user info.
constexpr int KeptUserInfo = 200;

} // namespace

QString FreedesktopNotifications::serviceName()
{
    // The interface name is also the bus name the server owns.
    return Interface;
}

FreedesktopNotifications::FreedesktopNotifications(const QDBusConnection& bus, QObject* parent)
    : QObject(parent), m_bus(bus), m_appName(QStringLiteral("Quillfold")),
      m_desktopEntry(QStringLiteral("quillfold")), m_iconName(QStringLiteral("quillfold"))
{
    // Without a bus nothing is subscribed, and notify() reports failure at once.
    if (!m_bus.isConnected())
        return;
    m_bus.connect(Interface, Path, Interface, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString)));
    m_bus.connect(Interface, Path, Interface, QStringLiteral("NotificationClosed"), this,
                  SLOT(onNotificationClosed(uint, uint)));
    auto* watcher = new QDBusServiceWatcher(Interface, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            &FreedesktopNotifications::onOwnerChanged);
}

void FreedesktopNotifications::setApplication(const QString& appName, const QString& desktopEntry,
                                              const QString& iconName)
{
    m_appName = appName;
    m_desktopEntry = desktopEntry;
    m_iconName = iconName;
}

bool FreedesktopNotifications::isAvailable()
{
    if (m_available >= 0)
        return m_available == 1;
    // Set to no before any check, so each early return below stays remembered as unavailable until
    // the owner changes.
    m_available = 0;
    if (!m_bus.isConnected())
        return false;
    QDBusConnectionInterface* bus = m_bus.interface();
    if (!bus)
        return false;
    if (bus->isServiceRegistered(Interface).value()) {
        m_available = 1;
        return true;
    }
    const QDBusReply<QStringList> activatable =
        m_bus.call(QDBusMessage::createMethodCall(
                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListActivatableNames")),
                   QDBus::Block, ActivationTimeoutMs);
    if (!activatable.isValid() || !activatable.value().contains(Interface))
        return false;
    // A server that can be started must also come up: one whose start fails (a daemon
    // that needs a display it lacks) would swallow every notification.
    const QDBusMessage answer = m_bus.call(
        QDBusMessage::createMethodCall(Interface, Path, Interface, QStringLiteral("GetServerInformation")),
        QDBus::Block, ActivationTimeoutMs);
    // The call starts an activatable server; only a real reply, not an error or a timeout, counts
    // as available.
    m_available = answer.type() == QDBusMessage::ReplyMessage ? 1 : 0;
    return m_available == 1;
}

void FreedesktopNotifications::notify(const QString& title, const QString& body, const QVariantMap& userInfo)
{
    if (!m_bus.isConnected()) {
        emit failed(title, body, userInfo, QStringLiteral("no session bus"));
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(Interface, Path, Interface, QStringLiteral("Notify"));
    const QVariantMap hints{{QStringLiteral("desktop-entry"), m_desktopEntry}};
    // The body is markup for servers that support it; ours is plain text.
    QString plainBody = body;
    // '&' is escaped first, so the entities added for '<' and '>' are not escaped a second time.
    plainBody.replace(u'&', QStringLiteral("&amp;"))
        .replace(u'<', QStringLiteral("&lt;"))
        .replace(u'>', QStringLiteral("&gt;"));
    // In the notification spec's order: replaces-id 0 asks for a new notification, actions come as
    // key/label pairs, and an expiry of -1 leaves the timeout to the server.
    call << m_appName << uint(0) << m_iconName << title << plainBody
         << QStringList{QStringLiteral("default"), tr("Show")} << hints << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, title, body, userInfo] {
        watcher->deleteLater();
        const QDBusPendingReply<uint> reply = *watcher;
        if (reply.isError()) {
            // A refused send makes the next isAvailable() ask the bus again instead of trusting
            // the cached answer.
            m_available = -1;
            emit failed(title, body, userInfo, reply.error().message());
            return;
        }
        const uint id = reply.value();
        m_userInfo.insert(id, userInfo);
        // An id the server reuses moves to the end, so it is dropped last.
        m_order.removeAll(id);
        m_order.append(id);
        // With the cap at 200, the 201st shown notification drops the oldest one's user info, and
        // a later click on that one is ignored.
        while (m_order.size() > KeptUserInfo)
            m_userInfo.remove(m_order.takeFirst());
        emit shown(id, userInfo);
    });
}

void FreedesktopNotifications::close(uint id)
{
    // Fire and forget: the reply is not watched.
    if (m_bus.isConnected())
        m_bus.asyncCall(
            QDBusMessage::createMethodCall(Interface, Path, Interface, QStringLiteral("CloseNotification"))
            << id);
}

void FreedesktopNotifications::onActionInvoked(uint id, const QString& actionKey)
{
    // Other programs' notifications come by the same signal: only ours have user info here.
    if (actionKey != u"default" || !m_order.contains(id))
        return;
    emit activated(id, m_userInfo.value(id));
}

void FreedesktopNotifications::onNotificationClosed(uint id, uint reason)
{
    if (!m_order.contains(id))
        return;
    // A closed notification's user info is freed, so a later ActionInvoked for its id is ignored.
    m_order.removeAll(id);
    m_userInfo.remove(id);
    emit closed(id, reason);
}

void FreedesktopNotifications::onOwnerChanged(const QString&, const QString&, const QString& newOwner)
{
    // Gone: ask again next time (a server that is started on demand may come back).
    m_available = newOwner.isEmpty() ? -1 : 1;
}

} // namespace quillfold
