/*
 * Turns the smart-box editor's five special rows into predicate text and back. Each template has a
 * claim that scores a stored row (today 1, relative date 2, tagged 3, tags 4, label 5, otherwise
 * 0), a write that builds a predicate from the row's popup and field values, and a readBack that
 * recovers those values from a stored row. bestTemplateScore picks the highest claim. Every write
 * goes through one parse helper that logs and yields none when the text does not parse, and popup
 * titles are translated in the "SmartBoxEditor" context.
 */
#include "RowTemplates.h"

#include "base/Log.h"
#include "base/Text.h"
#include "predicate/Expression.h"
#include "smart/SearchFilters.h"

#include <QCoreApplication>

#include <cstdlib>

using namespace Qt::StringLiterals;

namespace quillfold::rows {

using predicate::Expression;
using predicate::ExpressionType;
using predicate::Predicate;

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("SmartBoxEditor", text);
}

// Gives every row write one failure path: the parse error is logged with its text and the caller
// gets none instead of an error object. Rows without placeholders pass no arguments.
std::optional<Predicate> parse(const QString& text, const QVariantList& args = {})
{
    auto parsed = Predicate::parse(text, args);
    if (!parsed) {
        logLine(format(u"Error creating predicate (%@)"_s, parsed.error().toString()));
        return std::nullopt;
    }
    return parsed.value();
}

} // namespace

// Only index 1 selects the visit date; 0 and any other index fall back to the creation date, so an
// out-of-range popup index still yields a valid key.
QString dateKeyPath(int keyIndex)
{
    return keyIndex == 1 ? u"smartDateLastVisited"_s : u"smartDateCreated"_s;
}

// ---------------------------------------------------------------- today

int PredicateEditorTodayRowTemplate::claim(const QString& rowText)
{
    // The match is exact, so only the two plain today comparisons score 1; any extra clause or
    // spacing drops the claim to 0.
    return rowText == u"smartDateCreated == $TODAY"_s || rowText == u"smartDateLastVisited == $TODAY"_s ? 1 : 0;
}

std::optional<Predicate> PredicateEditorTodayRowTemplate::write(int keyIndex)
{
    // Key 1 writes "smartDateLastVisited == $TODAY", key 0 "smartDateCreated == $TODAY".
    return parse(formatString(u"%@ == $TODAY"_s, {dateKeyPath(keyIndex)}));
}

std::optional<int> PredicateEditorTodayRowTemplate::readBack(const QString& rowText)
{
    // The inverse of write, with the same exact texts as claim: created gives popup item 0,
    // visited item 1.
    if (rowText == u"smartDateCreated == $TODAY"_s)
        return 0;
    if (rowText == u"smartDateLastVisited == $TODAY"_s)
        return 1;
    return std::nullopt;
}

// ---------------------------------------------------------------- relative date

int PredicateEditorRelativeDateRowTemplate::claim(const Predicate& row)
{
    // Both the predicate kind and the placeholder text are required, so a compound row that merely
    // contains the placeholder scores 0.
    return row.type() == predicate::PredicateType::Comparison &&
                   row.toString().contains(u"BETWEEN {$RELATIVEDATE_"_s)
               ? 2
               : 0;
}

std::optional<Predicate> PredicateEditorRelativeDateRowTemplate::write(int keyIndex, int unitIndex,
                                                                       const QString& numberField)
{
    // Whitespace is trimmed and the sign dropped, so "-5" becomes 5; text that is not a number
    // reads as 0 and is written as 0.
    const long amount = std::labs(numberField.trimmed().toLong());
    // Key 1, unit 2 and field "-5" give "smartDateLastVisited BETWEEN {$RELATIVEDATE_2_5,$TODAY}".
    return parse(formatString(u"%@ BETWEEN {$RELATIVEDATE_%ld_%ld,$TODAY}"_s,
                              {dateKeyPath(keyIndex), unitIndex, qlonglong(amount)}));
}

