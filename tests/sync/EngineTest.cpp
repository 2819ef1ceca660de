/*
 * Drives the sync engine end to end: simulated devices share one fake cloud storage, edit their
 * own databases and merge, and the tests check that every device ends with the same data.
 * EngineTest gives each test two devices, a and b, that are already leeched and have seen each
 * other's files. Failures are forced in several ways: FakeCloud fault plans, SQLite triggers that
 * abort saves, delegates that refuse or watch, and change files written by hand straight into
 * storage. settle brings devices to a quiet state before convergence is checked.
 */
#include "SyncTestSupport.h"

#include "base/Clock.h"
#include "base/NotificationCenter.h"
#include "model/Database.h"
#include "sync/ChangeFile.h"

#include <QFile>
#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace quillfold::test {
namespace {

// Merges every device until nothing changes any more: all files visible, each device
// merged twice after the last one that sent something.
void settle(const QList<Device*>& devices)
{
    // Three full rounds, so a change sent by the last device in one round is merged by every
    // device in the next and confirmed in the third.
    for (int round = 0; round < 3; ++round) {
        for (Device* d : devices) {
            // Completing half-copied uploads and clearing fault plans first keeps faults left over
            // from a test from stopping the catch-up, and accepting deletions keeps the
            // mass-deletion guard from stopping it too.
            d->cloud().storage().finishCopies();
            d->cloud().setFaults({});
            const auto e = d->merge({.acceptDeletions = true});
            ASSERT_FALSE(e) << describe(e);
        }
    }
}

// True only if all four fixed objects can still be fetched; a null from any one of the fetches
// makes it false.
bool hasFixedObjects(Device& d)
{
    Queries q(d.context());
    return q.fetchInbox() && q.fetchBoxesGroup() && q.fetchSmartBoxesGroup() && q.fetchAllBookmarksBox();
}

class EngineTest : public SyncTest
{
protected:
    // The order matters: a registers and merges first, then b, and a merges once more so it also
    // takes in what b uploaded.
    void SetUp() override
    {
        SyncTest::SetUp();
        a = makeDevice(u"a"_s);
        b = makeDevice(u"b"_s);
        ASSERT_FALSE(a->leech());
        ASSERT_FALSE(a->merge());
        ASSERT_FALSE(b->leech());
        ASSERT_FALSE(b->merge());
        ASSERT_FALSE(a->merge());
    }
    // Both are created in SetUp and are owned by the fixture; a test may reset one to stand in for
    // a machine that goes away.
    std::unique_ptr<Device> a, b;
};

// ---------------------------------------------------------------- change files

TEST(ChangeFileTest, RoundTripsEveryKindOfValueAndRefusesDamagedCopies)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"f.qfc"_s);
    ChangeFileWriter writer(path);
    // The header's device and sequence are read back below as "DEV" and 7.
    ASSERT_TRUE(writer.begin({1, 6, u"DEV"_s, 7}).ok());
    // One record carries every value kind: an integer, a string with non-ASCII characters and
    // quotes, a double, a negative integer with an empty device, bytes that include a zero byte,
    // and a null.
    ObjectRecord o{u"Bookmark"_s,
                   u"Bookmark/X"_s,
                   {{u"@alive"_s, 5, u"DEV"_s, qint64(1)},
                    {u"title"_s, 6, u"DEV"_s, u"Grüße \"quoted\""_s},
                    {u"rating"_s, 6, u"DEV"_s, 2.5},
                    {u"visits"_s, 6, u""_s, qint64(-3)},
                    {u"favicon"_s, 6, u"DEV"_s, QByteArray("\0\1\2", 3)},
                    {u"note"_s, 6, u"DEV"_s, std::monostate()}}};
    for (int i = 0; i < 3000; ++i) // more than one compressed block
        writer.add(o);
    ASSERT_TRUE(writer.finish().ok());
    auto read = readChangeFile(path);
    ASSERT_TRUE(read.ok()) << read.error().debugDescription().toStdString();
    EXPECT_EQ(read->header.device, u"DEV"_s);
    EXPECT_EQ(read->header.seq, 7);
    ASSERT_EQ(read->objects.size(), 3000);
    const ObjectRecord& back = read->objects.last();
    EXPECT_EQ(back.gid, o.gid);
    ASSERT_EQ(back.properties.size(), o.properties.size());
    for (int i = 0; i < o.properties.size(); ++i) {
        EXPECT_EQ(back.properties[i].name, o.properties[i].name);
        EXPECT_EQ(back.properties[i].clock, o.properties[i].clock);
        EXPECT_EQ(back.properties[i].device, o.properties[i].device);
        // Values are compared as whole variants, so a change of type counts as a mismatch even
        // when the printed value would match.
        EXPECT_TRUE(back.properties[i].value == o.properties[i].value) << i;
    }

    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    f.close();
    struct Damage
    {
        const char* what;
        QByteArray bytes;
    };
    // Flipping one bit of the middle byte keeps the length and layout intact, so only a content
    // check can notice the damage.
    QByteArray flipped = bytes;
    flipped[bytes.size() / 2] = char(flipped[bytes.size() / 2] ^ 0x40);
    // Every damaged form must be refused with the data-corruption code rather than read as a
    // shorter or different file.
    const Damage damages[] = {
        {"empty", QByteArray()},
        {"half", bytes.left(bytes.size() / 2)},
        {"footer cut", bytes.left(bytes.size() - 3)},
        {"one byte changed", flipped},
        {"not a change file", QByteArray(200, 'x')},
    };
    // Each damaged copy overwrites the same path, so the good file must be read back before this
    // loop starts.
    for (const Damage& d : damages) {
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(d.bytes);
        out.close();
        auto bad = readChangeFile(path);
        ASSERT_FALSE(bad.ok()) << d.what;
        EXPECT_TRUE(isSyncError(bad.error(), CDEErrorCodeDataCorruptionDetected)) << d.what;
    }
}

