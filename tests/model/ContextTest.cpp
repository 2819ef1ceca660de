/*
 * Exercises the object context over its store: change events, undo, delete rules, faulting and
 * batched fetches, fetches that see unsaved changes, object URIs, merging with other contexts,
 * forgetting objects and background saves. Each test starts from a fixture that opens a context
 * and saves one box named Work, inserted with undo off so no undo step can remove it. Tests close
 * change events with processPendingChanges, and each such call also closes one undo step, so the
 * order of these calls decides what events report and what undo reverts. Several tests open
 * further contexts on the same store to check what was really written.
 */
#include "ModelTestSupport.h"

#include "base/Log.h"


using namespace Qt::StringLiterals;
using namespace quillfold;
using namespace quillfold::test;

namespace {

// Fixture shared by the context tests; m_context owns every object it inserts, so m_box and the
// bookmarks stay valid only while it lives.
class ContextTest : public ModelTest
{
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        m_context = openContext();
        // Insert and name happen with undo off, so no test's undo can take the box away.
        m_context->disableUndo();
        m_box = m_context->insert<Box>();
        m_box->setName(u"Work"_s);
        m_context->enableUndo();
        // Saving here means every test starts with the box in the store and no pending changes.
        ASSERT_TRUE(m_context->save().ok());
    }

    Bookmark* addBookmark(const QString& title, const QStringList& tags = {})
    {
        auto* b = m_context->insert<Bookmark>();
        b->setTitle(title);
        b->setUrl(QUrl(u"https://example.com/"_s + title));
        b->setBox(m_box);
        b->setTagStrings(tags);
        return b;
    }

    std::unique_ptr<ObjectContext> m_context;
    Box* m_box = nullptr;
};

// Change events report, per object, only the keys changed since the previous processPendingChanges
// call, while changedSinceSave accumulates until a save.
TEST_F(ContextTest, ChangeEventsCarryTheKeysChangedInThatEvent)
{
    Bookmark* b = addBookmark(u"one"_s);
    ASSERT_TRUE(m_context->save().ok());

    QList<ChangeSet> events;
    QObject::connect(m_context.get(), &ObjectContext::objectsDidChange,
                     [&](const ChangeSet& changes) { events << changes; });
    b->setTitle(u"renamed"_s);
    // Closing the event here is what splits the title and the label into two separate events.
    m_context->processPendingChanges();
    b->setLabel(3);
    m_context->processPendingChanges();
    ASSERT_EQ(events.size(), 2);
    EXPECT_EQ(events[0].updated.value(b), QSet<QString>{u"title"_s});
    EXPECT_EQ(events[1].updated.value(b), QSet<QString>{u"label"_s});
    // Since the last save both are pending.
    EXPECT_EQ(b->changedSinceSave(), (QSet<QString>{u"title"_s, u"label"_s}));

    // Moving a bookmark reports the relationship on both boxes' side too.
    auto* other = m_context->insert<Box>();
    // The insert of the second box is processed first so the next event holds only the move.
    m_context->processPendingChanges();
    events.clear();
    b->setBox(other);
    m_context->processPendingChanges();
    ASSERT_EQ(events.size(), 1);
    EXPECT_TRUE(events[0].updated.value(b).contains(u"box"_s));
    // The old box reports its inverse list as changed, although only the bookmark's box was set.
    EXPECT_TRUE(events[0].updated.value(m_box).contains(u"bookmarks"_s));
    EXPECT_EQ(other->bookmarks(), QList<Bookmark*>{b});
    EXPECT_TRUE(m_box->bookmarks().isEmpty());
}

