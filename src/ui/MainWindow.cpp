/*
 * Shows a tree of boxes beside the bookmarks of the selected box. Picking a row in the tree sets
 * the list model's box, and that choice is saved to settings as JSON; loadSourceList restores it.
 * The toolbar search field waits for a pause in typing, then searchAction filters the list by the
 * chosen category. With "Always Search in All Bookmarks" on, the search moves the list to the All
 * Bookmarks box and keeps the earlier box's uuid in m_boxBeforeSearch, so a cancel can return to
 * it. Drags and drops on the window go to the app's window controller, and closing the window only
 * hides it.
 */
#include "MainWindow.h"

#include "AddBookmarkSheet.h"
#include "BookmarkListModel.h"
#include "ModifyAndAddWindowController.h"
#include "PreferencesSheet.h"
#include "SourceListModel.h"
#include "app/AppDelegate.h"
#include "app/Pasteboard.h"
#include "base/Paths.h"
#include "base/Settings.h"
#include "base/Text.h"
#include "model/Entities.h"
#include "model/Queries.h"
#include "model/SmartBox.h"
#include "smart/SearchFilters.h"

#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QMenuBar>
#include <QSplitter>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {
// The same helper serves both enter and drop events, since QDragEnterEvent derives from
// QDropEvent. It copies the mime data, the offered actions and the source widget into the
// StatusItemDrag that the window controller expects.
StatusItemDrag dragOf(QDropEvent* event)
{
    StatusItemDrag drag;
    drag.mimeData = event->mimeData();
    drag.sourceActions = event->possibleActions();
    drag.source = event->source();
    return drag;
}
} // namespace

MainWindow::MainWindow(AppDelegate& app, QWidget* parent) : QMainWindow(parent), m_app(app)
{
    setWindowTitle(QString::fromUtf16(ApplicationName));
    setObjectName(u"MainWindow"_s);
    resize(720, 480);
    setAcceptDrops(true);

    // Both models read the same object context from the store. Making the window their parent ties
    // their lifetime to it.
    m_model = new BookmarkListModel(*app.store().managedObjectContext(), this);
    m_sources = new SourceListModel(*app.store().managedObjectContext(), this);
    auto* splitter = new QSplitter(this);
    m_sourceView = new QTreeView(splitter);
    m_sourceView->setObjectName(u"MainOutlineView"_s);
    m_sourceView->setModel(m_sources);
    m_sourceView->setHeaderHidden(true);
    m_sourceView->setRootIsDecorated(false);
    // Items cannot be collapsed, so the expandAll in the reset handler below keeps every group's
    // boxes showing.
    m_sourceView->setItemsExpandable(false);
    m_sourceView->setUniformRowHeights(true);
    m_sourceView->setSelectionMode(QAbstractItemView::SingleSelection);
    m_sourceView->setSelectionBehavior(QAbstractItemView::SelectRows);
    // The tree and the list both refuse drops, so drags reach this window's own drag handlers.
    m_sourceView->setAcceptDrops(false);
    m_sourceView->header()->setStretchLastSection(false);
    m_sourceView->header()->setSectionResizeMode(SourceListModel::NameColumn, QHeaderView::Stretch);
    m_sourceView->header()->setSectionResizeMode(SourceListModel::CountColumn, QHeaderView::ResizeToContents);
    connect(m_sourceView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &MainWindow::sourceSelectionChanged);
    // A rebuild (a box added, renamed, deleted, or the store changed elsewhere) keeps the
    // selected box, or falls back to the Inbox when it is gone.
    connect(m_sources, &QAbstractItemModel::modelReset, this, [this] {
        m_sourceView->expandAll();
        const QModelIndex kept = m_sources->indexOfUUID(m_selectedUUID);
        // The uuid may match a row that holds no box, so boxAt is checked too. While
        // m_selectedUUID is still empty (nothing selected yet), neither branch runs and the choice
        // is left to restoreSourceSelection.
        if (kept.isValid() && m_sources->boxAt(kept))
            m_sourceView->setCurrentIndex(kept);
        else if (!m_selectedUUID.isEmpty())
            selectBox(Queries(*m_app.store().managedObjectContext()).fetchInbox());
    });

    m_list = new QListView(splitter);
    m_list->setModel(m_model);
    m_list->setUniformItemSizes(true);
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_list->setAcceptDrops(false); // the window takes the drops
    m_list->setAlternatingRowColors(true);
    splitter->addWidget(m_sourceView);
    splitter->addWidget(m_list);
    // Only the list stretches when the window widens; 220 + 500 fills the 720-pixel width set
    // above.
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({220, 500});
    setCentralWidget(splitter);
    connect(m_list, &QListView::activated, this, [this](const QModelIndex& index) {
        // Activating a row opens its URL with the desktop's default handler.
        QDesktopServices::openUrl(QUrl(index.data(BookmarkListModel::UrlRole).toString()));
    });
    connect(&app, &AppDelegate::storeChangedElsewhere, m_model, &BookmarkListModel::reload);
    // Reloading the source list leads to the reset handler above, which brings back the selected
    // box.
    connect(&app, &AppDelegate::storeChangedElsewhere, m_sources, &SourceListModel::reload);

    // The always-on-top setting is read only here, before the window is first shown.
    setWindowFlag(Qt::WindowStaysOnTopHint, Settings::standard().boolForKey(u"AlwaysOnTop"_s));
    QMenu* file = menuBar()->addMenu(tr("&File"));
    QAction* add = file->addAction(tr("Add Bookmark…"), this, &MainWindow::addBookmarkAction);
    add->setShortcut(QKeySequence::New);
    file->addSeparator();
    QAction* prefs = file->addAction(tr("Preferences…"), this, [this] { openPreferencesAction(); });
    prefs->setObjectName(u"openPreferencesAction"_s);
    prefs->setShortcut(QKeySequence(u"Ctrl+,"_s));
    prefs->setMenuRole(QAction::PreferencesRole);
    file->addSeparator();
    // Quit must go through the app, because closeEvent only hides the window.
    QAction* quit = file->addAction(tr("Quit"), this, [this] { m_app.terminate(); });
    quit->setShortcut(QKeySequence::Quit);

    buildSearchField();

    // One add panel per window; it stays hidden until showPanelForURL.
    m_addWindow = new ModifyAndAddWindowController(app.store(), this);
    // The list is filled once the store's contents are set up (see main).
}

