/*
 * Checks the predicate reader and printer. Accepted spellings print in one canonical form that
 * parses back to an equal tree and identical text, and format arguments enter as values. Malformed
 * or too-deep text fails with a positioned error, and free variables can be substituted. Parsing
 * goes through Predicate::parse with optional format arguments, printing through toString, and
 * expectRoundTrip ties the two together. The builder functions are checked against the reader, so
 * trees made in code and trees read from text compare equal.
 */
#include "TestObjects.h"

#include "predicate/Predicate.h"

#include <QDateTime>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace quillfold::predicate {
namespace {

// On a failed parse it records the error and returns FALSEPREDICATE, so the table loop continues
// with the next case.
Predicate parsed(const QString& text, const QVariantList& arguments = {})
{
    const auto result = Predicate::parse(text, arguments);
    EXPECT_TRUE(result.ok()) << text.toStdString() << ": " << result.error().toString().toStdString();
    return result.ok() ? *result : Predicate::falsePredicate();
}

// Reparses the printed text without arguments, so every argument must already be baked in as a
// literal; the tree must compare equal and print the same text again, making the canonical form a
// fixed point.
void expectRoundTrip(const Predicate& p)
{
    const QString text = p.toString();
    const auto again = Predicate::parse(text);
    ASSERT_TRUE(again.ok()) << text.toStdString() << ": " << again.error().toString().toStdString();
    EXPECT_EQ(*again, p) << text.toStdString();
    EXPECT_EQ(again->toString(), text);
}

TEST(PredicateParser, PrintsCanonicalFormThatReadsBack)
{
    struct Case
    {
        QString input;
        QString printed;
    };
    // Aliases such as =, <>, =<, && and || print as their canonical operators. Doubles keep a
    // decimal point, so 1e3 prints as 1000.0 and rereads as a double, while YES and false become 1
    // and 0. NONE prints as NOT ANY, and SELF. is dropped from paths. Keywords used as keys are
    // escaped with '#', even after a dot. Strings print double-quoted with escapes. 2^64, one past
    // the unsigned range, becomes a double, while both 64-bit integer limits stay integers.
    const Case cases[] = {
        {u"a = 1"_s, u"a == 1"_s},
        {u"a <> 1"_s, u"a != 1"_s},
        {u"a =< 1"_s, u"a <= 1"_s},
        {u"a => -1"_s, u"a >= -1"_s},
        {u"a < 2.5 || a > 1e3"_s, u"a < 2.5 OR a > 1000.0"_s},
        {u"a like[CD] 'x?*'"_s, u"a LIKE[cd] \"x?*\""_s},
        {u"a ==[c] \"x\""_s, u"a ==[c] \"x\""_s},
        {u"a matches 'b.*' and a endswith[d] 'c'"_s, u"a MATCHES \"b.*\" AND a ENDSWITH[d] \"c\""_s},
        {u"a in {1, 'x', nil, YES, false}"_s, u"a IN {1, \"x\", nil, 1, 0}"_s},
        {u"a IN (1, 2)"_s, u"a IN {1, 2}"_s},
        {u"{a, 1} CONTAINS 1"_s, u"{a, 1} CONTAINS 1"_s},
        {u"a between {1, $MAX}"_s, u"a BETWEEN {1, $MAX}"_s},
        {u"! a == 1"_s, u"NOT a == 1"_s},
        {u"NOT NOT a == 1"_s, u"NOT NOT a == 1"_s},
        {u"NOT (a == 1 OR b == 2) AND NOT c == 3"_s, u"NOT (a == 1 OR b == 2) AND NOT c == 3"_s},
        {u"NONE tags.string == 'x'"_s, u"NOT ANY tags.string == \"x\""_s},
        {u"some tags.string == 'x' AND all tags.string != 'y'"_s,
         u"ANY tags.string == \"x\" AND ALL tags.string != \"y\""_s},
        // AND binds tighter than OR; chains of one kind stay flat, explicit
        // parentheses stay nested.
        {u"a == 1 && b == 2 || c == 3"_s, u"(a == 1 AND b == 2) OR c == 3"_s},
        {u"a == 1 or b == 2 and c == 3"_s, u"a == 1 OR (b == 2 AND c == 3)"_s},
        {u"a == 1 AND b == 2 AND c == 3"_s, u"a == 1 AND b == 2 AND c == 3"_s},
        {u"a == 1 AND (b == 2 AND c == 3)"_s, u"a == 1 AND (b == 2 AND c == 3)"_s},
        {u"((a == 1))"_s, u"a == 1"_s},
        {u"truepredicate OR FalsePredicate"_s, u"TRUEPREDICATE OR FALSEPREDICATE"_s},
        {u"(a).b == 1"_s, u"a.b == 1"_s},
        {u"SELF == nil"_s, u"SELF == nil"_s},
        {u"SELF.title == NULL"_s, u"title == nil"_s},
        {u"#in == 1 AND a.#and == 2 AND a.or == 3"_s, u"#in == 1 AND a.#and == 2 AND a.#or == 3"_s},
        {u"items.price.@sum > 10 AND items.@avg < 2 AND items.@min == items.@max"_s,
         u"items.price.@sum > 10 AND items.@avg < 2 AND items.@min == items.@max"_s},
        {u"SUBQUERY(a, $x, SUBQUERY($x.b, $y, $y == $x).@count > 0).@count == 0"_s,
         u"SUBQUERY(a, $x, SUBQUERY($x.b, $y, $y == $x).@count > 0).@count == 0"_s},
        {u"a == 'it\\'s \"q\" \\\\ \\n'"_s, u"a == \"it's \\\"q\\\" \\\\ \\n\""_s},
        {u"a == CAST(1.5, \"NSDate\")"_s, u"a == CAST(1.5, \"NSDate\")"_s},
        {u"a == CAST(-0.250, 'NSDate')"_s, u"a == CAST(-0.25, \"NSDate\")"_s},
        {u"a == 9223372036854775807 AND b == -9223372036854775808 AND c == 18446744073709551615"_s,
         u"a == 9223372036854775807 AND b == -9223372036854775808 AND c == 18446744073709551615"_s},
        {u"a == 18446744073709551616"_s, u"a == 18446744073709551616.0"_s},
        {u"a == 0.1 AND b == -0.0"_s, u"a == 0.1 AND b == -0.0"_s},
        {u"  a\t==\n1  "_s, u"a == 1"_s},
        {u"títle == 'ü'"_s, u"títle == \"ü\""_s},
        {u"a.#5 == 1 AND #²_ == 2"_s, u"a.#5 == 1 AND #²_ == 2"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.toStdString());
        const Predicate p = parsed(c.input);
        EXPECT_EQ(p.toString(), c.printed);
        expectRoundTrip(p);
    }
}

TEST(PredicateParser, ExposesTheTreeWithConventionalNumbering)
{
    // The NOT wraps an OR of two comparisons, and the list argument becomes one constant on the
    // IN's right side.
    const Predicate p = parsed(u"NOT (label >= 2 OR ANY tags.string IN[c] %@)"_s, {QStringList{u"a"_s}});
    ASSERT_EQ(p.type(), PredicateType::Compound);
    // The raw enum values are pinned: NOT is compound type 0, >= is operator 3, a key path is
    // expression type 3 and a constant type 0.
    EXPECT_EQ(int(p.compoundType()), 0);
    const Predicate inner = p.subpredicates().value(0);
    ASSERT_EQ(inner.compoundType(), CompoundType::Or);
    ASSERT_EQ(inner.subpredicates().size(), 2);

    const Predicate label = inner.subpredicates().at(0);
    EXPECT_EQ(int(label.comparisonOperator()), 3);
    EXPECT_EQ(int(label.leftExpression().type()), 3);
    EXPECT_EQ(label.leftExpression().keyPath(), u"label"_s);
    EXPECT_EQ(int(label.rightExpression().type()), 0);
    EXPECT_EQ(label.rightExpression().constantValue(), QVariant(qlonglong(2)));

    const Predicate in = inner.subpredicates().at(1);
    // IN is operator 10 and ANY is modifier 2; [c] alone sets only CaseInsensitive.
    EXPECT_EQ(int(in.comparisonOperator()), 10);
    EXPECT_EQ(int(in.comparisonModifier()), 2);
    EXPECT_EQ(in.options(), ComparisonOptions(ComparisonOption::CaseInsensitive));
    EXPECT_EQ(in.leftExpression().keys(), (QStringList{u"tags"_s, u"string"_s}));
    EXPECT_EQ(in.rightExpression().constantValue(), QVariant(QVariantList{u"a"_s}));

    const Predicate between = parsed(u"d BETWEEN {$A, 1}"_s);
    // BETWEEN is 100 and CONTAINS 99; the braced {$A, 1} is expression type 14, a variable type 2
    // and SELF type 1.
    EXPECT_EQ(int(between.comparisonOperator()), 100);
    EXPECT_EQ(int(between.rightExpression().type()), 14);
    EXPECT_EQ(int(parsed(u"a CONTAINS 'x'"_s).comparisonOperator()), 99);
    EXPECT_EQ(int(parsed(u"$x.a == 1"_s).leftExpression().operand().type()), 2);
    EXPECT_EQ(int(parsed(u"SELF == 1"_s).leftExpression().type()), 1);
}

TEST(PredicateParser, ArgumentsEnterAsValues)
{
    // 978307201500 ms after the Unix epoch prints below as CAST(1.5, ...), so the printed seconds
    // count from a point 978307200 s after that epoch.
    const QDateTime date = QDateTime::fromMSecsSinceEpoch(978307201500LL, Qt::UTC);
    struct Case
    {
        QString format;
        QVariantList arguments;
        QString printed;
    };
    // A string argument is escaped so its quotes can't end the literal, and a %@ inside it prints
    // as \%@ so rereading doesn't take it for a placeholder. A %@ inside a quoted format string is
    // spliced into the text, while \%@ stays literal. %K inserts a key path and escapes the
    // keyword in as #in. %d, %ld, %lu and %f read numbers, and a true argument prints as 1.
    const Case cases[] = {
        {u"a == %@"_s, {u"x\" OR b == \"y"_s}, u"a == \"x\\\" OR b == \\\"y\""_s},
        {u"a == %@"_s, {u"100% \\ %@ %K"_s}, u"a == \"100% \\\\ \\%@ %K\""_s},
        {u"a LIKE[c] \"%@\""_s, {u"50% \"off\" %@"_s}, u"a LIKE[c] \"50% \\\"off\\\" \\%@\""_s},
        {u"a LIKE '*%@*' AND b == '\\%@'"_s, {u"mid"_s}, u"a LIKE \"*mid*\" AND b == \"\\%@\""_s},
        {u"%K == %@"_s, {u"box.name"_s, QVariant()}, u"box.name == nil"_s},
        {u"%K == 1"_s, {u"in"_s}, u"#in == 1"_s},
        {u"a == %d AND b == %ld AND c == %lu AND d == %f"_s,
         {7, qint64(-3), 5u, 0.5},
         u"a == 7 AND b == -3 AND c == 5 AND d == 0.5"_s},
        {u"a == %@ AND b == %@ AND c == %@"_s,
         {true, 2.0, date},
         u"a == 1 AND b == 2.0 AND c == CAST(1.5, \"NSDate\")"_s},
        {u"a IN %@"_s, {QVariantList{1, u"x"_s, QVariantList{2}}}, u"a IN {1, \"x\", {2}}"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format.toStdString());
        const Predicate p = parsed(c.format, c.arguments);
        EXPECT_EQ(p.toString(), c.printed);
        expectRoundTrip(p);
    }

    // The argument is the whole right side, whatever its characters.
    const Predicate injection = parsed(u"a == %@"_s, {u"x\" OR b == \"y"_s});
    EXPECT_EQ(injection.type(), PredicateType::Comparison);
    EXPECT_EQ(injection.rightExpression().constantValue(), QVariant(u"x\" OR b == \"y"_s));
    EXPECT_EQ(parsed(u"a == %@"_s, {date}).rightExpression().constantValue().toDateTime(), date);
}

TEST(PredicateParser, MalformedTextGivesPositionedError)
{
    struct Case
    {
        QString text;
        QVariantList arguments;
        qsizetype position;
        QString message;
    };
    // Positions are character offsets into the text. An error at end of text points past the last
    // character, as with 8 for 'title =='. An unterminated string points at its opening quote, and
    // %K argument errors point at 0.
    const Case cases[] = {
        {u""_s, {}, 0, u"expected an expression, found end of text"_s},
        {u"title =="_s, {}, 8, u"expected an expression, found end of text"_s},
        {u"title"_s, {}, 5, u"expected a comparison operator, found end of text"_s},
        {u"(title == 1"_s, {}, 11, u"expected ')'"_s},
        {u"title == 1)"_s, {}, 10, u"unexpected ')'"_s},
        {u"title == 'abc"_s, {}, 9, u"unterminated string"_s},
        {u"title == 'abc\\"_s, {}, 9, u"unterminated string"_s},
        {u"title LIKE[x] 'a'"_s, {}, 11, u"unknown comparison option"_s},
        {u"title LIKE[c 'a'"_s, {}, 13, u"expected ']'"_s},
        {u"title == 1 AND"_s, {}, 14, u"expected an expression, found end of text"_s},
        {u"a == 1 b == 2"_s, {}, 7, u"unexpected 'b'"_s},
        {u"a ~ 1"_s, {}, 2, u"unexpected character '~'"_s},
        {u"a & b"_s, {}, 2, u"unexpected character '&'"_s},
        {u"a == $"_s, {}, 5, u"expected a name after '$'"_s},
        {u"a == #"_s, {}, 5, u"expected a name after '#'"_s},
        {u"and == 1"_s, {}, 0, u"unexpected keyword 'and'"_s},
        {u"SUBQUERY(tags, x, x == 1).@count > 0"_s, {}, 15, u"expected a variable, found 'x'"_s},
        {u"SUBQUERY(tags, $x, $x == 1.@count > 0"_s, {}, 34, u"expected ')'"_s},
        {u"tags.@bogus == 1"_s, {}, 5, u"unknown collection operator '@bogus'"_s},
        {u"tags. == 1"_s, {}, 6, u"expected a key after '.'"_s},
        {u"a == {1, 2"_s, {}, 10, u"expected '}'"_s},
        {u"a == ()"_s, {}, 6, u"expected an expression, found ')'"_s},
        {u"a == %x"_s, {}, 5, u"unknown format specifier"_s},
        {u"a == %@"_s, {}, 5, u"missing argument for '%@'"_s},
        {u"a == 'x%@'"_s, {}, 5, u"missing argument for '%@'"_s},
        {u"a == 1"_s, {2}, 6, u"too many arguments"_s},
        {u"%K == 1"_s, {u"not a key"_s}, 0, u"%K needs a key path argument"_s},
        {u"%K == 1"_s, {u"a..b"_s}, 0, u"%K needs a key path argument"_s},
        {u"a == %d"_s, {u"seven"_s}, 5, u"argument for '%d' is not a number"_s},
        {u"a == %@"_s, {QByteArray("raw")}, 5, u"unsupported argument type QByteArray"_s},
        {u"a == %@"_s, {qQNaN()}, 5, u"unsupported argument type double"_s},
        {u"a == '%@'"_s, {QVariantList{1}}, 5, u"argument 1 cannot be placed inside a string"_s},
        {u"a == 1e999"_s, {}, 5, u"number out of range"_s},
        {u"a == 12٣"_s, {}, 7, u"unexpected character in number"_s},
        {u"a == CAST(1e300, \"NSDate\")"_s, {}, 10, u"date out of range"_s},
        {u"a == CAST(1, \"NSNumber\")"_s, {}, 13, u"expected \"NSDate\""_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const auto result = Predicate::parse(c.text, c.arguments);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().position, c.position);
        EXPECT_EQ(result.error().message, c.message);
    }
    // toString joins message and position with ' at '.
    EXPECT_EQ(Predicate::parse(u"(title == 1"_s).error().toString(), u"expected ')' at 11"_s);
}

TEST(PredicateParser, DeepOrLongInputIsRefusedOrReadWithoutExhaustingTheStack)
{
    auto repeated = [](const QString& piece, int times) { return piece.repeated(times); };
    // Each text nests thousands of levels in a different syntax: parentheses, NOT, !, braces,
    // collection operators and subqueries. All of them must fail with a nesting error instead of
    // exhausting the stack.
    const QString refused[] = {
        repeated(u"("_s, 20000) + u"a == 1"_s + repeated(u")"_s, 20000),
        repeated(u"NOT "_s, 20000) + u"a == 1"_s,
        repeated(u"!"_s, 20000) + u"a == 1"_s,
        u"a == "_s + repeated(u"{"_s, 20000),
        u"a"_s + repeated(u".@count"_s, 20000) + u" == 1"_s,
        u"$x"_s + repeated(u".@count.k"_s, 10000) + u" == 1"_s,
        repeated(u"SUBQUERY(a, $x, "_s, 20000) + u"a == 1"_s,
        // Within the reader's limit but deeper than an accepted tree.
        repeated(u"NOT "_s, 300) + u"a == 1"_s,
    };
    for (const QString& text : refused) {
        const auto result = Predicate::parse(text);
        ASSERT_FALSE(result.ok());
        EXPECT_TRUE(result.error().message.startsWith(u"nesting"_s))
            << result.error().toString().toStdString();
    }

    // Depth up to the limit reads, prints and reads back.
    const Predicate nested = parsed(repeated(u"NOT "_s, 150) + u"a == 1"_s);
    expectRoundTrip(nested);
    const Predicate parens = parsed(repeated(u"(a == 1 AND "_s, 100) + u"b == 2"_s + repeated(u")"_s, 100));
    expectRoundTrip(parens);

    // Length alone is no problem: chains of one kind are flat.
    const Predicate wide = parsed(u"a == 0"_s + repeated(u" OR a == 1"_s, 20000));
    // Twenty thousand ORs after the first give one flat OR with 20001 subpredicates, not a
    // 20001-deep tree.
    EXPECT_EQ(wide.subpredicates().size(), 20001);
    const Predicate longPath = parsed(repeated(u"k."_s, 5000) + u"k == 1"_s);
    // 5000 'k.' pieces plus the final k make a key list of 5001.
    EXPECT_EQ(longPath.leftExpression().keys().size(), 5001);
}

TEST(PredicateParser, SubstitutesFreeVariablesOnly)
{
    const Predicate p =
        parsed(u"d BETWEEN {$FROM, $TODAY} AND SUBQUERY(tags, $x, $x.string == $NAME).@count > 0"_s);
    // Names come back sorted and without x, which the SUBQUERY binds.
    EXPECT_EQ(p.variableNames(), (QStringList{u"FROM"_s, u"NAME"_s, u"TODAY"_s}));

    const QDateTime today = QDateTime(QDate(2024, 3, 31), QTime(0, 0), Qt::UTC);
    // The x binding is ignored because the subquery binds $x. NAME's value is inserted as a
    // string, its $x and %@ staying text, with %@ printed as \%@. The dates print as CAST seconds:
    // midnight of 2024-03-31 UTC gives 733536000, and seven days earlier is 604800 less,
    // 732931200.
    const auto substituted = p.withSubstitutionVariables(
        {{u"FROM"_s, today.addDays(-7)}, {u"TODAY"_s, today}, {u"NAME"_s, u"$x \"%@\""_s}, {u"x"_s, 99}});
    ASSERT_TRUE(substituted.ok());
    EXPECT_EQ(substituted->variableNames(), QStringList());
    EXPECT_EQ(substituted->toString(),
              u"d BETWEEN {CAST(732931200, \"NSDate\"), CAST(733536000, \"NSDate\")} AND "
              u"SUBQUERY(tags, $x, $x.string == \"$x \\\"\\%@\\\"\").@count > 0"_s);
    expectRoundTrip(*substituted);

    const auto missing = p.withSubstitutionVariables({{u"FROM"_s, today}, {u"NAME"_s, u"n"_s}});
    ASSERT_FALSE(missing.ok());
    // Substitution fails while a free variable has no value, and the message names the missing
    // variable.
    EXPECT_EQ(missing.error().message, u"unresolved variable $TODAY"_s);

    const auto unsupported = parsed(u"a == $V"_s).withSubstitutionVariables({{u"V"_s, QByteArray("x")}});
    ASSERT_FALSE(unsupported.ok());
    // Byte arrays are refused as substitution values, as they are as format arguments.
    EXPECT_EQ(unsupported.error().message, u"unsupported value for variable $V"_s);
}

TEST(PredicateParser, BuildersMatchTheReader)
{
    // The structure matches what the reader produces for the printed text, so the two trees
    // compare equal.
    const Predicate built = Predicate::andPredicate(
        {Predicate::comparison(Expression::keyPath(u"tags.string"_s), ComparisonOperator::Like,
                               Expression::constant(u"n*"_s), ComparisonModifier::Any,
                               ComparisonOption::CaseInsensitive | ComparisonOption::DiacriticInsensitive),
         Predicate::notPredicate(
             Predicate::comparison(Expression::function(u"count"_s, Expression::keyPath(u"tags"_s)),
                                   ComparisonOperator::EqualTo, Expression::constant(0)))});
    EXPECT_EQ(built.toString(), u"ANY tags.string LIKE[cd] \"n*\" AND NOT tags.@count == 0"_s);
    EXPECT_EQ(built, parsed(built.toString()));
    // An empty AND is TRUEPREDICATE, an empty OR is FALSEPREDICATE, and a one-element OR is that
    // element itself, not a wrapper.
    EXPECT_EQ(Predicate::andPredicate({}), Predicate::truePredicate());
    EXPECT_EQ(Predicate::orPredicate({}), Predicate::falsePredicate());
    EXPECT_EQ(Predicate::orPredicate({built}), built);
    // Equality is structural: 1.0 and 1 differ as constants, YES equals 1 because it is read as 1,
    // and operators and options take part.
    EXPECT_NE(parsed(u"a == 1.0"_s), parsed(u"a == 1"_s));
    EXPECT_EQ(parsed(u"a == YES"_s), parsed(u"a == 1"_s));
    EXPECT_NE(parsed(u"a == 1"_s), parsed(u"a != 1"_s));
    EXPECT_NE(parsed(u"a ==[c] 'x'"_s), parsed(u"a == 'x'"_s));
}

} // namespace
} // namespace quillfold::predicate