// ---------------------------------------------------------------- capture

TEST_F(EngineTest, SavesRecordOnlyWhatChangedInTheSameTransaction)
{
    // The dirty count is the number of objects whose changes have been recorded but not yet
    // sealed.
    SyncStore& store = a->ensemble().syncStore();
    ASSERT_EQ(store.dirtyCount(), 0);
    const QString one = a->addBookmark(u"one"_s);
    // A second save that touches the same object adds no new dirty entry.
    EXPECT_EQ(store.dirtyCount(), 1);
    a->retitle(one, u"one again"_s);
    EXPECT_EQ(store.dirtyCount(), 1);
    // Clocks are keyed by the global id, which is the entity name, a slash and the object's uuid.
    auto clocks = store.clocksFor(u"Bookmark/"_s + one);
    ASSERT_TRUE(clocks.ok() && clocks->has_value());
    const int title = syncedEntity(u"Bookmark"_s)->index(u"title"_s);
    // The title's clock must have moved past that of property index 0, which was written when the
    // bookmark was added.
    EXPECT_GT((*clocks)->property(title).clock, (*clocks)->property(0).clock);
    EXPECT_EQ((*clocks)->properties.size(), 1) << "only the title was written again";

    // A save that fails records nothing either.
    ASSERT_TRUE(a->context().database().exec(
        u"CREATE TRIGGER refuse BEFORE UPDATE ON Bookmark BEGIN SELECT RAISE(ABORT, 'disk full'); END"_s));
    a->bookmark(one)->setTitle(u"never saved"_s);
    EXPECT_FALSE(a->context().save().ok());
    auto after = store.clocksFor(u"Bookmark/"_s + one);
    // The encoded clocks must match byte for byte the ones read before the failed save.
    EXPECT_EQ((*after)->encode(), (*clocks)->encode());
}

// ---------------------------------------------------------------- merging