// Deleting, saving, undoing and saving again must restore the bookmark with its tags, icon and box
// in the store, under the same URI.
TEST_F(ContextTest, UndoOfADeletionBringsTheBookmarkBackWithTagsAndIcon)
{
    Bookmark* b = addBookmark(u"keep"_s, {u"news"_s, u"tech"_s});
    b->icon()->setImage(QByteArray("PNGDATA"));
    // Switching undo off and on again clears the history, so the deletion is the only undoable
    // step.
    m_context->disableUndo();
    m_context->enableUndo();
    ASSERT_TRUE(m_context->save().ok());
    // The URI and UUID are taken before the deletion, because afterwards the object no longer
    // resolves.
    const QString uri = b->objectURI();
    const QString uuid = b->uuid();

    // Deleting and saving is one user action, undone as one.
    b->deleteObject();
    ASSERT_TRUE(m_context->save().ok());
    Queries q(*m_context);
    EXPECT_EQ(q.totalBookmarksCount(), 0);
    EXPECT_EQ(q.totalBookmarkIconCount(), 0);
    EXPECT_EQ(q.totalTagsCount(), 0); // orphaned tags went with the save
    EXPECT_EQ(m_context->objectWithURI(uri), nullptr);

    ASSERT_TRUE(m_context->canUndo());
    m_context->undo();
    ASSERT_TRUE(m_context->save().ok());

    // A fresh context reads from the store, so these checks prove the undo was saved and not
    // merely restored in memory.
    auto reopened = openContext();
    Queries again(*reopened);
    Bookmark* back = again.fetchBookmarkWithUUID(uuid);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->title(), u"keep"_s);
    EXPECT_EQ(back->sortedTagsAsString(), u"news,tech"_s);
    ASSERT_TRUE(back->icon());
    EXPECT_EQ(back->icon()->image(), QByteArray("PNGDATA"));
    EXPECT_EQ(back->box()->name(), u"Work"_s);
    // The URI taken before the deletion resolves again in a new context, so the restored row keeps
    // its address.
    EXPECT_EQ(reopened->objectWithURI(uri), back);
}

// Changes made while undo is off leave nothing to undo, and the history keeps only one step.
TEST_F(ContextTest, ChangesMadeWithUndoDisabledCannotBeUndone)
{
    Bookmark* b = addBookmark(u"a"_s);
    m_context->processPendingChanges();
    m_context->disableUndo();
    b->setTitle(u"bulk"_s);
    m_context->enableUndo();
    // Even the insert, processed before undo was switched off, can no longer be undone: turning
    // undo off drops the earlier history too.
    EXPECT_FALSE(m_context->canUndo());
    m_context->undo();
    EXPECT_EQ(b->title(), u"bulk"_s);

    // Only the latest change event can be undone.
    b->setTitle(u"first"_s);
    m_context->processPendingChanges();
    b->setTitle(u"second"_s);
    m_context->processPendingChanges();
    m_context->undo();
    EXPECT_EQ(b->title(), u"first"_s);
    EXPECT_FALSE(m_context->canUndo());
}

// Undoing an insert marks the bookmark deleted; the next save then writes neither it nor the icon
// its insert created.
TEST_F(ContextTest, UndoOfAnInsertRemovesItAndItsIcon)
{
    // Closes any pending event so the insert below forms an undo step of its own.
    m_context->processPendingChanges();
    Bookmark* b = addBookmark(u"oops"_s);
    m_context->processPendingChanges();
    m_context->undo();
    EXPECT_TRUE(b->isDeleted());
    ASSERT_TRUE(m_context->save().ok());
    EXPECT_EQ(Queries(*m_context).totalBookmarksCount(), 0);
    EXPECT_EQ(Queries(*m_context).totalBookmarkIconCount(), 0);
}

// Delete rules: a smart box owns no bookmarks, a tag is removed only with its last bookmark, and a
// box takes its bookmarks, their icons and then orphaned tags with it.
TEST_F(ContextTest, DeleteRules)
{
    Bookmark* b = addBookmark(u"x"_s, {u"shared-tag"_s});
    Bookmark* other = addBookmark(u"y"_s, {u"shared-tag"_s});
    auto* smart = m_context->insert<SmartBox>();
    ASSERT_TRUE(m_context->save().ok());

    // A smart box owns no bookmarks.
    smart->deleteObject();
    ASSERT_TRUE(m_context->save().ok());
    EXPECT_EQ(Queries(*m_context).totalBookmarksCount(), 2);

    // A deleted bookmark leaves the tag of the other one alone.
    b->deleteObject();
    ASSERT_TRUE(m_context->save().ok());
    // The tag shared by both bookmarks survives because the other bookmark still holds it.
    EXPECT_EQ(Queries(*m_context).totalTagsCount(), 1);
    EXPECT_EQ(other->tags().size(), 1);

    // Deleting a box deletes its bookmarks and their icons.
    m_box->deleteObject();
    ASSERT_TRUE(m_context->save().ok());
    Queries q(*m_context);
    EXPECT_EQ(q.totalBookmarksCount(), 0);
    EXPECT_EQ(q.totalBookmarkIconCount(), 0);
    // With both bookmarks gone the tag lost its last member and went with this save.
    EXPECT_EQ(q.totalTagsCount(), 0);
}

