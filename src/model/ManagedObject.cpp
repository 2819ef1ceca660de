/*
 * Implements attribute and relationship storage for managed objects that belong to an
 * ObjectContext. Each accessor first calls fire(), so an unloaded fault is filled from the context
 * before its slots are read. Attribute values live in m_values, indexed like the entity's
 * attributes, and relationships live in m_relations, indexed like its relationships. Setters
 * normalise the value, register an undo action and tell the context through noteChange.
 * Relationship setters also update the inverse side so both ends agree. To-one links resolve
 * lazily from a stored key, and to-many lists load through the context on first use.
 */
#include "ManagedObject.h"

#include "ObjectContext.h"

#include "base/Log.h"
#include "base/Text.h"

using namespace Qt::StringLiterals;

namespace quillfold {

QString ManagedObject::objectURI() const
{
    return u"quillfold://%1/%2/%3"_s.arg(m_context ? m_context->storeUUID() : QString(), m_entity->name)
        .arg(m_pk);
}

bool ManagedObject::isKindOf(const QString& entityName) const
{
    // Matches by name along the parent chain, so an object is also a kind of each ancestor entity.
    for (const EntityDescription* e = m_entity; e; e = e->parent) {
        if (e->name == entityName)
            return true;
    }
    return false;
}

void ManagedObject::fire() const
{
    // The context fills the object's slots, which needs a non-const pointer even from const
    // accessors.
    if (!m_loaded && m_context)
        m_context->fulfillFault(const_cast<ManagedObject*>(this));
}

int ManagedObject::attributeIndexOrWarn(const QString& key) const
{
    const int index = m_entity->attributeIndex(key);
    if (index < 0)
        logLine(format(u"Unknown key %@ for entity %@"_s, key, m_entity->name));
    return index;
}

int ManagedObject::relationshipIndex(const QString& key) const
{
    // The position in relationships is also the index of the slot in m_relations.
    for (int i = 0; i < m_entity->relationships.size(); ++i) {
        if (m_entity->relationships.at(i)->name == key)
            return i;
    }
    logLine(format(u"Unknown relationship %@ for entity %@"_s, key, m_entity->name));
    return -1;
}

QVariant ManagedObject::value(const QString& key) const
{
    return primitiveValue(key);
}

QVariant& ManagedObject::slot(int index) const
{
    // The converted QUrl is written back into the slot, so the text is parsed only on the first
    // read.
    QVariant& value = m_values[size_t(index)];
    // An address loaded from the store is its text until first read.
    if (value.typeId() == QMetaType::QString && m_entity->attributes.at(index).type == AttributeType::Url)
        value = QVariant(QUrl(value.toString(), QUrl::TolerantMode));
    return value;
}

QVariant ManagedObject::primitiveValue(const QString& key) const
{
    const int index = attributeIndexOrWarn(key);
    if (index < 0)
        return {};
    fire();
    return slot(index);
}

// Null texts, bytes and dates are absent values, stored as NULL.
static QVariant normalized(const QVariant& v)
{
    // Empty URLs and invalid dates also count as absent, so both are stored as NULL.
    switch (v.typeId()) {
    case QMetaType::QString:
        return v.toString().isNull() ? QVariant() : v;
    case QMetaType::QByteArray:
        return v.toByteArray().isNull() ? QVariant() : v;
    case QMetaType::QDateTime:
        return v.toDateTime().isValid() ? v : QVariant();
    case QMetaType::QUrl:
        return v.toUrl().isEmpty() ? QVariant() : v;
    default:
        return v.isNull() ? QVariant() : v;
    }
}

static bool sameValue(const QVariant& a, const QVariant& b)
{
    // Two absent values are equal. Dates compare by instant. Otherwise both the value and its type
    // must match, so an integer 1 and a double 1.0 count as a change.
    const bool aNull = !a.isValid() || a.isNull();
    const bool bNull = !b.isValid() || b.isNull();
    if (aNull || bNull)
        return aNull == bNull;
    if (a.typeId() == QMetaType::QDateTime && b.typeId() == QMetaType::QDateTime)
        return a.toDateTime() == b.toDateTime() && a.toDateTime().isValid() == b.toDateTime().isValid();
    return a == b && a.typeId() == b.typeId();
}

void ManagedObject::setValue(const QString& key, const QVariant& rawValue)
{
    // Normalising first means that setting an empty value over an absent one is no change and
    // records nothing.
    const QVariant value = normalized(rawValue);
    const int index = attributeIndexOrWarn(key);
    if (index < 0)
        return;
    fire();
    QVariant& stored = slot(index);
    if (sameValue(stored, value))
        return;
    // The undo action must capture the old value before it is overwritten.
    willChange(key, stored);
    stored = value;
    if (m_context)
        m_context->noteChange(this, key);
}

// Writes without undo or noteChange. For objects that are not new inserts, it marks the key
// changed and puts the object in the context's updated set.
void ManagedObject::setPrimitiveValue(const QString& key, const QVariant& value)
{
    const int index = attributeIndexOrWarn(key);
    if (index < 0)
        return;
    fire();
    m_values[size_t(index)] = normalized(value);
    if (m_context && !m_inserted) {
        m_changedSinceSave.insert(key);
        m_context->m_updated.insert(this);
        m_context->trackChange(this);
    }
}

void ManagedObject::willChange(const QString& key, const QVariant& oldValue)
{
    if (!m_context)
        return;
    ObjectContext::UndoAction action;
    action.kind = ObjectContext::UndoAction::SetValue;
    action.object = this;
    action.key = key;
    action.oldValue = oldValue;
    m_context->registerUndo(std::move(action));
}

ManagedObject* ManagedObject::toOne(const QString& key) const
{
    const int index = relationshipIndex(key);
    // Asking for a to-many relationship here gives null.
    if (index < 0 || m_entity->relationships.at(index)->toMany)
        return nullptr;
    fire();
    RelationSlot& slot = m_relations[size_t(index)];
    // With a stored key and a context, the context resolves the link. Otherwise the link is
    // settled as null, so later calls skip this step.
    if (!slot.resolved) {
        if (slot.key && m_context) {
            m_context->resolveToOne(this, index);
        } else {
            slot.object = nullptr;
            slot.resolved = true;
        }
    }
    return slot.object;
}

void ManagedObject::setToOne(const QString& key, ManagedObject* object)
{
    const int index = relationshipIndex(key);
    if (index < 0)
        return;
    if (m_entity->relationships.at(index)->toMany) {
        logLine(format(u"%@ is a to-many relationship"_s, key));
        return;
    }
    fire();
    setToOneInternal(index, object, true, true);
}

// The recursive calls below pass maintainInverse false so the partner does not update this side
// back, and record false on the partner so one change registers one undo action.
void ManagedObject::setToOneInternal(int relIndex, ManagedObject* object, bool maintainInverse, bool record)
{
    const RelationshipDescription* rel = m_entity->relationships.at(relIndex);
    fire();
    ManagedObject* old = toOne(rel->name);
    if (old == object)
        return;
    if (record && m_context) {
        ObjectContext::UndoAction action;
        action.kind = ObjectContext::UndoAction::SetToOne;
        action.object = this;
        action.key = rel->name;
        action.oldObject = old;
        m_context->registerUndo(std::move(action));
    }
    RelationSlot& slot = m_relations[size_t(relIndex)];
    slot.object = object;
    // The key mirrors the new partner's primary key, or 0 for no partner.
    slot.key = object ? object->m_pk : 0;
    slot.resolved = true;
    if (m_context)
        m_context->noteChange(this, rel->name);

    const RelationshipDescription* inverse = rel->inverse;
    if (!maintainInverse || !inverse)
        return;
    // The old partner drops this object from its inverse side unless it has been deleted.
    if (old && !old->m_deleted) {
        const int inverseIndex = old->m_entity->relationships.indexOf(inverse);
        if (inverse->toMany)
            old->manyRemoveInternal(inverseIndex, this);
        else
            old->setToOneInternal(inverseIndex, nullptr, false, false);
    }
    if (object) {
        const int inverseIndex = object->m_entity->relationships.indexOf(inverse);
        if (inverse->toMany) {
            object->manyInsertInternal(inverseIndex, this);
        } else {
            // One-to-one: the new partner's previous partner loses it.
            ManagedObject* previous = object->toOne(inverse->name);
            // In a one-to-one link, the new partner's former partner is cleared before the new
            // partner points back here.
            if (previous && previous != this)
                previous->setToOneInternal(relIndex, nullptr, false, record);
            object->setToOneInternal(inverseIndex, this, false, false);
        }
    }
}

QList<ManagedObject*>& ManagedObject::loadedMany(int relIndex) const
{
    fire();
    RelationSlot& slot = m_relations[size_t(relIndex)];
    if (!slot.many) {
        // Only objects already in the store are loaded through the context; others start with an
        // empty list.
        if (m_inStore && m_context)
            slot.many = m_context->loadToManyInGroup(this, relIndex);
        else
            slot.many = QList<ManagedObject*>();
        // Once the list is loaded it holds the truth, so the lazily gained flag no longer applies.
        slot.gained = false;
    }
    return *slot.many;
}

void ManagedObject::manyInsertInternal(int relIndex, ManagedObject* object)
{
    RelationSlot& slot = m_relations[size_t(relIndex)];
    // An unloaded set picks the change up from the store and the change lists when read.
    // The object pointed elsewhere until now, so it is not in the list yet.
    if (slot.many)
        slot.many->append(object);
    if (m_context)
        m_context->noteChange(this, m_entity->relationships.at(relIndex)->name);
}

void ManagedObject::manyRemoveInternal(int relIndex, ManagedObject* object)
{
    RelationSlot& slot = m_relations[size_t(relIndex)];
    if (slot.many)
        slot.many->removeAll(object);
    if (m_context)
        m_context->noteChange(this, m_entity->relationships.at(relIndex)->name);
}

// Returns the list by value, so callers editing it do not change the slot.
QList<ManagedObject*> ManagedObject::toMany(const QString& key) const
{
    const int index = relationshipIndex(key);
    if (index < 0 || !m_entity->relationships.at(index)->toMany)
        return {};
    return loadedMany(index);
}

qsizetype ManagedObject::toManyCount(const QString& key) const
{
    const int index = relationshipIndex(key);
    if (index < 0 || !m_entity->relationships.at(index)->toMany)
        return 0;
    fire();
    // Asks the context for a count without loading the list; if the context gives none, the list
    // is loaded and counted.
    if (!m_relations[size_t(index)].many && m_inStore && m_context) {
        if (auto n = m_context->countToMany(this, m_entity->relationships.at(index)))
            return *n;
    }
    return loadedMany(index).size();
}

bool ManagedObject::isToManyEmpty(const QString& key) const
{
    const int index = relationshipIndex(key);
    if (index < 0 || !m_entity->relationships.at(index)->toMany)
        return true;
    fire();
    const RelationSlot& slot = m_relations[size_t(index)];
    // A lazy addition marks the unloaded side non-empty without loading it.
    if (!slot.many && slot.gained)
        return false;
    return toManyCount(key) == 0;
}

void ManagedObject::addToMany(const QString& key, ManagedObject* object)
{
    changeMany(key, object, true);
}

void ManagedObject::removeFromMany(const QString& key, ManagedObject* object)
{
    changeMany(key, object, false);
}

void ManagedObject::changeMany(const QString& key, ManagedObject* object, bool add)
{
    const int index = relationshipIndex(key);
    if (index < 0 || !object)
        return;
    const RelationshipDescription* rel = m_entity->relationships.at(index);
    if (!rel->toMany)
        return;
    // One-to-many changes go through the member's to-one setter, which updates this side through
    // the inverse. A removal only applies when the member points here.
    if (!rel->isManyToMany()) {
        // One-to-many: the member's to-one side is the truth.
        if (add)
            object->setToOne(rel->inverse->name, this);
        else if (object->toOne(rel->inverse->name) == this)
            object->setToOne(rel->inverse->name, nullptr);
        return;
    }
    QList<ManagedObject*>& mine = loadedMany(index);
    // Nothing happens when the object is already in the wanted state, so no duplicates are added
    // and no undo action is registered.
    if (mine.contains(object) == add)
        return;
    const int inverseIndex = object->m_entity->relationships.indexOf(rel->inverse);
    // The side that owns the join rows is the truth a save writes, so it is always loaded.
    // The other side is left alone while it is not loaded (a tag of ten thousand
    // bookmarks need not load them all to gain one); it reads the change from its
    // partners when it loads.
    RelationSlot& theirSlot = object->m_relations[size_t(inverseIndex)];
    // Only additions: a removal may leave the other side empty, which its owner must see.
    const bool theirsLazy = add && rel->ownsJoinTable && object->m_loaded && object->m_inStore && !theirSlot.many;
    QList<ManagedObject*> unloaded;
    // In the lazy case the other side's change goes into a throwaway local list.
    QList<ManagedObject*>& theirs = theirsLazy ? unloaded : object->loadedMany(inverseIndex);
    if (theirsLazy)
        theirSlot.gained = true;
    if (m_context) {
        ObjectContext::UndoAction action;
        action.kind = add ? ObjectContext::UndoAction::AddToMany : ObjectContext::UndoAction::RemoveFromMany;
        action.object = this;
        action.key = key;
        action.oldObject = object;
        m_context->registerUndo(std::move(action));
    }
    // Both sides are kept in step, so a change on this side is one on the other side too.
    if (add) {
        mine.append(object);
        theirs.append(this);
    } else {
        mine.removeAll(object);
        theirs.removeAll(this);
    }
    if (m_context) {
        m_context->noteChange(this, rel->name);
        m_context->noteChange(object, rel->inverse->name);
    }
}

void ManagedObject::setToMany(const QString& key, const QList<ManagedObject*>& objects)
{
    // current is a copy, so removals during the loop do not disturb it. Removals run before
    // additions.
    const QList<ManagedObject*> current = toMany(key);
    for (ManagedObject* o : current) {
        if (!objects.contains(o))
            removeFromMany(key, o);
    }
    for (ManagedObject* o : objects) {
        if (!current.contains(o))
            addToMany(key, o);
    }
}

// Gives no value here, so valueForKey ends with an empty Value for keys that are neither
// attributes nor relationships.
std::optional<QVariant> ManagedObject::computedValue(const QString&) const
{
    return std::nullopt;
}

predicate::Value ManagedObject::valueForKey(const QString& key) const
{
    // Attributes are checked first, then relationships, then computed values. URLs are given as
    // fully encoded text.
    if (m_entity->attributeIndex(key) >= 0) {
        const QVariant v = value(key);
        if (v.typeId() == QMetaType::QUrl)
            return predicate::Value(QVariant(v.toUrl().toString(QUrl::FullyEncoded)));
        return predicate::Value(v);
    }
    if (const RelationshipDescription* rel = m_entity->relationship(key)) {
        if (!rel->toMany)
            return predicate::Value(static_cast<const predicate::KeyValueObject*>(toOne(key)));
        predicate::Value::List list;
        for (ManagedObject* o : toMany(key))
            list.emplace_back(static_cast<const predicate::KeyValueObject*>(o));
        return predicate::Value(std::move(list));
    }
    if (auto computed = computedValue(key))
        return predicate::Value(*computed);
    return {};
}

QSet<QString> ManagedObject::changedPropertiesByName() const
{
    // Gives the changes of the current event when there are any, else those since the last save.
    return m_changedThisEvent.isEmpty() ? m_changedSinceSave : m_changedThisEvent;
}

void ManagedObject::safeSetValuesForKeysWithDictionary(const QVariantMap& values)
{
    for (const AttributeDescription& attribute : m_entity->attributes) {
        const auto it = values.constFind(attribute.name);
        // Missing and null entries are skipped, so they never clear an existing value. Each set
        // goes through setValue, with undo and change notices.
        if (it == values.cend() || !it->isValid() || it->isNull())
            continue;
        setValue(attribute.name, *it);
    }
}

void ManagedObject::deleteObject()
{
    if (m_context)
        m_context->deleteObject(this);
}

bool ManagedObject::repairForError(int code)
{
    // For these three codes the object deletes itself and reports the error handled; any other
    // code gives false.
    if (code == 1570 || code == 1550 || code == 1580) {
        deleteObject();
        return true;
    }
    return false;
}

} // namespace quillfold
