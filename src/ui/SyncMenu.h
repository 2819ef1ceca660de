#pragma once

#include <QObject>
#include <QPointer>

class QMenu;
class QWidget;

namespace quillfold {

class AppDelegate;
class MainWindow;
class PreferencesSheet;

// The main window's sync menu ("Sync Now", "Synchronize…") and the sync status in its
// title. Installed once the delegate has set up the sync manager.
class SyncMenu : public QObject
{
    Q_OBJECT
public:
    SyncMenu(MainWindow& window, AppDelegate& app);

    QMenu* menu() const { return m_menu; }
    // Opens the preferences sheet on its sync tab.
    PreferencesSheet* openSyncPrefsAction();

private:
    MainWindow& m_window;
    AppDelegate& m_app;
    QMenu* m_menu;
};

} // namespace quillfold