// Counting queries load no objects and register none, while a batched fetch returns faults and
// fills one batch when one of them is read.
TEST_F(ContextTest, CountsAndFaultsLoadNoBookmarkRows)
{
    // Tags cycle through t0 to t4 via i % 5, which is why five tags are expected for fifty
    // bookmarks.
    for (int i = 0; i < 50; ++i)
        addBookmark(u"b%1"_s.arg(i), {u"t%1"_s.arg(i % 5)});
    ASSERT_TRUE(m_context->save().ok());

    auto fresh = openContext();
    Queries q(*fresh);
    // Baseline taken after opening, so only loads caused by the calls below are measured.
    const qint64 loadedBefore = fresh->loadedObjectCount();
    EXPECT_EQ(q.totalBookmarksCount(), 50);
    EXPECT_EQ(q.totalTagsCount(), 5);
    EXPECT_EQ(q.countForBookmarksWithURL(QUrl(u"https://example.com/b7"_s)), 1);
    EXPECT_EQ(fresh->loadedObjectCount(), loadedBefore);
    EXPECT_EQ(fresh->registeredObjectCount(), 0);

    // A batched fetch hands out faults and loads them a batch at a time.
    FetchRequest request = FetchRequest::forEntity(u"Bookmark"_s);
    // With 50 rows and a batch size of 20, reading one fault loads exactly its batch of 20, not
    // all 50.
    request.batchSize = 20;
    auto all = fresh->executeFetchRequest(request);
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->size(), 50);
    EXPECT_EQ(fresh->loadedObjectCount(), loadedBefore);
    EXPECT_TRUE(all->first()->isFault());
    // The result is discarded; reading the title is what fires the fault.
    static_cast<Bookmark*>(all->first())->title();
    EXPECT_EQ(fresh->loadedObjectCount(), loadedBefore + 20);
}

// Fetches and counts include inserted, changed and deleted objects that are not yet saved, unless
// includesPendingChanges is turned off.
TEST_F(ContextTest, FetchesSeeUnsavedChanges)
{
    Bookmark* saved = addBookmark(u"saved"_s);
    ASSERT_TRUE(m_context->save().ok());
    Bookmark* pending = addBookmark(u"pending"_s);
    saved->setTitle(u"changed"_s);

    Queries q(*m_context);
    // Two: the saved bookmark plus the unsaved insert.
    EXPECT_EQ(q.totalBookmarksCount(), 2);
    auto request = FetchRequest::forEntity(u"Bookmark"_s);
    request.predicate = predicate::Predicate::parse(u"title == %@", {u"changed"_s}).value();
    auto found = m_context->executeFetchRequest(request);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(*found, QList<ManagedObject*>{saved});
    request.predicate = predicate::Predicate::parse(u"title == %@", {u"saved"_s}).value();
    // The stored row still says "saved", but the unsaved title wins, so nothing matches.
    EXPECT_TRUE(m_context->executeFetchRequest(request)->isEmpty());
    EXPECT_EQ(*m_context->countForFetchRequest(request), 0);

    pending->deleteObject();
    saved->deleteObject();
    EXPECT_EQ(q.totalBookmarksCount(), 0);
    // Saved data only.
    request.includesPendingChanges = false;
    request.predicate.reset();
    // Only the saved bookmark's row is in the store; the pending insert was never written and the
    // deletions are still pending, so the count is 1.
    EXPECT_EQ(*m_context->countForFetchRequest(request), 1);
}

