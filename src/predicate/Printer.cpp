// Canonical format text. Everything here must be deterministic and must read
// back into an equal tree: smart boxes use the text as part of their identity.

#include "predicate/Nodes_p.h"

#include <QDateTime>

#include <charconv>
#include <cmath>

using namespace Qt::StringLiterals;

namespace quillfold::predicate {

// Keys equal to any of these words, ignoring case, are printed with '#' so they read back as keys;
// the list is built once on first use.
const QStringList& reservedWords()
{
    static const QStringList words = {u"AND"_s,     u"OR"_s,       u"NOT"_s,           u"IN"_s,
                                      u"LIKE"_s,    u"CONTAINS"_s, u"BEGINSWITH"_s,    u"ENDSWITH"_s,
                                      u"MATCHES"_s, u"BETWEEN"_s,  u"ANY"_s,           u"SOME"_s,
                                      u"ALL"_s,     u"NONE"_s,     u"TRUEPREDICATE"_s, u"FALSEPREDICATE"_s,
                                      u"YES"_s,     u"NO"_s,       u"TRUE"_s,          u"FALSE"_s,
                                      u"NIL"_s,     u"NULL"_s,     u"SELF"_s,          u"SUBQUERY"_s,
                                      u"CAST"_s};
    return words;
}

namespace {

// Examples: "count" stays bare, "2nd" becomes "#2nd", "and" becomes "#and", and an empty key
// becomes "#" because a null QChar is no letter.
QString formatKey(const QString& key)
{
    // Anything that cannot start a bare key (a digit, a superscript, a keyword)
    // needs the escape.
    const QChar first = key.isEmpty() ? QChar() : key.front();
    if (!(first.isLetter() || first == u'_') || reservedWords().contains(key, Qt::CaseInsensitive))
        return u'#' + key;
    return key;
}

// Examples: a"b prints as "a\"b", and 50%@ prints as "50\%@". A '%' not followed by '@' is copied
// as is.
QString formatString(const QString& s)
{
    QString out;
    // Reserves a lower bound; escapes may grow the string beyond it.
    out.reserve(s.size() + 2);
    out += u'"';
    for (qsizetype i = 0; i < s.size(); ++i) {
        const QChar c = s.at(i);
        if (c == u'"' || c == u'\\')
            out += u'\\', out += c;
        else if (c == u'\n')
            out += QStringLiteral("\\n");
        else if (c == u'\t')
            out += QStringLiteral("\\t");
        else if (c == u'\r')
            out += QStringLiteral("\\r");
        else if (c == u'%' && i + 1 < s.size() && s.at(i + 1) == u'@')
            out += QStringLiteral("\\%"); // a bare %@ in quotes would take an argument
        else
            out += c;
    }
    out += u'"';
    return out;
}

// std::to_chars without a precision writes the shortest text that reads back as the same double.
// For example, 3.0 prints as "3" and gains ".0", while 1e+20 already holds 'e' and is left alone.
QString formatDouble(double d)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
    QString text = QString::fromLatin1(buffer, result.ptr - buffer);
    // Keep doubles recognisable as such when read back.
    if (!text.contains(u'.') && !text.contains(u'e'))
        text += QStringLiteral(".0");
    return text;
}

QString formatDate(const QDateTime& date)
{
    // The instant becomes milliseconds relative to ReferenceDateMSecs, the base the CAST syntax
    // counts from.
    const qint64 msecs = date.toMSecsSinceEpoch() - ReferenceDateMSecs;
    // Negating in unsigned arithmetic avoids overflow when msecs is the most negative qint64.
    const quint64 magnitude = msecs < 0 ? quint64(0) - quint64(msecs) : quint64(msecs);
    QString seconds = QString::number(magnitude / 1000);
    // Trailing zeros are trimmed from the milliseconds: 1500 ms gives "1.5", 1005 ms gives
    // "1.005", and whole seconds print without a point.
    if (const quint64 fraction = magnitude % 1000) {
        QString digits = QString::number(fraction).rightJustified(3, u'0');
        while (digits.endsWith(u'0'))
            digits.chop(1);
        seconds += u'.' + digits;
    }
    // The sign is added after formatting the magnitude so that -500 ms prints as "-0.5" instead of
    // losing its sign to integer division.
    if (msecs < 0)
        seconds.prepend(u'-');
    return QStringLiteral("CAST(") + seconds + QStringLiteral(", \"NSDate\")");
}

// The trailing space separates the modifier from the left expression; a direct comparison gets no
// prefix.
QString modifierPrefix(ComparisonModifier modifier)
{
    switch (modifier) {
    case ComparisonModifier::All:
        return QStringLiteral("ALL ");
    case ComparisonModifier::Any:
        return QStringLiteral("ANY ");
    case ComparisonModifier::Direct:
        break;
    }
    return {};
}

QString optionsSuffix(ComparisonOptions options)
{
    QString letters;
    if (options & ComparisonOption::CaseInsensitive)
        letters += u'c';
    if (options & ComparisonOption::DiacriticInsensitive)
        letters += u'd';
    // The letters always come in the order c then d, so equal option sets print the same; no
    // options give an empty suffix.
    return letters.isEmpty() ? letters : u'[' + letters + u']';
}

// NOT binds tighter than AND and OR, so only nested AND and OR need parentheses.
QString formatSubpredicate(const Predicate& p)
{
    // For example, AND(a, OR(b, c)) prints as "a AND (b OR c)", and NOT(AND(a, b)) prints as "NOT
    // (a AND b)". The root compound is printed by toString itself, so it gets no parentheses.
    const bool nested = p.type() == PredicateType::Compound && p.compoundType() != CompoundType::Not;
    return nested ? u'(' + p.toString() + u')' : p.toString();
}

} // namespace

