/*
 * Tests moving a collection between stores through export archives and backups. The fixture opens
 * any number of stores, each in its own data directory under the test's temporary folder, and
 * fills one with a collection that sets every exported attribute. It reduces bookmarks and boxes
 * to text maps keyed by uuid, so two stores can be compared whatever their ids or fetch order. The
 * export tests check a round trip, a merge that keeps the newer dateModified and deletes nothing,
 * and damaged archives that must fail without changes. The backup tests check that only committed
 * data is taken, that a restore keeps the replaced store for undoing, and that damaged backups
 * leave the data folder byte for byte as it was.
 */
#include "ExchangeTestSupport.h"

#include "exchange/Archive.h"
#include "exchange/ZipArchive.h"
#include "model/Database.h"

#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace Qt::StringLiterals;
using namespace quillfold;
using namespace quillfold::test;

namespace {

// All dates in fill are offsets from this instant. The fixture's clock is set to it, so dates
// stamped by the code under test can be compared with it.
const QDateTime Now = QDateTime(QDate(2024, 3, 1), QTime(9, 30, 0), Qt::UTC);

class ArchiveTest : public ModelTest
{
protected:
    // The stores are destroyed before the base class's teardown, so none is still open during it.
    void TearDown() override
    {
        stores.clear();
        ModelTest::TearDown();
    }
    // Every path a test uses lies under the fixture's temporary folder m_dir.
    QString dir(const QString& name) const { return m_dir.filePath(name); }
    // A store with its first-run contents in a data directory of its own.
    ObjectContext& openStoreIn(const QString& dataDirectory)
    {
        setApplicationSupportDirectory(dataDirectory);
        // Stores are held by unique_ptr, so each Store and the context reference returned keep
        // fixed addresses when the vector grows. Earlier stores stay open until closeStores() or
        // TearDown().
        stores.push_back(std::make_unique<Store>());
        stores.back()->setUpContents();
        return *stores.back()->managedObjectContext();
    }
    // Destroys every store, so no ObjectContext& handed out earlier may be used afterwards. Tests
    // call this before a restore works on the files.
    void closeStores() { stores.clear(); }

    // A collection that uses every exported attribute, tags and an icon.
    void fill(ObjectContext& c)
    {
        Queries q(c);
        auto* work = c.insert<Box>();
        work->setName(u"Work"_s);
        work->setParent(q.fetchBoxesGroup());
        work->setSortIndex(5);
        work->setBoxColor(4);
        work->setBookmarksSortKey(6);
        // Fixed uuids let other stores and the tests find the same objects by name.
        work->setUuid(u"BOX-WORK"_s);
        auto* smart = c.insert<SmartBox>();
        smart->setName(u"Reading"_s);
        smart->setParent(q.fetchSmartBoxesGroup());
        smart->setPredicate(
            predicate::Predicate::parse(u"title CONTAINS[c] \"read\" AND label > 2"_s).value());
        smart->setUuid(u"SMART-READING"_s);
        for (int i = 0; i < 3; ++i) {
            auto* b = c.insert<Bookmark>();
            b->setUuid(u"BM-%1"_s.arg(i));
            // Of the three bookmarks BM-0 … BM-2, the first two go in Work and BM-2 in the inbox,
            // so both boxes carry bookmarks.
            b->setBox(i == 2 ? static_cast<Box*>(q.fetchInbox()) : work);
            // The title, URL and note contain &, <, ? and newlines, which the archive must carry
            // unchanged.
            b->setTitle(u"Title %1 & <more>"_s.arg(i));
            b->setUrl(QUrl(u"https://example.com/%1?a=b&c=d"_s.arg(i)));
            b->setNote(u"Note %1\nline"_s.arg(i));
            b->setValue(u"visits"_s, 7 + i);
            b->setValue(u"rating"_s, 2.5);
            b->setValue(u"statusCode"_s, 200);
            b->setValue(u"preferredAppData"_s, QByteArray("/usr/share/applications/x.desktop"));
            b->setLabel(i + 1);
            // Example: BM-1 is created 11 days and last visited 1 day before Now. Every bookmark
            // is modified 1 day before Now, which the merge test relies on.
            b->setDateCreated(Now.addDays(-10 - i));
            b->setDateLastVisited(Now.addDays(-i));
            b->setValue(u"dateModified"_s, Now.addDays(-1));
            // Each bookmark has its own tag plus the tag shared by all three.
            b->setTagStrings({u"tag%1"_s.arg(i), u"shared"_s});
            // Icon bytes differ per bookmark, so a swapped icon shows up in describe().
            b->icon()->setImage(QByteArray("\x89PNG fake ") + QByteArray::number(i));
        }
        // An ASSERT failing in this helper ends only fill(), not the test that called it.
        ASSERT_TRUE(c.save().ok());
    }

