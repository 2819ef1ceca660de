#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>

#include <functional>

namespace quillfold {

class MainWindowController;

// The program on the session bus: other programs (browser extensions, scripts, desktop
// shortcuts) send links here as they would use a Services menu.
class DBusService : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.quillfold.Quillfold")
public:
    static QString serviceName() { return QStringLiteral("org.quillfold.Quillfold"); }
    static QString objectPath() { return QStringLiteral("/org/quillfold/Quillfold"); }

    explicit DBusService(MainWindowController& controller, QObject* parent = nullptr);
    ~DBusService() override;

    // Takes the name and exports the object; false (logged) when there is no bus or the
    // name is taken.
    bool registerOn(const QDBusConnection& bus = QDBusConnection::sessionBus());
    // What Quit() runs: the quit sequence.
    void setQuitAction(std::function<void()> quit) { m_quit = std::move(quit); }

public slots:
    // The links go to the Inbox as a drop's do; titles count when there is one per link.
    // Answers how many bookmarks were made.
    Q_SCRIPTABLE int AddURLs(const QStringList& urls, const QStringList& titles);
    // Opens the add window for one link.
    Q_SCRIPTABLE void ModifyAndAddURL(const QString& url, const QString& title);
    Q_SCRIPTABLE void ToggleWindow();
    // Quits as the tray menu's Quit does (the store is saved first).
    Q_SCRIPTABLE void Quit();

private:
    MainWindowController& m_controller;
    std::function<void()> m_quit;
    QDBusConnection m_bus{QString()};
    bool m_registered = false;
};

} // namespace quillfold
