/*
 * Checks that opening a store built from an older layout fixture upgrades it to the current
 * layout, and runs single update steps on live stores. start() writes a layout fixture into the
 * data directory. restart() then takes the backup, attaches an optional progress reporter and sets
 * up the store contents, in that order. Results are read back through Queries on the store's
 * object context, alongside log lines, settings flags, backup files and recorded progress events.
 */
#include "ModelTestSupport.h"

#include "base/Log.h"
#include "model/Database.h"
#include "model/StoreUpdate.h"

#include <QBuffer>
#include <QImage>

using namespace Qt::StringLiterals;
using namespace quillfold;
using namespace quillfold::test;

namespace {

// Turns begin, setText and end into strings in events, so a test can compare the whole sequence;
// values only go into last and never show up in events.
class RecordingProgress : public ProgressReporter
{
public:
    void begin(const QString& title, const QString& text, qint64 maximum) override
    {
        events << u"begin %1 %2 %3"_s.arg(title, text).arg(maximum);
    }
    void setValue(qint64 value) override { last = value; }
    void setText(const QString& text) override { events << u"text "_s + text; }
    void end() override { events << u"end"_s; }
    QStringList events;
    qint64 last = -1;
};

// Encodes a side×side square of one colour as PNG bytes in memory, used as favicon data by the
// tests.
QByteArray pngOf(int side, QColor colour)
{
    QImage image(side, side, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

class StoreUpdateTest : public ModelTest
{
protected:
    // Writes a fixture of the given layout to the store path, creating the data directory first,
    // then opens it through restart.
    std::unique_ptr<Store> start(int layout, ProgressReporter* progress = nullptr)
    {
        QDir().mkpath(dataDir());
        createLayoutFixture(storePath(), layout);
        return restart(progress);
    }
    std::unique_ptr<Store> restart(ProgressReporter* progress = nullptr)
    {
        // The backup step runs before the Store exists, so it sees the file exactly as the fixture
        // or a previous run left it.
        Store::makeBackupOfDatabaseIfNeeded();
        auto store = std::make_unique<Store>();
        // Attached before setUpContents so the reporter is in place while the contents are set up;
        // null when a test doesn't watch progress.
        store->setUpdateProgress(progress);
        store->setUpContents();
        return store;
    }
    // Adds plain rows to the fixture file before it is opened.
    void addRows(const QString& sql)
    {
        Database db;
        ASSERT_TRUE(db.open(storePath(), Database::OpenMode::ReadWrite).ok());
        ASSERT_TRUE(db.exec(sql).ok()) << db.lastError().toStdString();
    }
};

TEST_F(StoreUpdateTest, Layout5BecomesCurrent)
{
    LogCapture log;
    auto store = start(5);
    ObjectContext& context = *store->managedObjectContext();
    Queries q(context);

    // On failure the whole captured log is printed, to show which update lines did appear.
    EXPECT_TRUE(log.contains(u"Updating database 5 > 6 (0)"_s)) << log.lines().join(u'\n').toStdString();
    EXPECT_TRUE(log.contains(u"Database 5 > 6 updated (0)"_s));
    EXPECT_TRUE(settings().boolForKey(u"PersistentStoreSuccessfullyUpdated"_s));

    // One tag per word; the empty word is gone.
    EXPECT_EQ(*q.fetchDistinctSortedTagStrings(), (QStringList{u"dev"_s, u"news"_s}));
    // Checked apart from the distinct strings, so leftover duplicate rows for one word would still
    // fail.
    EXPECT_EQ(q.totalTagsCount(), 2);

    // The two alike bookmarks had the same content identity; their dates set them apart.
    const auto all = q.fetchAllBookmarks();
    ASSERT_TRUE(all);
    QSet<QString> uuids;
    for (Bookmark* b : *all)
        uuids.insert(b->uuid());
    // Three different uuids across all bookmarks mean no two still share an identity.
    EXPECT_EQ(uuids.size(), 3);
    Bookmark* qt = q.fetchBookmarkWithURL(QUrl(u"https://www.qt.io/"_s));
    ASSERT_TRUE(qt);
    // A content identity: the decimal fingerprint, taken before its tags were merged.
    bool numeric = false;
    // numeric is set only when the whole uuid parses as an unsigned decimal number.
    qt->uuid().toULongLong(&numeric);
    EXPECT_TRUE(numeric) << qt->uuid().toStdString();
    EXPECT_TRUE(qt->icon());

    // Fixed identities replace the old ones; the old all-bookmarks box is replaced.
    EXPECT_TRUE(q.fetchBoxesGroup());
    EXPECT_TRUE(q.fetchSmartBoxesGroup());
    EXPECT_FALSE(q.fetchDeprecatedBoxesGroup());
    EXPECT_EQ(q.fetchInbox()->identifier(), FixedIdentity::Inbox);
    EXPECT_FALSE(q.fetchDeprecatedAllBookmarksBox());
    AllBookmarksBox* allBox = q.fetchAllBookmarksBox();
    ASSERT_TRUE(allBox);
    // The replacement must end up with these values, under the smart-boxes group and counting all
    // three bookmarks.
    EXPECT_EQ(allBox->boxColor(), 3);
    EXPECT_EQ(allBox->bookmarksSortKey(), 4);
    EXPECT_EQ(allBox->parent(), q.fetchSmartBoxesGroup());
    EXPECT_EQ(allBox->bookmarksCount(), 3);

    // The editable box took its content identity and keeps its service.
    Box* reading = q.fetchBoxesNamed(u"Reading"_s)->value(0);
    ASSERT_TRUE(reading);
    EXPECT_TRUE(reading->serviceWithIdentifier(u"instapaper"_s));
    EXPECT_FALSE(context.hasChanges());

    // The next start skips the update.
    store.reset();
    log.clear();
    auto again = restart();
    EXPECT_FALSE(log.containsSubstring(u"Updating database"_s));
}

TEST_F(StoreUpdateTest, OlderLayoutsRunTheirStepsFirst)
{
    LogCapture log;
    auto store = start(2);
    // Starting from layout 2 must log the earlier steps too, so the steps chain up to the current
    // layout.
    EXPECT_TRUE(log.contains(u"Updating database 2 > 3"_s));
    EXPECT_TRUE(log.contains(u"Updating database 4 > 5"_s));
    EXPECT_TRUE(log.contains(u"Database 5 > 6 updated (0)"_s));
    Queries q(*store->managedObjectContext());
    const auto boxes = q.fetchAnyBoxes();
    ASSERT_TRUE(boxes);
    for (Box* box : *boxes) {
        EXPECT_TRUE(box->dateCreated().isValid()) << box->name().toStdString();
        EXPECT_TRUE(box->bookmarksSubTitle().isValid()) << box->name().toStdString();
        EXPECT_FALSE(box->uuid().isEmpty());
    }
}

TEST_F(StoreUpdateTest, ProgressFrom200BookmarksOrMoreThan200Tags)
{
    struct Case
    {
        int bookmarks, tags;
        bool shown;
    };
    // The cases straddle both thresholds: 199 bookmarks with 200 tags stays quiet, while 200
    // bookmarks or 201 tags shows progress.
    for (const Case& c : {Case{199, 200, false}, Case{200, 0, true}, Case{0, 201, true}}) {
        SCOPED_TRACE(c.bookmarks);
        QDir().mkpath(dataDir());
        createLayoutFixture(storePath(), 5);
        // The fixture holds 3 bookmarks and 4 tag rows already.
        QString sql = u"BEGIN;"_s;
        // Raw rows need the current model's entity codes in their ent column, so the codes are
        // looked up rather than written out.
        const int code = ManagedObjectModel::current().entity(u"Bookmark"_s)->code;
        const int tagCode = ManagedObjectModel::current().entity(u"Tag"_s)->code;
        // Targets below the fixture's own counts make these loops run zero times; Case{0, 201}
        // adds no bookmark and 197 tags, reaching 201.
        for (int i = 0; i < c.bookmarks - 3; ++i)
            sql += u"INSERT INTO Bookmark (ent, title, url, smartURLString, box_id, uuid) VALUES (%1, 't%2', "
                   "'https://x.example/%2', 'https://x.example/%2', 3, 'U%2');"_s.arg(code).arg(i);
        for (int i = 0; i < c.tags - 4; ++i)
            sql += u"INSERT INTO Tag (ent, string) VALUES (%1, 'tag%2');"_s.arg(tagCode).arg(i);
        addRows(sql + u"COMMIT;"_s);
        RecordingProgress progress;
        auto store = restart(&progress);
        // Any recorded event counts as shown; setValue records nothing, so values alone would read
        // as not shown.
        EXPECT_EQ(!progress.events.isEmpty(), c.shown) << progress.events.join(u'|').toStdString();
        if (c.shown) {
            EXPECT_TRUE(progress.events.first().startsWith(u"begin Quillfold Updating database…"_s));
            EXPECT_EQ(progress.events.mid(1), (QStringList{u"text Cleaning Up…"_s, u"end"_s}));
        }
        store.reset();
        // Deleting the file and the compatibility flag lets the next case start from a fresh
        // fixture.
        QFile::remove(storePath());
        settings().removeObjectForKey(u"PersistentStoreIsCompatible"_s);
    }
}

TEST_F(StoreUpdateTest, DeDupeSeparatesCollidingIdentities)
{
    auto store = std::make_unique<Store>();
    store->setUpContents();
    ObjectContext& context = *store->managedObjectContext();
    Queries q(context);
    QList<Bookmark*> made;
    for (int i = 0; i < 3; ++i) {
        auto* b = context.insert<Bookmark>();
        b->setTitle(u"same"_s);
        b->setBox(q.fetchInbox());
        b->setUuid(u"SHARED"_s);
        // The three rows share title, box and uuid and differ only in creation date.
        b->setDateCreated(QDateTime::fromSecsSinceEpoch(1700000000 + i));
        made << b;
    }
    ASSERT_TRUE(context.save().ok());
    // Unsaved collisions are not looked at.
    auto* pending = context.insert<Bookmark>();
    pending->setUuid(u"SHARED"_s);

    // Called directly on a normally set-up store, outside any update.
    StoreUpdate(*store).deDupeEntity(u"Bookmark"_s);
    QSet<QString> uuids;
    for (Bookmark* b : made)
        uuids.insert(b->uuid());
    EXPECT_EQ(uuids.size(), 3);
    EXPECT_FALSE(uuids.contains(u"SHARED"_s));
    EXPECT_EQ(pending->uuid(), u"SHARED"_s);
}

TEST_F(StoreUpdateTest, LegacyFaviconsMoveIntoIconRecords)
{
    QDir().mkpath(dataDir());
    createLayoutFixture(storePath(), 5);
    // As sites served them: one larger than the list shows, one already small; the third
    // bookmark's bytes are no image and stay where they are.
    const QByteArray red = pngOf(32, Qt::red), blue = pngOf(16, Qt::blue);
    {
        Database db;
        ASSERT_TRUE(db.open(storePath(), Database::OpenMode::ReadWrite).ok());
        auto set = db.prepare(u"UPDATE Bookmark SET favicon = ? WHERE id = ?"_s);
        ASSERT_TRUE(set.ok());
        // Bookmark 1 gets the 32-pixel red PNG, bookmark 3 the 16-pixel blue one, and bookmark 2
        // bytes that decode to no image.
        const std::pair<QByteArray, int> rows[] = {{red, 1}, {blue, 3}, {QByteArray("not an image"), 2}};
        for (const auto& [bytes, id] : rows) {
            set->reset();
            set->bindAll({bytes, id});
            ASSERT_TRUE(set->run().ok()) << db.lastError().toStdString();
        }
    }
    auto store = restart();
    Queries q(*store->managedObjectContext());
    QStringList colours;
    int moved = 0, kept = 0;
    for (Bookmark* b : q.fetchAllBookmarks().value_or(QList<Bookmark*>())) {
        const QImage image = QImage::fromData(b->icon()->image());
        // A favicon value still present marks the row the update left alone, and it must hold
        // exactly the bytes written.
        if (b->value(u"favicon"_s).isValid()) {
            ++kept;
            EXPECT_EQ(b->value(u"favicon"_s).toByteArray(), QByteArray("not an image"));
            continue;
        }
        ++moved;
        // Both moved icons are 16 by 16: the 32-pixel one was scaled down and the 16-pixel one
        // kept its size.
        ASSERT_EQ(image.size(), QSize(16, 16)) << b->title().toStdString();
        EXPECT_TRUE(b->icon()->hasSiteIcon());
        // The centre pixel tells which source each icon came from; sorting makes the check
        // independent of fetch order.
        colours << QColor(image.pixel(8, 8)).name();
    }
    EXPECT_EQ(moved, 2);
    EXPECT_EQ(kept, 1);
    colours.sort();
    EXPECT_EQ(colours, (QStringList{u"#0000ff"_s, u"#ff0000"_s}));
    EXPECT_FALSE(store->managedObjectContext()->hasChanges());
}

TEST_F(StoreUpdateTest, OptimizeFaviconsMovesWhatIsLeft)
{
    auto store = std::make_unique<Store>();
    store->setUpContents();
    ObjectContext& context = *store->managedObjectContext();
    auto* b = context.insert<Bookmark>();
    b->setBox(Queries(context).fetchInbox());
    b->setValue(u"favicon"_s, pngOf(48, Qt::green));
    ASSERT_TRUE(context.save().ok());

    StoreUpdate(*store).optimizeFavicons();
    // The attribute is cleared once its 48-pixel image has moved, scaled to 16, into the icon
    // record.
    EXPECT_FALSE(b->value(u"favicon"_s).isValid());
    const QImage image = QImage::fromData(b->icon()->image());
    ASSERT_EQ(image.size(), QSize(16, 16));
    EXPECT_EQ(QColor(image.pixel(0, 0)), QColor(Qt::green));
    EXPECT_FALSE(context.hasChanges());
}

TEST_F(StoreUpdateTest, AnUncleanExitAfterTheUpdateDoesNotRunItAgain)
{
    auto store = start(5);
    ObjectContext& context = *store->managedObjectContext();
    auto* added = context.insert<Bookmark>();
    added->setBox(Queries(context).fetchInbox());
    ASSERT_TRUE(context.save().ok());
    const QString addedUuid = added->uuid();
    // Updating from layout 5 leaves exactly one file matching the backup naming pattern.
    const QStringList backups = QDir(dataDir()).entryList({u"* (backup *).db"_s});
    ASSERT_EQ(backups.size(), 1);

    // The files as an unclean exit leaves them: the store is still open.
    const QString crashed = m_dir.filePath(u"crashed"_s);
    ASSERT_TRUE(QDir().mkpath(crashed));
    // The main file and its -wal companion are copied while the store is still open, as a crash
    // would leave them; a missing -wal is skipped.
    for (const QString& suffix : {u""_s, u"-wal"_s}) {
        if (QFileInfo::exists(storePath() + suffix)) {
            ASSERT_TRUE(QFile::copy(storePath() + suffix, crashed + u"/quillfold.db"_s + suffix));
        }
    }
    // The copied main file's header already reports the current model version, even with the store
    // still open.
    EXPECT_EQ(Database::readUserVersionFromHeader(crashed + u"/quillfold.db"_s),
              ManagedObjectModel::CurrentVersion);

    // restart now opens the copied files, not the live store.
    setApplicationSupportDirectory(crashed);
    LogCapture log;
    auto next = restart();
    EXPECT_TRUE(settings().boolForKey(u"PersistentStoreIsCompatible"_s));
    EXPECT_FALSE(log.containsSubstring(u"Updating database"_s)) << log.lines().join(u'\n').toStdString();
    // No backup is taken in the copy's directory, since the file is current already.
    EXPECT_TRUE(QDir(crashed).entryList({u"* (backup *).db"_s}).isEmpty());
    // The bookmark saved before copying is found, so the copied files kept it.
    EXPECT_TRUE(Queries(*next->managedObjectContext()).fetchBookmarkWithUUID(addedUuid));
}

TEST_F(StoreUpdateTest, DeDupeCountsSubEntities)
{
    auto store = std::make_unique<Store>();
    store->setUpContents();
    ObjectContext& context = *store->managedObjectContext();
    Queries q(context);
    auto* plain = context.insert<Box>();
    auto* shared = context.insert<SharedBox>();
    int second = 0;
    // A plain Box and a SharedBox get the same name, parent and uuid, with creation dates one
    // second apart.
    for (Box* box : {static_cast<Box*>(plain), static_cast<Box*>(shared)}) {
        box->setName(u"Reading"_s);
        box->setParent(q.fetchBoxesGroup());
        box->setUuid(u"SAME"_s);
        box->setValue(u"dateCreated"_s, QDateTime::fromSecsSinceEpoch(1700000000 + second++));
    }
    ASSERT_TRUE(context.save().ok());

    // Deduping Box also reaches the SharedBox row, so sub-entity rows count among the collisions.
    StoreUpdate(*store).deDupeEntity(u"Box"_s);
    EXPECT_NE(plain->uuid(), u"SAME"_s);
    EXPECT_NE(shared->uuid(), u"SAME"_s);
    EXPECT_NE(plain->uuid(), shared->uuid());
    // The fixed identities stay as they are.
    EXPECT_EQ(q.fetchInbox()->uuid(), FixedIdentity::Inbox);
    EXPECT_EQ(q.fetchAllBookmarksBox()->uuid(), FixedIdentity::AllBookmarksBox);
}

} // namespace
