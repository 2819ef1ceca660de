#include "MainWindow.h"

#include "AddBookmarkSheet.h"
#include "BookmarkListModel.h"
#include "ModifyAndAddWindowController.h"
#include "app/AppDelegate.h"
#include "app/Pasteboard.h"
#include "base/Paths.h"
#include "model/Entities.h"

#include <QAction>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QListView>
#include <QMenuBar>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {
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

    m_model = new BookmarkListModel(*app.store().managedObjectContext(), this);
    m_list = new QListView(this);
    m_list->setModel(m_model);
    m_list->setUniformItemSizes(true);
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_list->setAcceptDrops(false); // the window takes the drops
    m_list->setAlternatingRowColors(true);
    setCentralWidget(m_list);
    connect(m_list, &QListView::activated, this, [this](const QModelIndex& index) {
        QDesktopServices::openUrl(QUrl(index.data(BookmarkListModel::UrlRole).toString()));
    });
    connect(&app, &AppDelegate::storeChangedElsewhere, m_model, &BookmarkListModel::reload);

    QMenu* file = menuBar()->addMenu(tr("&File"));
    QAction* add = file->addAction(tr("Add Bookmark…"), this, &MainWindow::addBookmarkAction);
    add->setShortcut(QKeySequence::New);
    file->addSeparator();
    QAction* quit = file->addAction(tr("Quit"), this, [this] { m_app.terminate(); });
    quit->setShortcut(QKeySequence::Quit);

    m_addWindow = new ModifyAndAddWindowController(app.store(), this);
    // The list is filled once the store's contents are set up (see main).
}

MainWindow::~MainWindow() = default;

bool MainWindow::isMainWindowVisible() const
{
    return isVisible() && !isMinimized();
}

void MainWindow::showMainWindow()
{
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
    if (bookmark->box() && bookmark->box() != m_model->box())
        m_model->setBox(bookmark->box());
    const int row = m_model->rowOf(bookmark);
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

QString MainWindow::selectedBookmarkUUID() const
{
    const QModelIndexList rows = m_list->selectionModel()->selectedRows();
    return rows.isEmpty() ? QString() : rows.first().data(BookmarkListModel::UuidRole).toString();
}

void MainWindow::addBookmarkAction()
{
    auto* sheet = new AddBookmarkSheet(m_app.store(), m_model->box(), this);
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
    if (action == Qt::IgnoreAction) {
        event->ignore();
        return;
    }
    event->setDropAction(action);
    event->accept();
}

void MainWindow::dragMoveEvent(QDragMoveEvent* event)
{
    event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event)
{
    if (m_app.windowController().windowDrop(dragOf(event)))
        event->acceptProposedAction();
    else
        event->ignore();
}

} // namespace quillfold
