#pragma once

#include <QAbstractItemModel>
#include <QList>

namespace quillfold {

class BaseNode;
class Box;
class Group;
class ObjectContext;
struct ChangeSet;

// The source list: the groups in their order, each with its boxes (the Inbox and the
// user's boxes, shared boxes, the all-bookmarks box and the smart boxes) in theirs. Column
// 0 is the name, column 1 a box's bookmark count. Rebuilds itself when nodes change and
// refreshes the counts when bookmarks do.
class SourceListModel : public QAbstractItemModel
{
    Q_OBJECT
public:
    enum Role
    {
        UuidRole = Qt::UserRole + 1,
        IsGroupRole
    };
    enum Column
    {
        NameColumn,
        CountColumn,
        ColumnCount
    };

    explicit SourceListModel(ObjectContext& context, QObject* parent = nullptr);

    // Fetches the tree again.
    void reload();

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    BaseNode* nodeAt(const QModelIndex& index) const;
    Box* boxAt(const QModelIndex& index) const;
    QModelIndex indexOf(const BaseNode* node, int column = NameColumn) const;
    QModelIndex indexOfUUID(const QString& uuid) const;
    // The (group row, child row) of an index, and back; empty or invalid when none fits.
    static QList<int> indexPath(const QModelIndex& index);
    QModelIndex indexForPath(const QList<int>& path) const;

private:
    void contextChanged(const ChangeSet& changes);
    void countsChanged();

    ObjectContext& m_context;
    QList<Group*> m_groups;
    QList<QList<BaseNode*>> m_children; // per group, in the order shown
};

} // namespace quillfold