TEST_F(EngineTest, AddRetitleTagDeleteReachTheOtherMachine)
{
    const QString x = a->addBookmark(u"x"_s);
    ASSERT_FALSE(a->merge());
    ASSERT_FALSE(b->merge());
    ASSERT_TRUE(b->bookmark(x));
    EXPECT_EQ(b->bookmark(x)->title(), u"x"_s);

    a->retitle(x, u"x2"_s);
    a->setTags(x, {u"red"_s, u"blue"_s});
    ASSERT_FALSE(a->merge());
    ASSERT_FALSE(b->merge());
    EXPECT_EQ(b->bookmark(x)->title(), u"x2"_s);
    QStringList tags;
    for (Tag* t : b->bookmark(x)->tags())
        tags << t->string();
    tags.sort();
    EXPECT_EQ(tags, (QStringList{u"blue"_s, u"red"_s}));

    // Dropping "blue" on b must reach a as a removal, not be undone by a's earlier set of two
    // tags.
    b->setTags(x, {u"red"_s});
    ASSERT_FALSE(b->merge());
    ASSERT_FALSE(a->merge());
    ASSERT_EQ(a->bookmark(x)->tags().size(), 1);

    // The deletion travels like any other change and is expected to leave both devices identical.
    a->deleteBookmark(x);
    ASSERT_FALSE(a->merge());
    ASSERT_FALSE(b->merge());
    EXPECT_FALSE(b->bookmark(x));
    expectConverged({a.get(), b.get()});
}

TEST_F(EngineTest, ConcurrentEditsEndTheSameOnBothAndKeepOtherProperties)
{
    const QString x = a->addBookmark(u"x"_s);
    settle({a.get(), b.get()});
    // Pinning the clock to one instant a day ahead makes both retitles newer than the creation and
    // gives them equal clocks.
    ScopedClock clock(QDateTime::currentDateTimeUtc().addDays(1));
    a->retitle(x, u"from a"_s);
    b->retitle(x, u"from b"_s);
    // The note is edited only on b, so it must survive whichever title wins.
    b->bookmark(x)->setNote(u"b's note"_s);
    b->save();
    settle({a.get(), b.get()});
    expectConverged({a.get(), b.get()});
    // Same clock on both: the device id decides, the same way everywhere.
    EXPECT_EQ(a->bookmark(x)->title(), b->bookmark(x)->title());
    EXPECT_EQ(a->bookmark(x)->note(), u"b's note"_s);
}

TEST_F(EngineTest, ATagReAddedWhileTheOtherMachineDropsItAsOrphanSurvives)
{
    const QString x = a->addBookmark(u"x"_s);
    const QString y = a->addBookmark(u"y"_s);
    a->setTags(x, {u"t"_s});
    settle({a.get(), b.get()});
    // b removes the only use of "t", so its tag object goes as an orphan; a meanwhile
    // puts "t" on another bookmark.
    b->setTags(x, {});
    // At the same moment a uses "t" on y, so the merge must keep the tag y still points to.
    a->setTags(y, {u"t"_s});
    settle({a.get(), b.get()});
    expectConverged({a.get(), b.get()});
    ASSERT_EQ(b->bookmark(y)->tags().size(), 1);
    EXPECT_EQ(b->bookmark(y)->tags().first()->string(), u"t"_s);
    EXPECT_TRUE(b->bookmark(x)->tags().isEmpty());
}

TEST_F(EngineTest, ABookmarkAddedToABoxDeletedElsewhereEndsInTheInbox)
{
    const QString box = a->addBox(u"Reading"_s);
    const QString old = a->addBookmark(u"old"_s, {}, box);
    settle({a.get(), b.get()});
    // a deletes the box, and with it the bookmark inside it, while b still has the box.
    a->deleteBox(box);
    // b files a new bookmark into the box before it learns of the deletion.
    const QString fresh = b->addBookmark(u"fresh"_s, {}, box);
    settle({a.get(), b.get()});
    expectConverged({a.get(), b.get()});
    for (Device* d : {a.get(), b.get()}) {
        EXPECT_FALSE(d->box(box));
        EXPECT_FALSE(d->bookmark(old)) << "deleted with its box";
        ASSERT_TRUE(d->bookmark(fresh));
        // With its box gone, the new bookmark is moved to the fixed Inbox on both devices rather
        // than being deleted with the box.
        EXPECT_EQ(d->bookmark(fresh)->box()->uuid(), FixedIdentity::Inbox);
    }
}

