/*
 * Puts the program on D-Bus: it exports this object's scriptable slots at a fixed path, owns a
 * well-known name and forwards each call to the main window controller. registerOn() must succeed
 * before callers can reach the slots. The destructor undoes the registration only when
 * registerOn() completed it. URL lists are checked and paired with titles the same way the
 * single-instance hand-over does.
 */
#include "DBusService.h"

#include "MainWindowController.h"
#include "base/Log.h"
#include "base/Text.h"

#include <QDBusConnectionInterface>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace quillfold {

DBusService::DBusService(MainWindowController& controller, QObject* parent)
    : QObject(parent), m_controller(controller)
{
}

DBusService::~DBusService()
{
    if (m_registered) {
        m_bus.unregisterObject(objectPath());
        m_bus.unregisterService(serviceName());
    }
}

bool DBusService::registerOn(const QDBusConnection& bus)
{
    m_bus = bus;
    if (!m_bus.isConnected()) {
        logLine(u"No session bus: other programs can not send links over D-Bus."_s);
        return false;
    }
    // The object is exported before the name is claimed. If claiming the name fails, the object is
    // unexported again, so no half registration remains and m_registered stays false.
    if (!m_bus.registerObject(objectPath(), this, QDBusConnection::ExportScriptableSlots)) {
        logLine(formatString(u"Can not export %@ on the session bus: %@"_s,
                             {objectPath(), m_bus.lastError().message()}));
        return false;
    }
    if (!m_bus.registerService(serviceName())) {
        logLine(
            formatString(u"Can not own the bus name %@: %@"_s, {serviceName(), m_bus.lastError().message()}));
        m_bus.unregisterObject(objectPath());
        return false;
    }
    m_registered = true;
    return true;
}

int DBusService::AddURLs(const QStringList& urls, const QStringList& titles)
{
    // Titles count only when there is one per URL; an invalid URL drops its own title too, keeping
    // the lists aligned.
    const bool withTitles = !titles.isEmpty() && titles.size() == urls.size();
    LinkBatch batch;
    for (qsizetype i = 0; i < urls.size(); ++i) {
        const auto url = urlFromString(urls.at(i));
        if (!url || !validateURL(*url)) {
            logLine(formatString(u"Invalid URL: %@"_s, {urls.at(i)}));
            continue;
        }
        batch.urls << *url;
        if (withTitles)
            batch.titles << titles.at(i);
    }
    // With no valid URL, this answers 0 without calling the controller.
    if (batch.urls.isEmpty())
        return 0;
    return m_controller.addURLsToInbox(batch);
}

void DBusService::ModifyAndAddURL(const QString& url, const QString& title)
{
    const auto link = urlFromString(url);
    if (!link || !validateURL(*link)) {
        logLine(formatString(u"Invalid URL: %@"_s, {url}));
        return;
    }
    // An empty title falls back to the URL text exactly as it was passed in.
    m_controller.modifyAndAddURL(*link, title.isEmpty() ? url : title);
}

void DBusService::ToggleWindow()
{
    m_controller.toggleWindowAction();
}

// A zero-delay single shot runs the quit from the event loop after this call returns. With no quit
// action set, nothing happens.
void DBusService::Quit()
{
    // After the reply: the caller should not wait for the whole quit sequence.
    if (m_quit)
        QTimer::singleShot(0, this, m_quit);
}

} // namespace quillfold
