#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>

namespace quillfold::predicate {

class Predicate;
struct ExpressionNode;

// The numbering follows the established convention so that logged kinds read the
// same as elsewhere; the gaps are kinds this library does not produce.
enum class ExpressionType
{
    ConstantValue = 0,
    EvaluatedObject = 1,
    Variable = 2,
    KeyPath = 3,
    Function = 4,
    Subquery = 13,
    Aggregate = 14
};

// One side of a comparison: an immutable tree, cheap to copy.
//
// - ConstantValue: constantValue() is null, bool, qlonglong, qulonglong, double,
//   QString, QDateTime (UTC) or a QVariantList of such values.
// - EvaluatedObject: the object the predicate runs on (SELF).
// - Variable: variableName() without the '$'.
// - KeyPath: keys() walked from operand(); the operand is EvaluatedObject for a
//   plain "a.b", a Variable for "$x.a", or any other expression.
// - Function: a collection operator: functionName() is "count", "sum", "avg", "min"
//   or "max", applied to operand() (as in "tags.@count", "SUBQUERY(...).@count").
// - Subquery: operand() is the collection, variableName() the bound variable,
//   predicate() the condition on each element.
// - Aggregate: elements() for a {a, b} list with at least one non-constant
//   element; a list of constants is folded into one ConstantValue list.
class Expression
{
public:
    // A null constant.
    Expression();

    // A value outside the supported types becomes null (see normalizedConstant).
    static Expression constant(const QVariant& value);
    static Expression evaluatedObject();
    static Expression variable(const QString& name);
    // path is split at '.'; an empty path is the evaluated object. Keys should
    // be made of letters, digits and '_' so that the printed text reads back.
    static Expression keyPath(const QString& path);
    static Expression keyPath(const Expression& operand, const QStringList& keys);
    static Expression function(const QString& name, const Expression& operand);
    static Expression subquery(const Expression& collection, const QString& variable,
                               const Predicate& predicate);
    static Expression aggregate(const QList<Expression>& elements);

    ExpressionType type() const;
    QVariant constantValue() const;
    QString variableName() const;
    QStringList keys() const;
    // keys() joined with '.'.
    QString keyPath() const;
    QString functionName() const;
    Expression operand() const;
    Predicate predicate() const;
    QList<Expression> elements() const;

    // Format text of this expression alone.
    QString toString() const;

    friend bool operator==(const Expression& a, const Expression& b);
    friend bool operator!=(const Expression& a, const Expression& b) { return !(a == b); }

private:
    explicit Expression(std::shared_ptr<const ExpressionNode> node);
    std::shared_ptr<const ExpressionNode> m_node;
    friend struct ExpressionNode;
};

// Brings a value into the closed set of constant types above: QStringList and
// QVariantList become lists, integers widen to qlonglong (qulonglong only above
// its range), float becomes double, QUrl becomes its text, an invalid QDateTime
// becomes null. Sets *ok to false for non-finite numbers and other types.
QVariant normalizedConstant(const QVariant& value, bool* ok);

} // namespace quillfold::predicate