TEST_F(EngineTest, MergingAgainChangesNothingAndRecordsNothing)
{
    a->addBookmark(u"x"_s);
    a->setTags(a->addBookmark(u"y"_s), {u"t"_s});
    settle({a.get(), b.get()});
    const auto before = b->dump();
    // Counters start from zero here, so any transfer seen below comes from this one merge.
    b->cloud().resetCounters();
    ASSERT_FALSE(b->merge());
    EXPECT_EQ(b->cloud().downloads, 0);
    EXPECT_EQ(b->cloud().uploads, 0);
    EXPECT_EQ(b->ensemble().syncStore().dirtyCount(), 0);

    // The same files applied again (as after a crash before their note was saved),
    // duplicated in the listing under the zip wrapper's name, change nothing either.
    for (const QString& name : b->cloud().storage().files.keys()) {
        if (name.contains(u"/changes/"_s))
            b->cloud().storage().files.insert(name + u".cdezip"_s, b->cloud().storage().files.value(name));
    }
    // Setting applied to -1 for every device marks all their files as not yet applied, so the next
    // merge reads them all again.
    ASSERT_TRUE(b->context().database().exec(u"UPDATE sync_device SET applied = -1"_s));
    // Listings now come back in shuffled order, so files are met in a different order than before.
    b->cloud().setShuffle(7);
    ASSERT_FALSE(b->merge());
    // Reapplying the same changes, duplicated and out of order, must leave the visible data
    // unchanged.
    EXPECT_EQ(b->dump(), before);
    EXPECT_EQ(b->ensemble().syncStore().dirtyCount(), 0);
    EXPECT_EQ(b->cloud().uploads, 0);
}

TEST_F(EngineTest, FixedObjectsAreNeverDeletedByAMerge)
{
    // A file from a machine that deleted the Inbox and a group.
    const QString rogue = u"00000000-0000-4000-8000-000000000001"_s;
    QTemporaryDir dir;
    const QString path = dir.filePath(u"f"_s);
    ChangeFileWriter w(path);
    ASSERT_TRUE(w.begin({1, 6, rogue, 0}).ok());
    // The clock is set 100 seconds past now, so these deletions are newer than anything the
    // devices have written.
    const qint64 late = QDateTime::currentMSecsSinceEpoch() + 100000;
    // An "@alive" value of 0 is the deletion; the Inbox and the boxes group are the targets.
    w.add({u"Inbox"_s, u"BaseNode/"_s + FixedIdentity::Inbox, {{u"@alive"_s, late, rogue, qint64(0)}}});
    w.add({u"Group"_s, u"BaseNode/"_s + FixedIdentity::BoxesGroup, {{u"@alive"_s, late, rogue, qint64(0)}}});
    ASSERT_TRUE(w.finish().ok());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The file goes straight into storage under the changes folder, named after the rogue device
    // with sequence 0, as if it had been uploaded.
    m_storage->files.insert(u"MainStore/changes/%1_0.qfc"_s.arg(rogue), f.readAll());
    const auto error = a->merge();
    EXPECT_FALSE(error) << describe(error);
    EXPECT_TRUE(hasFixedObjects(*a));
}

// Refuses every merged save and records that it was asked and how many objects the merge would
// have deleted.
class RefusingDelegate : public CDEPersistentStoreEnsembleDelegate
{
public:
    bool persistentStoreEnsembleShouldSaveMergedChangesInManagedObjectContextReparationManagedObjectContext(
        CDEPersistentStoreEnsemble*, ObjectContext*, const MergeChanges& changes, ObjectContext*) override
    {
        asked = true;
        deleted = changes.deleted.size();
        return false;
    }
    bool asked = false;
    qsizetype deleted = 0;
};

TEST_F(EngineTest, ARefusedMergeSavesNothingAndIsNotRetryable)
{
    const QString x = a->addBookmark(u"x"_s);
    settle({a.get(), b.get()});
    a->deleteBookmark(x);
    ASSERT_FALSE(a->merge());
    RefusingDelegate refusing;
    b->ensemble().setDelegate(&refusing);
    const auto error = b->merge();
    ASSERT_TRUE(error);
    EXPECT_TRUE(refusing.asked);
    EXPECT_EQ(refusing.deleted, 1);
    EXPECT_TRUE(isSyncError(*error, CDEErrorCodeMergeRefused));
    EXPECT_FALSE(isRetryableSyncError(*error));
    // The refused deletion must not be saved, so b still has the bookmark.
    EXPECT_TRUE(b->bookmark(x));
    // With no delegate, the next merge applies the same deletion, which shows the refused merge
    // did not mark a's file as applied.
    b->ensemble().setDelegate(nullptr);
    ASSERT_FALSE(b->merge());
    EXPECT_FALSE(b->bookmark(x));
}