// Fetching an object already registered returns the same pointer; URIs that are deleted, from
// another store or malformed resolve to nothing and are dropped from the result.
TEST_F(ContextTest, IdentityMapAndAddresses)
{
    Bookmark* b = addBookmark(u"x"_s);
    ASSERT_TRUE(m_context->save().ok());
    auto found = Queries(*m_context).fetchBookmarkWithUUID(b->uuid());
    EXPECT_EQ(found, b);

    Bookmark* gone = addBookmark(u"gone"_s);
    ASSERT_TRUE(m_context->save().ok());
    const QStringList uris{b->objectURI(), gone->objectURI(), u"quillfold://OTHER-STORE/Bookmark/1"_s,
                           u"garbage"_s};
    gone->deleteObject();
    ASSERT_TRUE(m_context->save().ok());
    EXPECT_EQ(m_context->objectsWithURIs(uris), QList<ManagedObject*>{b});
    EXPECT_TRUE(b->objectURI().startsWith(u"quillfold://"_s + m_context->storeUUID() + u"/Bookmark/"_s));
}

// Two contexts on one store merge by property: each save writes only the keys its context changed,
// and inserts from both contexts get distinct primary keys.
TEST_F(ContextTest, ChangesOfAnotherContextMergeByProperty)
{
    Bookmark* b = addBookmark(u"original"_s);
    b->setNote(u"note"_s);
    ASSERT_TRUE(m_context->save().ok());

    auto other = openContext();
    auto* theirs = Queries(*other).fetchBookmarkWithUUID(b->uuid());
    ASSERT_TRUE(theirs);
    theirs->setNote(u"their note"_s);
    theirs->setTitle(u"their title"_s);
    ASSERT_TRUE(other->save().ok());

    // This context changed the title only: its title wins, their note stays.
    b->setTitle(u"my title"_s);
    ASSERT_TRUE(m_context->save().ok());
    auto third = openContext();
    auto* merged = Queries(*third).fetchBookmarkWithUUID(b->uuid());
    EXPECT_EQ(merged->title(), u"my title"_s);
    EXPECT_EQ(merged->note(), u"their note"_s);

    // Objects inserted by two contexts never take each other's keys.
    Bookmark* mine = addBookmark(u"mine"_s);
    auto* fromOther = other->insert<Bookmark>();
    fromOther->setTitle(u"other"_s);
    // The box is fetched again in the other context, since a relationship must point to that
    // context's own object.
    fromOther->setBox(static_cast<Box*>(Queries(*other).fetchAnyBoxWithUUID(m_box->uuid())));
    ASSERT_TRUE(other->save().ok());
    ASSERT_TRUE(m_context->save().ok());
    EXPECT_NE(mine->primaryKey(), fromOther->primaryKey());
    // Three bookmarks: the original, mine and the one from the other context.
    EXPECT_EQ(Queries(*openContext()).totalBookmarksCount(), 3);
}

} // namespace

// Forgetting drops objects without unsaved changes from the registry; loaded lists and later
// fetches bring them back from the store.
TEST_F(ContextTest, ForgottenObjectsComeBackFromTheStoreAndLinksReload)
{
    Bookmark* keep = addBookmark(u"keep"_s, {u"shared"_s});
    Bookmark* gone = addBookmark(u"gone"_s, {u"shared"_s});
    ASSERT_TRUE(m_context->save().ok());
    // What undo could bring back is never forgotten: start with no history.
    m_context->disableUndo();
    m_context->enableUndo();
    const QString goneUUID = gone->uuid();
    Tag* shared = keep->tags().value(0);
    ASSERT_TRUE(shared);
    // Reading the list here loads it, so the test covers a list that already names the forgotten
    // objects.
    ASSERT_EQ(m_box->bookmarks().size(), 2); // the box's list is loaded and names both
    keep->setTitle(u"changed"_s);             // unsaved: stays whatever the caller asks

    const qsizetype before = m_context->registeredObjectCount();
    m_context->forgetObjects({keep, gone, gone->icon()});
    // Three objects were passed but the count drops by two: keep has an unsaved title and stays
    // registered.
    EXPECT_EQ(m_context->registeredObjectCount(), before - 2);
    EXPECT_EQ(keep->title(), u"changed"_s);

    // The loaded box and tag read their members again, from the store.
    QStringList titles;
    // The box's loaded list reads its members again, returning the store's gone and the still
    // registered keep.
    for (Bookmark* b : m_box->bookmarks())
        titles << b->title();
    titles.sort();
    EXPECT_EQ(titles, (QStringList{u"changed"_s, u"gone"_s}));
    EXPECT_EQ(shared->bookmarks().size(), 2);
    Bookmark* again = Queries(*m_context).fetchBookmarkWithUUID(goneUUID);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->tags(), QList<Tag*>{shared});
    EXPECT_TRUE(again->icon());
    ASSERT_TRUE(m_context->save().ok());
    // Saving after the reload creates no duplicates: still two bookmarks.
    EXPECT_EQ(Queries(*m_context).totalBookmarksCount(), 2);
}

