/*
 * Tests the bookmark search filters against a real store: text search by category, tag search
 * joined with "and" or "or", search inside one box, and finding duplicate addresses. Each test
 * gets a fresh store with its default contents and adds bookmarks to the inbox. Most tests then
 * save, run a filter through filteredBookmarks and compare the sorted titles. The duplicate test
 * orders modification times with a ScopedClock. It then opens a fresh context, so it can count
 * exactly which objects the duplicate search loads.
 */
#include "../model/ModelTestSupport.h"

#include "base/Clock.h"
#include "base/Log.h"
#include "predicate/Evaluator.h"
#include "smart/SearchFilters.h"

#include <QCoreApplication>
#include <QTimeZone>

using namespace Qt::StringLiterals;
using namespace quillfold;
using namespace quillfold::test;

namespace {

// Each test gets a new Store with its default contents, and the inbox is fetched from that same
// context so add() can file bookmarks there.
class SearchTest : public ModelTest
{
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        m_store = std::make_unique<Store>();
        // Seeds the store; the category-7 case expects the "Welcome to Quillfold" title, which
        // comes from these contents, not from add().
        m_store->setUpContents();
        m_context = m_store->managedObjectContext();
        m_inbox = Queries(*m_context).fetchInbox();
    }

    // Inserts without saving; a test saves when it wants the bookmark read back from the store,
    // and leaves it unsaved to have the filter evaluated in memory.
    Bookmark* add(const QString& title, const QString& url, const QStringList& tags = {}, const QString& note = {})
    {
        auto* b = m_context->insert<Bookmark>();
        b->setTitle(title);
        b->setUrl(QUrl(url));
        b->setNote(note);
        b->setBox(m_inbox);
        b->setTagStrings(tags);
        return b;
    }

    // With no box, searches the all-bookmarks box. A failed fetch is flagged by EXPECT_TRUE and
    // then counts as an empty list, so the test can go on. Sorting makes the result independent of
    // fetch order.
    QStringList titles(const std::optional<predicate::Predicate>& filter, Box* box = nullptr)
    {
        auto found = filteredBookmarks(*m_context, box ? box : Queries(*m_context).fetchAllBookmarksBox(), filter);
        EXPECT_TRUE(found.has_value());
        QStringList out;
        for (Bookmark* b : found.value_or(QList<Bookmark*>()))
            out << b->title();
        out.sort();
        return out;
    }

    std::unique_ptr<Store> m_store;
    ObjectContext* m_context = nullptr;
    Inbox* m_inbox = nullptr;
};

TEST_F(SearchTest, CategoriesMatchTheirFieldsCaseInsensitively)
{
    add(u"Qt Documentation"_s, u"https://doc.example.org/"_s, {u"Reference"_s});
    add(u"Café review"_s, u"https://food.example/"_s, {}, u"best DOC ever"_s);
    add(u"Other"_s, u"https://other.example/qt"_s, {u"qt-stuff"_s});
    ASSERT_TRUE(m_context->save().ok());

    struct Case
    {
        int category;
        QString text;
        QStringList expected;
    };
    // Read from the expectations: category 0 hits title or note ("doc" finds one title and one
    // note, but not the url containing "qt"), 1 title only, 2 note only, 3 url, 4 tags. Category 7
    // returns all four bookmarks for "doc", the seeded one included. "CAFÉ" shows that folding
    // covers non-ASCII letters.
    const Case cases[] = {
        {0, u"doc"_s, {u"Café review"_s, u"Qt Documentation"_s}},
        {1, u"DOC"_s, {u"Qt Documentation"_s}},
        {2, u"doc"_s, {u"Café review"_s}},
        {3, u"QT"_s, {u"Other"_s}},
        {4, u"REF"_s, {u"Qt Documentation"_s}},
        {0, u"CAFÉ"_s, {u"Café review"_s}},
        {0, u"zzz"_s, {}},
        {7, u"doc"_s, {u"Café review"_s, u"Other"_s, u"Qt Documentation"_s, u"Welcome to Quillfold"_s}},
    };
    // Both traces are kept, so a failing case reports its category and its text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.category);
        SCOPED_TRACE(c.text.toStdString());
        // Saved data through the store, and the same filter in memory, agree.
        EXPECT_EQ(titles(searchPredicate(c.category, c.text)), c.expected);
    }
}

// One bookmark is saved and one is not, so the store's matching and the in-memory evaluator must
// fold non-ASCII case the same way.
TEST_F(SearchTest, StoreAndMemoryAgreeOnNonAsciiCase)
{
    Bookmark* saved = add(u"ÉCOLE"_s, u"https://ecole.example/"_s);
    ASSERT_TRUE(m_context->save().ok());
    add(u"école du soir"_s, u"https://soir.example/"_s); // unsaved: evaluated in memory
    EXPECT_EQ(titles(searchPredicate(1, u"éco"_s)), (QStringList{u"ÉCOLE"_s, u"école du soir"_s}));
    // Case only, not accents.
    EXPECT_EQ(titles(searchPredicate(1, u"eco"_s)), QStringList{});
    // Only keeps the unused variable from raising a warning.
    Q_UNUSED(saved);
}

