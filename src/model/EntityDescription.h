#pragma once

#include "model/Database.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <vector>

namespace quillfold {


class ManagedObject;

enum class AttributeType
{
    String,
    Integer,
    Double,
    Boolean,
    Date,
    Data,
    Url,        // QUrl in memory, its text in the store
    Image,      // PNG bytes in memory and in the store
    Dictionary, // QVariantMap, serialised with QDataStream
    Predicate   // format text
};

enum class DeleteRule { Nullify, Cascade };

struct AttributeDescription
{
    QString name;
    AttributeType type = AttributeType::String;
    bool transient = false; // in memory only
    bool indexed = false;
    QVariant defaultValue;  // set on insert, before the insert rules run
};

struct RelationshipDescription
{
    QString name;
    QString destinationName;
    QString inverseName;
    bool toMany = false;
    DeleteRule deleteRule = DeleteRule::Nullify;
    // For many-to-many relationships: the side that owns the join table rows.
    bool ownsJoinTable = false;

    // Filled in when the model is resolved.
    const struct EntityDescription* destination = nullptr;
    const RelationshipDescription* inverse = nullptr;
    bool isManyToMany() const { return toMany && inverse && inverse->toMany; }
    // A to-one relationship keeps its foreign key in a column of the source table.
    QString columnName() const { return name + u"_id"; }
    QString joinTableName() const;
};

using ObjectFactory = std::function<ManagedObject*()>;

// One entity: its attributes and relationships (inherited ones first), where it sits in
// the hierarchy, and the table that holds it. Sub-entities share their root's table and
// are told apart by an entity code column.
struct EntityDescription
{
    QString name;
    QString parentName;
    bool abstract = false;
    QList<AttributeDescription> ownAttributes;
    QList<RelationshipDescription> ownRelationships;
    ObjectFactory factory;

    // Resolved.
    const EntityDescription* parent = nullptr;
    const EntityDescription* root = nullptr;
    QList<const EntityDescription*> subentities;        // direct
    QList<const EntityDescription*> selfAndDescendants; // this one first
    QList<AttributeDescription> attributes;             // inherited first
    QList<const RelationshipDescription*> relationships;
    int code = 0;

    QString tableName() const { return root->name; }
    bool isKindOf(const EntityDescription* other) const;
    int attributeIndex(QStringView key) const
    {
        // A score of names: comparing lengths first is cheaper than hashing each key.
        for (qsizetype i = 0; i < m_attributeNames.size(); ++i) {
            if (m_attributeNames[i].size() == key.size() && m_attributeNames[i] == key)
                return int(i);
        }
        return -1;
    }
    const AttributeDescription* attribute(const QString& key) const;
    const RelationshipDescription* relationship(const QString& key) const;
    // Stored attributes of this entity (no transients).
    QList<const AttributeDescription*> storedAttributes() const;

    QList<QString> m_attributeNames; // in the order of attributes
    std::vector<QVariant> m_defaultValues; // the attributes' defaults, for new objects
    QHash<QString, const RelationshipDescription*> m_relationshipByName;
};

// The entities of one model version.
class ManagedObjectModel
{
public:
    explicit ManagedObjectModel(int version, QList<EntityDescription> entities);
    ManagedObjectModel(const ManagedObjectModel&) = delete;
    ManagedObjectModel& operator=(const ManagedObjectModel&) = delete;

    int version() const { return m_version; }
    const EntityDescription* entity(const QString& name) const;
    const EntityDescription* entityForCode(int code) const;
    QList<const EntityDescription*> entities() const;
    QList<const EntityDescription*> rootEntities() const;
    // Every table the model needs: one per root entity plus one per many-to-many pair.
    QStringList tableNames() const;

    // The current model (version 6) with its classes.
    static const ManagedObjectModel& current();
    static constexpr int CurrentVersion = 6;

private:
    int m_version;
    std::vector<std::unique_ptr<EntityDescription>> m_entities;
    QHash<QString, EntityDescription*> m_byName;
};

// The SQL type of an attribute's column.
QString sqlColumnType(AttributeType type);
// Attribute values between memory and the store.
QVariant attributeToSql(const QVariant& value, AttributeType type);
// What attributeToSql gives, as the value to bind, without making a QVariant first.
SqlValue sqlValueForAttribute(const QVariant& value, AttributeType type);
QVariant attributeFromSql(const QVariant& value, AttributeType type);

} // namespace quillfold