    // Everything the archive carries of a bookmark, as text.
    static QString describe(Bookmark* b)
    {
        QStringList parts;
        // Values are read by key, so keys that fill never sets are still compared between the two
        // stores.
        for (const QString& key : {u"title"_s, u"note"_s, u"visits"_s, u"rating"_s, u"statusCode"_s,
                                   u"preferredAppData"_s, u"label"_s, u"dateCreated"_s, u"dateLastVisited"_s,
                                   u"dateModified"_s, u"smartURLString"_s, u"smartDateCreated"_s})
            parts << key + u'=' + describeValue(b->value(key));
        // The box is named by uuid and the icon by its hex bytes, since row ids differ between
        // stores.
        parts << u"box="_s + (b->box() ? b->box()->uuid() : QString());
        parts << u"tags="_s + b->sortedTagsAsString();
        parts << u"icon="_s + QString::fromLatin1(b->icon() ? b->icon()->image().toHex() : QByteArray());
        return parts.join(u"; "_s);
    }
    static QMap<QString, QString> bookmarksOf(ObjectContext& c)
    {
        // Keyed by uuid, so comparing two maps ignores fetch order and store ids.
        QMap<QString, QString> all;
        const QList<Bookmark*> bookmarks = Queries(c).fetchAllBookmarks().value();
        for (Bookmark* b : bookmarks)
            all.insert(b->uuid(), describe(b));
        return all;
    }
    static QMap<QString, QString> boxesOf(ObjectContext& c)
    {
        QMap<QString, QString> all;
        Queries q(c);
        const QList<Box*> boxes = q.fetchSortedBoxes().value(), smart = q.fetchSortedSmartBoxes().value();
        for (Box* b : boxes)
            all.insert(b->uuid(), b->name() + u'/' + QString::number(b->boxColor()) + u'/' +
                                      QString::number(b->bookmarksSortKey()));
        for (Box* b : smart)
            all.insert(b->uuid(), b->name() + u'/' + static_cast<SmartBox*>(b)->predicateFormat());
        return all;
    }
    static QByteArray zipOf(const QList<QPair<QString, QByteArray>>& entries, const QString& path)
    {
        // The entries are written in the given order into a zip at path, and the file's bytes are
        // returned.
        ZipArchive zip(path);
        EXPECT_TRUE(zip.open());
        for (const auto& [name, data] : entries)
            EXPECT_TRUE(zip.writeData(data, name));
        EXPECT_TRUE(zip.close());
        return readAll(path);
    }
    // Names and contents of everything below a folder.
    static QMap<QString, QByteArray> snapshot(const QString& folder)
    {
        QMap<QString, QByteArray> files;
        // Hidden files, system files and subfolders are included, so any journal, temporary or
        // extra file left by a failed restore changes the snapshot.
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            files.insert(QDir(folder).relativeFilePath(path), readAll(path));
        }
        return files;
    }

    ScopedClock clock{Now};
    LogCapture log;
    // Declared last, so it is destroyed first among the members: before the log capture and the
    // clock.
    std::vector<std::unique_ptr<Store>> stores;
};

} // namespace

TEST_F(ArchiveTest, ExportArchiveCarriesEverythingIntoAnotherStore)
{
    ObjectContext& source = openStoreIn(dir(u"a"_s));
    fill(source);
    const QString archive = dir(u"Quillfold.qfdexport"_s);
    ASSERT_TRUE(ArchiveExport::exportAsQFD(source, archive).ok());

    ObjectContext& target = openStoreIn(dir(u"b"_s));
    const Result<ArchiveMergeReport> report = ArchiveExport::importFromQFD(target, archive);
    ASSERT_TRUE(report.ok()) << report.error().debugDescription().toStdString();
    EXPECT_EQ(report->boxesAdded, 1);
    EXPECT_EQ(report->smartBoxesAdded, 1);
    EXPECT_EQ(report->bookmarksAdded, 3);
    EXPECT_EQ(report->boxesUpdated + report->smartBoxesUpdated + report->bookmarksUpdated, 0);
    // No unsaved changes remain after the import, so it saved what it merged.
    EXPECT_FALSE(target.hasChanges());
    EXPECT_EQ(boxesOf(target), boxesOf(source));
    EXPECT_EQ(bookmarksOf(target), bookmarksOf(source));

    // Importing the same archive again changes nothing.
    const Result<ArchiveMergeReport> again = ArchiveExport::importFromQFD(target, archive);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->boxesAdded + again->bookmarksAdded + again->bookmarksUpdated + again->boxesUpdated, 0);
    EXPECT_EQ(bookmarksOf(target), bookmarksOf(source));
}

