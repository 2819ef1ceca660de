#pragma once

#include "predicate/Predicate.h"

#include <QAbstractListModel>
#include <QList>
#include <QPointer>

#include <optional>

namespace quillfold {

class Bookmark;
class Box;
class ObjectContext;
struct ChangeSet;

// The bookmarks of one box in its sort order, as a plain list: title, and the address as
// tool tip. Holds the rows' keys and loads their bookmarks as the view reaches them, so
// that a box of a hundred thousand bookmarks opens at once. Follows the store: changes of the context and of
// other processes refetch.
class BookmarkListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    enum Role
    {
        UrlRole = Qt::UserRole + 1,
        UuidRole
    };

    explicit BookmarkListModel(ObjectContext& context, QObject* parent = nullptr);

    // The box whose bookmarks are listed (the Inbox when none is set).
    void setBox(Box* box);
    // Both at once, with one query.
    void setBox(Box* box, const std::optional<predicate::Predicate>& filter);
    Box* box() const { return m_box; }
    // Narrows the list to the bookmarks that match the filter (none lists the whole box);
    // the query runs in the store and the list keeps following changes with it.
    void setFilter(const std::optional<predicate::Predicate>& filter);
    const std::optional<predicate::Predicate>& filter() const { return m_filter; }
    // Fetches the list again.
    void reload();

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    Bookmark* bookmarkAt(int row) const;
    int rowOf(const Bookmark* bookmark) const;

private:
    void contextChanged(const ChangeSet& changes);

    ObjectContext& m_context;
    Box* m_box = nullptr;
    std::optional<predicate::Predicate> m_filter;
    // The rows by primary key; their objects load a page at a time as rows are shown.
    QList<qint64> m_keys;
    mutable QList<Bookmark*> m_bookmarks;
    static constexpr int PageSize = 200;
};

} // namespace quillfold