TEST_F(EngineTest, AMergeWhoseSaveFailsReportsAFailureAndKeepsNothingOfIt)
{
    a->addBookmark(u"x"_s);
    ASSERT_FALSE(a->merge());
    Database& db = b->context().database();
    // Inserting the bookmark that comes from a now aborts, so b's merge fails when it saves.
    ASSERT_TRUE(db.exec(
        u"CREATE TRIGGER refuse BEFORE INSERT ON Bookmark BEGIN SELECT RAISE(ABORT, 'disk full'); END"_s));
    const auto before = b->dump();
    const auto error = b->merge();
    ASSERT_TRUE(error) << "a failed save is never a success";
    // The failure comes back in the sync error domain, not as a raw database error.
    EXPECT_EQ(error->domain, QString::fromUtf16(CDEErrorDomain));
    EXPECT_EQ(b->dump(), before);
    // Nothing from the failed merge may stay pending in the context, or a later save would write
    // it.
    EXPECT_FALSE(b->context().hasChanges());
    ASSERT_TRUE(db.exec(u"DROP TRIGGER refuse"_s));
    settle({a.get(), b.get()});
    expectConverged({a.get(), b.get()});
}

TEST_F(EngineTest, AMassDeletionWaitsUntilAccepted)
{
    QStringList uuids;
    // Undo stays off during the bulk insert so the sixty inserts are not recorded as undo steps.
    a->context().disableUndo();
    for (int i = 0; i < 60; ++i) {
        auto* bm = a->context().insert<Bookmark>();
        bm->setTitle(u"bookmark %1"_s.arg(i));
        bm->setBox(Queries(a->context()).fetchInbox());
        uuids << bm->uuid();
    }
    a->save();
    settle({a.get(), b.get()});
    // 55 of the 60 are deleted, which the merge on b counts as a mass deletion.
    for (const QString& u : uuids.mid(0, 55))
        a->context().deleteObject(a->bookmark(u));
    a->save();
    ASSERT_FALSE(a->merge());
    const auto error = b->merge();
    ASSERT_TRUE(error);
    EXPECT_TRUE(isSyncError(*error, CDEErrorCodeMassDeletion));
    // The error carries the count of deletions, 55, and a short list of titles, expected to hold
    // three.
    EXPECT_EQ(error->userInfo.value(u"count"_s).toLongLong(), 55);
    EXPECT_EQ(error->userInfo.value(u"titles"_s).toStringList().size(), 3);
    // Nothing is deleted until the deletions are accepted: 61 bookmarks before, 61 minus 55 leaves
    // 6 after.
    EXPECT_EQ(b->bookmarkUuids().size(), 61);
    ASSERT_FALSE(b->merge({.acceptDeletions = true}));
    EXPECT_EQ(b->bookmarkUuids().size(), 6);
}