std::optional<PredicateEditorRelativeDateRowTemplate::Views>
PredicateEditorRelativeDateRowTemplate::readBack(const QString& rowText)
{
    Views views;
    // keyIndex stays empty when neither key precedes the marker, yet unit and amount can still be
    // read below.
    if (rowText.contains(u"smartDateCreated BETWEEN {$RELATIVEDATE_"_s))
        views.keyIndex = 0;
    else if (rowText.contains(u"smartDateLastVisited BETWEEN {$RELATIVEDATE_"_s))
        views.keyIndex = 1;
    const QString marker = u"BETWEEN {$RELATIVEDATE_"_s;
    const qsizetype at = rowText.indexOf(marker);
    // Cutting at the marker drops the key path: "smartDateCreated BETWEEN
    // {$RELATIVEDATE_2_5,$TODAY}" leaves "BETWEEN {$RELATIVEDATE_2_5,$TODAY}", which the comma
    // splits into exactly two parts. Without the marker the tail is empty, splits into one part
    // and fails the check.
    const QString tail = at < 0 ? QString() : rowText.mid(at);
    const QStringList parts = tail.split(u',');
    if (parts.size() != 2) {
        logLine(format(u"Error parsing format string (%@)"_s, rowText));
        return std::nullopt;
    }
    // The first part splits at underscores into "BETWEEN {$RELATIVEDATE", "2" and "5"; any other
    // number of pieces is rejected.
    const QStringList components = parts.first().split(u'_');
    if (components.size() != 3) {
        logLine(format(u"Error parsing format string (%@)"_s, parts.first()));
        return std::nullopt;
    }
    // toInt yields 0 for a piece that is not a number, so such a piece reads as unit 0 or amount 0
    // rather than failing.
    views.unitIndex = components.at(1).toInt();
    views.amount = components.at(2).toInt();
    return views;
}

QStringList PredicateEditorRelativeDateRowTemplate::unitItems()
{
    // A unit's list position is the number write puts into the placeholder and readBack returns,
    // so the order ties saved rows to their meaning.
    return {tr("Days"), tr("Weeks"), tr("Months")};
}

// ---------------------------------------------------------------- tagged

int PredicateEditorTaggedRowTemplate::claim(const QString& rowText)
{
    // Exact match on the two texts write produces; score 3.
    return rowText == u"tags.@count != 0"_s || rowText == u"tags.@count == 0"_s ? 3 : 0;
}

std::optional<Predicate> PredicateEditorTaggedRowTemplate::write(int item)
{
    // Item 0 ("exists") writes a nonzero tag count, item 1 ("not exists") a zero count.
    if (item == 0)
        return parse(u"tags.@count != 0"_s);
    if (item == 1)
        return parse(u"tags.@count == 0"_s);
    return std::nullopt;
}

std::optional<int> PredicateEditorTaggedRowTemplate::readBack(const QString& rowText)
{
    if (rowText == u"tags.@count != 0"_s)
        return 0;
    if (rowText == u"tags.@count == 0"_s)
        return 1;
    return std::nullopt;
}

QStringList PredicateEditorTaggedRowTemplate::items()
{
    // Positions match write and readBack: 0 exists, 1 not exists.
    return {tr("exists"), tr("not exists")};
}

// ---------------------------------------------------------------- tags

int PredicateEditorTagsRowTemplate::claim(const QString& rowText)
{
    // Scores 4 both for the SUBQUERY form that write produces and for a row starting with "ANY
    // tags.string".
    return rowText.startsWith(u"SUBQUERY"_s) || rowText.startsWith(u"ANY tags.string"_s) ? 4 : 0;
}

std::optional<Predicate> PredicateEditorTagsRowTemplate::write(const QVariant& tokenFieldValue)
{
    QStringList tokens;
    // A single string becomes one token; anything else is converted as a string list.
    if (tokenFieldValue.typeId() == QMetaType::QString)
        tokens << tokenFieldValue.toString();
    else
        tokens = tokenFieldValue.toStringList();
    // An empty value still writes one clause with an empty token, so the row always becomes a
    // SUBQUERY.
    if (tokens.isEmpty())
        tokens << QString(u""_s);
    QString text = u"SUBQUERY(tags, $x, "_s;
    QVariantList args;
    // Tokens "a" and "b" give "SUBQUERY(tags, $x, $x.string LIKE[c] "%@" AND $x.string LIKE[c]
    // "%@").@count > 0" with arguments a and b; every clause tests the same $x, so one tag must
    // match all tokens, case-insensitively.
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        text += i == 0 ? u"$x.string LIKE[c] \"%@\""_s : u" AND $x.string LIKE[c] \"%@\""_s;
        args << cleanTagToken(tokens.at(i));
    }
    text += u").@count > 0"_s;
    return parse(text, args);
}

