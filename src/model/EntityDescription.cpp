/*
 * Resolves a list of entity descriptions into a linked model, and converts attribute values
 * between their in-memory QVariant form and the SQL store. ManagedObjectModel takes ownership of
 * the entities and numbers them. It links each entity to its parent and copies inherited
 * attributes and relationships down the hierarchy. It then resolves relationship destinations and
 * inverses by name and gathers each entity's descendants. The EntityDescription lookups read
 * tables that the constructor fills, so they only give results once the model is built. The free
 * functions map each AttributeType to a column type: attributeToSql and sqlValueForAttribute
 * encode values for the store, and attributeFromSql decodes them.
 */
#include "EntityDescription.h"

#include "Database.h"
#include "ManagedObject.h"
#include "base/Text.h"

#include <QBuffer>
#include <QDataStream>
#include <QDateTime>
#include <QUrl>

using namespace Qt::StringLiterals;

namespace quillfold {

// The prefix is the name of the inverse's destination entity. Without a resolved inverse or
// destination the prefix is empty, giving a name such as "_tags".
QString RelationshipDescription::joinTableName() const
{
    // Named after the owning side, e.g. "Bookmark_tags".
    return (inverse && inverse->destination ? inverse->destination->name : QString()) + u'_' + name;
}

// Walks the parent chain upwards and compares pointers, not names, so an entity is a kind of
// itself and of each ancestor. A null other matches nothing.
bool EntityDescription::isKindOf(const EntityDescription* other) const
{
    for (const EntityDescription* e = this; e; e = e->parent) {
        if (e == other)
            return true;
    }
    return false;
}

const AttributeDescription* EntityDescription::attribute(const QString& key) const
{
    // attributes and m_attributeNames are filled in the same order, so the name index is also
    // valid in attributes. An unknown key gives -1 and then null.
    const int index = attributeIndex(key);
    return index < 0 ? nullptr : &attributes.at(index);
}

const RelationshipDescription* EntityDescription::relationship(const QString& key) const
{
    // The hash holds inherited relationships as well as own ones; an unknown key gives null.
    return m_relationshipByName.value(key, nullptr);
}

// Inherited attributes are included and keep their order. The pointers refer into attributes, so
// they stay valid only while that list is left unchanged.
QList<const AttributeDescription*> EntityDescription::storedAttributes() const
{
    QList<const AttributeDescription*> result;
    for (const AttributeDescription& a : attributes) {
        if (!a.transient)
            result << &a;
    }
    return result;
}

ManagedObjectModel::ManagedObjectModel(int version, QList<EntityDescription> entities) : m_version(version)
{
    // Codes start at 1 and follow the given order, so entityForCode can index m_entities with code
    // - 1. The default code of 0 stays free to mean unresolved.
    int code = 1;
    for (EntityDescription& e : entities) {
        // Each entity lives on the heap, so the raw pointers kept in m_byName and in
        // parent/inverse links stay valid while the vector grows.
        auto owned = std::make_unique<EntityDescription>(std::move(e));
        owned->code = code++;
        // With a duplicate name, QHash::insert replaces the earlier entry, so lookups by name find
        // the later entity while both stay in m_entities.
        m_byName.insert(owned->name, owned.get());
        m_entities.push_back(std::move(owned));
    }
    // Parents, roots and inherited properties, in declaration order (parents first).
    for (auto& e : m_entities) {
        if (!e->parentName.isEmpty()) {
            EntityDescription* parent = m_byName.value(e->parentName);
            Q_ASSERT(parent);
            e->parent = parent;
            parent->subentities << e.get();
            // Copying the parent's already merged list carries down grandparent attributes too.
            // For example, a parent with [title, url] and own [icon] gives [title, url, icon].
            e->attributes = parent->attributes;
        }
        e->attributes += e->ownAttributes;
        // The parent was handled earlier in this loop, so its root is already set.
        e->root = e->parent ? e->parent->root : e.get();
        // Names and defaults are appended in attribute order, so one index serves attributes,
        // m_attributeNames and m_defaultValues.
        for (const AttributeDescription& a : e->attributes) {
            e->m_attributeNames << a.name;
            e->m_defaultValues.push_back(a.defaultValue);
        }
    }
    // Destinations are resolved in a pass of their own because the inverse search below walks each
    // destination's parent chain.
    for (auto& e : m_entities) {
        for (RelationshipDescription& r : e->ownRelationships)
            r.destination = m_byName.value(r.destinationName);
    }
    for (auto& e : m_entities) {
        for (RelationshipDescription& r : e->ownRelationships) {
            Q_ASSERT(r.destination);
            if (!r.inverseName.isEmpty()) {
                // Searches the destination and then its ancestors, so an inverse declared on a
                // parent entity is found. The search stops at the first entity that has a matching
                // name, and within that entity the last match wins.
                for (const EntityDescription* d = r.destination; d && !r.inverse; d = d->parent) {
                    for (const RelationshipDescription& candidate : d->ownRelationships) {
                        if (candidate.name == r.inverseName)
                            r.inverse = &candidate;
                    }
                }
                Q_ASSERT(r.inverse);
            }
        }
    }
    // A parent's list is complete before its children reach this point, because entities come
    // parents first.
    for (auto& e : m_entities) {
        if (e->parent)
            e->relationships = e->parent->relationships;
        for (const RelationshipDescription& r : e->ownRelationships)
            e->relationships << &r;
        // If an own relationship reuses an inherited name, the hash keeps the own one, while both
        // stay in relationships.
        for (const RelationshipDescription* r : e->relationships)
            e->m_relationshipByName.insert(r->name, r);
    }
    // Descendants, depth first.
    std::function<void(EntityDescription*, QList<const EntityDescription*>&)> collect =
        [&](EntityDescription* e, QList<const EntityDescription*>& out) {
            // Pre-order, so an entity precedes its sub-entities. For example, A with children B
            // (which has child D) and C gives A, B, D, C.
            out << e;
            for (const EntityDescription* s : e->subentities)
                collect(const_cast<EntityDescription*>(s), out);
        };
    // Each entity gets its own list, filled by a separate walk of its subtree.
    for (auto& e : m_entities)
        collect(e.get(), e->selfAndDescendants);
}

const EntityDescription* ManagedObjectModel::entity(const QString& name) const
{
    return m_byName.value(name, nullptr);
}

const EntityDescription* ManagedObjectModel::entityForCode(int code) const
{
    // Codes outside 1..count, including the unresolved 0, give null.
    if (code < 1 || size_t(code) > m_entities.size())
        return nullptr;
    return m_entities[size_t(code - 1)].get();
}

QList<const EntityDescription*> ManagedObjectModel::entities() const
{
    QList<const EntityDescription*> list;
    for (const auto& e : m_entities)
        list << e.get();
    return list;
}

QList<const EntityDescription*> ManagedObjectModel::rootEntities() const
{
    QList<const EntityDescription*> list;
    // Entities without a parent are the roots; each of them owns a table.
    for (const auto& e : m_entities) {
        if (!e->parent)
            list << e.get();
    }
    return list;
}

// Walks entities in declaration order, adding a root's own table name and any join tables it
// declares. Only the owning side of a many-to-many pair adds its join table, so each pair yields
// one name.
QStringList ManagedObjectModel::tableNames() const
{
    QStringList names;
    for (const auto& e : m_entities) {
        if (!e->parent)
            names << e->name;
        for (const RelationshipDescription& r : e->ownRelationships) {
            if (r.isManyToMany() && r.ownsJoinTable)
                names << r.joinTableName();
        }
    }
    return names;
}

QString sqlColumnType(AttributeType type)
{
    switch (type) {
    case AttributeType::Integer:
    case AttributeType::Boolean:
        return u"INTEGER"_s;
    case AttributeType::Double:
    case AttributeType::Date:
        return u"REAL"_s;
    case AttributeType::Data:
    case AttributeType::Image:
    case AttributeType::Dictionary:
        return u"BLOB"_s;
    // String, Url and Predicate columns hold text.
    default:
        return u"TEXT"_s;
    }
}

static bool isNullVariant(const QVariant& v)
{
    return !v.isValid() || v.isNull();
}

// Absent values become a null QVariant. A Date becomes seconds since the epoch with a fraction,
// for example 1500 ms gives 1.5. Booleans become 0 or 1.
QVariant attributeToSql(const QVariant& value, AttributeType type)
{
    if (isNullVariant(value))
        return {};
    switch (type) {
    case AttributeType::Date:
        return value.toDateTime().isValid() ? QVariant(double(value.toDateTime().toMSecsSinceEpoch()) / 1000.0)
                                            : QVariant();
    case AttributeType::Boolean:
        return QVariant(qlonglong(value.toBool() ? 1 : 0));
    case AttributeType::Integer:
        return QVariant(value.toLongLong());
    case AttributeType::Double:
        return QVariant(value.toDouble());
    case AttributeType::Url:
        if (value.typeId() == QMetaType::QUrl)
            return absoluteString(value.toUrl());
        return value.toString();
    case AttributeType::Dictionary: {
        QByteArray bytes;
        QDataStream out(&bytes, QIODevice::WriteOnly);
        // The stream version is pinned and must match the one attributeFromSql reads with, or the
        // bytes will not decode.
        out.setVersion(QDataStream::Qt_6_0);
        out << value.toMap();
        return bytes;
    }
    case AttributeType::Data:
    case AttributeType::Image:
        return value.toByteArray();
    default:
        return value.toString();
    }
}

// For dates, bytes, URLs and text, reads the value straight from the variant's storage, avoiding a
// converted copy. Other cases go through attributeToSql and toSqlValue, so both paths give the
// same stored form.
SqlValue sqlValueForAttribute(const QVariant& value, AttributeType type)
{
    if (isNullVariant(value))
        return {};
    switch (type) {
    case AttributeType::Date: {
        const QDateTime* date = value.typeId() == QMetaType::QDateTime ? static_cast<const QDateTime*>(value.constData()) : nullptr;
        // The conversion only runs when the variant does not already hold a QDateTime.
        const QDateTime converted = date ? QDateTime() : value.toDateTime();
        const QDateTime& d = date ? *date : converted;
        if (d.isValid())
            return double(d.toMSecsSinceEpoch()) / 1000.0;
        return {};
    }
    case AttributeType::Boolean: return qint64(value.toBool() ? 1 : 0);
    case AttributeType::Integer: return qint64(value.toLongLong());
    case AttributeType::Double: return value.toDouble();
    case AttributeType::Data:
    case AttributeType::Image:
        if (value.typeId() == QMetaType::QByteArray)
            return *static_cast<const QByteArray*>(value.constData());
        return value.toByteArray();
    case AttributeType::Url:
        // Turned into text where it is written.
        if (value.typeId() == QMetaType::QUrl)
            return *static_cast<const QUrl*>(value.constData());
        return toSqlValue(attributeToSql(value, type));
    default:
        // Dictionary values skip the text shortcut even when given as a QString, so they are still
        // written as a serialised map.
        if (type != AttributeType::Dictionary && value.typeId() == QMetaType::QString)
            return *static_cast<const QString*>(value.constData());
        return toSqlValue(attributeToSql(value, type));
    }
}

QVariant attributeFromSql(const QVariant& value, AttributeType type)
{
    if (isNullVariant(value))
        return {};
    switch (type) {
    case AttributeType::Date:
        // Kept in UTC: the same instant, and no time-zone lookup for every row read.
        return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(value.toDouble() * 1000.0)), Qt::UTC);
    case AttributeType::Boolean:
        // Any nonzero integer reads as true.
        return QVariant(value.toLongLong() != 0);
    case AttributeType::Integer:
        return QVariant(value.toLongLong());
    case AttributeType::Double:
        return QVariant(value.toDouble());
    case AttributeType::Url:
        return QVariant(QUrl(value.toString(), QUrl::TolerantMode));
    case AttributeType::Dictionary: {
        QVariantMap map;
        QDataStream in(value.toByteArray());
        in.setVersion(QDataStream::Qt_6_0);
        in >> map;
        // A blob that does not decode as a map gives null rather than a partial map.
        if (in.status() != QDataStream::Ok)
            return {};
        return map;
    }
    case AttributeType::Data:
    case AttributeType::Image:
        return value.toByteArray();
    default:
        return value.toString();
    }
}

} // namespace quillfold
