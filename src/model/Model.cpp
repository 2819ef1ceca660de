/*
 * Describes the model that the stores and contexts use. Small helpers fill attribute, relationship
 * and entity descriptions field by field. currentEntities lists every entity with its parent, its
 * own properties and a factory for its object class. ManagedObjectModel::current builds the model
 * from that list once, with CurrentVersion. Each relationship names its destination and its
 * inverse by name, and every pair is declared from both ends, such as Bookmark.tags with
 * Tag.bookmarks.
 */
#include "EntityDescription.h"

#include "Entities.h"
#include "SmartBox.h"

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {

using T = AttributeType;

// Indexing is off and the default is an invalid QVariant unless given. For one,
// attr(u"isSelectable"_s, T::Boolean, false, true) makes a Boolean that is not indexed and whose
// default is true.
AttributeDescription attr(const QString& name, AttributeType type, bool indexed = false, QVariant def = {})
{
    AttributeDescription a;
    a.name = name;
    a.type = type;
    a.indexed = indexed;
    a.defaultValue = std::move(def);
    return a;
}

// An empty parent makes a root entity, as BaseNode, Bookmark and Tag are below. BaseNode is the
// only abstract entity in the list, and ObjectContext::insertNewObject refuses to insert abstract
// ones.
EntityDescription entity(const QString& name, const QString& parent, bool abstract,
                         QList<AttributeDescription> attributes, QList<RelationshipDescription> relationships,
                         ObjectFactory make)
{
    EntityDescription e;
    e.name = name;
    e.parentName = parent;
    e.abstract = abstract;
    e.ownAttributes = std::move(attributes);
    e.ownRelationships = std::move(relationships);
    e.factory = std::move(make);
    return e;
}

// Every to-one in the list keeps the Nullify default except Bookmark.icon, whose Cascade makes
// deleting a bookmark delete its icon.
RelationshipDescription toOne(const QString& name, const QString& dest, const QString& inverse,
                              DeleteRule rule = DeleteRule::Nullify)
{
    RelationshipDescription r;
    r.name = name;
    r.destinationName = dest;
    r.inverseName = inverse;
    r.deleteRule = rule;
    return r;
}

// Only Bookmark.tags passes ownsJoinTable, so that side owns the join table of the one
// many-to-many pair, and Tag.bookmarks reads it from the member side.
RelationshipDescription toMany(const QString& name, const QString& dest, const QString& inverse,
                               DeleteRule rule = DeleteRule::Nullify, bool ownsJoinTable = false)
{
    RelationshipDescription r;
    r.name = name;
    r.destinationName = dest;
    r.inverseName = inverse;
    r.toMany = true;
    r.deleteRule = rule;
    r.ownsJoinTable = ownsJoinTable;
    return r;
}

// Each call of the returned factory allocates a fresh C, which ObjectContext::createObject takes
// into its owned list.
template <typename C>
ObjectFactory factory()
{
    return [] { return new C; };
}

// Subentities follow their parents. Cascades chain down: deleting a Box deletes its children,
// bookmarks and services, and each bookmark deletes its icon and service records, while its tags
// only lose it.
QList<EntityDescription> currentEntities()
{
    QList<EntityDescription> list;
    // The order fixes each entity's code in the store: append only.
    list << entity(
        u"BaseNode"_s, {}, true,
        {attr(u"name"_s, T::String), attr(u"sortIndex"_s, T::Integer), attr(u"identifier"_s, T::String, true),
         attr(u"dateCreated"_s, T::Date), attr(u"dateModified"_s, T::Date), attr(u"uuid"_s, T::String, true),
         attr(u"isLeaf"_s, T::Boolean, false, false), attr(u"isExpanded"_s, T::Boolean, false, false),
         attr(u"isSelected"_s, T::Boolean), attr(u"isSelectable"_s, T::Boolean, false, true),
         attr(u"isEditable"_s, T::Boolean, false, true), attr(u"isGroupRowStyle"_s, T::Boolean, false, false)},
        {toOne(u"parent"_s, u"BaseNode"_s, u"children"_s),
         toMany(u"children"_s, u"BaseNode"_s, u"parent"_s, DeleteRule::Cascade)},
        factory<BaseNode>());
    // Group, Inbox, SharedBox and AllBookmarksBox add no property: they differ from their parent
    // only by entity code and object class.
    list << entity(u"Group"_s, u"BaseNode"_s, false, {}, {}, factory<Group>());
    list << entity(
        u"Box"_s, u"BaseNode"_s, false,
        {attr(u"boxColor"_s, T::Integer), attr(u"bookmarksSortKey"_s, T::Integer),
         attr(u"bookmarksSortAscending"_s, T::Boolean), attr(u"bookmarksSubTitle"_s, T::Integer),
         attr(u"shared"_s, T::Boolean), attr(u"dateLastSynced"_s, T::Date), attr(u"changes"_s, T::Dictionary)},
        {toMany(u"bookmarks"_s, u"Bookmark"_s, u"box"_s, DeleteRule::Cascade),
         toMany(u"services"_s, u"Service"_s, u"box"_s, DeleteRule::Cascade)},
        factory<Box>());
    list << entity(u"Inbox"_s, u"Box"_s, false, {}, {}, factory<Inbox>());
    // The stored predicate is SmartBox's only own attribute; AllBookmarksBox inherits it along
    // with everything from Box and BaseNode.
    list << entity(u"SmartBox"_s, u"Box"_s, false, {attr(u"predicate"_s, T::Predicate)}, {},
                              factory<SmartBox>());
    list << entity(u"AllBookmarksBox"_s, u"SmartBox"_s, false, {}, {}, factory<AllBookmarksBox>());
    list << entity(u"SharedBox"_s, u"Box"_s, false, {}, {}, factory<SharedBox>());
    // Bookmark roots its own table; its uuid, smartURLString and smartDateCreated attributes are
    // the indexed ones.
    list << entity(
        u"Bookmark"_s, {}, false,
        {attr(u"title"_s, T::String), attr(u"url"_s, T::Url), attr(u"note"_s, T::String),
         attr(u"visits"_s, T::Integer), attr(u"dateCreated"_s, T::Date), attr(u"dateLastVisited"_s, T::Date),
         attr(u"dateModified"_s, T::Date), attr(u"preferredAppData"_s, T::Data), attr(u"rating"_s, T::Double),
         attr(u"label"_s, T::Integer), attr(u"statusCode"_s, T::Integer), attr(u"favicon"_s, T::Image),
         attr(u"sortIndex"_s, T::Integer), attr(u"isSelected"_s, T::Boolean), attr(u"isLoading"_s, T::Boolean),
         attr(u"uuid"_s, T::String, true), attr(u"dateLastSynced"_s, T::Date), attr(u"changes"_s, T::Dictionary),
         attr(u"smartURLString"_s, T::String, true), attr(u"smartDateCreated"_s, T::Date, true),
         attr(u"smartDateLastVisited"_s, T::Date)},
        {toOne(u"box"_s, u"Box"_s, u"bookmarks"_s),
         toOne(u"icon"_s, u"BookmarkIcon"_s, u"bookmark"_s, DeleteRule::Cascade),
         toMany(u"tags"_s, u"Tag"_s, u"bookmarks"_s, DeleteRule::Nullify, true),
         toMany(u"serviceRecords"_s, u"ServiceRecord"_s, u"bookmark"_s, DeleteRule::Cascade)},
        factory<Bookmark>());
    list << entity(
        u"Tag"_s, {}, false,
        {attr(u"string"_s, T::String, true), attr(u"dateLastUsed"_s, T::Date), attr(u"numUses"_s, T::Integer),
         attr(u"uuid"_s, T::String)},
        {toMany(u"bookmarks"_s, u"Bookmark"_s, u"tags"_s)},
        factory<Tag>());
    list << entity(u"BookmarkIcon"_s, {}, false,
                              {attr(u"image"_s, T::Image), attr(u"uuid"_s, T::String)},
                              {toOne(u"bookmark"_s, u"Bookmark"_s, u"icon"_s)},
                              factory<BookmarkIcon>());
    list << entity(u"Service"_s, {}, false,
                              {attr(u"name"_s, T::String), attr(u"identifier"_s, T::String, true),
                               attr(u"lastSync"_s, T::Date), attr(u"uuid"_s, T::String)},
                              {toOne(u"box"_s, u"Box"_s, u"services"_s)},
                              factory<Service>());
    list << entity(u"ServiceRecord"_s, {}, false,
                              {attr(u"serviceIdentifier"_s, T::String), attr(u"identifier"_s, T::String),
                               attr(u"lastSync"_s, T::Date), attr(u"data"_s, T::Data),
                               attr(u"uuid"_s, T::String)},
                              {toOne(u"bookmark"_s, u"Bookmark"_s, u"serviceRecords"_s)},
                              factory<ServiceRecord>());
    return list;
}

} // namespace

// A function-local static: it is built on the first call, C++ guarantees a single initialisation
// across threads, and later calls return the same instance.
const ManagedObjectModel& ManagedObjectModel::current()
{
    static const ManagedObjectModel model(CurrentVersion, currentEntities());
    return model;
}

} // namespace quillfold