TEST_F(ArchiveTest, MergeKeepsTheNewerVersionAndDeletesNothing)
{
    ObjectContext& a = openStoreIn(dir(u"a"_s));
    fill(a);
    const QString first = dir(u"first.qfdexport"_s);
    ASSERT_TRUE(ArchiveExport::exportAsQFD(a, first).ok());
    ObjectContext& b = openStoreIn(dir(u"b"_s));
    ASSERT_TRUE(ArchiveExport::importFromQFD(b, first).ok());

    Queries qa(a), qb(b);
    // Changed on both sides: BM-0 later in a, BM-1 later in b; BM-new only in a, BM-own only in b.
    qa.fetchBookmarkWithUUID(u"BM-0"_s)->setTitle(u"newer in a"_s);
    // fill gave every bookmark a dateModified of Now minus one day, so Now makes a's BM-0 the
    // newer one, since b left it unchanged.
    qa.fetchBookmarkWithUUID(u"BM-0"_s)->setValue(u"dateModified"_s, Now);
    qa.fetchBookmarkWithUUID(u"BM-1"_s)->setTitle(u"older in a"_s);
    // For BM-1, a's change at Now+10s is older than b's at Now+20s, so b must keep its own title.
    qa.fetchBookmarkWithUUID(u"BM-1"_s)->setValue(u"dateModified"_s, Now.addSecs(10));
    qb.fetchBookmarkWithUUID(u"BM-1"_s)->setTitle(u"newer in b"_s);
    qb.fetchBookmarkWithUUID(u"BM-1"_s)->setValue(u"dateModified"_s, Now.addSecs(20));
    auto* added = a.insert<Bookmark>();
    added->setUuid(u"BM-new"_s);
    added->setBox(qa.fetchAnyBoxWithUUID(u"BOX-WORK"_s));
    auto* own = b.insert<Bookmark>();
    own->setUuid(u"BM-own"_s);
    own->setBox(qb.fetchInbox());
    auto* renamed = static_cast<Box*>(qa.fetchAnyBoxWithUUID(u"BOX-WORK"_s));
    renamed->setName(u"Work (renamed)"_s);
    // The rename is expected to arrive in b as the one box update.
    renamed->setValue(u"dateModified"_s, Now.addSecs(5));
    ASSERT_TRUE(a.save().ok());
    ASSERT_TRUE(b.save().ok());

    const QString second = dir(u"second.qfdexport"_s);
    ASSERT_TRUE(ArchiveExport::exportAsQFD(a, second).ok());
    // b imports a's second export. BM-new is the one addition and BM-0 the one bookmark update.
    // BM-own, absent from the archive, must survive.
    const Result<ArchiveMergeReport> report = ArchiveExport::importFromQFD(b, second);
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->bookmarksAdded, 1);
    EXPECT_EQ(report->bookmarksUpdated, 1);
    EXPECT_EQ(report->boxesUpdated, 1);
    EXPECT_EQ(qb.fetchBookmarkWithUUID(u"BM-0"_s)->title(), u"newer in a"_s);
    EXPECT_EQ(qb.fetchBookmarkWithUUID(u"BM-1"_s)->title(), u"newer in b"_s);
    EXPECT_NE(qb.fetchBookmarkWithUUID(u"BM-new"_s), nullptr);
    EXPECT_NE(qb.fetchBookmarkWithUUID(u"BM-own"_s), nullptr);
    EXPECT_EQ(qb.fetchAnyBoxWithUUID(u"BOX-WORK"_s)->name(), u"Work (renamed)"_s);
}

