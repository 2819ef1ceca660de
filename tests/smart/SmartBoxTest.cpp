/*
 * Tests smart boxes, whose stored predicate selects bookmarks, and the row templates that turn
 * predicate-editor rows into predicates and back. The fixture files bookmarks in a plain box.
 * smart() parses a predicate text into a new SmartBox. Date tests save first and then pin the
 * clock with ScopedClock, so $TODAY and $RELATIVEDATE_u_n placeholders resolve against that
 * moment. Other tests check which edits drop a box's cached count and which log lines unreadable
 * stored rows produce.
 */
#include "../model/ModelTestSupport.h"

#include "base/Clock.h"
#include "base/Log.h"
#include "predicate/Evaluator.h"
#include "smart/RowTemplates.h"

#include <QRegularExpression>
#include <QTimeZone>

using namespace Qt::StringLiterals;
using namespace quillfold;
using namespace quillfold::rows;
using namespace quillfold::test;
using predicate::Predicate;

namespace {

// Every test starts from a freshly seeded store plus one new, unsaved plain box that add() files
// bookmarks into.
class SmartBoxTest : public ModelTest
{
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        m_store = std::make_unique<Store>();
        m_store->setUpContents();
        m_context = m_store->managedObjectContext();
        m_box = m_context->insert<Box>();
        m_box->setName(u"Plain"_s);
    }

    // An invalid created date is left unset, so the bookmark keeps whatever creation date insert
    // gives it.
    Bookmark* add(const QString& title, const QDateTime& created = {}, const QStringList& tags = {})
    {
        auto* b = m_context->insert<Bookmark>();
        b->setTitle(title);
        b->setBox(m_box);
        if (created.isValid())
            b->setDateCreated(created);
        b->setTagStrings(tags);
        return b;
    }
    SmartBox* smart(const QString& text)
    {
        auto* s = m_context->insert<SmartBox>();
        // Assumes the text parses; every caller passes a fixed, well-formed predicate.
        s->setPredicate(Predicate::parse(text).value());
        return s;
    }
    static QStringList titles(const QList<Bookmark*>& list)
    {
        QStringList out;
        for (Bookmark* b : list)
            out << b->title();
        out.sort();
        return out;
    }

    std::unique_ptr<Store> m_store;
    ObjectContext* m_context = nullptr;
    Box* m_box = nullptr;
};

TEST_F(SmartBoxTest, RelativeDatesUseCalendarMonths)
{
    // Noon in local time keeps each bookmark well inside its calendar day, whatever zone the tests
    // run in.
    const auto day = [](int month, int d) { return QDateTime(QDate(2026, month, d), QTime(12, 0), Qt::LocalTime); };
    add(u"27 Feb"_s, day(2, 27));
    add(u"28 Feb"_s, day(2, 28));
    add(u"1 Mar"_s, day(3, 1));
    add(u"31 Mar"_s, day(3, 31));
    ASSERT_TRUE(m_context->save().ok());

    // Set after saving and late in the day. The matches show that the range runs through the end
    // of today, even though $TODAY itself resolves to local midnight.
    ScopedClock clock(QDateTime(QDate(2026, 3, 31), QTime(18, 0), Qt::LocalTime));
    // Traced from the cases, unit 2 steps back in calendar months. From a month's last day, one
    // month back lands on the last day of the shorter month before, so the 27th falls outside and
    // the 28th inside.
    SmartBox* month = smart(u"smartDateCreated BETWEEN {$RELATIVEDATE_2_1, $TODAY}"_s);
    EXPECT_EQ(titles(month->fetchedBookmarks()), (QStringList{u"1 Mar"_s, u"28 Feb"_s, u"31 Mar"_s}));
    // Unit 1 counts weeks; five weeks back reaches before all four bookmarks, so the count is 4.
    SmartBox* week = smart(u"smartDateCreated BETWEEN {$RELATIVEDATE_1_5, $TODAY}"_s); // from 24 Feb
    EXPECT_EQ(week->bookmarksCount(), 4);
    // Equality with $TODAY matches the noon bookmark, so it compares whole days, not the midnight
    // instant.
    SmartBox* today = smart(u"smartDateCreated == $TODAY"_s);
    EXPECT_EQ(titles(today->fetchedBookmarks()), QStringList{u"31 Mar"_s});

    // A placeholder that cannot be read shows everything, with its log line.
    LogCapture log;
    // Unit 9 cannot be read, so the substitution fails and the box falls back to showing every
    // bookmark, logging both errors.
    SmartBox* broken = smart(u"smartDateCreated BETWEEN {$RELATIVEDATE_9_1, $TODAY}"_s);
    EXPECT_EQ(broken->bookmarksCount(), Queries(*m_context).totalBookmarksCount());
    EXPECT_TRUE(log.contains(u"Error parsing relative date values"_s));
    EXPECT_TRUE(log.contains(u"Error creating predicate with substitutions (RELATIVEDATE)"_s));
}