TEST_F(EngineTest, ACrashAtEveryCloudCallLosesNothing)
{
    // Each round fails one more call of a merge (before or after it acts, or leaves a
    // short copy), then everything syncs without faults.
    const FakeCloud::Fault kinds[] = {FakeCloud::Fault::Fail, FakeCloud::Fault::FailAfter,
                                      FakeCloud::Fault::Truncate, FakeCloud::Fault::Delay};
    int rounds = 0;
    for (FakeCloud::Fault kind : kinds) {
        // Each pass adds one bookmark on a and one on b, then fails the failAt-th cloud call of
        // a's merge and of b's merge; once a merge makes fewer calls than failAt, the fault never
        // fires and the next fault kind begins.
        for (int failAt = 1; failAt < 40; ++failAt) {
            const QString x = a->addBookmark(u"a%1"_s.arg(rounds));
            b->addBookmark(u"b%1"_s.arg(rounds));
            a->setTags(x, {u"t%1"_s.arg(rounds % 3)});
            int call = 0;
            bool fired = false;
            // The plan is shared by both devices and counts every call, whatever the operation or
            // path.
            auto plan = [&](const QString&, const QString&) {
                if (++call == failAt) {
                    fired = true;
                    return kind;
                }
                return FakeCloud::Fault::None;
            };
            a->cloud().setFaults(plan);
            // The return value is ignored because failing is the expected outcome here.
            a->merge();
            // Resetting the count numbers b's calls from 1, so b fails at the same position as a.
            call = 0;
            b->cloud().setFaults(plan);
            b->merge();
            a->cloud().setFaults({});
            b->cloud().setFaults({});
            ++rounds;
            if (!fired)
                break;
        }
    }
    settle({a.get(), b.get()});
    expectConverged({a.get(), b.get()});
    // Each round adds one bookmark on each device, plus one more: after 10 rounds a must hold 21.
    EXPECT_EQ(a->bookmarkUuids().size(), 2 * rounds + 1);
    // No cloud name ever changed content: every listed file is whole.
    for (auto it = m_storage->files.cbegin(); it != m_storage->files.cend(); ++it) {
        if (it.key().contains(u"/changes/"_s)) {
            // readChangeFile takes a path, so each stored blob is written to a temporary file
            // first.
            QTemporaryDir dir;
            QFile f(dir.filePath(u"x"_s));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(it.value());
            f.close();
            EXPECT_TRUE(readChangeFile(f.fileName()).ok()) << it.key().toStdString();
        }
    }
}

TEST_F(EngineTest, ACrashAtACommitLosesNothing)
{
    // The merge's save fails at its commit for each file in turn.
    for (int i = 0; i < 5; ++i)
        a->addBookmark(u"x%1"_s.arg(i));
    ASSERT_FALSE(a->merge());
    Database& db = b->context().database();
    // Recording progress in sync_device now aborts, so b's merge fails at its commit after
    // applying changes.
    ASSERT_TRUE(db.exec(
        u"CREATE TRIGGER refuse BEFORE UPDATE ON sync_device BEGIN SELECT RAISE(ABORT, 'crash'); END"_s));
    EXPECT_TRUE(b->merge());
    ASSERT_TRUE(db.exec(u"DROP TRIGGER refuse"_s));
    // Once the trigger is gone the devices must still converge, so no change was marked applied
    // without being saved.
    settle({a.get(), b.get()});
    expectConverged({a.get(), b.get()});
}

TEST_F(EngineTest, PartlyCopiedFilesWaitAndBlockNoOneElse)
{
    auto c = makeDevice(u"c"_s);
    ASSERT_FALSE(c->leech());
    ASSERT_FALSE(c->merge());
    a->addBookmark(u"from a"_s);
    c->addBookmark(u"from c"_s);
    ASSERT_FALSE(c->merge());
    // Only a's uploads into the changes folder are left half-copied; all other calls go through
    // normally.
    a->cloud().setFaults([](const QString& op, const QString& path) {
        return op == u"upload"_s && path.contains(u"/changes/"_s) ? FakeCloud::Fault::Truncate
                                                                  : FakeCloud::Fault::None;
    });
    a->merge();
    a->cloud().setFaults({});
    const auto error = b->merge();
    ASSERT_TRUE(error);
    // Meeting a file that is not yet whole is a retryable error for b.
    EXPECT_TRUE(isRetryableSyncError(*error)) << describe(error);
    // c's whole file still applies in the same merge, so a's incomplete file holds no one else
    // back.
    EXPECT_EQ(b->visible().filter(u"from c"_s).size(), 1) << "c's file applies while a's waits";
    EXPECT_TRUE(b->visible().filter(u"from a"_s).isEmpty());
    // settle completes the partial copies, after which all three devices converge.
    settle({a.get(), b.get(), c.get()});
    expectConverged({a.get(), b.get(), c.get()});
}

