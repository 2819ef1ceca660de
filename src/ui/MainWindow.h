#pragma once

#include "app/MainWindowController.h"

#include <QMainWindow>

class QListView;

namespace quillfold {

class AppDelegate;
class BookmarkListModel;
class ModifyAndAddWindowController;

// The main window: for now the Inbox's bookmarks as a plain list. Closing it hides it;
// the tray, the hot key and a second start show it again.
class MainWindow : public QMainWindow, public MainWindowView
{
    Q_OBJECT
public:
    explicit MainWindow(AppDelegate& app, QWidget* parent = nullptr);
    ~MainWindow() override;

    // MainWindowView
    bool isMainWindowVisible() const override;
    void showMainWindow() override;
    void hideMainWindow() override;
    void selectBookmark(Bookmark* bookmark) override;
    void showPanelForURL(const QUrl& url, const QString& title) override;

    BookmarkListModel* listModel() const { return m_model; }
    QListView* listView() const { return m_list; }
    ModifyAndAddWindowController* modifyAndAddWindow() const { return m_addWindow; }
    // The selected bookmark's uuid; empty without a selection.
    QString selectedBookmarkUUID() const;

    void addBookmarkAction();

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    AppDelegate& m_app;
    BookmarkListModel* m_model = nullptr;
    QListView* m_list = nullptr;
    ModifyAndAddWindowController* m_addWindow = nullptr;
};

} // namespace quillfold