// Handles the constant types listed below; a null variant prints as nil.
QString formatConstant(const QVariant& value)
{
    if (value.isNull())
        return QStringLiteral("nil");
    switch (value.typeId()) {
    case QMetaType::Bool:
        // Booleans print as digits, so YES prints as 1.
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case QMetaType::LongLong:
        return QString::number(value.toLongLong());
    case QMetaType::ULongLong:
        return QString::number(value.toULongLong());
    case QMetaType::Double:
        return formatDouble(value.toDouble());
    case QMetaType::QString:
        return formatString(value.toString());
    case QMetaType::QDateTime:
        return formatDate(value.toDateTime());
    // Each item goes back through formatConstant, so nested lists print as nested braces.
    case QMetaType::QVariantList: {
        QStringList items;
        for (const QVariant& item : value.toList())
            items.append(formatConstant(item));
        return u'{' + items.join(QStringLiteral(", ")) + u'}';
    }
    default:
        return QStringLiteral("nil"); // not produced by normalisation
    }
}

QString operatorName(ComparisonOperator op)
{
    switch (op) {
    case ComparisonOperator::LessThan:
        return QStringLiteral("<");
    case ComparisonOperator::LessThanOrEqualTo:
        return QStringLiteral("<=");
    case ComparisonOperator::GreaterThan:
        return QStringLiteral(">");
    case ComparisonOperator::GreaterThanOrEqualTo:
        return QStringLiteral(">=");
    case ComparisonOperator::EqualTo:
        return QStringLiteral("==");
    case ComparisonOperator::NotEqualTo:
        return QStringLiteral("!=");
    case ComparisonOperator::Matches:
        return QStringLiteral("MATCHES");
    case ComparisonOperator::Like:
        return QStringLiteral("LIKE");
    case ComparisonOperator::BeginsWith:
        return QStringLiteral("BEGINSWITH");
    case ComparisonOperator::EndsWith:
        return QStringLiteral("ENDSWITH");
    case ComparisonOperator::In:
        return QStringLiteral("IN");
    case ComparisonOperator::CustomSelector:
        return QStringLiteral("CUSTOM");
    case ComparisonOperator::Contains:
        return QStringLiteral("CONTAINS");
    case ComparisonOperator::Between:
        return QStringLiteral("BETWEEN");
    }
    return {};
}

// Prints an expression in the same canonical form that Predicate::toString embeds.
QString Expression::toString() const
{
    switch (type()) {
    case ExpressionType::ConstantValue:
        return formatConstant(constantValue());
    case ExpressionType::EvaluatedObject:
        return QStringLiteral("SELF");
    case ExpressionType::Variable:
        return u'$' + variableName();
    case ExpressionType::KeyPath: {
        QStringList parts;
        for (const QString& key : keys())
            parts.append(formatKey(key));
        const Expression base = operand();
        // A key path on SELF prints its keys alone, so keyPath(SELF, [a, b]) prints as "a.b". Any
        // other base is printed first: $x with [string] gives "$x.string".
        if (base.type() != ExpressionType::EvaluatedObject)
            parts.prepend(base.toString());
        return parts.join(u'.');
    }
    case ExpressionType::Function:
        // For example, tags.@count.
        return operand().toString() + QStringLiteral(".@") + functionName();
    case ExpressionType::Subquery:
        return QStringLiteral("SUBQUERY(") + operand().toString() + QStringLiteral(", $") + variableName() +
               QStringLiteral(", ") + predicate().toString() + u')';
    case ExpressionType::Aggregate: {
        QStringList items;
        for (const Expression& e : elements())
            items.append(e.toString());
        return u'{' + items.join(QStringLiteral(", ")) + u'}';
    }
    }
    return {};
}

QString Predicate::toString() const
{
    switch (type()) {
    case PredicateType::True:
        return QStringLiteral("TRUEPREDICATE");
    case PredicateType::False:
        return QStringLiteral("FALSEPREDICATE");
    case PredicateType::Comparison:
        // The options suffix sits right after the operator, giving text such as ANY name LIKE[c]
        // "news*".
        return modifierPrefix(comparisonModifier()) + leftExpression().toString() + u' ' +
               operatorName(comparisonOperator()) + optionsSuffix(options()) + u' ' +
               rightExpression().toString();
    case PredicateType::Compound: {
        const QList<Predicate> subs = subpredicates();
        if (compoundType() == CompoundType::Not)
            return QStringLiteral("NOT ") + formatSubpredicate(subs.value(0));
        QStringList parts;
        for (const Predicate& p : subs)
            parts.append(formatSubpredicate(p));
        return parts.join(compoundType() == CompoundType::And ? QStringLiteral(" AND ")
                                                              : QStringLiteral(" OR "));
    }
    }
    return {};
}

} // namespace quillfold::predicate