TEST_F(EngineTest, AClonedMachineTakesANewIdentity)
{
    a->addBookmark(u"before"_s);
    ASSERT_FALSE(a->merge());
    // A copy of a's data folder starts on another machine.
    b.reset();
    const QString cloneDir = path(u"clone"_s);
    QDir().mkpath(cloneDir);
    // Checkpointing folds the write-ahead log into the database file, so copying that single file
    // captures all of a's data.
    a->context().database().exec(u"PRAGMA wal_checkpoint(TRUNCATE)"_s);
    ASSERT_TRUE(QFile::copy(a->context().storePath(), cloneDir + u"/quillfold.db"_s));
    // The clone opens the copied database and shares the same cloud storage.
    auto clone = std::make_unique<Device>(cloneDir, m_storage);
    const QString original = *a->ensemble().syncStore().deviceId();
    a->addBookmark(u"on a"_s);
    ASSERT_FALSE(a->merge());
    clone->addBookmark(u"on the clone"_s);
    ASSERT_FALSE(clone->merge());
    // The clone must have taken a new device id instead of keeping a's.
    EXPECT_NE(*clone->ensemble().syncStore().deviceId(), original);
    settle({a.get(), clone.get()});
    expectConverged({a.get(), clone.get()});
    EXPECT_EQ(a->visible().filter(u"on the clone"_s).size(), 1);
    EXPECT_EQ(clone->visible().filter(u"on a"_s).size(), 1);
}

TEST_F(EngineTest, AChangedIdentityOrAMissingRegistrationDetaches)
{
    struct Case
    {
        const char* what;
        std::function<void()> change;
        int code;
    };
    const Case cases[] = {
        {"identity", [&] { m_storage->identity = u"someone else"_s; }, CDEErrorCodeCloudIdentityChanged},
        {"registration",
         [&] { m_storage->files.remove(u"MainStore/devices/"_s + *b->ensemble().syncStore().deviceId()); },
         CDEErrorCodeStoreUnregistered},
    };
    for (const Case& c : cases) {
        // Each case starts from the original identity, and b is leeched again if an earlier case
        // detached it.
        m_storage->identity.reset();
        if (!b->ensemble().isLeeched())
            ASSERT_FALSE(b->leech());
        c.change();
        // Records the error code the ensemble passes when it detaches.
        struct Watch : CDEPersistentStoreEnsembleDelegate
        {
            void persistentStoreEnsembleDidDeleechWithError(CDEPersistentStoreEnsemble*,
                                                            const Error& e) override
            {
                code = e.code;
            }
            int code = 0;
        } watch;
        b->ensemble().setDelegate(&watch);
        const auto error = b->merge();
        b->ensemble().setDelegate(nullptr);
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(error->code, c.code) << c.what;
        // The detach is reported to the delegate with the same code that the merge returns.
        EXPECT_EQ(watch.code, c.code) << c.what;
        EXPECT_FALSE(b->ensemble().isLeeched()) << c.what;
        EXPECT_TRUE(b->ensemble().syncStore().isAttached() == false);
    }
}

TEST_F(EngineTest, ProcessingPendingChangesSealsWithoutTheNetwork)
{
    a->addBookmark(u"x"_s);
    a->cloud().resetCounters();
    std::optional<Error> result;
    // The completion is read straight after the call, so it is expected to have run before the
    // call returns.
    a->ensemble().processPendingChangesWithCompletion([&](std::optional<Error> e) { result = e; });
    EXPECT_FALSE(result);
    // Sealing pending changes must not make a single cloud call.
    EXPECT_EQ(a->cloud().calls, 0);
    EXPECT_EQ(a->ensemble().syncStore().dirtyCount(), 0);
    ASSERT_FALSE(a->merge());
    ASSERT_FALSE(b->merge());
    // Matches lines of b's visible dump that begin with "x |", that is, the bookmark titled x.
    EXPECT_EQ(b->visible().filter(QRegularExpression(u"^x \\|"_s)).size(), 1);
}

} // namespace
} // namespace quillfold::test

