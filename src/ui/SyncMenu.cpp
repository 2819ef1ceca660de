/*
 * Adds a Sync menu to the main window's menu bar with a sync-now action and an action that opens
 * the preferences on their sync tab. When sync commands exist, the window title follows their
 * windowTitle. The menu is built even without sync commands; only the title tracking and the
 * detail check need them.
 */
#include "SyncMenu.h"

#include "MainWindow.h"
#include "PreferencesSheet.h"
#include "app/AppDelegate.h"
#include "app/SyncCommands.h"
#include "sync/EnsemblesSyncManager.h"

#include <QApplication>
#include <QMenu>
#include <QMenuBar>

namespace quillfold {

SyncMenu::SyncMenu(MainWindow& window, AppDelegate& app)
    : QObject(&window), m_window(window), m_app(app), m_menu(window.menuBar()->addMenu(tr("&Sync")))
{
    SyncCommands* commands = m_app.syncCommands();
    QAction* now = m_menu->addAction(tr("Sync Now"), this, [this] {
        // Looked up on each trigger rather than captured at construction.
        if (SyncCommands* c = m_app.syncCommands())
            c->syncAction();
    });
    now->setObjectName(QStringLiteral("syncNowAction"));
    QAction* prefs = m_menu->addAction(tr("Synchronize…"), this, [this] { openSyncPrefsAction(); });
    prefs->setObjectName(QStringLiteral("openSyncPrefsAction"));
    connect(m_menu, &QMenu::aboutToShow, this,
            [this, now] { now->setEnabled(m_app.syncManager() && m_app.syncManager()->canSynchronize()); });
    if (!commands)
        return;
    // The detail check reports true while Alt is held.
    commands->setDetailCheck([] { return QApplication::queryKeyboardModifiers().testFlag(Qt::AltModifier); });
    m_window.setWindowTitle(commands->windowTitle());
    connect(commands, &SyncCommands::windowTitleChanged, &m_window, &QWidget::setWindowTitle);
}

PreferencesSheet* SyncMenu::openSyncPrefsAction()
{
    // Returns nullptr when there is no sync manager, because the sheet would then have no sync
    // tab.
    if (!m_app.syncManager())
        return nullptr;
    PreferencesSheet* sheet = m_window.openPreferencesAction();
    sheet->selectSyncTabViewItem();
    return sheet;
}

} // namespace quillfold
