/*
 * Presents the store's groups, and each group's child nodes that are not deleted, as a two-level,
 * two-column tree model. reload fetches everything at once into two parallel lists, m_groups and
 * m_children; index, parent, rowCount and data read only these caches. Context changes either
 * reset the whole model when list nodes change or, when only bookmarks change, emit dataChanged
 * for the count column. An index's internal id encodes its place: 0 for a group row, and for a
 * child its group's row plus one.
 */
#include "SourceListModel.h"

#include "model/Entities.h"
#include "model/FetchRequest.h"
#include "model/ObjectContext.h"
#include "model/SmartBox.h"

#include <QFont>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {
// Ascending by sortIndex; used for both the groups and each group's children.
const QList<SortDescriptor> BySortIndex{{u"sortIndex"_s, true, SortDescriptor::Comparison::Default}};

// Groups carry no parent; their rows keep no internal pointer so that parent() can tell
// a group's index from a box's.
constexpr quintptr GroupTag = 0;
} // namespace

SourceListModel::SourceListModel(ObjectContext& context, QObject* parent)
    : QAbstractItemModel(parent), m_context(context)
{
    connect(&m_context, &ObjectContext::objectsDidChange, this, &SourceListModel::contextChanged);
    // The nodes are about to be freed: hold no pointers to them, not even until the
    // next reload.
    connect(&m_context, &ObjectContext::objectsWillBeForgotten, this, [this] {
        beginResetModel();
        m_groups.clear();
        m_children.clear();
        endResetModel();
        // Refetches straight away through its own model reset, so views are refilled after the
        // clear.
        reload();
    });
}

void SourceListModel::reload()
{
    beginResetModel();
    m_groups.clear();
    m_children.clear();
    FetchRequest request = FetchRequest::forEntity(QString::fromUtf16(Group::EntityName));
    request.sortDescriptors = BySortIndex;
    // If the fetch fails, the model stays empty after the reset.
    if (auto groups = m_context.executeFetchRequest(request)) {
        for (ManagedObject* o : *groups) {
            auto* group = objectCast<Group>(o);
            // Skips objects that are not groups and groups that are deleted.
            if (!group || group->isDeleted())
                continue;
            QList<ManagedObject*> children;
            for (BaseNode* child : group->children()) {
                if (!child->isDeleted())
                    children << child;
            }
            // Sorted as ManagedObjects, then cast back; the entries came from group->children(),
            // so they are BaseNodes.
            sortObjects(children, BySortIndex);
            QList<BaseNode*> nodes;
            for (ManagedObject* child : children)
                nodes << static_cast<BaseNode*>(child);
            // Appended together so that m_groups[g] and m_children[g] always refer to the same
            // group.
            m_groups << group;
            m_children << nodes;
        }
    }
    endResetModel();
}

void SourceListModel::contextChanged(const ChangeSet& changes)
{
    auto isNode = [](ManagedObject* o) { return objectCast<BaseNode>(o) != nullptr; };
    // A refresh of any object counts as a node change and forces a reload.
    bool nodes = !changes.refreshed.isEmpty();
    bool bookmarks = false;
    // An inserted or deleted node forces a reload; an inserted or deleted bookmark only refreshes
    // the counts.
    for (ManagedObject* o : changes.inserted + changes.deleted) {
        nodes = nodes || isNode(o);
        bookmarks = bookmarks || objectCast<Bookmark>(o);
    }
    for (auto it = changes.updated.begin(); it != changes.updated.end(); ++it) {
        if (!isNode(it.key())) {
            bookmarks = bookmarks || objectCast<Bookmark>(it.key());
            continue;
        }
        // Only what the list shows or orders by.
        const QSet<QString>& keys = it.value();
        // Example: renaming a box (key "name") reloads the tree, while a change to a node key not
        // in this list does nothing.
        for (const char16_t* key : {u"name", u"parent", u"sortIndex", u"boxColor", u"isSelectable"})
            nodes = nodes || keys.contains(QString::fromUtf16(key));
    }
    // A reload also resets the counts, so countsChanged is needed only when no node changed.
    if (nodes)
        reload();
    else if (bookmarks)
        countsChanged();
}

void SourceListModel::countsChanged()
{
    for (int g = 0; g < m_groups.size(); ++g) {
        // A group with no children would give an empty range, so it is skipped. Group rows' own
        // count cells are not included.
        if (m_children.at(g).isEmpty())
            continue;
        const QModelIndex parent = index(g, 0);
        emit dataChanged(index(0, CountColumn, parent),
                         index(int(m_children.at(g).size()) - 1, CountColumn, parent), {Qt::DisplayRole});
    }
}