TEST_F(ArchiveTest, DamagedOrForeignExportArchivesChangeNothing)
{
    ObjectContext& c = openStoreIn(dir(u"a"_s));
    fill(c);
    const QString good = dir(u"good.qfdexport"_s);
    ASSERT_TRUE(ArchiveExport::exportAsQFD(c, good).ok());
    // The good archive's bytes supply the truncated case, and its export.json is the base for the
    // edited ones.
    const QByteArray goodBytes = readAll(good);
    QByteArray document;
    {
        // Unpacked into a temporary folder that is removed when the block ends; only the JSON
        // bytes are kept.
        QTemporaryDir unpacked;
        ASSERT_TRUE(ZipArchive::unzipFileAtPath(good, unpacked.path()));
        document = readAll(unpacked.filePath(u"export.json"_s));
    }
    auto edited = [&](const std::function<void(QJsonObject&)>& edit) {
        // Parses the untouched document on every call, so one case's edits never leak into
        // another.
        QJsonObject root = QJsonDocument::fromJson(document).object();
        edit(root);
        return QJsonDocument(root).toJson();
    };
    // QJsonObject and QJsonArray are values, so the changed bookmark must be put back into the
    // array, and the array back into the root.
    auto firstBookmark = [](QJsonObject& root, const QString& key, const QJsonValue& value) {
        QJsonArray list = root.value(u"bookmarks"_s).toArray();
        QJsonObject b = list.first().toObject();
        b.insert(key, value);
        list.replace(0, b);
        root.insert(u"bookmarks"_s, list);
    };
    struct Case
    {
        const char* what;
        QByteArray bytes;
        QString suggestion;
    } cases[] = {
        {"garbage", QByteArray(5000, '\x42'), {}},
        {"empty file", QByteArray(), {}},
        {"truncated", goodBytes.left(goodBytes.size() / 2), {}},
        {"no document", zipOf({{u"other.json"_s, "{}"}}, dir(u"z1"_s)), {}},
        {"not JSON", zipOf({{u"export.json"_s, "{nope"}}, dir(u"z2"_s)), {}},
        {"foreign JSON",
         zipOf({{u"export.json"_s, "{\"format\":\"Other\",\"version\":1}"}}, dir(u"z3"_s)),
         {}},
        {"newer version",
         zipOf({{u"export.json"_s, edited([](QJsonObject& r) { r.insert(u"version"_s, 99); })}},
               dir(u"z4"_s)),
         u"The archive was made by a newer version of Quillfold."_s},
        {"dangling box",
         zipOf({{u"export.json"_s,
                 edited([&](QJsonObject& r) { firstBookmark(r, u"box"_s, u"NO-SUCH-BOX"_s); })}},
               dir(u"z5"_s)),
         {}},
        {"wrong type",
         zipOf({{u"export.json"_s, edited([&](QJsonObject& r) { firstBookmark(r, u"dateCreated"_s, 12); })}},
               dir(u"z6"_s)),
         {}},
        {"bad predicate",
         zipOf({{u"export.json"_s, edited([](QJsonObject& r) {
                     // The same put-back chain as firstBookmark, this time for the first smart
                     // box's predicate.
                     QJsonArray list = r.value(u"smartBoxes"_s).toArray();
                     QJsonObject s = list.first().toObject();
                     s.insert(u"predicate"_s, u"title ==== ("_s);
                     list.replace(0, s);
                     r.insert(u"smartBoxes"_s, list);
                 })}},
               dir(u"z7"_s)),
         {}},
    };
    // Taken once; every case must leave the bookmarks exactly like this.
    const QMap<QString, QString> before = bookmarksOf(c);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // All cases reuse one path, each overwriting the previous case's bytes.
        const QString path = dir(u"bad.qfdexport"_s);
        ASSERT_TRUE(writeAll(path, k.bytes));
        const Result<ArchiveMergeReport> r = ArchiveExport::importFromQFD(c, path);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().description, u"Could not import the archive."_s);
        // Only the newer-version case names a recovery suggestion; the others check just the
        // description.
        if (!k.suggestion.isEmpty()) {
            EXPECT_EQ(r.error().recoverySuggestion, k.suggestion);
        }
        // The failed import must also leave nothing unsaved in the context.
        EXPECT_FALSE(c.hasChanges());
        EXPECT_EQ(bookmarksOf(c), before);
    }
}

