/*
 * Builds and inspects immutable predicate trees. Each Predicate holds a shared pointer to a const
 * PredicateNode, and the factory functions fill in a node and hand it to PredicateNode::wrap.
 * Default and true predicates share one static node, and false predicates share one static
 * instance. Substitution walks expressions and predicates recursively and rebuilds the tree with
 * free variables replaced by constants, while a stack of subquery variable names protects bound
 * ones. collectVariables makes the same walk without building anything, only gathering free names,
 * and equality checks node identity before comparing structure.
 */
#include "predicate/Predicate.h"

#include "predicate/Nodes_p.h"

#include <algorithm>

namespace quillfold::predicate {

namespace {

// The header's rule that the default predicate is TRUEPREDICATE relies on a default PredicateNode
// reading as True. The function-local static is built once, on first call, and every default
// Predicate points at it, so comparing two of them ends at the pointer check.
const std::shared_ptr<const PredicateNode>& trueNode()
{
    static const auto node = std::make_shared<const PredicateNode>();
    return node;
}

// Unlike andPredicate and orPredicate, this never collapses an empty or one-element list, so
// Substitution keeps the shape of the compound it copies.
Predicate compound(CompoundType type, const QList<Predicate>& subpredicates)
{
    PredicateNode node;
    node.type = PredicateType::Compound;
    node.compound = type;
    node.subpredicates = subpredicates;
    return PredicateNode::wrap(std::move(node));
}

// Rebuilds a tree with its free variables replaced; bound holds the variables of
// the enclosing subqueries, which must stay.
struct Substitution
{
    // A reference into the caller's hash, which must outlive the walk.
    const QVariantHash& values;
    // A stack of the variables of the enclosing subqueries: pushed on entering a SUBQUERY
    // predicate and popped on leaving it.
    QStringList bound;
    std::optional<PredicateError> error;

    Expression apply(const Expression& e)
    {
        switch (e.type()) {
        case ExpressionType::ConstantValue:
        case ExpressionType::EvaluatedObject:
            return e;
        case ExpressionType::Variable: {
            const QString name = e.variableName();
            // A bound name stays even when the hash has a value for it: in SUBQUERY(tags, $x,
            // $x.string == $y) with {x: 1, y: 2}, only $y becomes 2.
            if (bound.contains(name))
                return e;
            const auto it = values.constFind(name);
            if (it == values.constEnd()) {
                // The variable is returned unchanged so the walk can finish; the caller throws the
                // tree away because an error is set.
                fail(QStringLiteral("unresolved variable $") + name);
                return e;
            }
            bool ok = false;
            // A value that cannot be normalised still yields a constant here, but the recorded
            // error makes the caller discard the result.
            const QVariant value = normalizedConstant(*it, &ok);
            if (!ok)
                fail(QStringLiteral("unsupported value for variable $") + name);
            return Expression::constant(value);
        }
        case ExpressionType::KeyPath:
            return Expression::keyPath(apply(e.operand()), e.keys());
        case ExpressionType::Function:
            return Expression::function(e.functionName(), apply(e.operand()));
        case ExpressionType::Subquery: {
            // The collection is rewritten before the subquery's name is pushed, so a same-named
            // variable inside the collection is treated as free.
            const Expression collection = apply(e.operand());
            bound.append(e.variableName());
            const Predicate p = apply(e.predicate());
            // Popping restores the scope for sibling expressions, and pairing with the append lets
            // nested subqueries reuse the same name.
            bound.removeLast();
            return Expression::subquery(collection, e.variableName(), p);
        }
        case ExpressionType::Aggregate: {
            QList<Expression> elements;
            for (const Expression& element : e.elements())
                elements.append(apply(element));
            return Expression::aggregate(elements);
        }
        }
        return e;
    }

    Predicate apply(const Predicate& p)
    {
        switch (p.type()) {
        case PredicateType::True:
        case PredicateType::False:
            return p;
        case PredicateType::Comparison:
            // Only the two expressions are rewritten; operator, modifier and options carry over.
            return Predicate::comparison(apply(p.leftExpression()), p.comparisonOperator(),
                                         apply(p.rightExpression()), p.comparisonModifier(), p.options());
        case PredicateType::Compound: {
            QList<Predicate> subs;
            for (const Predicate& sub : p.subpredicates())
                subs.append(apply(sub));
            return compound(p.compoundType(), subs);
        }
        }
        return p;
    }