// Days and months are counted on the user's calendar, in whatever zone the tests run
// (ctest runs this again under UTC, Europe/Berlin and America/New_York): month ends,
// a year end and the clock-change days of both sides of the Atlantic.
TEST_F(SmartBoxTest, RelativeDatesCountLocalCalendarDays)
{
    struct Case
    {
        QDate today;
        const char* placeholder;
        QDate firstDay;
    };
    const Case cases[] = {
        {QDate(2026, 3, 31), "RELATIVEDATE_2_1", QDate(2026, 2, 28)},
        {QDate(2026, 3, 1), "RELATIVEDATE_2_1", QDate(2026, 2, 1)},
        {QDate(2026, 5, 31), "RELATIVEDATE_2_3", QDate(2026, 2, 28)},
        {QDate(2026, 1, 15), "RELATIVEDATE_2_1", QDate(2025, 12, 15)},
        {QDate(2026, 10, 26), "RELATIVEDATE_0_1", QDate(2026, 10, 25)}, // Europe leaves summer time
        {QDate(2026, 10, 25), "RELATIVEDATE_0_0", QDate(2026, 10, 25)},
        {QDate(2026, 3, 30), "RELATIVEDATE_1_1", QDate(2026, 3, 23)}, // Europe enters summer time
        {QDate(2026, 11, 2), "RELATIVEDATE_0_1", QDate(2026, 11, 1)}, // America leaves summer time
        {QDate(2026, 3, 9), "RELATIVEDATE_0_2", QDate(2026, 3, 7)},   // America enters summer time
    };
    const auto local = [](QDate day, int hour, int minute) {
        return QDateTime(day, QTime(hour, minute), Qt::LocalTime);
    };
    // All cases share one store, so a numbered prefix on each title keeps every case's four
    // bookmarks apart when the results are filtered.
    int n = 0;
    for (const Case& c : cases) {
        const QString tag = u"%1:"_s.arg(++n);
        SCOPED_TRACE(c.today.toString(Qt::ISODate).toStdString() + ' ' + c.placeholder);
        // Four bookmarks sit half an hour either side of each boundary: the first day at 00:30 and
        // today at 23:30 must match, while the day before at 23:30 and tomorrow at 00:30 must not.
        // An hour's error on a clock-change day would move one across.
        add(tag + u"first"_s, local(c.firstDay, 0, 30));
        add(tag + u"before"_s, local(c.firstDay.addDays(-1), 23, 30));
        add(tag + u"today"_s, local(c.today, 23, 30));
        add(tag + u"tomorrow"_s, local(c.today.addDays(1), 0, 30));
        ASSERT_TRUE(m_context->save().ok());

        ScopedClock clock(local(c.today, 8, 0));
        const QString placeholder = QString::fromLatin1(c.placeholder);
        const QString text = u"smartDateCreated BETWEEN {$"_s + placeholder + u", $TODAY}"_s;
        // Resolves the placeholders directly, so the exact bound values can be checked as local
        // midnights before the box uses them.
        const auto values = relativeDateSubstitutions(text);
        ASSERT_TRUE(values);
        EXPECT_EQ(values->value(placeholder).toDateTime(), local(c.firstDay, 0, 0));
        EXPECT_EQ(values->value(u"TODAY"_s).toDateTime(), local(c.today, 0, 0));

        SmartBox* box = smart(text);
        const QStringList matched = titles(box->fetchedBookmarks()).filter(QRegularExpression(u"^"_s + tag));
        EXPECT_EQ(matched, (QStringList{tag + u"first"_s, tag + u"today"_s}));
    }
}

