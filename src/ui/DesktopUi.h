#pragma once

#include "BubbleWindows.h"
#include "DropTargetWindow.h"
#include "app/AppDelegate.h"

#include <QObject>
#include <QPointer>

class QMenu;
class QSystemTrayIcon;

namespace quillfold {

class MainWindow;

// The widgets the delegate asks for: alerts, the tray icon with its menu, the floating
// drop target, the first-run bubble and the fallback notification windows.
class DesktopUi : public QObject, public ApplicationUi
{
    Q_OBJECT
public:
    explicit DesktopUi(QObject* parent = nullptr);
    ~DesktopUi() override;

    // The delegate the tray menu's commands go to, and the window they show.
    void setApplication(AppDelegate* app, MainWindow* window);

    void showInformationalAlert(const QString& message, const QString& informativeText) override;
    bool askQuitAnyway(const Store::AlertTexts& texts) override;
    bool presentError(const Error& error) override;
    void beep() override;
    bool installStatusItem(StatusItemView& view) override;
    void removeStatusItem() override;
    void setStartUpHelpVisible(bool visible, QPoint point) override;
    std::unique_ptr<NotificationWindow>
    makeNotificationWindow(const QString& title, const QString& description, const QVariantMap& userInfo,
                           const NotificationWindowPlacement& placement) override;

    QSystemTrayIcon* trayIcon() const { return m_tray; }
    DropTargetWindow* dropTarget() const { return m_dropTarget; }
    void setDropTargetVisible(bool visible);
    StartUpHelpBubble* startUpHelp() const { return m_bubble; }

private:
    QMenu* buildMenu();

    AppDelegate* m_app = nullptr;
    MainWindow* m_window = nullptr;
    StatusItemView* m_view = nullptr;
    QSystemTrayIcon* m_tray = nullptr;
    QMenu* m_menu = nullptr;
    QPointer<DropTargetWindow> m_dropTarget;
    QPointer<StartUpHelpBubble> m_bubble;
};

} // namespace quillfold
