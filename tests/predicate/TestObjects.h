/*
 * Helpers for predicate tests. PrintTo overloads let gtest print QString values quoted and
 * QStringList values as one line. TestObject is a KeyValueObject that answers lookups from a hash
 * and carries an id for reporting which objects matched. ObjectGraph owns the objects, so the
 * pointers put into a list Value stay valid as long as the graph does. utcDate builds midnight UTC
 * dates.
 */
#pragma once

#include "predicate/Value.h"

#include <QDateTime>
#include <QHash>
#include <QStringList>

#include <memory>
#include <ostream>
#include <vector>

// Readable QString values in test failures.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
// Items are joined by " | ", so a one-item list prints with no separator and an empty list prints
// nothing.
inline void PrintTo(const QStringList& l, std::ostream* os)
{
    *os << l.join(QStringLiteral(" | ")).toStdString();
}

namespace quillfold::predicate::test {

// A key-value object with a name for reporting which objects matched.
class TestObject : public KeyValueObject
{
public:
    explicit TestObject(QString id) : m_id(std::move(id)) {}

    TestObject& set(const QString& key, const Value& value)
    {
        // insert replaces an earlier value under the same key, so the last set wins. Returning
        // *this lets calls chain, as in add("a").set("x", v).set("y", w).
        m_values.insert(key, value);
        return *this;
    }
    // A key that was never set yields a default-constructed Value.
    Value valueForKey(const QString& key) const override { return m_values.value(key); }
    const QString& id() const { return m_id; }

private:
    QString m_id;
    QHash<QString, Value> m_values;
};

// Owns a small graph of objects.
class ObjectGraph
{
public:
    TestObject& add(const QString& id)
    {
        // Each object lives on the heap, so the returned reference stays valid when the vector
        // grows.
        m_objects.push_back(std::make_unique<TestObject>(id));
        return *m_objects.back();
    }

    // Each list item is built from the object's pointer cast to KeyValueObject, so the objects
    // must outlive the returned Value.
    static Value list(const std::vector<const TestObject*>& objects)
    {
        Value::List items;
        for (const TestObject* o : objects)
            items.emplace_back(static_cast<const KeyValueObject*>(o));
        return Value(std::move(items));
    }

private:
    std::vector<std::unique_ptr<TestObject>> m_objects;
};

inline QDateTime utcDate(int year, int month, int day)
{
    return QDateTime(QDate(year, month, day), QTime(0, 0), Qt::UTC);
}

} // namespace quillfold::predicate::test