namespace quillfold::test {
namespace {

TEST_F(EngineTest, TenThousandBookmarksReachAnEmptyMachineAndANewSyncMovesNothing)
{
    a->context().disableUndo();
    Box* inbox = Queries(a->context()).fetchInbox();
    for (int i = 0; i < 10000; ++i) {
        auto* bm = a->context().insert<Bookmark>();
        bm->setTitle(u"bookmark %1"_s.arg(i));
        bm->setUrl(QUrl(u"https://example.org/%1"_s.arg(i)));
        bm->setBox(inbox);
        // Every third bookmark gets one tag, drawn from fifty names.
        if (i % 3 == 0)
            bm->setTagStrings({u"tag%1"_s.arg(i % 50)});
    }
    a->context().enableUndo();
    a->save();
    ASSERT_FALSE(a->merge());

    auto c = makeDevice(u"c"_s);
    ASSERT_FALSE(c->leech());
    const auto error = c->merge();
    ASSERT_FALSE(error) << describe(error);
    EXPECT_EQ(c->bookmarkUuids(), a->bookmarkUuids());
    // The 10000 inserted here plus one bookmark the device already had.
    EXPECT_EQ(c->bookmarkUuids().size(), 10001);
    EXPECT_EQ(c->visible(), a->visible());

    // a merges again before c's second merge so a's final state is settled.
    ASSERT_FALSE(a->merge());
    c->cloud().resetCounters();
    ASSERT_FALSE(c->merge());
    // A merge still lists the cloud, but with nothing new it must move no bytes either way.
    EXPECT_GE(c->cloud().listings, 1);
    EXPECT_EQ(c->cloud().downloads, 0);
    EXPECT_EQ(c->cloud().uploads, 0);
    EXPECT_EQ(c->cloud().bytesDownloaded + c->cloud().bytesUploaded, 0);
}

} // namespace
} // namespace quillfold::test

namespace quillfold::test {
namespace {

TEST_F(EngineTest, AMergeReportsItsActivityAndStopsWhenCancelled)
{
    a->addBookmark(u"x"_s);
    ASSERT_FALSE(a->merge());
    QStringList seen;
    QList<double> fractions;
    QObject receiver;
    auto& center = NotificationCenter::defaultCenter();
    for (const QString& name : {CDEPersistentStoreEnsembleDidBeginActivityNotification,
                                CDEPersistentStoreEnsembleDidMakeProgressWithActivityNotification,
                                CDEPersistentStoreEnsembleWillEndActivityNotification}) {
        // name is captured by value, because the loop variable does not outlive this loop.
        center.observe(name, &receiver, [&, name](const QObject*, const QVariantMap& info) {
            seen << name;
            if (info.contains(CDEProgressFractionKey))
                fractions << info.value(CDEProgressFractionKey).toDouble();
            EXPECT_EQ(info.value(CDEEnsembleActivityKey).toInt(), int(CDEEnsembleActivity::Merging));
        });
    }
    ASSERT_FALSE(b->merge());
    EXPECT_EQ(seen.first(), CDEPersistentStoreEnsembleDidBeginActivityNotification);
    EXPECT_EQ(seen.last(), CDEPersistentStoreEnsembleWillEndActivityNotification);
    // Progress fractions must never go down and must end at exactly 1.0.
    EXPECT_TRUE(std::is_sorted(fractions.cbegin(), fractions.cend()));
    EXPECT_EQ(fractions.last(), 1.0);
    EXPECT_EQ(b->ensemble().currentActivity(), CDEEnsembleActivity::None);

    // Cancelled at its first progress: it stops there with the retryable code and the
    // next merge completes the work.
    a->addBookmark(u"y"_s);
    ASSERT_FALSE(a->merge());
    {
        QObject canceller;
        // Cancelling from inside the first progress notification stops the merge while it is still
        // working.
        center.observe(
            CDEPersistentStoreEnsembleDidMakeProgressWithActivityNotification, &canceller,
            [&](const QObject*, const QVariantMap&) { b->ensemble().cancelMergeWithCompletion({}); });
        const auto error = b->merge();
        ASSERT_TRUE(error);
        EXPECT_TRUE(isSyncError(*error, CDEErrorCodeCancelled));
        EXPECT_TRUE(isRetryableSyncError(*error));
        EXPECT_FALSE(b->ensemble().isMerging());
        // The cancelled merge must not have applied y.
        EXPECT_TRUE(b->visible().filter(QRegularExpression(u"^y \\|"_s)).isEmpty());
    }
    ASSERT_FALSE(b->merge());
    EXPECT_EQ(b->visible().filter(QRegularExpression(u"^y \\|"_s)).size(), 1);
}

} // namespace
} // namespace quillfold::test
