/*
 * Builds and compares immutable expression trees in which each Expression holds a shared pointer
 * to a const ExpressionNode, and each factory fills a fresh node and wraps it. Constants first
 * pass through normalizedConstant into a closed set of types so that comparison can be structural.
 * keyPath merges nested key paths and aggregate folds all-constant lists, so different ways of
 * building the same text give equal trees. operator== walks two trees node by node, trying pointer
 * identity first and using constantsEqual for constant values.
 */
#include "predicate/Expression.h"

#include "predicate/Nodes_p.h"

#include <QDateTime>
#include <QUrl>

#include <cmath>

namespace quillfold::predicate {

namespace {

// One default-built node shared by every default-constructed Expression, so those need no
// allocation and compare equal by pointer.
const std::shared_ptr<const ExpressionNode>& nullConstantNode()
{
    static const auto node = std::make_shared<const ExpressionNode>();
    return node;
}

} // namespace

QVariant normalizedConstant(const QVariant& value, bool* ok)
{
    *ok = true;
    // An invalid or null input is a valid null constant, so ok stays true here.
    if (!value.isValid() || value.isNull())
        return {};
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::Long:
    case QMetaType::LongLong:
        return value.toLongLong();
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::UChar:
    case QMetaType::ULong:
    // Unsigned values that fit stay signed: 5u becomes qlonglong 5, while 2^63 stays qulonglong,
    // so the same number always gets the same type.
    case QMetaType::ULongLong: {
        const qulonglong v = value.toULongLong();
        if (v <= qulonglong(std::numeric_limits<qlonglong>::max()))
            return qlonglong(v);
        return v;
    }
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = value.toDouble();
        // NaN and infinities are rejected, so constantsEqual never has to compare a NaN.
        if (!std::isfinite(d)) {
            *ok = false;
            return {};
        }
        return d;
    }
    case QMetaType::QString:
        return value.toString();
    case QMetaType::QChar:
        return QString(value.toChar());
    case QMetaType::QUrl:
        return value.toUrl().toString();
    // An invalid date becomes null with ok still true; a valid one is moved to UTC.
    case QMetaType::QDateTime: {
        const QDateTime dt = value.toDateTime();
        if (!dt.isValid())
            return {};
        return dt.toUTC();
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        QVariantList out;
        const QVariantList in = value.toList();
        out.reserve(in.size());
        // Elements are normalised recursively, so nested lists work too; the first rejected
        // element makes the whole list null with ok false.
        for (const QVariant& item : in) {
            out.append(normalizedConstant(item, ok));
            if (!*ok)
                return {};
        }
        return out;
    }
    default:
        *ok = false;
        return {};
    }
}

Expression::Expression() : m_node(nullConstantNode()) {}

Expression::Expression(std::shared_ptr<const ExpressionNode> node) : m_node(std::move(node)) {}

Expression Expression::constant(const QVariant& value)
{
    // ok is not checked because a rejected value already comes back as null, so constant() quietly
    // gives a null constant for unsupported input.
    bool ok = false;
    ExpressionNode node;
    node.constant = normalizedConstant(value, &ok);
    return ExpressionNode::wrap(std::move(node));
}

Expression Expression::evaluatedObject()
{
    // Built once as a function-local static; every caller shares the same node, so comparisons
    // with SELF succeed on the pointer test.
    static const Expression self = [] {
        ExpressionNode node;
        node.type = ExpressionType::EvaluatedObject;
        return ExpressionNode::wrap(std::move(node));
    }();
    return self;
}

Expression Expression::variable(const QString& name)
{
    ExpressionNode node;
    node.type = ExpressionType::Variable;
    node.name = name;
    return ExpressionNode::wrap(std::move(node));
}

Expression Expression::keyPath(const QString& path)
{
    if (path.isEmpty())
        return evaluatedObject();
    // "a.b" becomes keys ["a", "b"] on the evaluated object.
    return keyPath(evaluatedObject(), path.split(u'.'));
}

Expression Expression::keyPath(const Expression& operand, const QStringList& keys)
{
    if (keys.isEmpty())
        return operand;
    // "a.b" followed by ".c" is one key path "a.b.c", so that every way of
    // building the same path gives the same tree.
    if (operand.type() == ExpressionType::KeyPath)
        return keyPath(operand.operand(), operand.keys() + keys);
    ExpressionNode node;
    node.type = ExpressionType::KeyPath;
    // Example: keyPath(keyPath("a.b"), {"c"}) reaches this point with operand SELF and keys [a, b,
    // c].
    node.operand = operand.m_node;
    node.keys = keys;
    return ExpressionNode::wrap(std::move(node));
}

Expression Expression::function(const QString& name, const Expression& operand)
{
    ExpressionNode node;
    node.type = ExpressionType::Function;
    node.name = name;
    node.operand = operand.m_node;
    return ExpressionNode::wrap(std::move(node));
}

Expression Expression::subquery(const Expression& collection, const QString& variable,
                                const Predicate& predicate)
{
    ExpressionNode node;
    node.type = ExpressionType::Subquery;
    node.operand = collection.m_node;
    node.name = variable;
    node.predicate = PredicateNode::of(predicate);
    return ExpressionNode::wrap(std::move(node));
}

