#pragma once

// Predicates: filter conditions written as format text, e.g.
//
//     SUBQUERY(tags, $x, $x.string LIKE[c] "news*").@count > 0 AND label == 3
//
// Grammar (keywords are case-insensitive):
//
//   predicate  := or
//   or         := and (("OR" | "||") and)*
//   and        := not (("AND" | "&&") not)*
//   not        := ("NOT" | "!") not | "(" predicate ")" | "TRUEPREDICATE" | "FALSEPREDICATE"
//               | comparison
//   comparison := ["ANY" | "SOME" | "ALL" | "NONE"] expression operator [options] expression
//   operator   := "==" | "=" | "!=" | "<>" | "<" | "<=" | "=<" | ">" | ">=" | "=>"
//               | "BETWEEN" | "LIKE" | "CONTAINS" | "BEGINSWITH" | "ENDSWITH" | "MATCHES" | "IN"
//   options    := "[" letters from c (case-insensitive), d (diacritic-insensitive) "]"
//   expression := primary ("." key | "." "@" ("count" | "sum" | "avg" | "min" | "max"))*
//   primary    := key | "SELF" | "$" name | string | number | "YES" | "NO" | "TRUE" | "FALSE"
//               | "nil" | "NULL" | "{" [expression ("," expression)*] "}"
//               | "(" expression ")" | "(" expression ("," expression)+ ")"
//               | "SUBQUERY" "(" expression "," "$" name "," predicate ")"
//               | "CAST" "(" number "," "\"NSDate\"" ")"  (seconds since 2001-01-01 UTC)
//               | argument
//   argument   := "%@" (any value) | "%K" (a key path) | "%d" "%i" "%u" "%ld" "%lu" "%lld"
//               | "%llu" (an integer) | "%f" "%lf" (a double)
//
// A key is letters, digits and '_'; "#key" escapes a key that is a keyword.
// Strings take single or double quotes and backslash escapes (\n \t \r, and any
// other character stands for itself). A quoted "...%@..." takes the argument's
// text in place of the %@ (write \%@ for the literal characters). Arguments
// always enter as values: their characters are never read as syntax.
// NONE is stored as NOT ANY. A parenthesis in front of a predicate starts a
// nested predicate unless the matching ')' is followed by an operator or '.'.
//
// toString() prints the canonical form: "==", "!=", "<=", ">=", upper-case
// keywords, options as "[cd]", strings in double quotes, YES/NO as 1/0, dates as
// CAST(<seconds>, "NSDate"), constant lists as {a, b}, AND and OR nested in
// another compound in parentheses. The text depends only on the predicate, so it can serve as a
// fingerprint, and reading it back gives an equal predicate.

#include "predicate/Expression.h"
#include "predicate/PredicateResult.h"

#include <QFlags>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>

namespace quillfold::predicate {

struct PredicateNode;

enum class PredicateType
{
    True,
    False,
    Comparison,
    Compound
};

// Numbered by the established convention, so logged values read the same.
enum class ComparisonOperator
{
    LessThan = 0,
    LessThanOrEqualTo = 1,
    GreaterThan = 2,
    GreaterThanOrEqualTo = 3,
    EqualTo = 4,
    NotEqualTo = 5,
    Matches = 6,
    Like = 7,
    BeginsWith = 8,
    EndsWith = 9,
    In = 10,
    CustomSelector = 11,
    Contains = 99,
    Between = 100
};

enum class ComparisonModifier
{
    Direct = 0,
    All = 1,
    Any = 2
};

enum class ComparisonOption
{
    CaseInsensitive = 1,
    DiacriticInsensitive = 2
};
Q_DECLARE_FLAGS(ComparisonOptions, ComparisonOption)

enum class CompoundType
{
    Not = 0,
    And = 1,
    Or = 2
};

// An immutable predicate tree, cheap to copy. The default is TRUEPREDICATE.
class Predicate
{
public:
    Predicate();

    // Reads format text; arguments fill %@, %K, %d ... in order. Too few or too
    // many arguments is an error.
    static PredicateResult<Predicate> parse(QStringView format, const QVariantList& arguments = {});

    static Predicate truePredicate();
    static Predicate falsePredicate();
    static Predicate comparison(const Expression& left, ComparisonOperator op, const Expression& right,
                                ComparisonModifier modifier = ComparisonModifier::Direct,
                                ComparisonOptions options = {});
    static Predicate notPredicate(const Predicate& predicate);
    // No subpredicates give TRUEPREDICATE (AND) or FALSEPREDICATE (OR); one gives itself.
    static Predicate andPredicate(const QList<Predicate>& subpredicates);
    static Predicate orPredicate(const QList<Predicate>& subpredicates);

    PredicateType type() const;

    // Comparison parts.
    Expression leftExpression() const;
    Expression rightExpression() const;
    ComparisonOperator comparisonOperator() const;
    ComparisonModifier comparisonModifier() const;
    ComparisonOptions options() const;

    // Compound parts; NOT has exactly one subpredicate, AND and OR two or more.
    CompoundType compoundType() const;
    QList<Predicate> subpredicates() const;

    // Canonical format text (see the top of this file).
    QString toString() const;

    // Replaces every free $variable by the value given for its name (without '$');
    // variables bound by an enclosing SUBQUERY stay. A free variable without a
    // value, or a value of an unsupported type, is an error.
    PredicateResult<Predicate> withSubstitutionVariables(const QVariantHash& variables) const;

    // Names (without '$') of the free variables, sorted, each once.
    QStringList variableNames() const;

    friend bool operator==(const Predicate& a, const Predicate& b);
    friend bool operator!=(const Predicate& a, const Predicate& b) { return !(a == b); }

private:
    explicit Predicate(std::shared_ptr<const PredicateNode> node);
    std::shared_ptr<const PredicateNode> m_node;
    friend struct PredicateNode;
};

// Names used in logs and in the printed text ("==", "BEGINSWITH", ...).
QString operatorName(ComparisonOperator op);

} // namespace quillfold::predicate

Q_DECLARE_OPERATORS_FOR_FLAGS(quillfold::predicate::ComparisonOptions)
