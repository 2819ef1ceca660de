/*
 * Implements the application's UI hooks with Qt widgets: message boxes for alerts and errors, a
 * tray icon whose clicks and menu drive the delegate and the main window, a drop-target window
 * created on demand, the first-run help bubble and notification bubbles. The tray passes its icon
 * geometry to the StatusItemView, and clicks, the help bubble and the drop target all act through
 * that view. Menu commands do nothing until setApplication has run. The drop target can only be
 * created after installStatusItem has supplied the view.
 */
#include "DesktopUi.h"

#include "BubbleWindows.h"
#include "DropTargetWindow.h"
#include "MainWindow.h"
#include "app/platform/KLLoginItem.h"
#include "base/Paths.h"

#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace quillfold {

DesktopUi::DesktopUi(QObject* parent) : QObject(parent) {}

DesktopUi::~DesktopUi()
{
    // The menu has no parent, and the drop target and bubble are top-level windows, so they are
    // deleted here. The guarded pointers are null if those windows are already gone.
    delete m_dropTarget;
    delete m_bubble;
    delete m_menu;
}

void DesktopUi::setApplication(AppDelegate* app, MainWindow* window)
{
    m_app = app;
    m_window = window;
}

void DesktopUi::showInformationalAlert(const QString& message, const QString& informativeText)
{
    QMessageBox box(QMessageBox::Information, QString::fromUtf16(ApplicationName), message, QMessageBox::Ok);
    box.setInformativeText(informativeText);
    box.exec();
}

bool DesktopUi::askQuitAnyway(const Store::AlertTexts& texts)
{
    QMessageBox box(QMessageBox::Warning, QString::fromUtf16(ApplicationName), texts.message);
    box.setInformativeText(texts.informativeText);
    QPushButton* quit = box.addButton(texts.quitButton, QMessageBox::DestructiveRole);
    QPushButton* cancel = box.addButton(texts.cancelButton, QMessageBox::RejectRole);
    // Cancel is the default button, so Return does not quit. Escape or closing the box also gives
    // false.
    box.setDefaultButton(cancel);
    box.exec();
    return box.clickedButton() == quit;
}

bool DesktopUi::presentError(const Error& error)
{
    QMessageBox box(QMessageBox::Warning, QString::fromUtf16(ApplicationName), error.description);
    QString details = error.failureReason;
    // The failure reason and the recovery suggestion are joined by a blank line; either one alone
    // appears without a separator.
    if (!error.recoverySuggestion.isEmpty())
        details += (details.isEmpty() ? QString() : u"\n\n"_s) + error.recoverySuggestion;
    box.setInformativeText(details);
    box.exec();
    // The error is only shown, never recovered from, so the result is false.
    return false;
}

void DesktopUi::beep()
{
    QApplication::beep();
}

QMenu* DesktopUi::buildMenu()
{
    auto* menu = new QMenu;
    menu->addAction(tr("Show or Hide the Window"), this, [this] {
        if (m_app)
            m_app->windowController().toggleWindowAction();
    });
    QAction* drop = menu->addAction(tr("Drop Target"));
    drop->setCheckable(true);
    connect(drop, &QAction::toggled, this, &DesktopUi::setDropTargetVisible);
    menu->addAction(tr("Add Bookmark…"), this, [this] {
        if (m_window) {
            m_window->showMainWindow();
            m_window->addBookmarkAction();
        }
    });
    menu->addSeparator();
    QAction* login = menu->addAction(tr("Start at Login"));
    login->setCheckable(true);
    // The checks are refreshed each time the menu opens, because the login item and the drop
    // target can change elsewhere, for example when removeStatusItem hides the drop target.
    connect(menu, &QMenu::aboutToShow, login, [login, drop, this] {
        login->setChecked(KLLoginItem::isInstalled(QCoreApplication::applicationFilePath()));
        drop->setChecked(m_dropTarget && m_dropTarget->isVisible());
    });
    connect(login, &QAction::triggered, this,
            [](bool on) { KLLoginItem::startAtLogin(QCoreApplication::applicationFilePath(), on); });
    menu->addSeparator();
    menu->addAction(tr("Quit"), this, [this] {
        if (m_app)
            m_app->terminate();
    });
    return menu;
}

