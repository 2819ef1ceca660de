#pragma once

#include "predicate/Predicate.h"
#include "predicate/Value.h"

#include <QVariantHash>

namespace quillfold::predicate {

// In-memory evaluation against objects seen through KeyValueObject.
//
// - Key paths walk through to-one objects; a key applied to a list maps over it
//   ("tags.string" gives the list of tag strings). A key on null or on a scalar
//   gives null.
// - Free $variables take their value from variables (a missing one is null);
//   SUBQUERY binds its variable to each element of the collection.
// - "== nil" matches null; other comparisons with null are false, "!=" is the
//   negation of "==".
// - Numbers compare by value across bool, integer and double; dates as points in
//   time; strings by code unit, after [c] case folding and [d] removal of
//   combining marks (both on the canonical decomposition).
// - LIKE: '*' any run, '?' one character (with its combining marks), '\' makes
//   the next character literal; the whole string must match. MATCHES: whole-string
//   regular expression. IN: membership in a list, or substring of a string.
//   CONTAINS: substring, or membership when the left side is a list.
//   BETWEEN {lo, hi}: inclusive at both ends.
// - ANY/ALL test each element of the left list; ALL of an empty list is true.
//
// Each evaluation has a budget of steps (key lookups, list elements,
// comparisons), so a pathological stored predicate (nested subqueries over large
// collections) cannot hang the caller; running out makes the predicate false
// (tryEvaluate reports it as an error).
inline constexpr qint64 DefaultStepBudget = 10'000'000;

bool evaluate(const Predicate& predicate, const KeyValueObject* object, const QVariantHash& variables = {});
bool evaluate(const Predicate& predicate, const Value& object, const QVariantHash& variables = {});
PredicateResult<bool> tryEvaluate(const Predicate& predicate, const Value& object,
                                  const QVariantHash& variables = {}, qint64 stepBudget = DefaultStepBudget);

// The value of one expression, e.g. to read a key path or a subquery count.
Value evaluateExpression(const Expression& expression, const Value& object,
                         const QVariantHash& variables = {});

// A text as comparisons with these options see it (canonical decomposition, then
// combining marks removed for [d] and case folding for [c]); unchanged without options.
QString foldForComparison(const QString& text, ComparisonOptions options);

// LIKE pattern matching on its own ('*', '?', '\'), with the same options.
bool matchesLike(const QString& text, const QString& pattern, ComparisonOptions options = {});

} // namespace quillfold::predicate
