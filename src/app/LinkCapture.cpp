/*
 * Turns a batch of captured URLs into bookmarks in one box. addURLs skips URLs already stored when
 * CheckForDuplicates is on, inserts the rest with undo off, and saves. It then notifies only while
 * the main window is hidden and passes the new bookmarks to the box's sharing services. lastAdded
 * and lastSkipped keep the outcome of the latest call.
 */
#include "LinkCapture.h"

#include "base/NotificationCenter.h"
#include "base/Settings.h"
#include "base/Text.h"
#include "model/Queries.h"
#include "model/Store.h"

#include <QCoreApplication>
#include <QSet>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {
QString tr(const char* text)
{
    return QCoreApplication::translate("Capture", text);
}
} // namespace

LinkCapture::LinkCapture(Store& store) : m_store(store) {}

QString LinkCapture::urlStringForTitle(const QUrl& url)
{
    QString text = QUrl::fromPercentEncoding(absoluteString(url).toUtf8());
    const QString scheme = url.scheme();
    if (!scheme.isEmpty()) {
        const QString prefix = formatString(u"%@://"_s, {scheme});
        if (text.startsWith(prefix))
            text = text.mid(prefix.size());
    }
    return text;
}

int LinkCapture::addURLsToInbox(const LinkBatch& batch)
{
    ObjectContext* context = m_store.managedObjectContext();
    if (!context)
        return 0;
    return addURLs(batch, Queries(*context).fetchInbox());
}

int LinkCapture::addURLs(const LinkBatch& batch, Box* box, int /*index*/)
{
    // Reset before any early return, so lastAdded and lastSkipped always describe this call.
    m_lastAdded.clear();
    m_lastSkipped = 0;
    ObjectContext* context = m_store.managedObjectContext();
    if (!context || !box || batch.urls.isEmpty())
        return 0;
    Queries q(*context);

    QSet<QString> duplicates;
    // Stored copies of the batch's URLs come from one query and are matched by their address text.
    if (Settings::standard().boolForKey(u"CheckForDuplicates"_s)) {
        if (auto stored = q.distinctArrayOfDuplicateURLsForURLs(batch.urls)) {
            for (const QUrl& url : *stored)
                duplicates.insert(absoluteString(url));
        }
    }

    // Undo is off only while inserting and is back on before the save.
    context->disableUndo();
    for (int i = 0; i < batch.urls.size(); ++i) {
        const QUrl& url = batch.urls.at(i);
        if (duplicates.contains(absoluteString(url)))
            continue;
        auto* bookmark = context->insert<Bookmark>();
        bookmark->setBox(box);
        // Titles pair with URLs by position and count only when there is one for every URL.
        bookmark->setTitle(batch.hasTitles() ? batch.titles.at(i) : urlStringForTitle(url));
        bookmark->setUrl(url);
        bookmark->setValue(u"sortIndex"_s, 0);
        if (m_prepare)
            m_prepare(bookmark);
        m_lastAdded << bookmark;
    }
    context->enableUndo();
    m_store.saveAction();

    const int created = int(m_lastAdded.size());
    // Without a visibility check set, the window counts as hidden.
    const bool windowVisible = m_mainWindowVisible && m_mainWindowVisible();
    if (created > 0 && !windowVisible) {
        if (created == 1) {
            Bookmark* b = m_lastAdded.first();
            notifyWithTitle(formatString(tr("Bookmark added to %@"), {box->name()}), b->smartURLString(),
                            u"Bookmark Added"_s, {{u"bookmark_UUID"_s, b->uuid()}});
        } else {
            notifyWithTitle(formatString(tr("%lu Bookmarks added to %@"), {created, box->name()}), {},
                            u"Bookmark Added"_s);
        }
    }
    if (!duplicates.isEmpty()) {
        // Only duplicates are skipped, so the difference is their count: 5 URLs with 2 stored give
        // 3 created and 2 skipped, then one summary notification.
        m_lastSkipped = int(batch.urls.size()) - created;
        if (m_lastSkipped >= 2) {
            notifyWithTitle(formatString(tr("%lu Bookmarks already exists."), {m_lastSkipped}), {},
                            u"Duplicates Found"_s);
        } else if (m_lastSkipped == 1) {
            // For a single skip, the first duplicate's stored bookmark is fetched for its uuid;
            // the loop stops there even when nothing was fetched.
            for (const QUrl& url : batch.urls) {
                if (!duplicates.contains(absoluteString(url)))
                    continue;
                if (Bookmark* stored = q.fetchBookmarkWithURL(url)) {
                    notifyWithTitle(tr("Bookmark already exists."), stored->smartURLString(), u"Duplicates Found"_s,
                                    {{u"bookmark_UUID"_s, stored->uuid()}});
                }
                break;
            }
        }
    }
    if (!m_lastAdded.isEmpty()) {
        if (SharingRegistry* sharing = context->sharingRegistry()) {
            QList<Bookmark*> added = m_lastAdded;
            sharing->sendBookmarksToServices(added, box->services());
        }
    }
    return created;
}

} // namespace quillfold
