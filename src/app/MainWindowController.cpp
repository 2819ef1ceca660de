/*
 * Carries out the main window's commands through a MainWindowView that may be unset; with none
 * set, showing, hiding and revealing do nothing. Captured links go to LinkCapture. Every drag
 * destination, the status item's and the window's own, shares the rule in operationFor and one
 * drop path into the Inbox. The drag-opened window helper is told when a drag reaches the window
 * and when it ends.
 */
#include "MainWindowController.h"

#include "Pasteboard.h"
#include "base/NotificationCenter.h"
#include "base/Settings.h"
#include "base/Text.h"
#include "model/Queries.h"
#include "model/Store.h"

#include <QCoreApplication>

using namespace Qt::StringLiterals;

namespace quillfold {

MainWindowController::MainWindowController(Store& store, LinkCapture& capture)
    : m_store(store), m_capture(capture),
      m_dragOpened([this] { return isMainWindowVisible(); }, [this] { showMainWindow(); },
                   [this] { hideMainWindow(); })
{
    // The capture keeps a callback into this controller to skip notifications while the window
    // shows, so the controller must outlive that use.
    m_capture.setMainWindowVisibleCheck([this] { return isMainWindowVisible(); });
}

void MainWindowController::setView(MainWindowView* view)
{
    m_view = view;
}

void MainWindowController::showMainWindow()
{
    if (m_view)
        m_view->showMainWindow();
}

void MainWindowController::hideMainWindow()
{
    if (m_view)
        m_view->hideMainWindow();
}

void MainWindowController::toggleWindowAction()
{
    if (isMainWindowVisible())
        hideMainWindow();
    else
        showMainWindow();
}

void MainWindowController::hotKeyAction()
{
    toggleWindowAction();
    // Visibility is checked after the toggle, so the search field gets focus only when the toggle
    // showed the window.
    if (m_view && isMainWindowVisible() && Settings::standard().boolForKey(u"AutoFocusSearchField"_s))
        m_view->makeSearchFieldFirstResponder();
}

void MainWindowController::modifyAndAddURL(const QUrl& url, const QString& title)
{
    ObjectContext* context = m_store.managedObjectContext();
    if (!context)
        return;
    // With the setting on, a stored link raises a notification carrying its uuid instead of
    // opening the panel.
    if (Settings::standard().boolForKey(u"CheckForDuplicates"_s)) {
        if (Bookmark* stored = Queries(*context).fetchBookmarkWithURL(url)) {
            notifyWithTitle(QCoreApplication::translate("Capture", "Bookmark already exists."),
                            absoluteString(url), u"Duplicates Found"_s,
                            {{u"bookmark_UUID"_s, stored->uuid()}});
            return;
        }
    }
    if (m_view)
        m_view->showPanelForURL(url, title);
}

void MainWindowController::revealBookmark(Bookmark* bookmark)
{
    if (!m_view || !bookmark)
        return;
    m_view->showMainWindow();
    m_view->selectBookmark(bookmark);
}

Qt::DropAction MainWindowController::operationFor(const StatusItemDrag& drag) const
{
    // Our own drags (from the list) are not captured again.
    if (drag.source || !canReadLinks(drag.mimeData))
        return Qt::IgnoreAction;
    // Copy is preferred, then Link, then Move: a source offering Copy and Move gets Copy.
    if (drag.sourceActions & Qt::CopyAction)
        return Qt::CopyAction;
    if (drag.sourceActions & Qt::LinkAction)
        return Qt::LinkAction;
    return Qt::MoveAction;
}

bool MainWindowController::dropLinks(const QMimeData* data)
{
    const std::optional<LinkBatch> batch = urlsFromPasteboard(data);
    if (!batch || batch->urls.isEmpty())
        return false;
    // True only when a bookmark was made, so a drop of stored duplicates reports false.
    return addURLsToInbox(*batch) > 0;
}

Qt::DropAction MainWindowController::windowDragEntered(const StatusItemDrag& drag)
{
    // The drag reached the window: a window it opened stays open.
    m_dragOpened.draggingEnteredWindow();
    return operationFor(drag);
}

bool MainWindowController::windowDrop(const StatusItemDrag& drag)
{
    if (operationFor(drag) == Qt::IgnoreAction)
        return false;
    return dropLinks(drag.mimeData);
}

Qt::DropAction MainWindowController::draggingEntered(const StatusItemDrag& drag)
{
    return operationFor(drag);
}

Qt::DropAction MainWindowController::draggingUpdated(const StatusItemDrag& drag)
{
    return operationFor(drag);
}

bool MainWindowController::prepareForDragOperation(const StatusItemDrag& drag)
{
    // Accepts exactly when performDragOperation would try the drop.
    return operationFor(drag) != Qt::IgnoreAction;
}

bool MainWindowController::performDragOperation(const StatusItemDrag& drag)
{
    if (operationFor(drag) == Qt::IgnoreAction)
        return false;
    return dropLinks(drag.mimeData);
}

void MainWindowController::draggingEnded(const StatusItemDrag&)
{
    m_dragOpened.dragEnded();
}

void MainWindowController::dragAction()
{
    if (!m_dragOpened.dragAction())
        showMainWindow(); // already visible: bring it forward
}

} // namespace quillfold
