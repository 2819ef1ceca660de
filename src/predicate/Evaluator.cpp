/*
 * Evaluates predicates and expressions in memory over objects, lists and scalars. The private
 * Evaluator walks a predicate tree through test and value, resolves key paths and variables, runs
 * collection functions and subqueries, and compares numbers, strings folded by the comparison
 * options, dates and byte arrays. Every step spends from a budget; once it is below zero, results
 * turn false or null. Each public function makes a fresh Evaluator: evaluate treats a spent budget
 * as false, tryEvaluate reports it as an error and evaluateExpression as null.
 */
#include "predicate/Evaluator.h"

#include <QDateTime>
#include <QRegularExpression>

#include <optional>

using namespace Qt::StringLiterals;

namespace quillfold::predicate {

namespace {

// Bool and the char types count as numbers, so true equals 1 and a char equals its code.
bool isNumber(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Long:
    case QMetaType::ULong:
        return true;
    default:
        return false;
    }
}

bool isIntegral(const QVariant& v)
{
    return isNumber(v) && v.typeId() != QMetaType::Double && v.typeId() != QMetaType::Float;
}

// long double holds every 64-bit integer exactly where it matters (x86-64, aarch64).
long double toNumber(const QVariant& v)
{
    // Unsigned types convert through toULongLong, so 2^64-1 stays positive instead of becoming -1;
    // every other type goes through toLongLong.
    switch (v.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
        return v.toDouble();
    case QMetaType::ULongLong:
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::UShort:
    case QMetaType::UChar:
        return static_cast<long double>(v.toULongLong());
    default:
        return static_cast<long double>(v.toLongLong());
    }
}

bool isString(const QVariant& v)
{
    return v.typeId() == QMetaType::QString;
}

std::optional<QDateTime> toDate(const QVariant& v)
{
    // Invalid values give none, so they compare with nothing; a QDate counts as the start of that
    // day in local time.
    if (v.typeId() == QMetaType::QDateTime && v.toDateTime().isValid())
        return v.toDateTime();
    if (v.typeId() == QMetaType::QDate && v.toDate().isValid())
        return v.toDate().startOfDay();
    return std::nullopt;
}

bool isMark(char32_t c)
{
    const QChar::Category category = QChar::category(c);
    return category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining ||
           category == QChar::Mark_Enclosing;
}

QString prepare(const QString& s, ComparisonOptions options)
{
    // No options returns the text as is. Otherwise it is decomposed even for case alone: "é"
    // becomes "e" plus a combining accent, so dropping marks leaves "e", and case folding comes
    // after.
    if (!options)
        return s;
    QString text = s.normalized(QString::NormalizationForm_D);
    if (options & ComparisonOption::DiacriticInsensitive) {
        QString stripped;
        stripped.reserve(text.size());
        for (const char32_t c : QStringView(text).toUcs4()) {
            if (!isMark(c))
                stripped += QString::fromUcs4(&c, 1);
        }
        text = stripped;
    }
    if (options & ComparisonOption::CaseInsensitive)
        text = text.toCaseFolded();
    return text;
}

// Splits text into characters: one code point with the combining marks after it.
QStringList characters(const QString& text)
{
    // A mark with no character before it starts a character of its own.
    QStringList out;
    const QList<uint> codePoints = text.toUcs4();
    for (const uint c : codePoints) {
        const char32_t cp = c;
        const QString piece = QString::fromUcs4(&cp, 1);
        if (!out.isEmpty() && isMark(cp))
            out.last() += piece;
        else
            out.append(piece);
    }
    return out;
}

struct PatternItem
{
    enum Kind
    {
        Literal,
        AnyOne,
        AnyRun
    } kind;
    QString literal;
};

bool likeMatch(const QString& text, const QString& pattern)
{
    const QStringList chars = characters(text);
    QList<PatternItem> items;
    const QStringList patternChars = characters(pattern);
    // '*' matches any run, '?' one character, and a backslash makes the next character literal; a
    // trailing backslash is itself literal. Items are whole characters, so '?' takes a letter
    // together with its marks.
    for (qsizetype i = 0; i < patternChars.size(); ++i) {
        const QString& c = patternChars.at(i);
        if (c == u"*")
            items.append(PatternItem{PatternItem::AnyRun, {}});
        else if (c == u"?")
            items.append(PatternItem{PatternItem::AnyOne, {}});
        else if (c == u"\\" && i + 1 < patternChars.size())
            items.append(PatternItem{PatternItem::Literal, patternChars.at(++i)});
        else
            items.append(PatternItem{PatternItem::Literal, c});
    }
    // Greedy match that remembers only the last '*': linear in practice and at
    // worst text length times pattern length, never exponential.
    qsizetype t = 0, p = 0, starP = -1, starT = 0;
    // On a mismatch after a '*', the star takes one more character and matching resumes after it.
    // "abcbd" against a*bd: a matches, the star starts empty, b matches, c fails against d, so the
    // star grows to "b" and then "bc" before b and d match the rest.
    while (t < chars.size()) {
        if (p < items.size() && items.at(p).kind != PatternItem::AnyRun &&
            (items.at(p).kind == PatternItem::AnyOne || items.at(p).literal == chars.at(t))) {
            ++t;
            ++p;
        } else if (p < items.size() && items.at(p).kind == PatternItem::AnyRun) {
            starP = p++;
            starT = t;
        } else if (starP >= 0) {
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    // Stars left at the end of the pattern match nothing, so "ab" matches "ab*".
    while (p < items.size() && items.at(p).kind == PatternItem::AnyRun)
        ++p;
    return p == items.size();
}

class Evaluator
{
public:
    // Keeps a reference to the variables, which must outlive the evaluator; the public functions
    // below build it on their own arguments.
    Evaluator(const QVariantHash& variables, qint64 budget) : m_variables(variables), m_budget(budget) {}

    // Spending the budget exactly is not exhaustion; only a step beyond it is.
    bool exhausted() const { return m_budget < 0; }

    bool test(const Predicate& p, const Value& self)
    {
        if (!spend())
            return false;
        switch (p.type()) {
        case PredicateType::True:
            return true;
        case PredicateType::False:
            return false;
        case PredicateType::Comparison:
            return testComparison(p, self);
        case PredicateType::Compound: {
            const QList<Predicate> subs = p.subpredicates();
            switch (p.compoundType()) {
            case CompoundType::Not:
                // An empty Not is false, and a sub-test that gave false because the budget ran out
                // does not turn into true.
                return !subs.isEmpty() && !test(subs.first(), self) && !exhausted();
            case CompoundType::And:
                for (const Predicate& sub : subs) {
                    if (!test(sub, self))
                        return false;
                }
                // And of no subpredicates is true and Or of none false; both answer false once the
                // budget is spent.
                return !exhausted();
            case CompoundType::Or:
                for (const Predicate& sub : subs) {
                    if (test(sub, self))
                        return !exhausted();
                }
                return false;
            }
        }
        }
        return false;
    }

    Value value(const Expression& e, const Value& self)
    {
        if (!spend())
            return {};
        switch (e.type()) {
        case ExpressionType::ConstantValue: {
            const QVariant constant = e.constantValue();
            // A list constant also spends one step per element.
            if (constant.typeId() == QMetaType::QVariantList && !spend(constant.toList().size()))
                return {};
            return Value(constant);
        }
        case ExpressionType::EvaluatedObject:
            return self;
        case ExpressionType::Variable:
            return variable(e.variableName());
        case ExpressionType::KeyPath: {
            // Keys apply one after another to the operand's value; over a list each key maps
            // element by element, so tags.string on three tags gives a list of three strings.
            Value current = value(e.operand(), self);
            for (const QString& key : e.keys())
                current = valueForKey(current, key);
            return current;
        }
        case ExpressionType::Function:
            return function(e.functionName(), value(e.operand(), self));
        case ExpressionType::Subquery:
            return subquery(e, self);
        case ExpressionType::Aggregate: {
            Value::List items;
            for (const Expression& element : e.elements())
                items.push_back(value(element, self));
            return Value(std::move(items));
        }
        }
        return {};
    }

private:
    bool spend(qint64 steps = 1)
    {
        m_budget -= steps;
        return m_budget >= 0;
    }

    Value variable(const QString& name) const
    {
        // Searches subquery bindings newest first, so an inner subquery's variable hides an outer
        // one of the same name, then the given variables; an unknown name is null.
        for (auto it = m_bound.crbegin(); it != m_bound.crend(); ++it) {
            if (it->first == name)
                return it->second;
        }
        const auto it = m_variables.constFind(name);
        return it == m_variables.constEnd() ? Value() : Value(*it);
    }

    Value valueForKey(const Value& v, const QString& key)
    {
        if (!spend())
            return {};
        // Anything neither an object nor a list yields null for every key.
        switch (v.type()) {
        case Value::Type::Object:
            return v.object()->valueForKey(key);
        case Value::Type::List: {
            Value::List mapped;
            mapped.reserve(v.list().size());
            for (const Value& item : v.list())
                mapped.push_back(valueForKey(item, key));
            return Value(std::move(mapped));
        }
        default:
            return {};
        }
    }

    // The elements a collection operator, quantifier or subquery runs over: a
    // list's items, a single value as itself, null as nothing.
    static Value::List elementsOf(const Value& v)
    {
        if (v.isList())
            return v.list();
        if (v.isNull())
            return {};
        return {v};
    }

    Value function(const QString& name, const Value& operand)
    {
        const Value::List items = elementsOf(operand);
        if (!spend(qint64(items.size())))
            return {};
        // count includes null elements: [1, null, 3] gives 3, while sum and avg skip nulls and
        // give 4 and 2.0.
        if (name == u"count")
            return Value(QVariant(qlonglong(items.size())));
        if (name == u"sum" || name == u"avg") {
            long double total = 0;
            bool integral = true;
            qlonglong count = 0;
            for (const Value& item : items) {
                if (item.isNull())
                    continue;
                // One non-null element that is not a number makes the whole result null.
                if (item.type() != Value::Type::Scalar || !isNumber(item.scalar()))
                    return {};
                integral = integral && isIntegral(item.scalar());
                total += toNumber(item.scalar());
                ++count;
            }
            if (name == u"avg")
                return count == 0 ? Value() : Value(QVariant(double(total / count)));
            // Stays an integer only when every element was integral and the total lies within
            // about ±9.2e18: 2 + 3 gives 5, 2 + 2.5 gives the double 4.5.
            const bool fits = total >= -9.2e18L && total <= 9.2e18L;
            return integral && fits ? Value(QVariant(qlonglong(total))) : Value(QVariant(double(total)));
        }
        if (name == u"min" || name == u"max") {
            const Value* best = nullptr;
            for (const Value& item : items) {
                if (item.isNull())
                    continue;
                if (!best) {
                    best = &item;
                    continue;
                }
                // Nulls are skipped, a tie keeps the earlier element, and any pair that does not
                // order makes the result null; no non-null element gives null.
                const std::optional<int> order = ordered(item, *best, {});
                if (!order)
                    return {};
                if ((name == u"min" && *order < 0) || (name == u"max" && *order > 0))
                    best = &item;
            }
            return best ? *best : Value();
        }
        return {};
    }

    Value subquery(const Expression& e, const Value& self)
    {
        const Value::List items = elementsOf(value(e.operand(), self));
        const Predicate predicate = e.predicate();
        Value::List matches;
        // One binding slot per subquery, overwritten for each element and removed afterwards; the
        // predicate sees self unchanged and the element only through the variable.
        m_bound.append({e.variableName(), Value()});
        for (const Value& item : items) {
            m_bound.last().second = item;
            if (test(predicate, self))
                matches.push_back(item);
            if (exhausted())
                break;
        }
        m_bound.removeLast();
        return Value(std::move(matches));
    }

    bool testComparison(const Predicate& p, const Value& self)
    {
        const Value left = value(p.leftExpression(), self);
        const Value right = value(p.rightExpression(), self);
        // Both sides are evaluated before the budget is checked, so a spent budget never reaches
        // the operators.
        if (exhausted())
            return false;
        const ComparisonOperator op = p.comparisonOperator();
        const ComparisonOptions options = p.options();
        switch (p.comparisonModifier()) {
        case ComparisonModifier::Direct:
            return compare(left, op, right, options);
        // Any over no elements is false; All over none is true unless the budget is spent.
        case ComparisonModifier::Any:
            for (const Value& item : elementsOf(left)) {
                if (compare(item, op, right, options))
                    return !exhausted();
            }
            return false;
        case ComparisonModifier::All:
            for (const Value& item : elementsOf(left)) {
                if (!compare(item, op, right, options))
                    return false;
            }
            return !exhausted();
        }
        return false;
    }

    bool equal(const Value& a, const Value& b, ComparisonOptions options)
    {
        if (!spend())
            return false;
        // Different kinds never equal each other, so the number 1 and the string "1" differ; lists
        // compare element by element and objects by identity.
        if (a.type() != b.type())
            return false;
        switch (a.type()) {
        case Value::Type::Null:
            return true;
        case Value::Type::Object:
            return a.object() == b.object();
        case Value::Type::List:
            if (a.list().size() != b.list().size())
                return false;
            for (size_t i = 0; i < a.list().size(); ++i) {
                if (!equal(a.list()[i], b.list()[i], options))
                    return false;
            }
            return true;
        case Value::Type::Scalar:
            break;
        }
        const QVariant& x = a.scalar();
        const QVariant& y = b.scalar();
        // Numbers compare as long double, so 1 equals 1.0 and true equals 1.
        if (isNumber(x) && isNumber(y))
            return toNumber(x) == toNumber(y);
        if (isString(x) && isString(y))
            return prepare(x.toString(), options) == prepare(y.toString(), options);
        const auto dx = toDate(x);
        const auto dy = toDate(y);
        if (dx && dy)
            return *dx == *dy;
        if (x.typeId() == QMetaType::QByteArray && y.typeId() == QMetaType::QByteArray)
            return x.toByteArray() == y.toByteArray();
        return false;
    }

    // Order of two scalars of comparable kinds; none for anything else.
    std::optional<int> ordered(const Value& a, const Value& b, ComparisonOptions options)
    {
        if (!spend() || a.type() != Value::Type::Scalar || b.type() != Value::Type::Scalar)
            return std::nullopt;
        const QVariant& x = a.scalar();
        const QVariant& y = b.scalar();
        if (isNumber(x) && isNumber(y)) {
            const long double nx = toNumber(x);
            const long double ny = toNumber(y);
            if (nx < ny)
                return -1;
            if (nx > ny)
                return 1;
            return nx == ny ? std::optional<int>(0) : std::nullopt; // NaN orders with nothing
        }
        if (isString(x) && isString(y)) {
            // Strings order by QString::compare on the prepared text, that is by UTF-16 code units
            // rather than by locale.
            const int c = prepare(x.toString(), options).compare(prepare(y.toString(), options));
            return c < 0 ? -1 : c > 0 ? 1 : 0;
        }
        const auto dx = toDate(x);
        const auto dy = toDate(y);
        if (dx && dy)
            return *dx < *dy ? -1 : *dx > *dy ? 1 : 0;
        return std::nullopt;
    }

    static bool bothStrings(const Value& a, const Value& b)
    {
        return a.type() == Value::Type::Scalar && b.type() == Value::Type::Scalar && isString(a.scalar()) &&
               isString(b.scalar());
    }

    bool compare(const Value& a, ComparisonOperator op, const Value& b, ComparisonOptions options)
    {
        if (!spend())
            return false;
        switch (op) {
        case ComparisonOperator::EqualTo:
            return equal(a, b, options);
        case ComparisonOperator::NotEqualTo:
            return !equal(a, b, options);
        case ComparisonOperator::LessThan:
        case ComparisonOperator::LessThanOrEqualTo:
        case ComparisonOperator::GreaterThan:
        case ComparisonOperator::GreaterThanOrEqualTo: {
            const std::optional<int> order = ordered(a, b, options);
            if (!order)
                return false;
            switch (op) {
            case ComparisonOperator::LessThan:
                return *order < 0;
            case ComparisonOperator::LessThanOrEqualTo:
                return *order <= 0;
            case ComparisonOperator::GreaterThan:
                return *order > 0;
            default:
                return *order >= 0;
            }
        }
        case ComparisonOperator::Between: {
            // Needs a two-element list and includes both ends: 5 between 1 and 5 gives low 1 and
            // high 0, so it matches.
            if (!b.isList() || b.list().size() != 2)
                return false;
            const std::optional<int> low = ordered(a, b.list()[0], options);
            const std::optional<int> high = ordered(a, b.list()[1], options);
            return low && high && *low >= 0 && *high <= 0;
        }
        case ComparisonOperator::In:
            // With a list, membership by equal; with two strings, whether the left is a substring
            // of the right, so "ell" IN "Hello" is true.
            if (b.isList()) {
                for (const Value& item : b.list()) {
                    if (equal(a, item, options))
                        return true;
                }
                return false;
            }
            if (bothStrings(a, b))
                return prepare(b.scalar().toString(), options)
                    .contains(prepare(a.scalar().toString(), options));
            return false;
        case ComparisonOperator::Contains:
            // The mirror of In: a list on the left holds an equal element, or the left string
            // contains the right one.
            if (a.isList()) {
                for (const Value& item : a.list()) {
                    if (equal(item, b, options))
                        return true;
                }
                return false;
            }
            if (bothStrings(a, b))
                return prepare(a.scalar().toString(), options)
                    .contains(prepare(b.scalar().toString(), options));
            return false;
        case ComparisonOperator::BeginsWith:
            return bothStrings(a, b) && prepare(a.scalar().toString(), options)
                                            .startsWith(prepare(b.scalar().toString(), options));
        case ComparisonOperator::EndsWith:
            return bothStrings(a, b) &&
                   prepare(a.scalar().toString(), options).endsWith(prepare(b.scalar().toString(), options));
        case ComparisonOperator::Like:
            if (!bothStrings(a, b))
                return false;
            // The match costs up to text length times pattern length.
            if (!spend(qint64(a.scalar().toString().size()) * qMax<qint64>(1, b.scalar().toString().size())))
                return false;
            return matchesLike(a.scalar().toString(), b.scalar().toString(), options);
        // The pattern must match the whole subject. Diacritics are stripped from both sides, but
        // case is left to the regular expression's option rather than folded; an invalid pattern
        // never matches.
        case ComparisonOperator::Matches: {
            if (!bothStrings(a, b))
                return false;
            QRegularExpression::PatternOptions patternOptions =
                QRegularExpression::UseUnicodePropertiesOption;
            QString subject = a.scalar().toString();
            QString pattern = b.scalar().toString();
            if (options & ComparisonOption::DiacriticInsensitive) {
                subject = prepare(subject, ComparisonOption::DiacriticInsensitive);
                pattern = prepare(pattern, ComparisonOption::DiacriticInsensitive);
            }
            if (options & ComparisonOption::CaseInsensitive)
                patternOptions |= QRegularExpression::CaseInsensitiveOption;
            const QRegularExpression re(QRegularExpression::anchoredPattern(pattern), patternOptions);
            return re.isValid() && re.match(subject).hasMatch();
        }
        case ComparisonOperator::CustomSelector:
            return false;
        }
        return false;
    }

    // m_bound is a stack of subquery variables; m_budget counts down and may go below zero.
    const QVariantHash& m_variables;
    QList<std::pair<QString, Value>> m_bound;
    qint64 m_budget;
};

} // namespace

// Exposes the same folding the comparisons use.
QString foldForComparison(const QString& text, ComparisonOptions options)
{
    return prepare(text, options);
}

bool matchesLike(const QString& text, const QString& pattern, ComparisonOptions options)
{
    // Text and pattern are folded first, so "É*" matches "eclair" when both case and diacritics
    // are ignored.
    return likeMatch(prepare(text, options), prepare(pattern, options));
}

bool evaluate(const Predicate& predicate, const KeyValueObject* object, const QVariantHash& variables)
{
    return evaluate(predicate, Value(object), variables);
}

bool evaluate(const Predicate& predicate, const Value& object, const QVariantHash& variables)
{
    Evaluator evaluator(variables, DefaultStepBudget);
    const bool result = evaluator.test(predicate, object);
    // A spent budget counts as false even when the test reported true.
    return result && !evaluator.exhausted();
}

PredicateResult<bool> tryEvaluate(const Predicate& predicate, const Value& object,
                                  const QVariantHash& variables, qint64 stepBudget)
{
    Evaluator evaluator(variables, stepBudget);
    const bool result = evaluator.test(predicate, object);
    // Unlike evaluate, a spent budget is an error at position -1 rather than a silent false.
    if (evaluator.exhausted())
        return PredicateError{-1, u"evaluation took too many steps"_s};
    return result;
}

Value evaluateExpression(const Expression& expression, const Value& object, const QVariantHash& variables)
{
    Evaluator evaluator(variables, DefaultStepBudget);
    Value result = evaluator.value(expression, object);
    // A spent budget yields null rather than a partial value.
    return evaluator.exhausted() ? Value() : result;
}

} // namespace quillfold::predicate