PredicateEditorTagsRowTemplate::Views PredicateEditorTagsRowTemplate::readBack(const Predicate& row)
{
    Views views;
    if (row.type() != predicate::PredicateType::Comparison)
        return views;
    // For the ANY form only a non-empty constant on the right becomes the token; the operator
    // stays empty.
    if (row.toString().startsWith(u"ANY tags.string"_s)) {
        const Expression right = row.rightExpression();
        if (right.type() == ExpressionType::ConstantValue && !right.constantValue().toString().isEmpty())
            views.tokens = QStringList{right.constantValue().toString()};
        return views;
    }
    // The written form's left side is the @count function applied to the SUBQUERY, whose inner
    // condition holds the operator and the token.
    const Expression left = row.leftExpression();
    if (left.type() != ExpressionType::Function) {
        logLine(format(u"Expected NSFunctionExpressionType (is: %lu)"_s, int(left.type())));
        return views;
    }
    const Expression operand = left.operand();
    if (operand.type() != ExpressionType::Subquery) {
        logLine(format(u"Expected NSSubqueryExpression (is: %lu)"_s, int(operand.type())));
        return views;
    }
    const Predicate condition = operand.predicate();
    // A compound condition, as the AND of several tokens can be, is logged and left unread, so the
    // views stay empty.
    if (condition.type() == predicate::PredicateType::Compound) {
        const char* kinds[] = {"NOT", "AND", "OR"};
        logLine(format(u"Expected NSComparisonPredicate (is: %@)"_s,
                       QString::fromLatin1(kinds[int(condition.compoundType())])));
        return views;
    }
    if (condition.type() != predicate::PredicateType::Comparison)
        return views;
    // The operator is taken before the value is checked, so it is kept even when the token cannot
    // be read.
    views.operatorType = int(condition.comparisonOperator());
    const Expression value = condition.rightExpression();
    if (value.type() != ExpressionType::ConstantValue) {
        logLine(format(u"Expected NSConstantValueExpression (is %lu)"_s, int(value.type())));
        return views;
    }
    views.tokens = QStringList{value.constantValue().toString()};
    return views;
}

// ---------------------------------------------------------------- label

int PredicateEditorLabelRowTemplate::claim(const QString& rowText)
{
    // Scores 5 for any row whose text starts with "label ==".
    return rowText.startsWith(u"label =="_s) ? 5 : 0;
}

std::optional<Predicate> PredicateEditorLabelRowTemplate::write(int index)
{
    // The index is passed as an argument, so 3 writes "label == 3".
    return parse(u"label == %@"_s, {index});
}

std::optional<int> PredicateEditorLabelRowTemplate::readBack(const Predicate& row)
{
    if (row.type() != predicate::PredicateType::Comparison)
        return std::nullopt;
    const Expression right = row.rightExpression();
    // A right side that is not a constant becomes an invalid QVariant, which then fails the number
    // check.
    const QVariant value = right.type() == ExpressionType::ConstantValue ? right.constantValue() : QVariant();
    const int type = value.typeId();
    // Bool and Double also count as numbers and are converted by toLongLong, so true reads as
    // index 1.
    const bool isNumber = type == QMetaType::LongLong || type == QMetaType::ULongLong || type == QMetaType::Int ||
                          type == QMetaType::Double || type == QMetaType::Bool;
    if (!isNumber) {
        logLine(u"Invalid class (not a number)"_s);
        return std::nullopt;
    }
    const qlonglong index = value.toLongLong();
    // Valid indexes are 0 to 7, one per item; 8 or -1 is logged and rejected.
    if (index < 0 || index >= items().size()) {
        logLine(format(u"Invalid value %ld"_s, index));
        return std::nullopt;
    }
    return int(index);
}

QStringList PredicateEditorLabelRowTemplate::items()
{
    // The list position is the stored value: 0 None through 7 Gray.
    return {tr("None"), tr("Red"), tr("Orange"), tr("Yellow"), tr("Green"), tr("Blue"), tr("Purple"), tr("Gray")};
}

int bestTemplateScore(const Predicate& row)
{
    const QString text = row.toString();
    // The five scores are distinct, so the maximum also tells which template won; only the
    // relative-date claim needs the predicate itself, the others its text.
    return std::max({PredicateEditorTodayRowTemplate::claim(text), PredicateEditorRelativeDateRowTemplate::claim(row),
                     PredicateEditorTaggedRowTemplate::claim(text), PredicateEditorTagsRowTemplate::claim(text),
                     PredicateEditorLabelRowTemplate::claim(text)});
}

} // namespace quillfold::rows
