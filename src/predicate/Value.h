#pragma once

#include <QString>
#include <QVariant>

#include <vector>

namespace quillfold::predicate {

class KeyValueObject;

// What a key yields during evaluation: nothing, a scalar (bool, integer, double,
// QString, QDateTime, QByteArray), a to-one object or a to-many list.
// Objects are not owned: the caller keeps them alive while a predicate runs.
class Value
{
public:
    enum class Type
    {
        Null,
        Scalar,
        Object,
        List
    };
    using List = std::vector<Value>;

    Value() = default;
    // A null or invalid variant gives a null value; QVariantList and QStringList
    // give lists of scalars; QUrl becomes its text.
    Value(const QVariant& scalar);
    Value(const KeyValueObject* object);
    Value(List list);

    Type type() const { return m_type; }
    bool isNull() const { return m_type == Type::Null; }
    bool isList() const { return m_type == Type::List; }
    const QVariant& scalar() const { return m_scalar; }
    const KeyValueObject* object() const { return m_object; }
    const List& list() const { return m_list; }

private:
    Type m_type = Type::Null;
    QVariant m_scalar;
    const KeyValueObject* m_object = nullptr;
    List m_list;
};

// The model's view of an object for the evaluator. A key the object does not
// know gives a null value.
class KeyValueObject
{
public:
    virtual ~KeyValueObject() = default;
    virtual Value valueForKey(const QString& key) const = 0;
};

} // namespace quillfold::predicate
