// Every predicate text the application writes or queries with: each must read,
// print in canonical form, read back from its print, and select the right
// objects of a small store.

#include "TestObjects.h"

#include "predicate/Evaluator.h"
#include "predicate/Predicate.h"

#include <QUrl>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace quillfold::predicate::test {
namespace {

// Checks that each predicate text the application uses parses with its %@ arguments, prints in a
// fixed canonical form, and parses back from that print to an equal predicate that prints the
// same. It also checks that, once the date placeholders are substituted, each predicate selects
// exactly the expected ids from a small in-memory store. SetUp builds that store through the tag,
// box and bookmark helpers, which add each object to one shared ObjectGraph and record it in a
// per-collection list in creation order. matching then evaluates a predicate over one such list.
// BoxesGroup and SmartBoxesGroup are the identifiers of the two group boxes, which the
// parent.identifier cases look for. The second test walks the parsed tree of the stored smart-box
// rows.
const QString BoxesGroup = u"boxesgroup-72F68A5A-B70F-4B85-9207-116682EBB06D"_s;
const QString SmartBoxesGroup = u"smartboxesgroup-1E986B02-EF87-4E70-BB22-253A4DD8CC09"_s;

// Chooses which of the fixture's three object lists matching evaluates a case against.
enum class Collection
{
    Bookmarks,
    Boxes,
    Tags
};

// One table row: text is parsed with arguments filling its %@ markers in order, and printed is the
// exact expected toString. matches lists the selected ids in SetUp creation order, because
// matching appends in list order and QStringList equality is order-sensitive.
struct QuotedCase
{
    QString text;
    QVariantList arguments;
    Collection collection;
    QString printed;
    QStringList matches;
};

class QuotedPredicates : public ::testing::Test
{
protected:
    // Tags are created before the bookmarks that point at them, and group boxes before the boxes
    // whose parent they are. Every date is a whole UTC day from utcDate, so the equality cases
    // against $TODAY hit only the news bookmark.
    void SetUp() override
    {
        // Tags
        auto& news = tag(u"news"_s).set(u"dateLastUsed"_s, QVariant(utcDate(2024, 3, 1)));
        // Differs from "news" only in case, which is what separates the case-sensitive LIKE and ==
        // cases from the [c] ones.
        tag(u"News"_s);
        tag(u"networks"_s);
        auto& world = tag(u"world"_s);
        auto& newstech = tag(u"newstech"_s);
        auto& tech = tag(u"tech"_s);
        // Its string holds a percent sign, double quotes and a backslash. It is attached to the
        // split bookmark, so every tag subquery over split also evaluates against this text.
        auto& odd = tag(u"50% \"off\" \\deal"_s);

        // Boxes and groups
        auto& boxes = box(u"groupBoxes"_s)
                          .set(u"identifier"_s, QVariant(BoxesGroup))
                          .set(u"name"_s, QVariant(u"Boxes"_s));
        auto& smart = box(u"groupSmart"_s)
                          .set(u"identifier"_s, QVariant(SmartBoxesGroup))
                          .set(u"name"_s, QVariant(u"Smart Boxes"_s));
        // inbox is the only box given bookmarksSubTitle, so "bookmarksSubTitle == nil" selects
        // every other box. It is also the box of the news bookmark.
        auto& inbox = box(u"inbox"_s)
                          .set(u"identifier"_s, QVariant(u"inbox-46825F9F-B0C4-4F13-AF28-C58386532323"_s))
                          .set(u"name"_s, QVariant(u"Inbox"_s))
                          .set(u"parent"_s, &boxes)
                          .set(u"isEditable"_s, QVariant(false))
                          .set(u"bookmarksSubTitle"_s, QVariant(1));
        // work is the only box with a uuid or dateModified. Its 30 March date lies after the 29
        // March bound, so it alone passes the box dateModified case.
        box(u"work"_s)
            .set(u"identifier"_s, QVariant(u"work-1"_s))
            .set(u"uuid"_s, QVariant(u"uuid-work"_s))
            .set(u"name"_s, QVariant(u"Work"_s))
            .set(u"parent"_s, &boxes)
            .set(u"isEditable"_s, QVariant(true))
            .set(u"dateModified"_s, QVariant(utcDate(2024, 3, 30)));
        // Its identifier contains a space, and the print keeps it as one quoted string.
        box(u"oldAll"_s)
            .set(u"identifier"_s, QVariant(u"all bookmarks"_s))
            .set(u"name"_s, QVariant(u"All Bookmarks"_s))
            .set(u"parent"_s, &smart)
            .set(u"isEditable"_s, QVariant(false));
        box(u"addedToday"_s)
            .set(u"identifier"_s, QVariant(u"abc"_s))
            .set(u"name"_s, QVariant(u"Added Today"_s))
            .set(u"parent"_s, &smart)
            .set(u"isEditable"_s, QVariant(true));

        // Bookmarks
        bookmark(u"news"_s, u"Daily News"_s, u"https://news.example.com/"_s, {&news, &world})
            .set(u"note"_s, QVariant(u"Morning read"_s))
            .set(u"uuid"_s, QVariant(u"uuid-news"_s))
            .set(u"label"_s, QVariant(3))
            .set(u"smartDateCreated"_s, QVariant(utcDate(2024, 3, 31)))
            .set(u"smartDateLastVisited"_s, QVariant(utcDate(2024, 3, 31)))
            .set(u"dateModified"_s, QVariant(utcDate(2024, 3, 31).addSecs(36000)))
            .set(u"duplicate"_s, QVariant(false))
            .set(u"box"_s, &inbox);
        // The only tag here is newstech, which is like both "news*" and "*tech", so this bookmark
        // alone passes the two-token row. The exact tag searches for "news" and "tech" skip it.
        bookmark(u"tech"_s, u"Tech Crunchy"_s, u"https://tech.example.org/a"_s, {&newstech})
            .set(u"note"_s, QVariant(u"Gadgets"_s))
            .set(u"uuid"_s, QVariant(u"uuid-tech"_s))
            .set(u"label"_s, QVariant(0))
            .set(u"smartDateCreated"_s, QVariant(utcDate(2024, 3, 20)))
            .set(u"smartDateLastVisited"_s, QVariant(utcDate(2024, 3, 25)))
            .set(u"dateModified"_s, QVariant(utcDate(2024, 3, 20)))
            .set(u"duplicate"_s, QVariant(false));
        // smartDateCreated 29 February sits exactly on the one-month bound, so it is selected only
        // if BETWEEN includes its ends. It has no smartDateLastVisited and so fails the
        // visited-date range.
        bookmark(u"split"_s, u"Café Review"_s, u"https://cafe.example.net/"_s, {&news, &tech, &odd})
            .set(u"note"_s, QVariant(u"Crème brûlée"_s))
            .set(u"uuid"_s, QVariant(u"uuid-split"_s))
            .set(u"label"_s, QVariant(5))
            .set(u"smartDateCreated"_s, QVariant(utcDate(2024, 2, 29)))
            .set(u"dateModified"_s, QVariant(utcDate(2024, 3, 1)))
            .set(u"duplicate"_s, QVariant(false));
        // Has no tags, no uuid and no note, so it is the one match for "tags.@count == 0" and
        // "uuid == nil". Its %25 stays literal in the printed IN list.
        bookmark(u"plain"_s, u"Plain"_s, u"https://plain.example.com/100%25"_s, {})
            .set(u"smartDateCreated"_s, QVariant(utcDate(2024, 2, 28)))
            .set(u"smartDateLastVisited"_s, QVariant(utcDate(2024, 1, 1)))
            .set(u"dateModified"_s, QVariant(utcDate(2024, 2, 28)))
            .set(u"duplicate"_s, QVariant(true));

        // The smart-box placeholders on 31 March 2024.
        const QDateTime today = utcDate(2024, 3, 31);
        // Keys are placeholder names without the $. With today as 31 March: RELATIVEDATE_0_7 is 24
        // March, RELATIVEDATE_1_2 is 17 March, and RELATIVEDATE_2_1 is 29 February, since
        // addMonths moves to the last valid day of the shorter month.
        m_dates = {{u"TODAY"_s, today},
                   {u"RELATIVEDATE_0_7"_s, today.addDays(-7)},
                   {u"RELATIVEDATE_1_2"_s, today.addDays(-14)},
                   {u"RELATIVEDATE_2_1"_s, today.addMonths(-1)}};
    }

