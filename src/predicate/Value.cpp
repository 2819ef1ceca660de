/*
 * Converts variants, object pointers and lists into the tagged Value the evaluator reads. Only the
 * member that matches m_type is filled.
 */
#include "predicate/Value.h"

#include <QStringList>
#include <QUrl>

namespace quillfold::predicate {

Value::Value(const QVariant& scalar)
{
    // Leaves the defaults, so the value reads as Type::Null.
    if (scalar.isNull() || !scalar.isValid())
        return;
    switch (scalar.typeId()) {
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        const QVariantList items = scalar.toList();
        m_type = Type::List;
        m_list.reserve(items.size());
        // Each item passes through this same constructor, so null items and nested lists convert
        // the same way.
        for (const QVariant& item : items)
            m_list.emplace_back(item);
        return;
    }
    case QMetaType::QUrl:
        m_type = Type::Scalar;
        m_scalar = scalar.toUrl().toString();
        return;
    default:
        m_type = Type::Scalar;
        m_scalar = scalar;
    }
}

Value::Value(const KeyValueObject* object) : m_type(object ? Type::Object : Type::Null), m_object(object) {}

Value::Value(List list) : m_type(Type::List), m_list(std::move(list)) {}

} // namespace quillfold::predicate