MainWindow::~MainWindow() = default;

PreferencesSheet* MainWindow::openPreferencesAction()
{
    // m_preferences is a QPointer, and WA_DeleteOnClose destroys the sheet when it closes. The
    // pointer then becomes null, so the next call builds a new sheet and connects finished again.
    if (!m_preferences) {
        m_preferences = new PreferencesSheet(m_app, this);
        m_preferences->setAttribute(Qt::WA_DeleteOnClose);
        // The sheet may have changed what the search matches.
        connect(m_preferences, &QDialog::finished, this, &MainWindow::loadSearchSettings);
    }
    m_preferences->open();
    m_preferences->raise();
    m_preferences->activateWindow();
    return m_preferences;
}

bool MainWindow::isMainWindowVisible() const
{
    return isVisible() && !isMinimized();
}

void MainWindow::showMainWindow()
{
    // show() alone would leave a minimized window minimized.
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}

void MainWindow::hideMainWindow()
{
    hide();
}

void MainWindow::selectBookmark(Bookmark* bookmark)
{
    if (!bookmark)
        return;
    // selectBox runs for its side effect: selecting the row makes sourceSelectionChanged switch
    // the list. Only when the box is not in the tree, and the list shows another box, is the model
    // switched directly.
    if (bookmark->box() && !selectBox(bookmark->box()) && bookmark->box() != m_model->box())
        m_model->setBox(bookmark->box());
    const int row = m_model->rowOf(bookmark);
    // The bookmark may be absent from the list, for instance when a filter hides it; then nothing
    // is selected.
    if (row < 0)
        return;
    const QModelIndex index = m_model->index(row);
    m_list->setCurrentIndex(index);
    m_list->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
    // Once the window is laid out, so that the row is really in view.
    QTimer::singleShot(100, m_list,
                       [this, index] { m_list->scrollTo(index, QAbstractItemView::PositionAtCenter); });
}

void MainWindow::showPanelForURL(const QUrl& url, const QString& title)
{
    m_addWindow->showPanelForURL(url, title);
}