QModelIndex SourceListModel::index(int row, int column, const QModelIndex& parent) const
{
    if (column < 0 || column >= ColumnCount || row < 0)
        return {};
    // Top-level rows are groups tagged with GroupTag.
    if (!parent.isValid())
        return row < m_groups.size() ? createIndex(row, column, GroupTag) : QModelIndex();
    // Only a group index can be a parent, which limits the tree to two levels.
    if (parent.internalId() != GroupTag || parent.row() >= m_children.size())
        return {};
    if (row >= m_children.at(parent.row()).size())
        return {};
    // A child's id is its group's row + 1.
    return createIndex(row, column, quintptr(parent.row()) + 1);
}

QModelIndex SourceListModel::parent(const QModelIndex& child) const
{
    if (!child.isValid() || child.internalId() == GroupTag)
        return {};
    return createIndex(int(child.internalId() - 1), 0, GroupTag);
}

int SourceListModel::rowCount(const QModelIndex& parent) const
{
    if (!parent.isValid())
        return int(m_groups.size());
    // Only column 0 of a group row has children.
    if (parent.column() != 0 || parent.internalId() != GroupTag || parent.row() >= m_children.size())
        return 0;
    return int(m_children.at(parent.row()).size());
}

int SourceListModel::columnCount(const QModelIndex&) const
{
    return ColumnCount;
}

BaseNode* SourceListModel::nodeAt(const QModelIndex& index) const
{
    if (!index.isValid())
        return nullptr;
    if (index.internalId() == GroupTag)
        return index.row() < m_groups.size() ? m_groups.at(index.row()) : nullptr;
    // Undoes the id encoding from index(); stale ids outside the caches give nullptr.
    const int group = int(index.internalId() - 1);
    if (group >= m_children.size() || index.row() >= m_children.at(group).size())
        return nullptr;
    return m_children.at(group).at(index.row());
}

Box* SourceListModel::boxAt(const QModelIndex& index) const
{
    return objectCast<Box>(nodeAt(index));
}

QVariant SourceListModel::data(const QModelIndex& index, int role) const
{
    BaseNode* node = nodeAt(index);
    if (!node)
        return {};
    // box is null for groups and for any other node that is not a Box, so IsGroupRole is true for
    // all of those.
    Box* box = objectCast<Box>(node);
    switch (role) {
    case Qt::DisplayRole:
        if (index.column() == CountColumn)
            return box ? QVariant(box->bookmarksCount()) : QVariant();
        return node->cellTitle();
    case Qt::EditRole:
        return index.column() == NameColumn ? QVariant(node->name()) : QVariant();
    case Qt::FontRole:
        if (node->isGroupRowStyle()) {
            QFont bold;
            bold.setBold(true);
            return bold;
        }
        return {};
    case Qt::TextAlignmentRole:
        return index.column() == CountColumn ? QVariant(Qt::AlignRight | Qt::AlignVCenter) : QVariant();
    case UuidRole:
        return node->uuid();
    case IsGroupRole:
        return box == nullptr;
    default:
        return {};
    }
}

Qt::ItemFlags SourceListModel::flags(const QModelIndex& index) const
{
    BaseNode* node = nodeAt(index);
    if (!node)
        return Qt::NoItemFlags;
    // Every known node is enabled; selectability follows the node's own flag.
    Qt::ItemFlags f = Qt::ItemIsEnabled;
    if (node->isSelectable())
        f |= Qt::ItemIsSelectable;
    return f;
}

QModelIndex SourceListModel::indexOf(const BaseNode* node, int column) const
{
    if (!node)
        return {};
    // A linear search that checks each group before its children and returns the first match.
    for (int g = 0; g < m_groups.size(); ++g) {
        if (m_groups.at(g) == node)
            return index(g, column);
        const int row = int(m_children.at(g).indexOf(node));
        if (row >= 0)
            return index(row, column, index(g, 0));
    }
    return {};
}

QModelIndex SourceListModel::indexOfUUID(const QString& uuid) const
{
    // An empty uuid returns an invalid index at once.
    if (uuid.isEmpty())
        return {};
    for (int g = 0; g < m_groups.size(); ++g) {
        if (m_groups.at(g)->uuid() == uuid)
            return index(g, 0);
        for (int row = 0; row < m_children.at(g).size(); ++row) {
            if (m_children.at(g).at(row)->uuid() == uuid)
                return index(row, 0, index(g, 0));
        }
    }
    return {};
}

QList<int> SourceListModel::indexPath(const QModelIndex& index)
{
    if (!index.isValid())
        return {};
    // Example: row 2 under group 1 gives [1, 2]; a group row 4 gives [4].
    if (!index.parent().isValid())
        return {index.row()};
    return {index.parent().row(), index.row()};
}

QModelIndex SourceListModel::indexForPath(const QList<int>& path) const
{
    QModelIndex at;
    // Walks down from the root in column 0. An empty path returns the invalid root index, and any
    // row out of range, or a third step, gives invalid.
    for (int row : path) {
        at = index(row, 0, at);
        if (!at.isValid())
            return {};
    }
    return at;
}

} // namespace quillfold