TEST_F(ArchiveTest, BackupTakenWhileAnotherContextHasUnsavedChangesRestoresOnAFreshDataDirectory)
{
    const QString home = dir(u"a"_s);
    ObjectContext& live = openStoreIn(home);
    fill(live);
    // Captured after the save and before the unsaved edits below, as what the backup must hold.
    const QMap<QString, QString> savedBookmarks = bookmarksOf(live);
    const QMap<QString, QString> savedBoxes = boxesOf(live);
    // Unsaved in the live context, and uncommitted in a writer that holds the file.
    auto* pending = live.insert<Bookmark>();
    pending->setUuid(u"UNSAVED"_s);
    Queries(live).fetchBookmarkWithUUID(u"BM-0"_s)->setTitle(u"unsaved title"_s);
    // A second connection, outside any Store, that holds an open write transaction with every
    // title changed.
    Database writer;
    ASSERT_TRUE(writer.open(live.storePath(), Database::OpenMode::ReadWrite).ok());
    Transaction transaction(writer);
    ASSERT_TRUE(writer.exec(u"UPDATE Bookmark SET title = 'uncommitted'"_s).ok());

    // A separate context opened on the same file makes the backup, so the live context's unsaved
    // objects cannot reach it through memory.
    ObjectContext other;
    ASSERT_TRUE(other.open(live.storePath()).ok());
    const QString archive = dir(u"Quillfold.qfdbackup"_s);
    const Result<BackupManifest> made = Backup::backupAction(other, archive);
    ASSERT_TRUE(made.ok()) << made.error().debugDescription().toStdString();
    EXPECT_EQ(made->modelVersion, ManagedObjectModel::CurrentVersion);
    // The counts match the saved state: three bookmarks, without the unsaved one.
    EXPECT_EQ(made->bookmarks, savedBookmarks.size());
    EXPECT_EQ(made->date, Now);
    // The writer's transaction ends before the stores close. The writer itself stays open until
    // the test ends.
    transaction.rollback();
    closeStores();

    const QString fresh = dir(u"fresh"_s);
    // Restoring into an empty directory: there is no store to keep, hence no previous-store path
    // below.
    const Result<RestoreOutcome> restored = Backup::restore(archive, fresh + u"/quillfold.db"_s);
    ASSERT_TRUE(restored.ok()) << restored.error().debugDescription().toStdString();
    EXPECT_EQ(restored->previousStoreBackup, QString());
    ObjectContext& back = openStoreIn(fresh);
    EXPECT_EQ(bookmarksOf(back), savedBookmarks);
    EXPECT_EQ(boxesOf(back), savedBoxes);
    Queries q(back);
    // The manifest's counts must match what the restored store holds.
    EXPECT_EQ(q.totalBookmarksCount(), made->bookmarks);
    EXPECT_EQ(q.totalBoxesCount(), made->boxes);
    EXPECT_EQ(q.totalSmartBoxesCount(), made->smartBoxes);
    EXPECT_EQ(q.totalTagsCount(), made->tags);
}

TEST_F(ArchiveTest, RestoreKeepsThePresentStoreSoThatItCanBeUndone)
{
    const QString home = dir(u"a"_s);
    ObjectContext& c = openStoreIn(home);
    fill(c);
    const QString archive = dir(u"before.qfdbackup"_s);
    // This backup is taken before LATER exists.
    ASSERT_TRUE(Backup::backupAction(c, archive).ok());
    auto* later = c.insert<Bookmark>();
    later->setUuid(u"LATER"_s);
    later->setBox(Queries(c).fetchInbox());
    ASSERT_TRUE(c.save().ok());
    const QMap<QString, QString> withLater = bookmarksOf(c);
    // All stores close before the restore works on the file they had open.
    closeStores();

    const QString store = home + u"/quillfold.db"_s;
    const Result<RestoreOutcome> restored = Backup::restore(archive, store);
    ASSERT_TRUE(restored.ok());
    // The replaced store is kept beside the store, under the name previousStoreFileName gives for
    // the fixed clock's Now.
    EXPECT_EQ(QFileInfo(restored->previousStoreBackup).absolutePath(), QDir(home).absolutePath());
    EXPECT_EQ(QFileInfo(restored->previousStoreBackup).fileName(), Backup::previousStoreFileName(Now));
    // LATER is gone, so the backup's contents took the store's place.
    EXPECT_EQ(Queries(openStoreIn(home)).fetchBookmarkWithUUID(u"LATER"_s), nullptr);
    closeStores();

    // The kept file is given to restore as the source. It must bring LATER back, and it keeps the
    // store it replaces under a different path.
    const Result<RestoreOutcome> undone = Backup::restore(restored->previousStoreBackup, store);
    ASSERT_TRUE(undone.ok()) << undone.error().debugDescription().toStdString();
    EXPECT_NE(undone->previousStoreBackup, restored->previousStoreBackup);
    EXPECT_EQ(bookmarksOf(openStoreIn(home)), withLater);
}

