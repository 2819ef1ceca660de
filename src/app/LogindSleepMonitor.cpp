/*
 * Listens for logind's PrepareForSleep signal on the system bus and turns its resume half into
 * didWake.
 */
#include "LogindSleepMonitor.h"

#include "base/Log.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

using namespace Qt::StringLiterals;

namespace quillfold {

LogindSleepMonitor::LogindSleepMonitor(QObject* parent) : SleepMonitor(parent)
{
    const QString service = u"org.freedesktop.login1"_s;
    QDBusConnection bus = QDBusConnection::systemBus();
    QDBusConnectionInterface* names = bus.isConnected() ? bus.interface() : nullptr;
    // Connects only when login1 is registered; otherwise, or when connecting fails, m_listening
    // stays false and this is logged once.
    if (names && names->isServiceRegistered(service).value()) {
        m_listening = bus.connect(service, u"/org/freedesktop/login1"_s, u"org.freedesktop.login1.Manager"_s,
                                  u"PrepareForSleep"_s, this, SLOT(prepareForSleep(bool)));
    }
    if (!m_listening)
        logLine(u"No logind answers on the system bus: scheduled syncs are not re-planned after sleep."_s);
}

void LogindSleepMonitor::prepareForSleep(bool sleeping)
{
    // logind sends true before sleeping and false after resuming; only the resume emits.
    if (!sleeping)
        emit didWake();
}

} // namespace quillfold