// A SUBQUERY needs a single tag to satisfy every token, so "news-tech" matches. Separate "news"
// and "tech" tags each satisfy only one token and do not.
TEST_F(SmartBoxTest, TagsRowMatchesOneTagLikeEveryToken)
{
    add(u"one tag like both"_s, {}, {u"news-tech"_s});
    add(u"two separate tags"_s, {}, {u"news"_s, u"tech"_s});
    ASSERT_TRUE(m_context->save().ok());
    // The written row compares with LIKE[c], case-insensitively, which is why "*TECH" matches a
    // lower-case tag.
    auto row = PredicateEditorTagsRowTemplate::write(QStringList{u"news*"_s, u"*TECH"_s});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->toString(),
              u"SUBQUERY(tags, $x, $x.string LIKE[c] \"news*\" AND $x.string LIKE[c] \"*TECH\").@count > 0"_s);
    auto* box = m_context->insert<SmartBox>();
    box->setPredicate(*row);
    EXPECT_EQ(titles(box->fetchedBookmarks()), QStringList{u"one tag like both"_s});
}

TEST_F(SmartBoxTest, WhatRecachesWhichBox)
{
    Bookmark* b = add(u"b"_s);
    ASSERT_TRUE(m_context->save().ok());
    SmartBox* box = smart(u"title BEGINSWITH \"b\""_s);
    AllBookmarksBox* all = Queries(*m_context).fetchAllBookmarksBox();
    // Flushes the setup changes, so they do not count against the first case.
    m_context->processPendingChanges();
    // Reading both counts fills their caches; each case then checks whether its change emptied
    // them.
    auto prime = [&] {
        box->bookmarksCount();
        all->bookmarksCount();
        ASSERT_TRUE(box->hasCachedCount());
        ASSERT_TRUE(all->hasCachedCount());
    };
    struct Case
    {
        const char* what;
        std::function<void()> change;
        bool smartRecached, allRecached;
    };
    Inbox* inbox = Queries(*m_context).fetchInbox();
    // Icon and sort fields leave both caches. A title change, or renaming the box b lives in,
    // drops only the smart box's count. The inbox and the smart box itself do not hold b, so
    // renaming them changes nothing. Inserting or deleting a bookmark drops both counts.
    const Case cases[] = {
        {"favicon", [&] { b->setValue(u"favicon"_s, QByteArray("x")); }, false, false},
        {"sortIndex", [&] { b->setValue(u"sortIndex"_s, 5); }, false, false},
        {"icon record", [&] { b->faviconDidLoad(QByteArray("png")); }, false, false},
        {"title", [&] { b->setTitle(u"bb"_s); }, true, false},
        {"plain box renamed", [&] { m_box->setName(u"Renamed"_s); }, true, false},
        {"inbox renamed", [&] { inbox->setName(u"In"_s); }, false, false},
        {"smart box renamed", [&] { box->setName(u"S"_s); }, false, false},
        {"bookmark inserted", [&] { add(u"new"_s); }, true, true},
        {"bookmark deleted", [&] { b->deleteObject(); }, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prime();
        c.change();
        // Cache drops are only checked after pending changes are processed, which is where the
        // boxes react to the edit.
        m_context->processPendingChanges();
        EXPECT_EQ(!box->hasCachedCount(), c.smartRecached);
        EXPECT_EQ(!all->hasCachedCount(), c.allRecached);
    }
}

TEST_F(SmartBoxTest, SetPredicateNoneShowsEverything)
{
    add(u"x"_s);
    SmartBox* box = smart(u"title == \"nothing\""_s);
    EXPECT_EQ(box->bookmarksCount(), 0);
    // Passing no predicate stores TRUEPREDICATE, so the box then counts every bookmark.
    box->setPredicate(std::nullopt);
    EXPECT_EQ(box->predicateFormat(), u"TRUEPREDICATE"_s);
    EXPECT_EQ(box->bookmarksCount(), Queries(*m_context).totalBookmarksCount());
    // Returns the key that forces a refresh, or an empty string when none does; favicon and
    // isLoading never force one here.
    EXPECT_EQ(SmartBox::keyRequiresRefresh({u"favicon"_s, u"isLoading"_s}), QString());
    EXPECT_EQ(SmartBox::keyRequiresRefresh({u"favicon"_s, u"note"_s}), u"note"_s);
}

TEST(RowTemplates, ClaimsWritesAndReadsBack)
{
    struct Claim
    {
        QString text;
        int score;
    };
    // Score 0 means no row template claims the predicate. The SUBQUERY form and the ANY form of a
    // tag match both score 4.
    const Claim claims[] = {
        {u"smartDateCreated == $TODAY"_s, 1},
        {u"smartDateLastVisited BETWEEN {$RELATIVEDATE_0_7, $TODAY}"_s, 2},
        {u"tags.@count == 0"_s, 3},
        {u"SUBQUERY(tags, $x, $x.string LIKE[c] \"a\").@count > 0"_s, 4},
        {u"ANY tags.string == \"a\""_s, 4},
        {u"label == 3"_s, 5},
        {u"title CONTAINS \"x\""_s, 0},
    };
    for (const Claim& c : claims)
        EXPECT_EQ(bestTemplateScore(Predicate::parse(c.text).value()), c.score) << c.text.toStdString();

    // Key index 1 writes the last-visited key, and reading back the created key gives index 0.
    EXPECT_EQ(PredicateEditorTodayRowTemplate::write(1)->toString(), u"smartDateLastVisited == $TODAY"_s);
    EXPECT_EQ(PredicateEditorTodayRowTemplate::readBack(u"smartDateCreated == $TODAY"_s), 0);
    // The amount "-3" is written as 3, so the sign is not kept in the placeholder.
    EXPECT_EQ(PredicateEditorRelativeDateRowTemplate::write(0, 1, u"-3"_s)->toString(),
              u"smartDateCreated BETWEEN {$RELATIVEDATE_1_3, $TODAY}"_s);
    // Reading back splits the placeholder into key, unit and amount, the inverse of write.
    const auto views = PredicateEditorRelativeDateRowTemplate::readBack(
        u"smartDateLastVisited BETWEEN {$RELATIVEDATE_2_6, $TODAY}"_s);
    ASSERT_TRUE(views);
    EXPECT_EQ(views->keyIndex, 1);
    EXPECT_EQ(views->unitIndex, 2);
    EXPECT_EQ(views->amount, 6);
    EXPECT_EQ(PredicateEditorTaggedRowTemplate::write(0)->toString(), u"tags.@count != 0"_s);
    // Index 0 writes "has tags" (count != 0); index 2 has no row form and yields nothing.
    EXPECT_FALSE(PredicateEditorTaggedRowTemplate::write(2));
    EXPECT_EQ(PredicateEditorLabelRowTemplate::write(4)->toString(), u"label == 4"_s);
    // Label 7 reads back, while label 9 is refused in the next test, so 9 lies outside the
    // accepted range.
    EXPECT_EQ(PredicateEditorLabelRowTemplate::readBack(Predicate::parse(u"label == 7").value()), 7);
}

TEST(RowTemplates, MalformedStoredRowsLogAndLeaveTheViews)
{
    LogCapture log;
    EXPECT_FALSE(PredicateEditorRelativeDateRowTemplate::readBack(u"smartDateCreated BETWEEN {$RELATIVEDATE_2}"_s));
    EXPECT_TRUE(log.contains(u"Error parsing format string (smartDateCreated BETWEEN {$RELATIVEDATE_2})"_s));
    EXPECT_FALSE(PredicateEditorLabelRowTemplate::readBack(Predicate::parse(u"label == 9").value()));
    EXPECT_TRUE(log.contains(u"Invalid value 9"_s));
    EXPECT_FALSE(PredicateEditorLabelRowTemplate::readBack(Predicate::parse(u"label == \"red\"").value()));
    EXPECT_TRUE(log.contains(u"Invalid class (not a number)"_s));

    // Two tokens are written as an AND inside the SUBQUERY. readBack expects a single comparison
    // there, so it returns no tokens and logs the AND.
    const auto twoTokens = PredicateEditorTagsRowTemplate::write(QStringList{u"a"_s, u"b"_s});
    const auto read = PredicateEditorTagsRowTemplate::readBack(*twoTokens);
    EXPECT_FALSE(read.tokens);
    EXPECT_TRUE(log.contains(u"Expected NSComparisonPredicate (is: AND)"_s));
    // Writing from one string removes the quote and backslash, so the token reads back as "web",
    // with the LIKE operator.
    const auto one = PredicateEditorTagsRowTemplate::readBack(*PredicateEditorTagsRowTemplate::write(u"we\"b\\"_s));
    ASSERT_TRUE(one.tokens);
    EXPECT_EQ(*one.tokens, QStringList{u"web"_s});
    EXPECT_EQ(one.operatorType, int(predicate::ComparisonOperator::Like));
    // A percent sign in a token matches itself.
    const auto percent = PredicateEditorTagsRowTemplate::write(u"100%"_s);
    EXPECT_EQ(PredicateEditorTagsRowTemplate::readBack(*percent).tokens, QStringList{u"100%"_s});
}

} // namespace
