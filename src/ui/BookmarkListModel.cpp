/*
 * Lists a box's bookmarks lazily. reload fetches only the primary keys of the matching rows, and
 * bookmarkAt turns keys into objects a page of 200 at a time. It caches them in a list that always
 * has the same length as the keys. Changing box or filter, and any context change that may touch
 * bookmarks or the shown box, resets the model through reload. When no box is set, or the shown
 * box is forgotten, reload falls back to the Inbox.
 */
#include "BookmarkListModel.h"

#include "base/Text.h"
#include "model/Entities.h"
#include "model/ObjectContext.h"
#include "model/Queries.h"
#include "smart/SearchFilters.h"

using namespace Qt::StringLiterals;

namespace quillfold {

BookmarkListModel::BookmarkListModel(ObjectContext& context, QObject* parent)
    : QAbstractListModel(parent), m_context(context)
{
    connect(&m_context, &ObjectContext::objectsDidChange, this, &BookmarkListModel::contextChanged);
    // The shown box is cleared before reloading when it is forgotten, so reload picks the Inbox
    // instead of keeping a forgotten pointer. Every forget reloads, because cached bookmark
    // pointers may be among the forgotten objects.
    connect(&m_context, &ObjectContext::objectsWillBeForgotten, this,
            [this](const QSet<ManagedObject*>& gone) {
                for (ManagedObject* o : gone) {
                    if (o == m_box) {
                        m_box = nullptr;
                        break;
                    }
                }
                reload();
            });
}

void BookmarkListModel::setBox(Box* box)
{
    m_box = box;
    reload();
}

void BookmarkListModel::setBox(Box* box, const std::optional<predicate::Predicate>& filter)
{
    m_box = box;
    m_filter = filter;
    reload();
}

void BookmarkListModel::setFilter(const std::optional<predicate::Predicate>& filter)
{
    m_filter = filter;
    reload();
}

void BookmarkListModel::reload()
{
    beginResetModel();
    m_keys.clear();
    m_bookmarks.clear();
    if (!m_box)
        m_box = Queries(m_context).fetchInbox();
    if (m_box) {
        const FetchRequest request =
            m_filter ? *filteredBookmarksRequest(m_box, m_filter) : m_box->bookmarksFetchRequest();
        // A failed key fetch leaves the list empty.
        if (auto keys = m_context.fetchPrimaryKeys(request))
            m_keys = std::move(*keys);
        // One null slot per key; null marks a row whose object is not loaded yet.
        m_bookmarks.resize(m_keys.size(), nullptr);
    }
    endResetModel();
}

void BookmarkListModel::contextChanged(const ChangeSet& changes)
{
    auto isBookmark = [](ManagedObject* o) { return objectCast<Bookmark>(o) != nullptr; };
    // Any refresh counts. Otherwise only inserted or deleted bookmarks, updated bookmarks, or a
    // deleted or updated shown box trigger a reload. The updated loop stops at the first hit.
    bool relevant = changes.refreshed.size() > 0;
    for (ManagedObject* o : changes.inserted)
        relevant = relevant || isBookmark(o);
    for (ManagedObject* o : changes.deleted)
        relevant = relevant || isBookmark(o) || o == m_box;
    for (auto it = changes.updated.begin(); !relevant && it != changes.updated.end(); ++it)
        relevant = isBookmark(it.key()) || it.key() == m_box;
    if (relevant)
        reload();
}

int BookmarkListModel::rowCount(const QModelIndex& parent) const
{
    // A flat list: only the invisible root has rows.
    return parent.isValid() ? 0 : int(m_keys.size());
}

QVariant BookmarkListModel::data(const QModelIndex& index, int role) const
{
    Bookmark* b = bookmarkAt(index.row());
    if (!b)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return b->title();
    case Qt::ToolTipRole:
    case UrlRole:
        return absoluteString(b->url());
    case UuidRole:
        return b->uuid();
    default:
        return {};
    }
}

Bookmark* BookmarkListModel::bookmarkAt(int row) const
{
    if (row < 0 || row >= m_keys.size())
        return nullptr;
    if (!m_bookmarks.at(row)) {
        // The row is rounded down to its page start. Row 450 of 500 keys gives start 400, and mid
        // clips the page to keys 400 to 499.
        const int start = row - row % PageSize;
        const QList<qint64> page = m_keys.mid(start, PageSize);
        const QList<ManagedObject*> objects =
            m_context.objectsWithPrimaryKeys(QString::fromUtf16(Bookmark::EntityName), page, PageSize);
        // Rows deleted meanwhile are skipped there; match the rest by key.
        QHash<qint64, ManagedObject*> byKey;
        for (ManagedObject* o : objects)
            byKey.insert(o->primaryKey(), o);
        // A key with no object keeps a null slot. data then returns an empty value for that row,
        // and the next access to it fetches its page again.
        for (qsizetype i = 0; i < page.size(); ++i)
            m_bookmarks[start + i] = objectCast<Bookmark>(byKey.value(page.at(i)));
    }
    return m_bookmarks.at(row);
}

int BookmarkListModel::rowOf(const Bookmark* bookmark) const
{
    // A linear search over the keys; a null bookmark, or one not listed, gives -1.
    return bookmark ? int(m_keys.indexOf(bookmark->primaryKey())) : -1;
}

} // namespace quillfold
