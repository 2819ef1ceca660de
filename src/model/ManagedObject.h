#pragma once

#include "model/EntityDescription.h"
#include "predicate/Value.h"

#include <QSet>
#include <QString>
#include <QVariant>

#include <optional>
#include <vector>

namespace quillfold {

class ObjectContext;

// Why an object's data was replaced from a snapshot.
enum class SnapshotEvent
{
    Refresh,      // reloaded from the store
    UndoDeletion, // a deletion was undone
    UndoInsertion,
    UndoUpdate
};

// One object of the model, owned by its context. Values load lazily: a fault knows only
// its entity and key until a value is read. Setters record changes for the context's
// change notifications, undo and the next save.
class ManagedObject : public predicate::KeyValueObject
{
public:
    ManagedObject() = default;
    ~ManagedObject() override = default;
    ManagedObject(const ManagedObject&) = delete;
    ManagedObject& operator=(const ManagedObject&) = delete;

    const EntityDescription* entity() const { return m_entity; }
    QString entityName() const { return m_entity->name; }
    ObjectContext* managedObjectContext() const { return m_context; }
    qint64 primaryKey() const { return m_pk; }
    // Text address of the object: "quillfold://STORE-UUID/Entity/ID".
    QString objectURI() const;

    bool isFault() const { return !m_loaded; }
    bool isInserted() const { return m_inserted; }
    bool isDeleted() const { return m_deleted; }
    bool isUpdated() const { return !m_inserted && !m_deleted && !m_changedSinceSave.isEmpty(); }
    bool hasChanges() const { return m_inserted || m_deleted || !m_changedSinceSave.isEmpty(); }
    bool isKindOf(const QString& entityName) const;

    // Attributes. value() may be overridden (identities that read differently); the
    // primitive accessors always see what is stored.
    virtual QVariant value(const QString& key) const;
    virtual void setValue(const QString& key, const QVariant& value);
    QVariant primitiveValue(const QString& key) const;
    // Sets a value without undo, change notification or change tracking for the event
    // (still saved). Insert rules use it.
    void setPrimitiveValue(const QString& key, const QVariant& value);

    // Relationships. Inverses are kept in step on both sides.
    ManagedObject* toOne(const QString& key) const;
    void setToOne(const QString& key, ManagedObject* object);
    QList<ManagedObject*> toMany(const QString& key) const;
    void addToMany(const QString& key, ManagedObject* object);
    void removeFromMany(const QString& key, ManagedObject* object);
    void setToMany(const QString& key, const QList<ManagedObject*>& objects);
    qsizetype toManyCount(const QString& key) const;
    // Whether a to-many relationship has no member, without loading it when that is known.
    bool isToManyEmpty(const QString& key) const;

    // The evaluator's and sorter's view: attributes, relationships and computed keys.
    predicate::Value valueForKey(const QString& key) const override;
    // Computed keys of a class (sort keys such as "tagged"); nullopt when not one.
    virtual std::optional<QVariant> computedValue(const QString& key) const;

    // Names of the properties changed in the current change event (or, outside one,
    // everything changed since the last save).
    QSet<QString> changedPropertiesByName() const;
    QSet<QString> changedSinceSave() const { return m_changedSinceSave; }

    // Sets each attribute found in the dictionary (not relationships), skipping absent
    // and null values.
    void safeSetValuesForKeysWithDictionary(const QVariantMap& values);

    // Deletes this object from its context (with the delete rules).
    void deleteObject();

    // A validation error during a merged save: codes 1550, 1570 and 1580 are repaired by
    // deleting the object.
    bool repairForError(int code);

protected:
    // Life-cycle hooks, in the order the context calls them. Overrides call the base.
    virtual void awakeFromInsert() {}
    virtual void awakeFromFetch() {}
    virtual void awakeFromSnapshotEvents(SnapshotEvent) {}
    virtual void didTurnIntoFault() {}
    virtual void prepareForDeletion() {}
    virtual void willSave() {}

private:
    friend class ObjectContext;

    struct RelationSlot
    {
        qint64 key = 0;                   // to-one: the destination's primary key (0: none)
        ManagedObject* object = nullptr;  // to-one: resolved destination
        bool resolved = false;            // to-one: object is valid for key
        std::optional<QList<ManagedObject*>> many; // to-many: loaded members
        bool gained = false; // to-many: a member was added while the list was not loaded
    };

    void fire() const;
    // The stored value of attribute index, made ready to read.
    QVariant& slot(int index) const;
    int attributeIndexOrWarn(const QString& key) const;
    int relationshipIndex(const QString& key) const;
    void willChange(const QString& key, const QVariant& oldValue);
    void setToOneInternal(int relIndex, ManagedObject* object, bool maintainInverse, bool record);
    void changeMany(const QString& key, ManagedObject* object, bool add);
    void manyInsertInternal(int relIndex, ManagedObject* object);
    void manyRemoveInternal(int relIndex, ManagedObject* object);
    QList<ManagedObject*>& loadedMany(int relIndex) const;

    ObjectContext* m_context = nullptr;
    const EntityDescription* m_entity = nullptr;
    qint64 m_pk = 0;
    bool m_loaded = false;
    bool m_inserted = false;
    bool m_deleted = false;
    bool m_inStore = false; // a row exists for it in the store file
    // Inserted in the change event still open: its changed keys mean nothing to anyone yet.
    bool m_insertedThisEvent = false;
    mutable std::vector<QVariant> m_values;
    mutable std::vector<RelationSlot> m_relations;
    QSet<QString> m_changedSinceSave;
    QSet<QString> m_changedThisEvent;
    int m_batchGroup = -1; // faults fetched together load together
};

} // namespace quillfold
