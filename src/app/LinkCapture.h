#pragma once

#include <QList>
#include <QStringList>
#include <QUrl>

#include <functional>

namespace quillfold {

class Bookmark;
class Box;
class Store;

// Links as they arrive from outside: a list of URLs, with titles that count only when
// there is one for every URL.
struct LinkBatch
{
    QList<QUrl> urls;
    QStringList titles;
    bool hasTitles() const { return !titles.isEmpty() && titles.size() == urls.size(); }
};

// Files captured links as bookmarks: the duplicate check, the insertion without undo,
// the save, the notifications and the hand-off to the box's sharing services. The main
// window forwards its capture commands here; the command line calls it directly.
class LinkCapture
{
public:
    explicit LinkCapture(Store& store);

    // Adds to the Inbox; answers how many bookmarks were made.
    int addURLsToInbox(const LinkBatch& batch);
    // Adds to a box (index is accepted for the drop position, but bookmarks are ordered
    // by the box's sort); answers how many bookmarks were made.
    int addURLs(const LinkBatch& batch, Box* box, int index = 0);
    // What the caller sets on each new bookmark (a note, tags) before the save and before
    // the bookmarks go to the box's sharing services.
    void setBookmarkPreparation(std::function<void(Bookmark*)> prepare) { m_prepare = std::move(prepare); }

    // The decoded address without a leading "scheme://": the title of a link without one.
    static QString urlStringForTitle(const QUrl& url);

    // Notifications about added links are raised only while the main window is hidden.
    void setMainWindowVisibleCheck(std::function<bool()> visible) { m_mainWindowVisible = std::move(visible); }

    // What the last add did.
    const QList<Bookmark*>& lastAdded() const { return m_lastAdded; }
    int lastSkipped() const { return m_lastSkipped; }

private:
    Store& m_store;
    std::function<bool()> m_mainWindowVisible;
    std::function<void(Bookmark*)> m_prepare;
    QList<Bookmark*> m_lastAdded;
    int m_lastSkipped = 0;
};

} // namespace quillfold