    // Sets string to the same text as the id, so the ids in the tag cases equal the tag strings.
    TestObject& tag(const QString& string)
    {
        TestObject& t = m_graph.add(string).set(u"string"_s, QVariant(string));
        m_tags.push_back(&t);
        return t;
    }
    // A box carries only the fields its caller sets afterwards. Unset fields are what the nil
    // cases rely on.
    TestObject& box(const QString& id)
    {
        TestObject& b = m_graph.add(id);
        m_boxes.push_back(&b);
        return b;
    }
    // Stores the same text in url and smartURLString, so url cases and smartURLString cases
    // compare identical strings. The tag pointers become one list value under tags.
    TestObject& bookmark(const QString& id, const QString& title, const QString& url,
                         const std::vector<const TestObject*>& tags)
    {
        TestObject& b = m_graph.add(id)
                            .set(u"title"_s, QVariant(title))
                            .set(u"url"_s, QVariant(url))
                            .set(u"smartURLString"_s, QVariant(url))
                            .set(u"tags"_s, ObjectGraph::list(tags));
        m_bookmarks.push_back(&b);
        return b;
    }

    // Returns, in creation order, the ids of the objects in one list for which evaluate is true.
    // The test passes it only predicates whose $ variables have already been replaced.
    QStringList matching(const Predicate& p, Collection collection) const
    {
        // Any Collection other than Bookmarks or Boxes falls through to the tags list.
        const auto& objects = collection == Collection::Bookmarks ? m_bookmarks
                              : collection == Collection::Boxes   ? m_boxes
                                                                  : m_tags;
        QStringList ids;
        for (const TestObject* o : objects) {
            if (evaluate(p, o))
                ids.append(o->id());
        }
        return ids;
    }

