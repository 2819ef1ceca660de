// Reading many objects: relationships that load for a whole batch, statements that are
// compiled once, sorting in the store in the order memory sorts, and streamed fetches.
#include "ModelTestSupport.h"

#include "model/SqlPredicate.h"

#include <sqlite3.h>

#include <algorithm>

using namespace Qt::StringLiterals;
using namespace quillfold;
using namespace quillfold::test;

namespace {

// Counts the statements a connection runs (SQLite's trace hook, once per statement run)
// and keeps their texts.
class StatementCounter
{
public:
    // Attaches the trace hook to the raw SQLite connection behind the context, passing this object
    // as the callback's context pointer. The counter must therefore not outlive that connection.
    explicit StatementCounter(ObjectContext& context) : m_db(context.database().handle())
    {
        sqlite3_trace_v2(m_db, SQLITE_TRACE_STMT, &StatementCounter::traced, this);
    }
    // Removes the hook so that later statements on the connection do not call into a destroyed
    // counter.
    ~StatementCounter() { sqlite3_trace_v2(m_db, 0, nullptr, nullptr); }
    int count() const { return int(m_texts.size()); }
    const QStringList& texts() const { return m_texts; }
    // Clears the recorded texts and leaves the hook attached.
    void reset() { m_texts.clear(); }

private:
    // For SQLITE_TRACE_STMT the third argument is the prepared statement, whose original SQL text
    // is stored. A cached statement run twice is therefore recorded twice.
    static int traced(unsigned, void* self, void* stmt, void*)
    {
        static_cast<StatementCounter*>(self)->m_texts
            << QString::fromUtf8(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
        return 0;
    }
    sqlite3* m_db;
    QStringList m_texts;
};

// Each test opens its own contexts on the store file in the fixture's data directory. A freshly
// opened context starts with nothing loaded.
class ScaleTest : public ModelTest
{
protected:
    // A box of `count` bookmarks, each with two of forty tags, saved; answers its uuid.
    QString makeTaggedBox(int count)
    {
        // This context is released on return, so callers reopen the file and read everything from
        // the store.
        auto context = openContext();
        auto* box = context->insert<Box>();
        box->setName(u"Reading"_s);
        QList<Tag*> tags;
        for (int i = 0; i < 40; ++i) {
            auto* tag = context->insert<Tag>();
            tag->setString(u"tag%1"_s.arg(i));
            tags << tag;
        }
        for (int i = 0; i < count; ++i) {
            auto* b = context->insert<Bookmark>();
            // Titles count down while insertion counts up. With count 1000, the first bookmark
            // inserted is "Page 1000", so a sorted fetch cannot simply return insertion order.
            b->setTitle(u"Page %1"_s.arg(count - i));
            b->setUrl(QUrl(u"https://example.org/%1"_s.arg(i)));
            b->setBox(box);
            // The two tag indices are never equal. Equality needs i ≡ 7i + 3 (mod 40), that is 6i
            // ≡ 37, which is impossible because 6i is even. For i = 1 the tags are tag1 and tag10.
            b->addToMany(u"tags"_s, tags.at(i % 40));
            b->addToMany(u"tags"_s, tags.at((i * 7 + 3) % 40));
        }
        EXPECT_TRUE(context->save().ok());
        return box->uuid();
    }