// Adding a member to a tag loaded alone loads none of its other members, the save does not treat
// the tag as an orphan, and removing every member still deletes it.
TEST_F(ContextTest, ATagGainsMembersWithoutLoadingThemAndStillLosesItsLast)
{
    addBookmark(u"first"_s, {u"t"_s});
    ASSERT_TRUE(m_context->save().ok());
    auto fresh = openContext();
    // The fresh context loads the tag alone, without any of its bookmarks.
    auto tags = fresh->executeFetchRequest(FetchRequest::forEntity(u"Tag"_s));
    ASSERT_TRUE(tags.ok());
    ASSERT_EQ(tags->size(), 1);
    auto* tag = static_cast<Tag*>(tags->first());
    auto boxes = fresh->objectsWithURIs({m_box->objectURI()});
    ASSERT_EQ(boxes.size(), 1);

    auto* second = fresh->insert<Bookmark>();
    second->setBox(static_cast<Box*>(boxes.first()));
    second->addToMany(u"tags"_s, tag);
    const qint64 loaded = fresh->loadedObjectCount();
    ASSERT_TRUE(fresh->save().ok()); // the tag is not taken for an orphan
    // The save decides the tag is not an orphan without loading the stored member.
    EXPECT_EQ(fresh->loadedObjectCount(), loaded);
    EXPECT_EQ(Queries(*fresh).totalTagsCount(), 1);

    // Read before a save, the tag's list holds the unsaved member too.
    auto* third = fresh->insert<Bookmark>();
    third->setBox(static_cast<Box*>(boxes.first()));
    third->addToMany(u"tags"_s, tag);
    // Three: the stored first bookmark, the saved second and the unsaved third.
    EXPECT_EQ(tag->bookmarks().size(), 3);

    // Taking the tag off every bookmark leaves an orphan, which goes at the save.
    for (Bookmark* b : tag->bookmarks())
        b->removeFromMany(u"tags"_s, tag);
    ASSERT_TRUE(fresh->save().ok());
    EXPECT_EQ(Queries(*fresh).totalTagsCount(), 0);
}

// Replacing a saved bookmark's tags rewrites its join rows; tag a stays because the other bookmark
// holds it, so three tags remain.
TEST_F(ContextTest, RetaggingASavedBookmarkRewritesItsTagsInTheStore)
{
    Bookmark* b = addBookmark(u"retag"_s, {u"a"_s, u"b"_s});
    addBookmark(u"other"_s, {u"a"_s});
    ASSERT_TRUE(m_context->save().ok());
    b->setTagStrings({u"b"_s, u"c"_s});
    ASSERT_TRUE(m_context->save().ok());

    auto fresh = openContext();
    Bookmark* again = Queries(*fresh).fetchBookmarkWithUUID(b->uuid());
    ASSERT_TRUE(again);
    QStringList names;
    for (Tag* tag : again->tags())
        names << tag->string();
    names.sort();
    EXPECT_EQ(names, (QStringList{u"b"_s, u"c"_s}));
    EXPECT_EQ(Queries(*fresh).totalTagsCount(), 3);
}

