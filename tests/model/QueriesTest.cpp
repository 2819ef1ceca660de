/*
 * Checks the Queries helpers against a store that Store::setUpContents has filled with its default
 * groups, inbox and smart boxes. Each test inserts objects through the store's shared context and
 * saves wherever a query must see stored rows. It then asserts counts, ordering, and the answers
 * given for empty input or for a failing store.
 */
#include "ModelTestSupport.h"

#include "base/Log.h"

using namespace Qt::StringLiterals;
using namespace quillfold;
using namespace quillfold::test;

namespace {

// The fixture owns the Store, and m_context is borrowed from it, so it is valid only while m_store
// lives.
class QueriesTest : public ModelTest
{
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        m_store = std::make_unique<Store>();
        m_store->setUpContents();
        m_context = m_store->managedObjectContext();
    }
    // Inserts a bookmark into the default inbox. It stays unsaved until the test saves the
    // context.
    Bookmark* add(const QString& url)
    {
        auto* b = m_context->insert<Bookmark>();
        b->setUrl(QUrl(url));
        b->setBox(Queries(*m_context).fetchInbox());
        return b;
    }
    std::unique_ptr<Store> m_store;
    ObjectContext* m_context = nullptr;
};

TEST_F(QueriesTest, EmptyListsAnswerNoneWithoutAQuery)
{
    Queries q(*m_context);
    // Both of these answer none for an empty URL list, not an empty list.
    EXPECT_FALSE(q.fetchBookmarksWithURLs({}).has_value());
    EXPECT_FALSE(q.distinctArrayOfDuplicateURLsForURLs({}).has_value());
    // Other queries answer an empty list, not none.
    EXPECT_TRUE(q.fetchBookmarksWithUUIDs({}).has_value());
}

TEST_F(QueriesTest, AddressesCompareExactly)
{
    add(u"https://example.com/Path"_s);
    ASSERT_TRUE(m_context->save().ok());
    Queries q(*m_context);
    struct Case
    {
        QString url;
        qint64 count;
    };
    // Only the first and last spellings match the one stored bookmark.
    for (const Case& c : {Case{u"https://example.com/Path"_s, 1}, Case{u"https://example.com/Path/"_s, 0},
                          Case{u"https://example.com/path"_s, 0}, Case{u"HTTPS://EXAMPLE.COM/Path"_s, 1}}) {
        // Scheme and host are case-insensitive parts of a URL and normalise; the path does not.
        EXPECT_EQ(q.countForBookmarksWithURL(QUrl(c.url)), c.count) << c.url.toStdString();
    }
    // Only addresses that are already stored come back, and other.example has no bookmark.
    const auto stored = q.distinctArrayOfDuplicateURLsForURLs(
        {QUrl(u"https://example.com/Path"_s), QUrl(u"https://other.example/"_s)});
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, QList<QUrl>{QUrl(u"https://example.com/Path"_s)});
}

TEST_F(QueriesTest, CompletionsAndTags)
{
    auto* b = add(u"https://a.example/"_s);
    b->setTagStrings({u"News"_s, u"networks"_s, u"nested"_s, u"other"_s});
    ASSERT_TRUE(m_context->save().ok());
    Queries q(*m_context);
    // Matching ignores case, and "other" lacks "ne". The answer is ordered without regard to case:
    // nested, networks, News.
    EXPECT_EQ(*q.tagStringCompletionsForSubstring(u"ne"_s, {}),
              (QStringList{u"nested"_s, u"networks"_s, u"News"_s}));
    // The second argument lists strings to leave out, so nested drops out of the upper-case
    // search.
    EXPECT_EQ(*q.tagStringCompletionsForSubstring(u"NE"_s, {u"nested"_s}), (QStringList{u"networks"_s, u"News"_s}));
    // An empty string gives no tag at all.
    EXPECT_EQ(q.newTagWithString(u""_s), nullptr);
    const qint64 before = q.totalTagsCount();
    // For a word already stored, the existing tag comes back, so the total stays the same and
    // nothing new is inserted.
    Tag* existing = q.newTagWithString(u"News"_s);
    ASSERT_TRUE(existing);
    EXPECT_EQ(existing->string(), u"News"_s);
    EXPECT_EQ(q.totalTagsCount(), before);
    EXPECT_FALSE(existing->isInserted());
    // This count matches case exactly: "news" finds nothing although "News" exists.
    EXPECT_EQ(q.countForTagsMatchingString(u"news"_s), 0);
}

TEST_F(QueriesTest, BoxCountsAndOrder)
{
    Queries q(*m_context);
    auto* shared = m_context->insert<SharedBox>();
    shared->setParent(q.fetchBoxesGroup());
    auto* plain = m_context->insert<Box>();
    plain->setParent(q.fetchBoxesGroup());
    plain->setSortIndex(5);
    shared->setSortIndex(2);
    m_context->insert<SmartBox>();
    // Inbox, shared and plain boxes count; smart boxes do not.
    EXPECT_EQ(q.totalBoxesCount(), 3);
    // The four default smart boxes plus the one inserted here.
    EXPECT_EQ(q.totalSmartBoxesCount(), 5);
    EXPECT_EQ(q.totalSharedBoxesCount(), 1);
    const auto sorted = q.fetchSortedBoxes();
    ASSERT_TRUE(sorted);
    // The inbox comes first, then shared (sortIndex 2) and plain (sortIndex 5).
    EXPECT_EQ(*sorted, (QList<Box*>{q.fetchInbox(), shared, plain}));
    EXPECT_EQ(q.countOfBoxesEntities(u"Box"_s, u"New Box"_s), 1);
    EXPECT_EQ(q.fetchBoxesNamed(u"New Shared Box"_s)->size(), 0); // sub-entities excluded
}

TEST_F(QueriesTest, StoreErrorsAreLoggedAndAnsweredAsDescribed)
{
    Queries q(*m_context);
    // Dropping the Tag table makes every tag query fail at the store.
    m_context->database().exec(u"DROP TABLE Tag"_s);
    LogCapture log;
    // Each failing query gives its own fallback: the CountError sentinel, 0, or none. The logged
    // error names the query in parentheses.
    EXPECT_EQ(q.totalTagsCount(), Queries::CountError);
    EXPECT_EQ(q.countForTagsMatchingString(u"x"_s), 0);
    EXPECT_FALSE(q.fetchSortedTags().has_value());
    EXPECT_TRUE(log.containsSubstring(u"(totalTagsCount)"_s));
    EXPECT_TRUE(log.lines().first().startsWith(u"Error: "_s));
}

} // namespace