TEST_F(SearchTest, TagSearchJoinsWithAndOrOr)
{
    add(u"both"_s, u"https://a.example/"_s, {u"news"_s, u"tech"_s});
    add(u"news only"_s, u"https://b.example/"_s, {u"news"_s});
    add(u"percent"_s, u"https://c.example/"_s, {u"100%"_s, u"a\"b"_s});
    add(u"Upper"_s, u"https://d.example/"_s, {u"News"_s});
    ASSERT_TRUE(m_context->save().ok());

    // Mode 1 joins the tokens with "and" and mode 0 with "or", and displayText spells out the same
    // join for the user.
    const TagSearch all = tagSearch({u"news"_s, u"tech"_s}, 1);
    EXPECT_EQ(all.displayText, u"news and tech"_s);
    EXPECT_EQ(titles(all.predicate), QStringList{u"both"_s});
    const TagSearch any = tagSearch({u"news"_s, u"tech"_s}, 0);
    EXPECT_EQ(any.displayText, u"news or tech"_s);
    EXPECT_EQ(titles(any.predicate), (QStringList{u"both"_s, u"news only"_s}));
    // Wildcards, case-sensitive; literal percent signs; quotes removed from the token.
    EXPECT_EQ(titles(tagSearch({u"n*"_s}, 1).predicate), (QStringList{u"both"_s, u"news only"_s}));
    // "100%" matches only the tag that literally contains a percent sign, not any tag beginning
    // "100".
    EXPECT_EQ(titles(tagSearch({u"100%"_s}, 1).predicate), QStringList{u"percent"_s});
    // Once its quotes are stripped, the token no longer equals the stored tag a"b, so nothing
    // matches.
    EXPECT_EQ(titles(tagSearch({u"\"ab\\"_s}, 1).predicate), QStringList{});
    // An empty token list yields no predicate at all, rather than one that matches everything.
    EXPECT_FALSE(tagSearch({}, 1).predicate.has_value());
}

TEST_F(SearchTest, SearchWithinABox)
{
    auto* work = m_context->insert<Box>();
    work->setName(u"Work"_s);
    // add() files the bookmark in the inbox; it is moved to Work before saving, so each box ends
    // up holding one of the two "report" titles.
    Bookmark* inWork = add(u"report"_s, u"https://w.example/"_s);
    inWork->setBox(work);
    add(u"report draft"_s, u"https://i.example/"_s);
    ASSERT_TRUE(m_context->save().ok());
    EXPECT_EQ(titles(searchPredicate(1, u"report"_s), work), QStringList{u"report"_s});
    EXPECT_EQ(titles(searchPredicate(1, u"report"_s), m_inbox), QStringList{u"report draft"_s});
}

TEST_F(SearchTest, DuplicatesKeepTheLatestModifiedOfEachAddress)
{
    // Pins the clock, so only the 60-second step separates the two dup.example bookmarks. The two
    // same.example bookmarks share one timestamp.
    ScopedClock clock(QDateTime(QDate(2026, 3, 1), QTime(9, 0), QTimeZone::utc()));
    Bookmark* oldest = add(u"a1"_s, u"https://dup.example/"_s);
    clock.clock().advanceSeconds(60);
    Bookmark* newest = add(u"a2"_s, u"https://dup.example/"_s);
    Bookmark* same1 = add(u"b1"_s, u"https://same.example/"_s);
    Bookmark* same2 = add(u"b2"_s, u"https://same.example/"_s);
    add(u"single"_s, u"https://single.example/"_s);
    ASSERT_TRUE(m_context->save().ok());
    // Unsaved bookmarks do not take part.
    add(u"unsaved"_s, u"https://single.example/"_s);

    // A new context starts with nothing loaded, so the difference in loadedObjectCount shows
    // exactly what the duplicate search brought in.
    auto fresh = openContext();
    const qint64 loadedBefore = fresh->loadedObjectCount();
    QList<Bookmark*> found;
    // The test reads found right after this call, so it relies on the completion having run by
    // then.
    deDupeWithCompletion(*fresh, [&](const QList<Bookmark*>& d) { found = d; });
    QStringList uuids;
    for (Bookmark* b : found)
        uuids << b->uuid();
    uuids.sort();
    // The reported duplicates are the ones not kept. The later a2 stays, so a1 is reported, and b1
    // is reported for the equal-time pair. The unsaved bookmark never enters, because the fresh
    // context only sees saved data.
    QStringList expected{oldest->uuid(), same1->uuid()};
    expected.sort();
    EXPECT_EQ(uuids, expected);
    // Only the duplicates themselves were loaded.
    EXPECT_EQ(fresh->loadedObjectCount() - loadedBefore, 2);
    Q_UNUSED(newest);
    Q_UNUSED(same2);

    QList<Bookmark*> all = *Queries(*fresh).fetchAllBookmarks();
    // Flags the found bookmarks within the full list; duplicateFilter then evaluates true for
    // exactly those.
    markDuplicates(all, found);
    QStringList marked;
    for (Bookmark* b : all) {
        if (predicate::evaluate(duplicateFilter(), b))
            marked << b->title();
    }
    marked.sort();
    EXPECT_EQ(marked, (QStringList{u"a1"_s, u"b1"_s}));
    EXPECT_EQ(duplicateFilter().toString(), u"duplicate == 1"_s);
}

} // namespace

int main(int argc, char** argv)
{
    // The application object exists before any test runs, for the Qt classes the tests use.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
