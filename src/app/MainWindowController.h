#pragma once

#include "LinkCapture.h"
#include "app/platform/StatusItemView.h"

#include <QString>
#include <QUrl>

class QMimeData;

namespace quillfold {

class Bookmark;
class Store;

// What the main window's widgets do for their controller; the window implements it.
class MainWindowView
{
public:
    virtual ~MainWindowView() = default;
    virtual bool isMainWindowVisible() const = 0;
    // Shows the window and brings it to the front.
    virtual void showMainWindow() = 0;
    virtual void hideMainWindow() = 0;
    // Brings the window to the front and selects the bookmark's row when it is listed.
    virtual void selectBookmark(Bookmark* bookmark) = 0;
    // Opens the floating add window for one link.
    virtual void showPanelForURL(const QUrl& url, const QString& title) = 0;
    // Puts the keyboard focus in the search field.
    virtual void makeSearchFieldFirstResponder() {}
};

// The main window controller's logic, apart from its widgets: showing and hiding, the
// capture commands, revealing a bookmark, and drops on the status item, the drop target
// and the window itself.
class MainWindowController : public StatusItemDragDestination
{
public:
    MainWindowController(Store& store, LinkCapture& capture);

    void setView(MainWindowView* view);
    MainWindowView* view() const { return m_view; }
    LinkCapture& capture() { return m_capture; }

    bool isMainWindowVisible() const { return m_view && m_view->isMainWindowVisible(); }
    void showMainWindow();
    void hideMainWindow();
    void toggleWindowAction();
    // The global hot key: toggles the window, and a window it shows takes typing in its
    // search field when "AutoFocusSearchField" is on.
    void hotKeyAction();

    int addURLsToInbox(const LinkBatch& batch) { return m_capture.addURLsToInbox(batch); }
    // Opens the add window, unless the link is stored already (then says so).
    void modifyAndAddURL(const QUrl& url, const QString& title);
    void revealBookmark(Bookmark* bookmark);

    // Drops on the main window itself. A drag that started in the window is refused.
    Qt::DropAction windowDragEntered(const StatusItemDrag& drag);
    bool windowDrop(const StatusItemDrag& drag);

    // The status item's (and the floating drop target's) drag destination.
    Qt::DropAction draggingEntered(const StatusItemDrag& drag) override;
    Qt::DropAction draggingUpdated(const StatusItemDrag& drag) override;
    bool prepareForDragOperation(const StatusItemDrag& drag) override;
    bool performDragOperation(const StatusItemDrag& drag) override;
    void draggingEnded(const StatusItemDrag& drag) override;
    void dragAction() override;

    DragOpenedWindow& dragOpenedWindow() { return m_dragOpened; }

private:
    Qt::DropAction operationFor(const StatusItemDrag& drag) const;
    bool dropLinks(const QMimeData* data);

    Store& m_store;
    LinkCapture& m_capture;
    MainWindowView* m_view = nullptr;
    DragOpenedWindow m_dragOpened;
};

} // namespace quillfold
