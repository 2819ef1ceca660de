#pragma once

#include "PreferencesSheet.h"
#include "app/MainWindowController.h"

#include <QMainWindow>
#include <QPointer>

class QActionGroup;
class QLineEdit;
class QListView;
class QMenu;
class QTimer;
class QTreeView;

namespace quillfold {

class AppDelegate;
class BookmarkListModel;
class ModifyAndAddWindowController;
class SourceListModel;
class Box;

// The main window: the source list of groups and boxes beside the selected box's
// bookmarks. Closing it hides it; the tray, the hot key and a second start show it again.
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
    void makeSearchFieldFirstResponder() override;

    BookmarkListModel* listModel() const { return m_model; }
    QListView* listView() const { return m_list; }
    SourceListModel* sourceListModel() const { return m_sources; }
    QTreeView* sourceListView() const { return m_sourceView; }

    // Fills the source list and selects the box selected at the last run (the Inbox when
    // that box is gone); call once the store's contents are set up.
    void loadSourceList();
    // Selects the box in the source list, which lists its bookmarks.
    bool selectBox(Box* box);
    // The box selected in the source list; none without a selection.
    Box* selectedBox() const;
    // The settings key of the archived source-list selection.
    static QString sourceListSelectionKey();
    ModifyAndAddWindowController* modifyAndAddWindow() const { return m_addWindow; }
    // The selected bookmark's uuid; empty without a selection.
    QString selectedBookmarkUUID() const;

    void addBookmarkAction();
    // Opens the preferences sheet on this window, or brings it to the front.
    PreferencesSheet* openPreferencesAction();
    PreferencesSheet* preferencesSheet() const { return m_preferences; }

    // The search field in the tool bar: typing filters the list after a short pause (a
    // newer keystroke replaces the pending search), by the category "SearchCategory".
    QLineEdit* searchField() const { return m_searchField; }
    int searchCategory() const { return m_searchCategory; }
    // The categories, then "Always Search in All Bookmarks".
    QMenu* searchCategoryMenu() const { return m_searchMenu; }
    // Filters the list by the field's text now; an empty text removes the filter.
    void searchAction();
    void setSearchCategoryAction(int category);
    void setAlwaysSearchInAllBookmarksAction(bool on);
    // Empties the field, removes the filter and goes back to the box shown before.
    void searchFieldCancelButtonClicked();
    // The pause after a keystroke before the search runs.
    static constexpr int SearchDelayMs = 150;

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void sourceSelectionChanged();
    void saveSourceSelection();
    void restoreSourceSelection();
    void buildSearchField();
    void loadSearchSettings();
    void updateSearchPlaceholder();
    bool eventFilter(QObject* watched, QEvent* event) override;

    AppDelegate& m_app;
    SourceListModel* m_sources = nullptr;
    QTreeView* m_sourceView = nullptr;
    // The selection across a rebuild of the source list, by uuid.
    QString m_selectedUUID;
    bool m_restoring = false;
    BookmarkListModel* m_model = nullptr;
    QListView* m_list = nullptr;
    ModifyAndAddWindowController* m_addWindow = nullptr;
    QLineEdit* m_searchField = nullptr;
    QTimer* m_searchTimer = nullptr;
    QMenu* m_searchMenu = nullptr;
    QActionGroup* m_categoryActions = nullptr;
    QAction* m_allBookmarksAction = nullptr;
    int m_searchCategory = 0;
    // The box shown when a search moved the list to All Bookmarks; cancelling returns to it.
    QString m_boxBeforeSearch;
    QPointer<PreferencesSheet> m_preferences;
};

} // namespace quillfold