void MainWindow::buildSearchField()
{
    QToolBar* bar = addToolBar(tr("Search"));
    bar->setObjectName(u"SearchToolBar"_s);
    bar->setMovable(false);
    bar->setFloatable(false);
    // The expanding spacer pushes the search field to the right end of the toolbar.
    auto* spacer = new QWidget(bar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    bar->addWidget(spacer);
    m_searchField = new QLineEdit(bar);
    m_searchField->setObjectName(u"SearchField"_s);
    m_searchField->setClearButtonEnabled(true);
    m_searchField->setMinimumWidth(260);
    // The filter lets eventFilter catch Escape in the field.
    m_searchField->installEventFilter(this);
    bar->addWidget(m_searchField);

    m_searchTimer = new QTimer(this);
    m_searchTimer->setSingleShot(true);
    // start() on a running single-shot timer restarts it. With keystrokes at 0 and 100 ms, for
    // example, one search runs at 250 ms.
    m_searchTimer->setInterval(SearchDelayMs);
    connect(m_searchTimer, &QTimer::timeout, this, &MainWindow::searchAction);
    connect(m_searchField, &QLineEdit::textEdited, this, [this](const QString& text) {
        // The clear button empties the field at once: that is a cancel, not a search.
        if (text.isEmpty())
            searchFieldCancelButtonClicked();
        else
            m_searchTimer->start();
    });

    // The categories menu sits behind the magnifier at the field's left end.
    auto* menu = m_searchMenu = new QMenu(this);
    m_categoryActions = new QActionGroup(this);
    // Five categories, 0 to 4. Each action's position in the group equals its category number,
    // which loadSearchSettings and setSearchCategoryAction rely on through actions().at(category).
    // The group is exclusive, so only one is checked.
    for (int category = 0; category <= 4; ++category) {
        QAction* item = menu->addAction(searchCategoryName(category));
        item->setCheckable(true);
        item->setData(category);
        m_categoryActions->addAction(item);
        connect(item, &QAction::triggered, this, [this, category] { setSearchCategoryAction(category); });
    }
    menu->addSeparator();
    m_allBookmarksAction = menu->addAction(tr("Always Search in All Bookmarks"));
    m_allBookmarksAction->setCheckable(true);
    // triggered passes the new checked state to the slot as its bool.
    connect(m_allBookmarksAction, &QAction::triggered, this,
            &MainWindow::setAlwaysSearchInAllBookmarksAction);
    QAction* magnifier =
        m_searchField->addAction(QIcon::fromTheme(u"edit-find"_s), QLineEdit::LeadingPosition);
    magnifier->setToolTip(tr("Search Categories"));
    connect(magnifier, &QAction::triggered, this,
            [this, menu] { menu->popup(m_searchField->mapToGlobal(QPoint(0, m_searchField->height()))); });

    // This must run after the category actions and the All Bookmarks action exist, because it
    // checks them.
    loadSearchSettings();

    QAction* find = new QAction(tr("Find"), this);
    find->setShortcut(QKeySequence::Find);
    // A window-wide shortcut works while focus is in the tree or the list, not only in the field.
    find->setShortcutContext(Qt::WindowShortcut);
    connect(find, &QAction::triggered, this, &MainWindow::makeSearchFieldFirstResponder);
    addAction(find);
}

void MainWindow::loadSearchSettings()
{
    const Settings& settings = Settings::standard();
    m_allBookmarksAction->setChecked(settings.boolForKey(u"AlwaysSearchInAllBookmarks"_s));
    const qint64 stored = settings.integerForKey(u"SearchCategory"_s);
    // A stored value outside 0 to 4 falls back to 0; a stored 7, for example, selects category 0.
    const int category = stored >= 0 && stored <= 4 ? int(stored) : 0;
    m_categoryActions->actions().at(category)->setChecked(true);
    // At the first call m_searchCategory is 0, so a stored 3 counts as a change. The field is
    // still empty then, so no search runs.
    const bool changed = category != m_searchCategory;
    m_searchCategory = category;
    updateSearchPlaceholder();
    if (changed && !m_searchField->text().isEmpty())
        searchAction();
}

void MainWindow::updateSearchPlaceholder()
{
    const QString shortcut = QKeySequence(QKeySequence::Find).toString(QKeySequence::NativeText);
    // The placeholder reads "<category name> (<Find shortcut>)": the two %@ marks are filled in
    // order, and the shortcut is in the platform's native text.
    m_searchField->setPlaceholderText(
        formatString(u"%@ (%@)"_s, {searchCategoryName(m_searchCategory), shortcut}));
}

void MainWindow::makeSearchFieldFirstResponder()
{
    m_searchField->setEnabled(true);
    m_searchField->setFocus(Qt::ShortcutFocusReason);
    m_searchField->selectAll();
}

void MainWindow::searchAction()
{
    // Stopping the timer keeps a pending search from running again after a direct call.
    m_searchTimer->stop();
    const QString text = m_searchField->text();
    if (text.isEmpty()) {
        if (m_model->filter())
            m_model->setFilter(std::nullopt);
        return;
    }
    const auto filter = searchPredicate(m_searchCategory, text);
    if (Settings::standard().boolForKey(u"AlwaysSearchInAllBookmarks"_s)) {
        Box* all = Queries(*m_app.store().managedObjectContext()).fetchAllBookmarksBox();
        // Once the list already shows All Bookmarks, this block is skipped and the filter is
        // applied in place below.
        if (all && all != m_model->box()) {
            const QString before = m_model->box() ? m_model->box()->uuid() : QString();
            // The box is set with the filter before the tree row is selected.
            // sourceSelectionChanged then sees the same box, so it neither reloads the list
            // without the filter nor clears m_boxBeforeSearch.
            m_model->setBox(all, filter);
            selectBox(all);
            // Only the first search records a box, so a series of searches still returns to the
            // box shown before any of them.
            if (m_boxBeforeSearch.isEmpty())
                m_boxBeforeSearch = before;
            return;
        }
    }
    m_model->setFilter(filter);
}

void MainWindow::setSearchCategoryAction(int category)
{
    if (category < 0 || category > 4)
        return;
    // The action is checked even when the category is unchanged, so a direct call keeps the menu
    // in step.
    m_categoryActions->actions().at(category)->setChecked(true);
    if (category == m_searchCategory)
        return;
    m_searchCategory = category;
    updateSearchPlaceholder();
    Settings& settings = Settings::standard();
    settings.setInteger(u"SearchCategory"_s, category);
    settings.sync();
    if (!m_searchField->text().isEmpty())
        searchAction();
}

void MainWindow::setAlwaysSearchInAllBookmarksAction(bool on)
{
    // Setting the check state keeps the menu right when this is called directly rather than from
    // the menu.
    m_allBookmarksAction->setChecked(on);
    Settings& settings = Settings::standard();
    settings.setBool(u"AlwaysSearchInAllBookmarks"_s, on);
    settings.sync();
}

void MainWindow::searchFieldCancelButtonClicked()
{
    m_searchTimer->stop();
    m_searchField->clear();
    // std::exchange reads the remembered uuid and empties it in one step, so a second cancel finds
    // nothing to return to.
    const QString before = std::exchange(m_boxBeforeSearch, QString());
    Box* box = before.isEmpty() ? nullptr
                                : Queries(*m_app.store().managedObjectContext()).fetchAnyBoxWithUUID(before);
    // setBox with no filter runs before selectBox, for the same reason as in searchAction. If the
    // remembered box is gone, or is already shown, only the filter is dropped.
    if (box && box != m_model->box()) {
        m_model->setBox(box, std::nullopt);
        selectBox(box);
    } else if (m_model->filter()) {
        m_model->setFilter(std::nullopt);
    }
    m_list->setFocus(Qt::OtherFocusReason);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_searchField && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        searchFieldCancelButtonClicked();
        // Returning true consumes Escape, so the line edit never sees it.
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

QString MainWindow::sourceListSelectionKey()
{
    return u"MainOutlineViewSelection"_s;
}

void MainWindow::loadSourceList()
{
    // While m_restoring is set, selection changes made by the reload and the restore are not
    // written back to settings.
    m_restoring = true;
    m_sources->reload();
    restoreSourceSelection();
    m_restoring = false;
}

bool MainWindow::selectBox(Box* box)
{
    const QModelIndex index = m_sources->indexOf(box);
    if (!index.isValid())
        return false;
    // Setting the current index with ClearAndSelect emits selectionChanged, and
    // sourceSelectionChanged then loads the box into the list. It returns false for a null box or
    // one the tree does not list.
    m_sourceView->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect |
                                                               QItemSelectionModel::Rows);
    m_sourceView->scrollTo(index);
    return true;
}

Box* MainWindow::selectedBox() const
{
    const QModelIndexList rows = m_sourceView->selectionModel()->selectedRows();
    // The tree allows a single selection, so the first selected row is the only one.
    return rows.isEmpty() ? nullptr : m_sources->boxAt(rows.first());
}

void MainWindow::sourceSelectionChanged()
{
    Box* box = selectedBox();
    // An empty selection, or a row with no box, leaves the list and the stored selection as they
    // are.
    if (!box)
        return;
    // The reset handler in the constructor relies on this uuid to find the same box again.
    m_selectedUUID = box->uuid();
    if (box != m_model->box()) {
        // A box the user picks during a search is where a cancel leaves the list.
        m_boxBeforeSearch.clear();
        m_model->setBox(box);
    }
    if (!m_restoring)
        saveSourceSelection();
}

// The index path alone would pick another box once a box is added or synced in above
// it; the uuid finds the same box wherever it went, and the path serves stores made
// elsewhere whose uuids differ.
void MainWindow::saveSourceSelection()
{
    const QModelIndexList rows = m_sourceView->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return;
    QJsonArray path;
    for (int row : SourceListModel::indexPath(rows.first()))
        path.append(row);
    const QJsonObject archived{{u"indexPath"_s, path},
                               {u"uuid"_s, rows.first().data(SourceListModel::UuidRole).toString()}};
    Settings& settings = Settings::standard();
    // The stored value is compact JSON holding an "indexPath" array of row numbers and a "uuid"
    // string.
    settings.setValue(sourceListSelectionKey(), QJsonDocument(archived).toJson(QJsonDocument::Compact));
    settings.sync();
}

void MainWindow::restoreSourceSelection()
{
    const QJsonObject archived =
        QJsonDocument::fromJson(Settings::standard().dataForKey(sourceListSelectionKey())).object();
    QModelIndex index = m_sources->indexOfUUID(archived.value(u"uuid"_s).toString());
    if (!index.isValid()) {
        QList<int> path;
        for (const QJsonValue& row : archived.value(u"indexPath"_s).toArray())
            path << row.toInt(-1);
        index = m_sources->indexForPath(path);
    }
    Box* box = m_sources->boxAt(index);
    // If neither the uuid nor the path gives a selectable box, the Inbox is used.
    if (!box || !box->isSelectable())
        box = Queries(*m_app.store().managedObjectContext()).fetchInbox();
    if (!selectBox(box))
        m_model->reload();
}

QString MainWindow::selectedBookmarkUUID() const
{
    const QModelIndexList rows = m_list->selectionModel()->selectedRows();
    // The list allows several selected rows; only the first entry that selectedRows returns is
    // used.
    return rows.isEmpty() ? QString() : rows.first().data(BookmarkListModel::UuidRole).toString();
}

void MainWindow::addBookmarkAction()
{
    // A smart box takes no bookmarks of its own: those go to the Inbox.
    Box* box = objectCast<SmartBox>(m_model->box()) ? nullptr : m_model->box();
    // The sheet opens without blocking and deletes itself when it closes.
    auto* sheet = new AddBookmarkSheet(m_app.store(), box, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // The program lives on in the tray; Quit ends it.
    event->ignore();
    hide();
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event)
{
    const Qt::DropAction action = m_app.windowController().windowDragEntered(dragOf(event));
    // The controller decides which action a drag gets; IgnoreAction refuses it, so no move or drop
    // events follow.
    if (action == Qt::IgnoreAction) {
        event->ignore();
        return;
    }
    event->setDropAction(action);
    event->accept();
}

void MainWindow::dragMoveEvent(QDragMoveEvent* event)
{
    // Qt sends moves only after the enter event was accepted, so the proposed action is accepted
    // as it stands.
    event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event)
{
    // The drop is accepted only when the window controller reports that it handled it.
    if (m_app.windowController().windowDrop(dragOf(event)))
        event->acceptProposedAction();
    else
        event->ignore();
}

} // namespace quillfold