    // Holds every object SetUp creates. The three vectors below point into it and are filled while
    // more objects are still being added.
    ObjectGraph m_graph;
    std::vector<const TestObject*> m_tags;
    std::vector<const TestObject*> m_boxes;
    std::vector<const TestObject*> m_bookmarks;
    // Filled in SetUp and used by both tests to replace the $ placeholders.
    QVariantHash m_dates;
};

TEST_F(QuotedPredicates, ReadPrintReadBackAndSelect)
{
    // The %@ sits inside quotes, yet the expected print shows the argument in its place, so quoted
    // markers are substituted too.
    const QString tagsRowOne = u"SUBQUERY(tags, $x, $x.string LIKE[c] \"%@\").@count > 0"_s;
    const QString tagsRowTwo =
        u"SUBQUERY(tags, $x, $x.string LIKE[c] \"%@\" AND $x.string LIKE[c] \"%@\").@count > 0"_s;
    // Plain LIKE without [c], so these two templates compare tag strings case-sensitively.
    const QString tagSearchAnd = u"SUBQUERY(tags, $x, $x.string LIKE \"%@\").@count > 0"
                                 u" AND SUBQUERY(tags, $x, $x.string LIKE \"%@\").@count > 0"_s;
    const QString tagSearchOr = u"SUBQUERY(tags, $x, $x.string LIKE \"%@\").@count > 0"
                                u" OR SUBQUERY(tags, $x, $x.string LIKE \"%@\").@count > 0"_s;
    // Four %@ markers, so its case passes the same search word four times. The print drops the
    // parentheses and upper-cases the operators.
    const QString searchAll =
        u"(title contains[c] %@) or (note contains[c] %@) or (smartURLString contains[c] %@)"
        u" or (SUBQUERY(tags, $x, $x.string contains[c] %@).@count > 0)"_s;
    const QString tech = u"tech"_s;

    // The expected prints show the canonical form: operators in upper case, = as ==, YES and NO as
    // 1 and 0, '' as "", && as AND, lists in braces, a null QVariant as nil, and dates as a CAST
    // of a number.
    const QuotedCase cases[] = {
        // Default smart boxes
        {u"smartDateCreated == $TODAY"_s,
         {},
         Collection::Bookmarks,
         u"smartDateCreated == $TODAY"_s,
         {u"news"_s}},
        {u"smartDateLastVisited == $TODAY"_s,
         {},
         Collection::Bookmarks,
         u"smartDateLastVisited == $TODAY"_s,
         {u"news"_s}},
        {u"tags.@count == 0"_s, {}, Collection::Bookmarks, u"tags.@count == 0"_s, {u"plain"_s}},
        // Tagged rows
        {u"tags.@count != 0"_s,
         {},
         Collection::Bookmarks,
         u"tags.@count != 0"_s,
         {u"news"_s, u"tech"_s, u"split"_s}},
        // Relative-date rows; a month before 31 March is 29 February
        {u"smartDateCreated BETWEEN {$RELATIVEDATE_0_7,$TODAY}"_s,
         {},
         Collection::Bookmarks,
         u"smartDateCreated BETWEEN {$RELATIVEDATE_0_7, $TODAY}"_s,
         {u"news"_s}},
        {u"smartDateCreated BETWEEN {$RELATIVEDATE_2_1,$TODAY}"_s,
         {},
         Collection::Bookmarks,
         u"smartDateCreated BETWEEN {$RELATIVEDATE_2_1, $TODAY}"_s,
         {u"news"_s, u"tech"_s, u"split"_s}},
        {u"smartDateLastVisited BETWEEN {$RELATIVEDATE_1_2,$TODAY}"_s,
         {},
         Collection::Bookmarks,
         u"smartDateLastVisited BETWEEN {$RELATIVEDATE_1_2, $TODAY}"_s,
         {u"news"_s, u"tech"_s}},
        // Label rows
        {u"label == %@"_s, {3}, Collection::Bookmarks, u"label == 3"_s, {u"news"_s}},
        {u"label == %@"_s, {0}, Collection::Bookmarks, u"label == 0"_s, {u"tech"_s}},
        // Tags rows: with two tokens one tag must be like both
        {tagsRowOne,
         {u"NEWS*"_s},
         Collection::Bookmarks,
         u"SUBQUERY(tags, $x, $x.string LIKE[c] \"NEWS*\").@count > 0"_s,
         {u"news"_s, u"tech"_s, u"split"_s}},
        {tagsRowTwo,
         {u"news*"_s, u"*tech"_s},
         Collection::Bookmarks,
         u"SUBQUERY(tags, $x, $x.string LIKE[c] \"news*\" AND $x.string LIKE[c] \"*tech\").@count > 0"_s,
         {u"tech"_s}},
        {u"ANY tags.string LIKE[c] %@"_s,
         {u"WORLD"_s},
         Collection::Bookmarks,
         u"ANY tags.string LIKE[c] \"WORLD\""_s,
         {u"news"_s}},
        // Search categories
        {searchAll,
         {tech, tech, tech, tech},
         Collection::Bookmarks,
         u"title CONTAINS[c] \"tech\" OR note CONTAINS[c] \"tech\" OR smartURLString CONTAINS[c] \"tech\""
         u" OR SUBQUERY(tags, $x, $x.string CONTAINS[c] \"tech\").@count > 0"_s,
         {u"tech"_s, u"split"_s}},
        {u"title contains[c] %@"_s,
         {u"NEWS"_s},
         Collection::Bookmarks,
         u"title CONTAINS[c] \"NEWS\""_s,
         {u"news"_s}},
        {u"note contains[c] %@"_s,
         {u"BRÛLÉE"_s},
         Collection::Bookmarks,
         u"note CONTAINS[c] \"BRÛLÉE\""_s,
         {u"split"_s}},
        {u"note contains[c] %@"_s,
         {u"BRULEE"_s},
         Collection::Bookmarks,
         u"note CONTAINS[c] \"BRULEE\""_s,
         {}},
        {u"smartURLString contains[c] %@"_s,
         {u"EXAMPLE.ORG"_s},
         Collection::Bookmarks,
         u"smartURLString CONTAINS[c] \"EXAMPLE.ORG\""_s,
         {u"tech"_s}},
        {u"SUBQUERY(tags, $x, $x.string contains[c] %@).@count > 0"_s,
         {u"TECH"_s},
         Collection::Bookmarks,
         u"SUBQUERY(tags, $x, $x.string CONTAINS[c] \"TECH\").@count > 0"_s,
         {u"tech"_s, u"split"_s}},
        // Tag search: exact, case-sensitive tag strings
        {tagSearchAnd,
         {u"news"_s, u"tech"_s},
         Collection::Bookmarks,
         u"SUBQUERY(tags, $x, $x.string LIKE \"news\").@count > 0 AND SUBQUERY(tags, $x, $x.string LIKE \"tech\").@count > 0"_s,
         {u"split"_s}},
        {tagSearchOr,
         {u"news"_s, u"tech"_s},
         Collection::Bookmarks,
         u"SUBQUERY(tags, $x, $x.string LIKE \"news\").@count > 0 OR SUBQUERY(tags, $x, $x.string LIKE \"tech\").@count > 0"_s,
         {u"news"_s, u"split"_s}},
        {tagSearchAnd,
         {u"News"_s, u"tech"_s},
         Collection::Bookmarks,
         u"SUBQUERY(tags, $x, $x.string LIKE \"News\").@count > 0 AND SUBQUERY(tags, $x, $x.string LIKE \"tech\").@count > 0"_s,
         {}},
        // The editor's first row
        {u"title = ''"_s, {}, Collection::Bookmarks, u"title == \"\""_s, {}},
        // Duplicates display
        {u"duplicate == YES"_s, {}, Collection::Bookmarks, u"duplicate == 1"_s, {u"plain"_s}},
        // Box and group queries
        {u"identifier == %@"_s, {u"work-1"_s}, Collection::Boxes, u"identifier == \"work-1\""_s, {u"work"_s}},
        {u"identifier == %@"_s,
         {BoxesGroup},
         Collection::Boxes,
         u"identifier == \""_s + BoxesGroup + u'"',
         {u"groupBoxes"_s}},
        {u"uuid == %@"_s, {u"uuid-work"_s}, Collection::Boxes, u"uuid == \"uuid-work\""_s, {u"work"_s}},
        {u"dateModified > %@"_s,
         {utcDate(2024, 3, 29)},
         Collection::Boxes,
         u"dateModified > CAST(733363200, \"NSDate\")"_s,
         {u"work"_s}},
        {u"isEditable == YES"_s, {}, Collection::Boxes, u"isEditable == 1"_s, {u"work"_s, u"addedToday"_s}},
        {u"name == %@"_s, {u"Work"_s}, Collection::Boxes, u"name == \"Work\""_s, {u"work"_s}},
        {u"identifier == %@ AND isEditable == NO"_s,
         {u"all bookmarks"_s},
         Collection::Boxes,
         u"identifier == \"all bookmarks\" AND isEditable == 0"_s,
         {u"oldAll"_s}},
        {u"parent.identifier == %@"_s,
         {BoxesGroup},
         Collection::Boxes,
         u"parent.identifier == \""_s + BoxesGroup + u'"',
         {u"inbox"_s, u"work"_s}},
        {u"parent.identifier == %@"_s,
         {SmartBoxesGroup},
         Collection::Boxes,
         u"parent.identifier == \""_s + SmartBoxesGroup + u'"',
         {u"oldAll"_s, u"addedToday"_s}},
        {u"bookmarksSubTitle == %@"_s,
         {QVariant()},
         Collection::Boxes,
         u"bookmarksSubTitle == nil"_s,
         {u"groupBoxes"_s, u"groupSmart"_s, u"work"_s, u"oldAll"_s, u"addedToday"_s}},
        // Bookmark queries; smartURLString is compared exactly (no slash added)
        {u"dateModified > %@"_s,
         {utcDate(2024, 3, 15)},
         Collection::Bookmarks,
         u"dateModified > CAST(732153600, \"NSDate\")"_s,
         {u"news"_s, u"tech"_s}},
        {u"url == %@"_s,
         {QUrl(u"https://news.example.com/"_s)},
         Collection::Bookmarks,
         u"url == \"https://news.example.com/\""_s,
         {u"news"_s}},
        {u"smartURLString == %@"_s,
         {u"https://news.example.com"_s},
         Collection::Bookmarks,
         u"smartURLString == \"https://news.example.com\""_s,
         {}},
        {u"url IN %@"_s,
         {QStringList{u"https://news.example.com/"_s, u"https://plain.example.com/100%25"_s}},
         Collection::Bookmarks,
         u"url IN {\"https://news.example.com/\", \"https://plain.example.com/100%25\"}"_s,
         {u"news"_s, u"plain"_s}},
        {u"smartURLString IN %@"_s,
         {QVariantList{u"https://cafe.example.net/"_s}},
         Collection::Bookmarks,
         u"smartURLString IN {\"https://cafe.example.net/\"}"_s,
         {u"split"_s}},
        {u"uuid IN %@"_s,
         {QStringList{u"uuid-news"_s, u"uuid-split"_s}},
         Collection::Bookmarks,
         u"uuid IN {\"uuid-news\", \"uuid-split\"}"_s,
         {u"news"_s, u"split"_s}},
        {u"uuid IN (%@)"_s,
         {QStringList{u"uuid-tech"_s}},
         Collection::Bookmarks,
         u"uuid IN {\"uuid-tech\"}"_s,
         {u"tech"_s}},
        {u"uuid == %@"_s, {u"uuid-tech"_s}, Collection::Bookmarks, u"uuid == \"uuid-tech\""_s, {u"tech"_s}},
        {u"uuid == %@"_s, {QVariant()}, Collection::Bookmarks, u"uuid == nil"_s, {u"plain"_s}},
        // Tag queries
        {u"string == %@"_s, {u"News"_s}, Collection::Tags, u"string == \"News\""_s, {u"News"_s}},
        {u"string beginswith[c] %@"_s,
         {u"ne"_s},
         Collection::Tags,
         u"string BEGINSWITH[c] \"ne\""_s,
         {u"news"_s, u"News"_s, u"networks"_s, u"newstech"_s}},
        {u"NOT (string IN %@) AND string beginswith[c] %@"_s,
         {QStringList{u"news"_s}, u"ne"_s},
         Collection::Tags,
         u"NOT string IN {\"news\"} AND string BEGINSWITH[c] \"ne\""_s,
         {u"News"_s, u"networks"_s, u"newstech"_s}},
        {u"string == %@ && dateLastUsed != %@"_s,
         {u"news"_s, QVariant()},
         Collection::Tags,
         u"string == \"news\" AND dateLastUsed != nil"_s,
         {u"news"_s}},
    };

    // All cases run inside one test, so a failed ASSERT ends the remaining cases too.
    for (const QuotedCase& c : cases) {
        // Tags every failure message with the case's source text, since one test reports for every
        // row.
        SCOPED_TRACE(c.text.toStdString());
        const auto parsed = Predicate::parse(c.text, c.arguments);
        // Each ok() check must come before the dereference that follows it; on failure the parse
        // error is shown.
        ASSERT_TRUE(parsed.ok()) << parsed.error().toString().toStdString();
        const QString printed = parsed->toString();
        EXPECT_EQ(printed, c.printed);

        // Parsed without arguments: the print must be complete on its own, with no %@ left in it.
        const auto reread = Predicate::parse(printed);
        ASSERT_TRUE(reread.ok()) << reread.error().toString().toStdString();
        EXPECT_EQ(*reread, *parsed);
        // The print must be stable: printing the reparsed tree gives the same text again.
        EXPECT_EQ(reread->toString(), printed);

        // Substitution runs on the first parse. Cases with no $ variable pass through, and the
        // result is what gets evaluated.
        const auto evaluable = parsed->withSubstitutionVariables(m_dates);
        ASSERT_TRUE(evaluable.ok()) << evaluable.error().toString().toStdString();
        EXPECT_EQ(matching(*evaluable, c.collection), c.matches);
    }
}

// What the smart-box rows look for in a stored predicate's text.
TEST_F(QuotedPredicates, RowMarkersSurviveStorage)
{
    // The stored relative-date row as the smart boxes keep it, with its placeholders
    // unsubstituted.
    const auto relative = Predicate::parse(u"smartDateCreated BETWEEN {$RELATIVEDATE_2_1,$TODAY}"_s);
    ASSERT_TRUE(relative.ok());
    // The smart-box rows recognise a stored row by these substrings, so the canonical print must
    // keep the keypath, BETWEEN and the brace layout.
    EXPECT_TRUE(relative->toString().contains(u"BETWEEN {$RELATIVEDATE_"_s));
    EXPECT_TRUE(relative->toString().contains(u"smartDateCreated BETWEEN {$RELATIVEDATE_"_s));
    // Names come back without the $, in the order they appear in the text.
    EXPECT_EQ(relative->variableNames(), (QStringList{u"RELATIVEDATE_2_1"_s, u"TODAY"_s}));

    // Substituted, the placeholders are gone and the text no longer claims the row.
    const auto substituted = relative->withSubstitutionVariables(m_dates);
    ASSERT_TRUE(substituted.ok());
    // After substitution no $ remains, so the text no longer carries the relative-date marker.
    EXPECT_FALSE(substituted->toString().contains(u"$"_s));
    // Both bounds were replaced, so the right side of BETWEEN becomes one constant value.
    EXPECT_EQ(substituted->rightExpression().type(), ExpressionType::ConstantValue);

    // The tags-row reader walks the tree of a stored row.
    const auto tags =
        Predicate::parse(u"SUBQUERY(tags, $x, $x.string LIKE[c] \"%@\").@count > 0"_s, {u"a b"_s});
    // The quoted %@ was filled with "a b", a value with a space that must stay one constant.
    ASSERT_TRUE(tags.ok());
    EXPECT_TRUE(tags->toString().startsWith(u"SUBQUERY("_s));
    // The left side of "> 0" is the @count function, and its operand is the subquery.
    const Expression count = tags->leftExpression();
    ASSERT_EQ(count.type(), ExpressionType::Function);
    EXPECT_EQ(count.functionName(), u"count"_s);
    const Expression subquery = count.operand();
    ASSERT_EQ(subquery.type(), ExpressionType::Subquery);
    EXPECT_EQ(subquery.variableName(), u"x"_s);
    // The subquery iterates the tags key path and binds each element to x.
    EXPECT_EQ(subquery.operand(), Expression::keyPath(u"tags"_s));
    const Predicate row = subquery.predicate();
    ASSERT_EQ(row.type(), PredicateType::Comparison);
    EXPECT_EQ(row.comparisonOperator(), ComparisonOperator::Like);
    EXPECT_EQ(row.options(), ComparisonOptions(ComparisonOption::CaseInsensitive));
    // The row's left side is the string key path rooted at variable x, not a plain key path.
    EXPECT_EQ(row.leftExpression(), Expression::keyPath(Expression::variable(u"x"_s), {u"string"_s}));
    ASSERT_EQ(row.rightExpression().type(), ExpressionType::ConstantValue);
    // The substituted argument is a constant string, not a key path or a variable.
    EXPECT_EQ(row.rightExpression().constantValue(), QVariant(u"a b"_s));

    const auto twoTokens = Predicate::parse(
        u"SUBQUERY(tags, $x, $x.string LIKE[c] \"a\" AND $x.string LIKE[c] \"b\").@count > 0"_s);
    ASSERT_TRUE(twoTokens.ok());
    // Two LIKE tests joined by AND inside a subquery parse as one compound predicate.
    EXPECT_EQ(twoTokens->leftExpression().operand().predicate().type(), PredicateType::Compound);

    const auto any = Predicate::parse(u"ANY tags.string == %@"_s, {u"x"_s});
    ASSERT_TRUE(any.ok());
    EXPECT_TRUE(any->toString().startsWith(u"ANY tags.string"_s));
    // ANY is kept as a comparison modifier rather than folded into the key path, and the print
    // starts with it.
    EXPECT_EQ(any->comparisonModifier(), ComparisonModifier::Any);
}

} // namespace
} // namespace quillfold::predicate::test
