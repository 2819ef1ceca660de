/*
 * Checks how parsed predicates evaluate against a small in-memory object graph: comparisons by
 * kind of value, case and diacritic folding, LIKE wildcards, variables and the step budget. Every
 * predicate goes through Predicate::parse first, with format arguments bound at parse time;
 * evaluate or tryEvaluate then runs it against one object, with variables bound at evaluation
 * time. The Evaluation fixture builds a bookmark-like object with scalars, a to-one chain and two
 * to-many lists, and most tests are tables of text and expected result.
 */
#include "TestObjects.h"

#include "predicate/Evaluator.h"
#include "predicate/Predicate.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace quillfold::predicate::test {
namespace {

// A failed parse is recorded as a test failure, yet the helper returns FALSEPREDICATE so a table
// loop carries on with its remaining cases.
Predicate parsed(const QString& text, const QVariantList& arguments = {})
{
    const auto result = Predicate::parse(text, arguments);
    EXPECT_TRUE(result.ok()) << text.toStdString() << ": " << result.error().toString().toStdString();
    return result.ok() ? *result : Predicate::falsePredicate();
}

// One object with every kind of value the model hands out.
class Evaluation : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The chain bookmark → box → group backs the to-one path cases; tags a and b weigh 2 and
        // 3.5, so sums and averages have exact expected values.
        auto& group = m_graph.add(u"group"_s).set(u"name"_s, QVariant(u"Boxes"_s));
        auto& box = m_graph.add(u"box"_s).set(u"name"_s, QVariant(u"Work"_s)).set(u"parent"_s, &group);
        auto& a = m_graph.add(u"a"_s).set(u"string"_s, QVariant(u"news"_s)).set(u"weight"_s, QVariant(2));
        auto& b = m_graph.add(u"b"_s).set(u"string"_s, QVariant(u"World"_s)).set(u"weight"_s, QVariant(3.5));
        m_object = &m_graph.add(u"bookmark"_s)
                        .set(u"title"_s, QVariant(u"Café Crème"_s))
                        .set(u"label"_s, QVariant(3))
                        .set(u"rating"_s, QVariant(2.5))
                        .set(u"isEditable"_s, QVariant(true))
                        .set(u"big"_s, QVariant(qulonglong(18446744073709551615ULL)))
                        .set(u"created"_s, QVariant(utcDate(2024, 3, 31)))
                        .set(u"data"_s, QVariant(QByteArray("\x01\x02")))
                        .set(u"box"_s, &box)
                        .set(u"tags"_s, ObjectGraph::list({&a, &b}))
                        .set(u"empty"_s, ObjectGraph::list({}));
    }

    bool holds(const QString& text, const QVariantList& arguments = {}, const QVariantHash& variables = {})
    {
        return evaluate(parsed(text, arguments), m_object, variables);
    }

    ObjectGraph m_graph;
    const TestObject* m_object = nullptr;
};