// saveInBackground returns with the context already clean and didSave emitted once; a fetch or
// another save on this context waits until the write is in the store.
TEST_F(ContextTest, ABackgroundSaveIsInTheStoreOnceWaitedForAndAnythingElseWaitsForIt)
{
    for (int i = 0; i < 200; ++i)
        addBookmark(u"bg%1"_s.arg(i), {u"bulk"_s});
    QList<ChangeSet> saves;
    QObject::connect(m_context.get(), &ObjectContext::didSave,
                     [&](const ChangeSet& changes) { saves << changes; });
    ASSERT_TRUE(m_context->saveInBackground().ok());
    EXPECT_FALSE(m_context->hasChanges());
    ASSERT_EQ(saves.size(), 1);
    EXPECT_EQ(saves.first().inserted.size(), 401); // 200 bookmarks, their icons, one tag

    // A fetch of this context waits for the write; so does a save.
    EXPECT_EQ(Queries(*m_context).totalBookmarksCount(), 200);
    addBookmark(u"after"_s, {u"bulk"_s});
    ASSERT_TRUE(m_context->save().ok());
    auto other = openContext();
    EXPECT_EQ(Queries(*other).totalBookmarksCount(), 201);
    // One join row per bookmark, each holding the single bulk tag: 200 plus the later one.
    auto joins = other->database().scalar(u"SELECT count(*) FROM Bookmark_tags"_s);
    ASSERT_TRUE(joins.ok());
    EXPECT_EQ(joins->toInt(), 201);
}

// A background save that fails leaves all its changes pending in the context except objects
// forgotten meanwhile, and reports the error once.
TEST_F(ContextTest, AFailedBackgroundSaveLeavesItsChangesUnsavedExceptWhatWasForgotten)
{
    // The store refuses one row, as a full disk would refuse the whole write.
    ASSERT_TRUE(m_context->database()
                    .exec(u"CREATE TRIGGER refuse BEFORE INSERT ON Bookmark WHEN NEW.title = 'refused' "
                          u"BEGIN SELECT RAISE(ABORT, 'refused by the store'); END"_s)
                    .ok());
    // Kept and refused are tagged t; forgotten has no tags, which makes two join rows expected at
    // the end.
    Bookmark* kept = addBookmark(u"kept"_s, {u"t"_s});
    Bookmark* refused = addBookmark(u"refused"_s, {u"t"_s});
    Bookmark* forgotten = addBookmark(u"forgotten"_s);
    m_box->setName(u"Renamed"_s);
    ASSERT_TRUE(m_context->saveInBackground().ok());
    // What undo could bring back is never forgotten: no history.
    m_context->disableUndo();
    m_context->enableUndo();
    const qsizetype registered = m_context->registeredObjectCount();
    // The bookmark and its icon both leave the registry, since neither carries changes the context
    // still holds as unsaved after the save began.
    m_context->forgetObjects({forgotten, forgotten->icon()});
    ASSERT_EQ(m_context->registeredObjectCount(), registered - 2);

    const Status failed = m_context->waitForBackgroundSave();
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().description.contains(u"refused by the store"_s));
    // The failure is reported by the first wait only; later waits succeed.
    EXPECT_TRUE(m_context->waitForBackgroundSave().ok()); // reported once
    EXPECT_TRUE(m_context->hasChanges());

    // Nothing of that save is in the store; once the store takes the rows, the next save
    // writes everything but the forgotten bookmark.
    auto other = openContext();
    // The trigger aborts the whole write, so not even the kept bookmark reached the store.
    EXPECT_EQ(Queries(*other).totalBookmarksCount(), 0);
    ASSERT_TRUE(m_context->database().exec(u"DROP TRIGGER refuse"_s).ok());
    ASSERT_TRUE(m_context->save().ok());
    // Two: kept and refused; forgotten is no longer known to the context, so it is not written.
    EXPECT_EQ(Queries(*other).totalBookmarksCount(), 2);
    EXPECT_TRUE(Queries(*other).fetchBookmarkWithUUID(kept->uuid()));
    EXPECT_TRUE(Queries(*other).fetchBookmarkWithUUID(refused->uuid()));
    auto name = other->database().scalar(u"SELECT name FROM BaseNode WHERE uuid = ?"_s, {m_box->uuid()});
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(name->toString(), u"Renamed"_s);
    auto joins = other->database().scalar(u"SELECT count(*) FROM Bookmark_tags"_s);
    ASSERT_TRUE(joins.ok());
    EXPECT_EQ(joins->toInt(), 2);
}