    // Only the first failure is kept, in walk order (left before right, subpredicates in order),
    // so the message names the first problem met.
    void fail(const QString& message)
    {
        if (!error)
            error = PredicateError{-1, message};
    }
};

// Needed because the expression and predicate overloads recurse into each other.
void collectVariables(const Predicate& p, QStringList& bound, QStringList& out);

// Appends every free occurrence, duplicates included; variableNames sorts and removes the
// duplicates afterwards.
void collectVariables(const Expression& e, QStringList& bound, QStringList& out)
{
    switch (e.type()) {
    case ExpressionType::ConstantValue:
    case ExpressionType::EvaluatedObject:
        return;
    case ExpressionType::Variable:
        if (!bound.contains(e.variableName()))
            out.append(e.variableName());
        return;
    case ExpressionType::KeyPath:
    case ExpressionType::Function:
        collectVariables(e.operand(), bound, out);
        return;
    case ExpressionType::Subquery:
        collectVariables(e.operand(), bound, out);
        bound.append(e.variableName());
        collectVariables(e.predicate(), bound, out);
        bound.removeLast();
        return;
    case ExpressionType::Aggregate:
        for (const Expression& element : e.elements())
            collectVariables(element, bound, out);
        return;
    }
}

void collectVariables(const Predicate& p, QStringList& bound, QStringList& out)
{
    // TRUEPREDICATE and FALSEPREDICATE have no expressions, so they add nothing.
    if (p.type() == PredicateType::Comparison) {
        collectVariables(p.leftExpression(), bound, out);
        collectVariables(p.rightExpression(), bound, out);
    } else if (p.type() == PredicateType::Compound) {
        for (const Predicate& sub : p.subpredicates())
            collectVariables(sub, bound, out);
    }
}

} // namespace

Predicate::Predicate() : m_node(trueNode()) {}

Predicate::Predicate(std::shared_ptr<const PredicateNode> node) : m_node(std::move(node)) {}

Predicate Predicate::truePredicate()
{
    return Predicate();
}

Predicate Predicate::falsePredicate()
{
    // Built once on first call; every copy of falsePredicate shares this node.
    static const Predicate p = [] {
        PredicateNode node;
        node.type = PredicateType::False;
        return PredicateNode::wrap(std::move(node));
    }();
    return p;
}

Predicate Predicate::comparison(const Expression& left, ComparisonOperator op, const Expression& right,
                                ComparisonModifier modifier, ComparisonOptions options)
{
    PredicateNode node;
    node.type = PredicateType::Comparison;
    node.left = left;
    node.right = right;
    node.op = op;
    node.modifier = modifier;
    node.options = options;
    return PredicateNode::wrap(std::move(node));
}

Predicate Predicate::notPredicate(const Predicate& predicate)
{
    return compound(CompoundType::Not, {predicate});
}

Predicate Predicate::andPredicate(const QList<Predicate>& subpredicates)
{
    // With no subpredicates, AND gives TRUEPREDICATE. With one, the subpredicate itself is
    // returned, so no AND ever holds fewer than two.
    if (subpredicates.isEmpty())
        return truePredicate();
    if (subpredicates.size() == 1)
        return subpredicates.first();
    return compound(CompoundType::And, subpredicates);
}

Predicate Predicate::orPredicate(const QList<Predicate>& subpredicates)
{
    // The same collapsing as AND, with FALSEPREDICATE as the result for an empty list.
    if (subpredicates.isEmpty())
        return falsePredicate();
    if (subpredicates.size() == 1)
        return subpredicates.first();
    return compound(CompoundType::Or, subpredicates);
}

// Each accessor returns the node field whatever the type, so reading comparison parts of a
// compound gives the node's defaults.
PredicateType Predicate::type() const
{
    return m_node->type;
}
Expression Predicate::leftExpression() const
{
    return m_node->left;
}
Expression Predicate::rightExpression() const
{
    return m_node->right;
}
ComparisonOperator Predicate::comparisonOperator() const
{
    return m_node->op;
}
ComparisonModifier Predicate::comparisonModifier() const
{
    return m_node->modifier;
}
ComparisonOptions Predicate::options() const
{
    return m_node->options;
}
CompoundType Predicate::compoundType() const
{
    return m_node->compound;
}
QList<Predicate> Predicate::subpredicates() const
{
    return m_node->subpredicates;
}

PredicateResult<Predicate> Predicate::withSubstitutionVariables(const QVariantHash& variables) const
{
    Substitution substitution{variables, {}, std::nullopt};
    Predicate result = substitution.apply(*this);
    // Any error drops the partly rebuilt tree and returns only the error.
    if (substitution.error)
        return *substitution.error;
    return result;
}

QStringList Predicate::variableNames() const
{
    QStringList bound;
    QStringList names;
    collectVariables(*this, bound, names);
    // Sorting brings duplicates together so unique can drop them: [b, a, b] becomes [a, b, b],
    // then [a, b].
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// Shared nodes are equal at once; otherwise the trees are compared by structure. True and False
// match on type alone, and subpredicate lists compare element by element through this same
// operator.
bool operator==(const Predicate& a, const Predicate& b)
{
    const PredicateNode* x = a.m_node.get();
    const PredicateNode* y = b.m_node.get();
    if (x == y)
        return true;
    if (x->type != y->type)
        return false;
    switch (x->type) {
    case PredicateType::True:
    case PredicateType::False:
        return true;
    case PredicateType::Comparison:
        return x->op == y->op && x->modifier == y->modifier && x->options == y->options &&
               x->left == y->left && x->right == y->right;
    case PredicateType::Compound:
        return x->compound == y->compound && x->subpredicates == y->subpredicates;
    }
    return false;
}

} // namespace quillfold::predicate