TEST_F(ArchiveTest, RestoringADamagedOrForeignArchiveChangesNothing)
{
    const QString home = dir(u"a"_s);
    ObjectContext& c = openStoreIn(home);
    fill(c);
    const QString good = dir(u"good.qfdbackup"_s);
    ASSERT_TRUE(Backup::backupAction(c, good).ok());
    closeStores();
    QTemporaryDir unpacked;
    ASSERT_TRUE(ZipArchive::unzipFileAtPath(good, unpacked.path()));
    // The manifest and store bytes from a good backup are the raw material for the cases.
    const QByteArray manifest = readAll(unpacked.filePath(u"manifest.json"_s));
    const QByteArray store = readAll(unpacked.filePath(u"quillfold.db"_s));
    auto withManifest = [&](const char* key, const QJsonValue& value) {
        QJsonObject m = QJsonDocument::fromJson(manifest).object();
        m.insert(QString::fromLatin1(key), value);
        return QJsonDocument(m).toJson();
    };
    QByteArray damaged = store;
    // 2000 bytes from the middle are overwritten. The second bound stops at the end for small
    // files: for a 3000-byte store, bytes 1500 … 2999 change.
    for (qsizetype i = damaged.size() / 2; i < damaged.size() / 2 + 2000 && i < damaged.size(); ++i)
        damaged[i] = char(0x5A);
    // An SQLite file of the same model version that is not a store of ours.
    const QString foreignPath = dir(u"foreign.db"_s);
    {
        Database db;
        ASSERT_TRUE(db.open(foreignPath, Database::OpenMode::ReadWriteCreate).ok());
        ASSERT_TRUE(db.exec(u"CREATE TABLE notes(id INTEGER PRIMARY KEY, text TEXT)"_s).ok());
        // The version matches, so only the tables set this file apart from a store.
        ASSERT_TRUE(db.setUserVersion(ManagedObjectModel::CurrentVersion).ok());
    }
    const QByteArray goodBytes = readAll(good);
    struct Case
    {
        const char* what;
        QByteArray bytes;
    } cases[] = {
        {"garbage", QByteArray(4096, '\x07')},
        {"empty file", QByteArray()},
        {"truncated", goodBytes.left(goodBytes.size() - 300)},
        {"manifest only", zipOf({{u"manifest.json"_s, manifest}}, dir(u"z1"_s))},
        {"store only", zipOf({{u"quillfold.db"_s, store}}, dir(u"z2"_s))},
        {"foreign manifest",
         zipOf({{u"manifest.json"_s, withManifest("format", u"Other"_s)}, {u"quillfold.db"_s, store}},
               dir(u"z3"_s))},
        {"newer model",
         zipOf({{u"manifest.json"_s, withManifest("modelVersion", 99)}, {u"quillfold.db"_s, store}},
               dir(u"z4"_s))},
        {"wrong counts",
         zipOf({{u"manifest.json"_s, withManifest("bookmarks", 12345)}, {u"quillfold.db"_s, store}},
               dir(u"z5"_s))},
        {"store is no SQLite file",
         zipOf({{u"manifest.json"_s, manifest}, {u"quillfold.db"_s, QByteArray(8192, 'x')}}, dir(u"z6"_s))},
        {"damaged store",
         zipOf({{u"manifest.json"_s, manifest}, {u"quillfold.db"_s, damaged}}, dir(u"z7"_s))},
        {"foreign store",
         zipOf({{u"manifest.json"_s, manifest}, {u"quillfold.db"_s, readAll(foreignPath)}}, dir(u"z8"_s))},
        {"escaping names",
         zipOf({{u"../quillfold.db"_s, store}, {u"manifest.json"_s, manifest}}, dir(u"z9"_s))},
    };
    // A snapshot of every file under home, contents included, taken before any case runs.
    const QMap<QString, QByteArray> before = snapshot(home);
    // Guards the comparison, since an empty home would match trivially.
    ASSERT_TRUE(before.contains(u"quillfold.db"_s));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const QString path = dir(u"bad.qfdbackup"_s);
        ASSERT_TRUE(writeAll(path, k.bytes));
        // Each case targets the real store path.
        const Result<RestoreOutcome> r = Backup::restore(path, home + u"/quillfold.db"_s);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().description, u"Could not restore the backup."_s);
        // Unchanged byte for byte: no replaced store, no kept previous copy and no leftovers.
        EXPECT_EQ(snapshot(home), before);
        // verify on its own must reject the same bytes.
        EXPECT_FALSE(Backup::verify(path).ok());
    }
    // The untouched backup still verifies, so the rejections above come from the damage.
    EXPECT_TRUE(Backup::verify(good).ok());
}