    // What a listing reads of each bookmark.
    static QString readLikeAListing(Bookmark* b)
    {
        // Reads the box, icon and tag relationships. A listing that loaded them one bookmark at a
        // time would therefore run statements per row.
        Box* box = b->box();
        BookmarkIcon* icon = b->icon();
        return b->title() + u'|' + (box ? box->name() : QString()) + u'|' + b->sortedTagStrings().join(u',') +
               u'|' + (icon && icon->hasSiteIcon() ? u"icon"_s : u"-"_s);
    }
};

TEST_F(ScaleTest, ListingABoxOfTaggedBookmarksRunsABoundedNumberOfStatements)
{
    const QString uuid = makeTaggedBox(1000);
    struct Case
    {
        const char* name;
        bool streamed;
    };
    for (const Case& c : {Case{"fetched whole, then read", false}, Case{"streamed in chunks", true}}) {
        SCOPED_TRACE(c.name);
        // Each case gets its own context, so the second case finds nothing cached by the first.
        auto context = openContext(); // nothing loaded yet
        Box* box = Queries(*context).fetchAnyBoxWithUUID(uuid);
        ASSERT_TRUE(box);
        // Taken after the box fetch, so only statements for the listing itself count.
        const qint64 compiledBefore = context->database().compiledStatementCount();
        StatementCounter counter(*context);
        QStringList rows;
        if (c.streamed) {
            // Chunks of 500 give two chunks for 1000 bookmarks. The callback returns true to keep
            // the enumeration going.
            ASSERT_TRUE(context
                            ->enumerateFetchRequest(box->bookmarksFetchRequest(), 500,
                                                    [&](const QList<ManagedObject*>& chunk) {
                                                        for (ManagedObject* o : chunk)
                                                            rows << readLikeAListing(
                                                                static_cast<Bookmark*>(o));
                                                        return true;
                                                    })
                            .ok());
        } else {
            const auto all = context->executeFetchRequest(box->bookmarksFetchRequest());
            ASSERT_TRUE(all.ok());
            for (ManagedObject* o : *all)
                rows << readLikeAListing(static_cast<Bookmark*>(o));
        }
        ASSERT_EQ(rows.size(), 1000);
        // Sorted by title in natural order, each with its box and both tags.
        EXPECT_TRUE(rows.first().startsWith(u"Page 1|Reading|"_s)) << rows.first().toStdString();
        // Natural order puts "Page 1000" last, whereas plain text order would put it before "Page
        // 2".
        EXPECT_TRUE(rows.last().startsWith(u"Page 1000|Reading|"_s)) << rows.last().toStdString();
        // The third field is the tag list, which must hold both distinct tags.
        EXPECT_EQ(rows.first().section(u'|', 2, 2).split(u',').size(), 2);
        // A few statements per chunk of 500, however many bookmarks: not one per bookmark,
        // and each text compiled once.
        EXPECT_LE(counter.count(), 20) << counter.texts().join(u'\n').toStdString();
        EXPECT_LE(context->database().compiledStatementCount() - compiledBefore, 12);
    }
}

TEST_F(ScaleTest, SortedFetchesGiveTheOrderOfSortingInMemory)
{
    // The titles differ in case, accents, digits with and without leading zeros, script, a
    // ligature, an emoji and an empty string, so each comparison kind meets its hard cases.
    const QStringList titles = {
        u"Item 10"_s, u"item 9"_s,  u"Item 2"_s, u"Item 02"_s,   u"Éclair 3"_s, u"eclair 20"_s,  u"Zebra"_s,
        u"zèbre 1"_s, u"Ärger"_s,   u"apple"_s,  u"Apple 1"_s,   u"日本 10"_s,  u"日本 2"_s,     u"Ωmega"_s,
        u"ωmega 3"_s, u"file-2"_s,  u"file 2"_s, u"10 things"_s, u"9 things"_s, u"Straße"_s,     u"strasse"_s,
        u"Ærø 7"_s,   u"Łódź 12"_s, u"Łódź 4"_s, u"item 10"_s,   u"😀 smile"_s,  u"\uFB01le 1"_s, u""_s};
    {
        auto context = openContext();
        const QDateTime base = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
        for (int i = 0; i < titles.size(); ++i) {
            auto* b = context->insert<Bookmark>();
            b->setTitle(titles.at(i));
            // Some dates alike, so that ties keep the order of the store.
            b->setDateCreated(base.addSecs((i * 37 % 11) * 3600));
            // Visits and labels repeat as well (i % 4 and i % 3), so a second key or store order
            // must settle ties.
            b->setValue(u"visits"_s, qulonglong(i % 4));
            b->setLabel(i % 3);
        }
        // This bookmark's title is null rather than empty, so each sort must place a missing
        // value.
        auto* untitled = context->insert<Bookmark>();
        untitled->setValue(u"title"_s, QVariant());
        ASSERT_TRUE(context->save().ok());
    }
    using C = SortDescriptor::Comparison;
    // Each case lists its keys in priority order. The two-key cases break ties of the first key
    // with the second.
    const QList<QList<SortDescriptor>> cases = {
        {{u"title"_s, true, C::Natural}},
        {{u"title"_s, false, C::Natural}},
        {{u"title"_s, true, C::CaseInsensitive}},
        {{u"title"_s, true, C::Default}},
        {{u"dateCreated"_s, false, C::Default}},
        {{u"dateCreated"_s, true, C::Default}, {u"title"_s, true, C::Natural}},
        {{u"visits"_s, true, C::Default}},
        {{u"label"_s, true, C::Default}, {u"title"_s, false, C::Natural}},
    };
    for (const QList<SortDescriptor>& sort : cases) {
        QStringList described;
        for (const SortDescriptor& sd : sort)
            described
                << u"%1 %2 %3"_s.arg(sd.key).arg(int(sd.comparison)).arg(sd.ascending ? u"asc"_s : u"desc"_s);
        SCOPED_TRACE(described.join(u", "_s).toStdString());

        auto context = openContext();
        FetchRequest unsorted = FetchRequest::forEntity(u"Bookmark"_s);
        // The unsorted fetch is put into primary-key order before sortObjects, so both sides start
        // ties from the same order.
        auto inMemory = context->executeFetchRequest(unsorted);
        ASSERT_TRUE(inMemory.ok());
        std::sort(inMemory->begin(), inMemory->end(),
                  [](ManagedObject* a, ManagedObject* b) { return a->primaryKey() < b->primaryKey(); });
        sortObjects(*inMemory, sort);

        // A second fresh context, so the sorted fetch reads the store rather than objects the
        // first context already holds.
        auto fresh = openContext();
        StatementCounter counter(*fresh);
        FetchRequest sorted = unsorted;
        sorted.sortDescriptors = sort;
        const auto fromStore = fresh->executeFetchRequest(sorted);
        ASSERT_TRUE(fromStore.ok());
        // An ORDER BY among the traced statements shows that the order came from the store.
        EXPECT_TRUE(counter.texts().join(u'\n').contains(u"ORDER BY"_s))
            << "sorted in memory, not in the store";

        QStringList expected, actual;
        for (ManagedObject* o : *inMemory)
            expected << o->value(u"title"_s).toString();
        for (ManagedObject* o : *fromStore)
            actual << o->value(u"title"_s).toString();
        // A null title and the empty title both read as an empty string here, so their relative
        // order is not told apart.
        EXPECT_EQ(actual, expected);
    }
}

TEST_F(ScaleTest, UnsavedChangesTakeTheirPlaceInAStoreSortedFetch)
{
    {
        auto context = openContext();
        // The natural order of these is a, b 2, b 10, c.
        for (const QString& title : {u"b 2"_s, u"b 10"_s, u"c"_s, u"a"_s}) {
            auto* b = context->insert<Bookmark>();
            b->setTitle(title);
        }
        ASSERT_TRUE(context->save().ok());
    }
    auto context = openContext();
    FetchRequest request = FetchRequest::forEntity(u"Bookmark"_s);
    request.sortDescriptors = {{u"title"_s, true, SortDescriptor::Comparison::Natural}};
    auto before = context->executeFetchRequest(request);
    ASSERT_TRUE(before.ok());
    // The first row in sorted order is "a".
    static_cast<Bookmark*>(before->first())->setTitle(u"d"_s); // "a" becomes "d"
    context->insert<Bookmark>()->setTitle(u"b 3"_s);
    // The limit must apply after unsaved changes join the result. Stored rows alone would still
    // have returned the renamed row first.
    request.fetchLimit = 4;
    const auto after = context->executeFetchRequest(request);
    ASSERT_TRUE(after.ok());
    QStringList titles;
    for (ManagedObject* o : *after)
        titles << o->value(u"title"_s).toString();
    // "b 3" lands between "b 2" and "b 10", and "d" now sorts after c, past the limit of four.
    EXPECT_EQ(titles, (QStringList{u"b 2"_s, u"b 3"_s, u"b 10"_s, u"c"_s}));
}

TEST_F(ScaleTest, StreamedFetchesLetEachChunkGo)
{
    // 1200 bookmarks in chunks of 300 give four chunks.
    const QString uuid = makeTaggedBox(1200);
    auto context = openContext();
    Box* box = Queries(*context).fetchAnyBoxWithUUID(uuid);
    ASSERT_TRUE(box);
    // Counts the box and anything else the box fetch registered.
    const qsizetype registeredBefore = context->registeredObjectCount();
    QStringList streamed;
    qsizetype mostRegistered = 0;
    ASSERT_TRUE(context
                    ->enumerateFetchRequest(box->bookmarksFetchRequest(), 300,
                                            [&](const QList<ManagedObject*>& chunk) {
                                                EXPECT_LE(chunk.size(), 300);
                                                for (ManagedObject* o : chunk)
                                                    streamed << readLikeAListing(static_cast<Bookmark*>(o));
                                                // The peak is read inside the callback, while the
                                                // chunk is still held.
                                                mostRegistered = std::max(mostRegistered,
                                                                          context->registeredObjectCount());
                                                return true;
                                            })
                    .ok());
    // The box, which was there before, is still the same object.
    EXPECT_EQ(Queries(*context).fetchAnyBoxWithUUID(uuid), box);
    // The bookmarks and their icons went; the forty tags they share stayed.
    EXPECT_EQ(context->registeredObjectCount(), registeredBefore + 40);
    // One chunk of bookmarks (with their icons and tags) at a time, never all 1,200.
    EXPECT_LT(mostRegistered, registeredBefore + 300 * 2 + 40 + 10);

    // The same rows in the same order as a whole fetch.
    QStringList whole;
    auto all = context->executeFetchRequest(box->bookmarksFetchRequest());
    ASSERT_TRUE(all.ok());
    for (ManagedObject* o : *all)
        whole << readLikeAListing(static_cast<Bookmark*>(o));
    EXPECT_EQ(streamed, whole);

    // Stopping early.
    int chunks = 0;
    // The callback answers false on its second call, when ++chunks reaches 2. The enumeration
    // stops there and still reports success.
    ASSERT_TRUE(context
                    ->enumerateFetchRequest(box->bookmarksFetchRequest(), 500,
                                            [&](const QList<ManagedObject*>&) { return ++chunks < 2; })
                    .ok());
    EXPECT_EQ(chunks, 2);
}

TEST_F(ScaleTest, RelationshipsReadForABatchSeeUnsavedChanges)
{
    // 20 bookmarks, each with two tags, all in one box.
    const QString uuid = makeTaggedBox(20);
    auto context = openContext();
    auto all = context->executeFetchRequest(FetchRequest::forEntity(u"Bookmark"_s));
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->size(), 20);
    auto* first = static_cast<Bookmark*>(all->at(0));
    auto* second = static_cast<Bookmark*>(all->at(1));
    // A tag gains the second bookmark before anyone read its tags: the batch must not
    // read the old rows of the store for it.
    Tag* extra = Queries(*context).newTagWithString(u"extra"_s);
    second->addToMany(u"tags"_s, extra);
    // These reads come after the change: the first bookmark keeps its stored two tags, and the
    // second has its two plus extra.
    EXPECT_EQ(first->tags().size(), 2);
    EXPECT_EQ(second->tags().size(), 3);
    EXPECT_TRUE(second->sortedTagStrings().contains(u"extra"_s));
    // A bookmark moved to another box in memory.
    auto* other = context->insert<Box>();
    other->setName(u"Other"_s);
    // Only the third bookmark moves, so the fourth still reports the box from the store.
    static_cast<Bookmark*>(all->at(2))->setBox(other);
    EXPECT_EQ(static_cast<Bookmark*>(all->at(3))->box()->uuid(), uuid);
    EXPECT_EQ(static_cast<Bookmark*>(all->at(2))->box(), other);
}

TEST_F(ScaleTest, StatementsAreCompiledOnceAndSurviveTheConnection)
{
    auto context = openContext();
    Database& db = context->database();
    // This fresh store has no bookmarks, since no contents were set up, so the count for id > 0 is
    // 0.
    const QString sql = u"SELECT count(*) FROM Bookmark WHERE id > ?"_s;
    const qint64 before = db.compiledStatementCount();
    for (int i = 0; i < 3; ++i) {
        // Each pass releases its statement at the end of the loop body. Three passes must compile
        // the text only once.
        auto stmt = db.prepareCached(sql);
        ASSERT_TRUE(stmt.ok());
        stmt->bind(1, 0);
        ASSERT_TRUE(stmt->step());
        EXPECT_EQ(stmt->columnInt64(0), 0);
    }
    EXPECT_EQ(db.compiledStatementCount() - before, 1);
    {
        // The same text twice at once: two statements, each with its own bindings.
        auto a = db.prepareCached(sql);
        // b is requested while a is still held, so the cache has to hand out a second statement.
        auto b = db.prepareCached(sql);
        ASSERT_TRUE(a.ok() && b.ok());
        a->bind(1, 0);
        // Different bindings on each show that the two statements do not share parameter state.
        b->bind(1, 5);
        ASSERT_TRUE(a->step() && b->step());
    }
    // A statement still held when its connection closes finalises itself.
    auto held = db.prepareCached(sql);
    ASSERT_TRUE(held.ok());
    // The connection closes while held still refers to one of its statements, and held is released
    // only afterwards.
    db.close();
    *held = Statement();
}

TEST_F(ScaleTest, ASaveInsideAReadTransactionIsWritten)
{
    {
        auto context = openContext();
        // The read transaction stays open around the fetch, the save and the nested transaction.
        ReadTransaction read(context->database());
        ASSERT_TRUE(context->executeFetchRequest(FetchRequest::forEntity(u"Bookmark"_s)).ok());
        context->insert<Bookmark>()->setTitle(u"kept"_s);
        // The save happens inside the open read transaction.
        ASSERT_TRUE(context->save().ok());
        // A second read transaction on the same connection, opened after the save.
        ReadTransaction nested(context->database());
        const auto all = context->executeFetchRequest(FetchRequest::forEntity(u"Bookmark"_s));
        ASSERT_TRUE(all.ok());
        EXPECT_EQ(all->size(), 1);
    }
    // Reopening the file shows that the row reached the file, not just the open transaction.
    auto reopened = openContext();
    const auto all = reopened->executeFetchRequest(FetchRequest::forEntity(u"Bookmark"_s));
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->size(), 1);
    EXPECT_EQ(all->first()->value(u"title"_s).toString(), u"kept"_s);
}

} // namespace