TEST_F(Evaluation, ComparesByKindOfValue)
{
    struct Case
    {
        QString text;
        QVariantList arguments;
        bool expected;
    };
    // note is never set, so only == nil and != succeed on it. label == '3' fails because strings
    // never equal numbers. The date at 02:00 with a +7200 offset must equal created, so dates
    // compare as instants. MATCHES must cover the whole string, and the invalid pattern '(' yields
    // false, not an error. The weights 2 and 3.5 give @sum 5.5 and @avg 2.75. @max over strings is
    // 'news', since 'n' sorts after 'W'. ALL over an empty list holds. In the nested subquery only
    // tag a has a heavier tag, so the count is 1.
    const Case cases[] = {
        // Absent values: only == nil and != match.
        {u"note == nil"_s, {}, true},
        {u"note != nil"_s, {}, false},
        {u"title == nil"_s, {}, false},
        {u"note != 'x'"_s, {}, true},
        {u"note < 5 OR note > 5 OR note CONTAINS 'x' OR note LIKE '*' OR note BETWEEN {0, 9}"_s, {}, false},
        {u"note IN {nil, 1}"_s, {}, true},
        // Numbers by value across int, double and bool.
        {u"label == 3.0 AND label < 3.5 AND rating > 2 AND rating == 2.5"_s, {}, true},
        {u"isEditable == 1 AND isEditable == YES AND isEditable > 0"_s, {}, true},
        {u"big > 9223372036854775807 AND big == 18446744073709551615"_s, {}, true},
        {u"label == '3' OR label > '1'"_s, {}, false},
        {u"label BETWEEN {3, 5} AND label BETWEEN {1, 3} AND NOT label BETWEEN {4, 9}"_s, {}, true},
        {u"label BETWEEN {1}"_s, {}, false},
        // Dates as points in time, whatever their time zone.
        {u"created == %@"_s, {QDateTime(QDate(2024, 3, 31), QTime(2, 0), Qt::OffsetFromUTC, 7200)}, true},
        {u"created > %@ AND created <= %@"_s, {utcDate(2024, 3, 30), utcDate(2024, 3, 31)}, true},
        {u"created BETWEEN %@"_s, {QVariantList{utcDate(2024, 3, 1), utcDate(2024, 3, 30)}}, false},
        {u"created > 5"_s, {}, false},
        // Strings and bytes.
        {u"title < 'Cag' AND title > 'Caf' AND title > 'Cafz'"_s, {}, true}, // é sorts after z
        {u"title BEGINSWITH 'Café' AND title ENDSWITH 'Crème' AND title CONTAINS 'é C'"_s, {}, true},
        {u"'é C' IN title AND NOT 'x' IN title"_s, {}, true},
        {u"title MATCHES 'Caf. Cr.me' AND NOT title MATCHES 'Caf' AND title MATCHES[c] 'CAFÉ.*'"_s, {}, true},
        {u"title MATCHES '('"_s, {}, false},
        {u"data != nil AND NOT data == 'x'"_s, {}, true},
        // To-one paths, to-many lists and collection operators.
        {u"box.parent.name == 'Boxes' AND box.name == 'Work' AND box.missing.name == nil"_s, {}, true},
        {u"tags.string == {'news', 'World'}"_s, {}, true},
        {u"tags.string CONTAINS 'news' AND NOT tags.string CONTAINS 'new'"_s, {}, true},
        {u"'World' IN tags.string"_s, {}, true},
        {u"tags.@count == 2 AND empty.@count == 0 AND missing.@count == 0 AND title.@count == 1"_s, {}, true},
        {u"tags.weight.@sum == 5.5 AND tags.weight.@avg == 2.75 AND tags.weight.@min == 2 AND tags.weight.@max == 3.5"_s,
         {},
         true},
        {u"empty.@avg == nil AND empty.@sum == 0 AND tags.string.@max == 'news'"_s, {}, true},
        {u"ANY tags.string == 'World' AND NOT ANY tags.string == 'world'"_s, {}, true},
        {u"ALL tags.weight > 1 AND NOT ALL tags.weight > 2 AND ALL empty.x == 1"_s, {}, true},
        {u"NONE tags.string BEGINSWITH 'x' AND NOT NONE tags.string BEGINSWITH 'n'"_s, {}, true},
        {u"SUBQUERY(tags, $t, $t.weight > 2).@count == 1"_s, {}, true},
        {u"SUBQUERY(tags, $t, $t.weight > 2 AND $t.string == 'World').@count == 1"_s, {}, true},
        {u"SUBQUERY(tags, $t, SUBQUERY(tags, $u, $u.weight > $t.weight).@count > 0).@count == 1"_s, {}, true},
        {u"SUBQUERY(box, $b, $b.name == 'Work').@count == 1 AND SUBQUERY(note, $n, TRUEPREDICATE).@count == 0"_s,
         {},
         true},
        {u"SELF.title == title AND SELF == SELF AND SELF != nil"_s, {}, true},
        {u"{label, 4} CONTAINS 3 AND label IN {1, 2, 3}"_s, {}, true},
        {u"FALSEPREDICATE OR (TRUEPREDICATE AND NOT FALSEPREDICATE)"_s, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(holds(c.text, c.arguments), c.expected);
    }
}

TEST_F(Evaluation, CaseAndDiacriticInsensitiveMatchingUsesUnicode)
{
    struct Case
    {
        QString text;
        QString op;
        QString pattern;
        bool expected;
    };
    const Case cases[] = {
        {u"É"_s, u"LIKE[c]"_s, u"é"_s, true},
        {u"É"_s, u"LIKE"_s, u"é"_s, false},
        {u"É"_s, u"LIKE[c]"_s, u"e"_s, false},
        {u"É"_s, u"LIKE[cd]"_s, u"e"_s, true},
        {u"É"_s, u"LIKE[d]"_s, u"E"_s, true},
        {u"E\u0301"_s, u"==[c]"_s, u"é"_s, true},        // decomposed and precomposed
        {u"E\u0301"_s, u"LIKE"_s, u"?"_s, true},         // '?' takes the mark along
        {u"ΣΊΣΥΦΟΣ"_s, u"==[cd]"_s, u"σίσυφος"_s, true}, // final sigma folds too
        {u"ÅNGSTRÖM"_s, u"CONTAINS[cd]"_s, u"strom"_s, true},
        {u"ÅNGSTRÖM"_s, u"CONTAINS[c]"_s, u"strom"_s, false},
        {u"naïve"_s, u"BEGINSWITH[d]"_s, u"nai"_s, true},
        {u"Crème"_s, u"ENDSWITH[c]"_s, u"ÈME"_s, true},
        {u"Ünïcödé"_s, u"MATCHES[cd]"_s, u"UNI.*"_s, true},
        {u"Ärger"_s, u"IN[cd]"_s, u"viel aerger, kein arger"_s, true},
        {u"😀x"_s, u"LIKE"_s, u"?x"_s, true}, // one character outside the BMP
    };
    for (const Case& c : cases) {
        // Text and pattern enter as arguments, so neither side passes through string-literal
        // parsing. [c] folds case but keeps marks, so É matches é but not e; [d] drops marks and
        // [cd] does both. A decomposed É equals the precomposed é, and '?' takes a letter with its
        // mark, or an emoji, as one character. IN with a string on the right is a substring test.
        const QString text = u"%@ "_s + c.op + u" %@"_s;
        SCOPED_TRACE(QString(c.text + u' ' + c.op + u' ' + c.pattern).toStdString());
        EXPECT_EQ(holds(text, {c.text, c.pattern}), c.expected);
    }
}

// matchesLike is tested on its own: '*' matches any run including none, '?' exactly one character,
// and a backslash makes the next character literal. A trailing lone backslash matches itself, and
// % and _ are ordinary characters.
TEST(LikePattern, WildcardsAndEscapes)
{
    struct Case
    {
        QString text;
        QString pattern;
        bool expected;
    };
    // The last case pairs many stars with a tail that can never match, so the matcher must return
    // false on a pattern built for heavy backtracking.
    const Case cases[] = {
        {u""_s, u""_s, true},
        {u""_s, u"*"_s, true},
        {u"a"_s, u""_s, false},
        {u"abc"_s, u"a*"_s, true},
        {u"abc"_s, u"*c"_s, true},
        {u"abc"_s, u"*b"_s, false},
        {u"abc"_s, u"a?c"_s, true},
        {u"ac"_s, u"a?c"_s, false},
        {u"abcbd"_s, u"a*b?"_s, true},
        {u"news tech"_s, u"*s*t*"_s, true},
        {u"a*b"_s, u"a\\*b"_s, true},
        {u"axb"_s, u"a\\*b"_s, false},
        {u"a?"_s, u"a\\?"_s, true},
        {u"ab"_s, u"a\\?"_s, false},
        {u"a\\"_s, u"a\\"_s, true},
        {u"50%_off"_s, u"50%_off"_s, true},
        {u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab"_s, u"*a*a*a*a*a*a*a*a*a*a*a*c"_s, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(matchesLike(c.text, c.pattern), c.expected)
            << c.text.toStdString() << " / " << c.pattern.toStdString();
}

TEST_F(Evaluation, TokensWithSyntaxCharactersMatchThemselves)
{
    // Each tag's id is its own string, so a tag should match a token exactly when its id does.
    ObjectGraph graph;
    const QStringList strings = {u"50% off"_s, u"say \"hi\""_s, u"back\\slash"_s, u"%@"_s, u"a*b"_s};
    std::vector<const TestObject*> tags;
    for (const QString& s : strings)
        tags.push_back(&graph.add(s).set(u"string"_s, QVariant(s)));

    // The quoted %@ is still replaced by the argument x, so row asks whether any fixture tag is
    // LIKE 'x'; news and World aren't, hence false at the end.
    const Predicate row = parsed(u"SUBQUERY(tags, $x, $x.string LIKE[c] \"%@\").@count > 0"_s, {u"x"_s});
    for (const QString& token : strings) {
        SCOPED_TRACE(token.toStdString());
        const Predicate p = parsed(u"string == %@"_s, {token});
        const Predicate quoted = parsed(u"string LIKE \"%@\""_s, {token});
        // Printing p and reading it back must keep each token as the same literal value.
        const Predicate reread = parsed(p.toString());
        for (const TestObject* tag : tags) {
            const bool same = tag->id() == token;
            EXPECT_EQ(evaluate(p, tag), same) << tag->id().toStdString();
            EXPECT_EQ(evaluate(reread, tag), same) << tag->id().toStdString();
            // Literal to the format syntax, but LIKE still reads its own '*', '?'
            // and '\' in the value (which is why tag tokens lose their backslashes).
            const bool likeSame = same && !token.contains(u'\\');
            EXPECT_EQ(evaluate(quoted, tag), likeSame) << tag->id().toStdString();
        }
    }
    EXPECT_FALSE(evaluate(row, m_object));
}

TEST_F(Evaluation, VariablesComeFromTheCallerOrTheSubquery)
{
    EXPECT_TRUE(holds(u"label == $L"_s, {}, {{u"L"_s, 3}}));
    EXPECT_FALSE(holds(u"label == $L"_s, {}, {{u"L"_s, 4}}));
    EXPECT_TRUE(holds(u"$L == nil"_s));
    // The subquery's own $t hides a caller's $t.
    EXPECT_TRUE(holds(u"SUBQUERY(tags, $t, $t.string == 'news').@count == 1"_s, {}, {{u"t"_s, 0}}));
    // A variable bound to an invalid QVariant acts as nil, so a path through it is nil and the
    // comparison with 'x' fails.
    EXPECT_TRUE(holds(u"$T.string == 'x'"_s, {}, {{u"T"_s, QVariant()}}) == false);

    // evaluateExpression yields the left side's own value: one tag weighs more than 2, so the
    // count is 1, held as a qlonglong.
    const Value count =
        evaluateExpression(parsed(u"SUBQUERY(tags, $t, $t.weight > 2).@count == 0"_s).leftExpression(),
                           Value(static_cast<const KeyValueObject*>(m_object)));
    EXPECT_EQ(count.scalar(), QVariant(qlonglong(1)));
}

TEST_F(Evaluation, RunawayPredicateStopsWithinItsBudget)
{
    // Twenty elements, subqueries nested eight deep: 20^8 steps if nothing stopped it.
    ObjectGraph graph;
    std::vector<const TestObject*> items;
    for (int i = 0; i < 20; ++i)
        items.push_back(&graph.add(QString::number(i)));
    TestObject& root = graph.add(u"root"_s);
    for (const TestObject* item : items)
        const_cast<TestObject*>(item)->set(u"items"_s, ObjectGraph::list(items));
    root.set(u"items"_s, ObjectGraph::list(items));

    QString text = u"SELF == SELF"_s;
    for (int i = 0; i < 8; ++i)
        text = u"SUBQUERY(items, $v"_s + QString::number(i) + u", "_s + text + u").@count > 0"_s;
    const Value rootValue = Value(static_cast<const KeyValueObject*>(&root));
    // Past 100 000 steps tryEvaluate returns an error instead of a result.
    const auto runaway = tryEvaluate(parsed(text), rootValue, {}, 100'000);
    ASSERT_FALSE(runaway.ok());
    EXPECT_EQ(runaway.error().message, u"evaluation took too many steps"_s);
    // A modest one runs to the end within the same budget.
    const auto modest =
        tryEvaluate(parsed(u"SUBQUERY(items, $a, SUBQUERY(items, $b, $a == $b).@count == 1).@count == 20"_s),
                    rootValue, {}, 100'000);
    // The modest predicate makes 20 × 20 inner comparisons, and each $a equals exactly one $b, so
    // all 20 outer items count and the result is true.
    ASSERT_TRUE(modest.ok());
    EXPECT_TRUE(*modest);
}

} // namespace
} // namespace quillfold::predicate::test
