#include "BookmarkListModel.h"

#include "base/Text.h"
#include "model/Entities.h"
#include "model/ObjectContext.h"
#include "model/Queries.h"

using namespace Qt::StringLiterals;

namespace quillfold {

BookmarkListModel::BookmarkListModel(ObjectContext& context, QObject* parent)
    : QAbstractListModel(parent), m_context(context)
{
    connect(&m_context, &ObjectContext::objectsDidChange, this, &BookmarkListModel::contextChanged);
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

void BookmarkListModel::reload()
{
    beginResetModel();
    m_bookmarks.clear();
    if (!m_box)
        m_box = Queries(m_context).fetchInbox();
    if (m_box) {
        FetchRequest request = m_box->bookmarksFetchRequest();
        // Rows load in groups as the view scrolls to them.
        request.batchSize = 200;
        if (auto objects = m_context.executeFetchRequest(request)) {
            m_bookmarks.reserve(objects->size());
            for (ManagedObject* o : *objects) {
                if (auto* b = objectCast<Bookmark>(o))
                    m_bookmarks << b;
            }
        }
    }
    endResetModel();
}

void BookmarkListModel::contextChanged(const ChangeSet& changes)
{
    auto isBookmark = [](ManagedObject* o) { return objectCast<Bookmark>(o) != nullptr; };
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
    return parent.isValid() ? 0 : int(m_bookmarks.size());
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
    return row >= 0 && row < m_bookmarks.size() ? m_bookmarks.at(row) : nullptr;
}

int BookmarkListModel::rowOf(const Bookmark* bookmark) const
{
    return int(m_bookmarks.indexOf(const_cast<Bookmark*>(bookmark)));
}

} // namespace quillfold
