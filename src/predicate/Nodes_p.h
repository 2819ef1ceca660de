#pragma once

// Node layouts behind Expression and Predicate; private to the library.

#include "predicate/Expression.h"
#include "predicate/Predicate.h"

namespace quillfold::predicate {

struct ExpressionNode
{
    ExpressionType type = ExpressionType::ConstantValue;
    QVariant constant;
    // Variable name, function name, or the variable a subquery binds.
    QString name;
    QStringList keys;
    // Key path base, function argument or subquery collection.
    std::shared_ptr<const ExpressionNode> operand;
    // A pointer rather than a Predicate: default nodes of both kinds are built
    // from each other's defaults otherwise.
    std::shared_ptr<const PredicateNode> predicate;
    QList<Expression> elements;

    static Expression wrap(ExpressionNode node)
    {
        return Expression(std::make_shared<const ExpressionNode>(std::move(node)));
    }
    static const std::shared_ptr<const ExpressionNode>& of(const Expression& e) { return e.m_node; }
};

struct PredicateNode
{
    PredicateType type = PredicateType::True;
    Expression left;
    Expression right;
    ComparisonOperator op = ComparisonOperator::EqualTo;
    ComparisonModifier modifier = ComparisonModifier::Direct;
    ComparisonOptions options;
    CompoundType compound = CompoundType::And;
    QList<Predicate> subpredicates;

    static Predicate wrap(PredicateNode node)
    {
        return Predicate(std::make_shared<const PredicateNode>(std::move(node)));
    }
    static const std::shared_ptr<const PredicateNode>& of(const Predicate& p) { return p.m_node; }
    static Predicate fromNode(std::shared_ptr<const PredicateNode> node)
    {
        return Predicate(std::move(node));
    }
};

// Milliseconds from 1970-01-01 to 2001-01-01 UTC, the origin of dates in format text.
constexpr qint64 ReferenceDateMSecs = 978307200000LL;

// Keywords that a key must escape with '#'.
const QStringList& reservedWords();

// Constant values printed as format text (Printer.cpp).
QString formatConstant(const QVariant& value);
bool constantsEqual(const QVariant& a, const QVariant& b);

} // namespace quillfold::predicate