bool DesktopUi::installStatusItem(StatusItemView& view)
{
    m_view = &view;
    // The view is kept even without a tray, so the drop target can still be created from it.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return false;
    m_tray = new QSystemTrayIcon(QIcon(u":/quillfold/images/quillfold.svg"_s), this);
    m_tray->setToolTip(QString::fromUtf16(ApplicationName));
    m_menu = buildMenu();
    m_tray->setContextMenu(m_menu);
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Single and double clicks both count as a click. The view's frame is refreshed first, and
        // cleared when the tray gives no valid geometry.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
            m_view->setFrame(m_tray->geometry().isValid() ? std::optional(m_tray->geometry()) : std::nullopt);
            m_view->click();
        }
    });
    m_tray->show();
    const QRect geometry = m_tray->geometry();
    // Some trays report a valid geometry only later; setStartUpHelpVisible tries again then.
    if (geometry.isValid())
        view.setFrame(geometry);
    return true;
}

void DesktopUi::removeStatusItem()
{
    if (m_tray)
        m_tray->hide();
    // The tray's removal also hides the drop target, which is reached from the tray menu.
    delete m_tray;
    m_tray = nullptr;
    setDropTargetVisible(false);
}

void DesktopUi::setDropTargetVisible(bool visible)
{
    if (visible) {
        // Created on the first show, and only once a view is known; later shows reuse the same
        // window.
        if (!m_dropTarget && m_view)
            m_dropTarget = new DropTargetWindow(*m_view);
        if (m_dropTarget)
            m_dropTarget->show();
    } else if (m_dropTarget) {
        m_dropTarget->hide();
    }
}

void DesktopUi::setStartUpHelpVisible(bool visible, QPoint point)
{
    if (!visible) {
        if (m_bubble)
            m_bubble->close();
        // Deleting through the guarded pointer leaves it null, so the next show builds a fresh
        // bubble.
        delete m_bubble;
        return;
    }
    if (!m_bubble)
        m_bubble = new StartUpHelpBubble;
    // The tray may only now know where its icon is.
    if (m_tray && m_tray->geometry().isValid() && m_view) {
        m_view->setFrame(m_tray->geometry());
        point = m_view->midPoint();
    } else if (point == QPoint(0, 0)) {
        // The tray does not say where its icon is: most trays sit at the top right.
        if (QScreen* screen = QGuiApplication::primaryScreen())
            point = QPoint(screen->geometry().right() - 12, screen->geometry().top() + 4);
    }
    // The arrow tip sits 20 px below the point.
    m_bubble->pointAt(point, 20);
    m_bubble->show();
    m_bubble->raise();
    // A tray host places the icon a moment after it is shown: follow it there.
    if (m_tray) {
        // The bubble is re-aimed after 200, 500, 1000 and 2000 ms. The timers use the bubble as
        // context, so they are dropped if it is deleted first, and each one re-checks tray,
        // geometry and view before moving it.
        for (int ms : {200, 500, 1000, 2000}) {
            QTimer::singleShot(ms, m_bubble, [this] {
                if (m_bubble && m_tray && m_tray->geometry().isValid() && m_view) {
                    m_view->setFrame(m_tray->geometry());
                    m_bubble->pointAt(m_view->midPoint(), 20);
                }
            });
        }
    }
}

std::unique_ptr<NotificationWindow>
DesktopUi::makeNotificationWindow(const QString& title, const QString& description,
                                  const QVariantMap& userInfo, const NotificationWindowPlacement& placement)
{
    // The caller owns the returned window. It is placed before it is shown, so it never appears at
    // a default position.
    auto window = std::make_unique<NotificationBubble>(title, description, userInfo);
    window->place(placement);
    window->show();
    return window;
}

} // namespace quillfold