Expression Expression::aggregate(const QList<Expression>& elements)
{
    // A list of constants is a constant: "{1, 2}" and "%@" with a list argument
    // print alike, so they must be the same tree.
    bool allConstant = true;
    // An empty element list counts as all-constant and becomes an empty constant list.
    for (const Expression& e : elements)
        allConstant = allConstant && e.type() == ExpressionType::ConstantValue;
    if (allConstant) {
        QVariantList values;
        values.reserve(elements.size());
        for (const Expression& e : elements)
            values.append(e.constantValue());
        ExpressionNode node;
        node.constant = values;
        return ExpressionNode::wrap(std::move(node));
    }
    ExpressionNode node;
    node.type = ExpressionType::Aggregate;
    node.elements = elements;
    return ExpressionNode::wrap(std::move(node));
}

ExpressionType Expression::type() const
{
    return m_node->type;
}
QVariant Expression::constantValue() const
{
    return m_node->constant;
}
QString Expression::variableName() const
{
    return m_node->name;
}
QStringList Expression::keys() const
{
    return m_node->keys;
}
QString Expression::keyPath() const
{
    return m_node->keys.join(u'.');
}
QString Expression::functionName() const
{
    // name also holds the variable of Variable and Subquery nodes, so it is only reported for
    // Function nodes.
    return m_node->type == ExpressionType::Function ? m_node->name : QString();
}
Expression Expression::operand() const
{
    // A node with no operand reads as SELF, which lets operator== compare operands without null
    // checks.
    return m_node->operand ? Expression(m_node->operand) : evaluatedObject();
}
Predicate Expression::predicate() const
{
    return m_node->predicate ? PredicateNode::fromNode(m_node->predicate) : Predicate();
}
QList<Expression> Expression::elements() const
{
    return m_node->elements;
}

bool operator==(const Expression& a, const Expression& b)
{
    const ExpressionNode* x = a.m_node.get();
    const ExpressionNode* y = b.m_node.get();
    // Shared nodes, such as the singletons above, short-circuit here without a walk.
    if (x == y)
        return true;
    if (x->type != y->type)
        return false;
    switch (x->type) {
    case ExpressionType::ConstantValue:
        return constantsEqual(x->constant, y->constant);
    case ExpressionType::EvaluatedObject:
        return true;
    case ExpressionType::Variable:
        return x->name == y->name;
    case ExpressionType::KeyPath:
        return x->keys == y->keys && a.operand() == b.operand();
    case ExpressionType::Function:
        return x->name == y->name && a.operand() == b.operand();
    case ExpressionType::Subquery:
        return x->name == y->name && a.operand() == b.operand() && a.predicate() == b.predicate();
    case ExpressionType::Aggregate:
        // QList equality calls this operator on each element pair, so the comparison recurses
        // through the elements.
        return x->elements == y->elements;
    }
    // Reached only for a type value outside the listed enumerators.
    return false;
}

} // namespace quillfold::predicate

namespace quillfold::predicate {

namespace {

// After normalisation these are the only integer-like types, so bool counts as an integer here.
bool isIntegral(const QVariant& v)
{
    const int t = v.typeId();
    return t == QMetaType::Bool || t == QMetaType::LongLong || t == QMetaType::ULongLong;
}

} // namespace

// Structural equality of normalised constants. YES and 1 are the same constant
// because they print the same; a double never equals an integer, and doubles
// compare bit for bit in sign so that 0.0 and -0.0 (printed differently) differ.
bool constantsEqual(const QVariant& a, const QVariant& b)
{
    if (a.isNull() || b.isNull())
        return a.isNull() && b.isNull();
    // Example: true against 1LL: both are integral and signed, and toLongLong gives 1 for both, so
    // they are equal.
    if (isIntegral(a) && isIntegral(b)) {
        const bool aUnsigned = a.typeId() == QMetaType::ULongLong;
        const bool bUnsigned = b.typeId() == QMetaType::ULongLong;
        if (aUnsigned != bUnsigned)
            return false; // normalisation keeps values that fit a qlonglong signed
        return aUnsigned ? a.toULongLong() == b.toULongLong() : a.toLongLong() == b.toLongLong();
    }
    // A double against an integer lands here: for 1.0 against 1LL the types are Double and
    // LongLong, so the result is false.
    if (a.typeId() != b.typeId())
        return false;
    switch (a.typeId()) {
    case QMetaType::Double: {
        const double x = a.toDouble();
        const double y = b.toDouble();
        // 0.0 == -0.0 holds numerically, but the sign bits differ, so the two constants are
        // unequal.
        return x == y && std::signbit(x) == std::signbit(y);
    }
    case QMetaType::QString:
        return a.toString() == b.toString();
    case QMetaType::QDateTime:
        // Comparing epoch milliseconds compares instants regardless of how each time zone is
        // represented.
        return a.toDateTime().toMSecsSinceEpoch() == b.toDateTime().toMSecsSinceEpoch();
    case QMetaType::QVariantList: {
        const QVariantList x = a.toList();
        const QVariantList y = b.toList();
        if (x.size() != y.size())
            return false;
        for (qsizetype i = 0; i < x.size(); ++i) {
            if (!constantsEqual(x.at(i), y.at(i)))
                return false;
        }
        return true;
    }
    default:
        // The remaining types are compared with QVariant's own equality.
        return a == b;
    }
}

} // namespace quillfold::predicate
