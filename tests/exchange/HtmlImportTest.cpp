/*
 * Tests HtmlImporter, which turns Netscape-format bookmark HTML into a new Box of bookmarks,
 * together with the number reader leadingNumber. Each test gets a fresh Store, a clock frozen at
 * Now and a log capture. The helpers feed bytes through a read-only QBuffer or read a file path,
 * then check the outcome's counts, the box and each bookmark's facts. expectRoundTrip exports a
 * box with htmlDocument and imports it again to check that nothing is lost. Other tests cover
 * field parsing, box names, refused input, a store error in mid-import, progress and Stop, tag
 * reuse and URL repair.
 */
#include "ExchangeTestSupport.h"

#include "../../bench/NetscapeGenerator.h"
#include "exchange/HtmlExport.h"
#include "exchange/HtmlImport.h"

#include <QBuffer>
#include <QLocale>

#include <gmock/gmock.h>

using namespace Qt::StringLiterals;
using namespace quillfold;
using namespace quillfold::test;

namespace {

// Installed by ScopedClock below, so a record without a usable ADD_DATE gets this time as its
// creation date. A nameless box also gets this time in its name.
const QDateTime Now = QDateTime(QDate(2024, 3, 1), QTime(9, 30, 0), Qt::UTC);
// The NETSCAPE doctype is what marks a bookmarks file; a page without it is refused in
// UnreadableAndForeignFilesChangeNothing. Test bodies are appended to this text.
const QString Head = u"<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<TITLE>Bookmarks</TITLE>\n<DL><p>\n"_s;

// The clock and the log are members set up before the store, so both are in place before any
// import runs.
class HtmlImportTest : public ModelTest
{
protected:
    // A new Store per test, so boxCount and the bookmark totals start from the store's initial
    // contents each time.
    void SetUp() override
    {
        ModelTest::SetUp();
        store = std::make_unique<Store>();
        store->setUpContents();
    }
    // Undoes SetUp in reverse order: the store goes before the base fixture is torn down.
    void TearDown() override
    {
        store.reset();
        ModelTest::TearDown();
    }
    // Only valid while store is set; after store.reset() a test must open another context with
    // openContext instead.
    ObjectContext& ctx() { return *store->managedObjectContext(); }

    Result<HtmlImportOutcome> importBytes(const QByteArray& bytes, const QString& name = u"Links.html"_s,
                                          ImportProgress* progress = nullptr)
    {
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        HtmlImporter importer(ctx());
        importer.setProgress(progress);
        return importer.importFromDevice(buffer, name);
    }
    // A failed import is recorded with the error's debug description but does not end the test;
    // the nullptr return lets the caller ASSERT on it.
    Box* importOK(const QByteArray& bytes, const QString& name = u"Links.html"_s)
    {
        const Result<HtmlImportOutcome> r = importBytes(bytes, name);
        EXPECT_TRUE(r.ok()) << (r ? std::string() : r.error().debugDescription().toStdString());
        return r ? r->box : nullptr;
    }
    // Same as importOK, but reads the file at path through importFromHTML.
    Box* importFile(const QString& path)
    {
        HtmlImporter importer(ctx());
        const Result<HtmlImportOutcome> r = importer.importFromHTML(path);
        EXPECT_TRUE(r.ok()) << (r ? std::string() : r.error().debugDescription().toStdString());
        return r ? r->box : nullptr;
    }
    // Imports, exports that box as HTML, imports the export: the second box must hold the
    // same bookmarks, each with the first box's name as one more tag (folders are tags).
    void expectRoundTrip(Box* first)
    {
        ASSERT_NE(first, nullptr);
        // Facts are keyed by URL string, so comparing the two maps ignores the order of bookmarks.
        const QMap<QString, BookmarkFacts> before = factsOf(first);
        // The name "again.html" gives the second box the name "again", so only the first box's
        // name is added as a tag.
        Box* second = importOK(htmlDocument({first}, u"1.0"_s), u"again.html"_s);
        ASSERT_NE(second, nullptr);
        const QMap<QString, BookmarkFacts> after = factsOf(second);
        ASSERT_EQ(after.keys(), before.keys());
        for (auto it = before.cbegin(); it != before.cend(); ++it) {
            BookmarkFacts expected = *it;
            // A bookmark may already carry a tag equal to the box name, and a tag counts only
            // once.
            if (!expected.tags.contains(first->name()))
                expected.tags << first->name();
            // Re-sorted with the same localized, case-insensitive order, so the added name sits
            // where a sorted tag list would put it.
            std::sort(expected.tags.begin(), expected.tags.end(), [](const QString& a, const QString& b) {
                return localizedCaseInsensitiveCompare(a, b) < 0;
            });
            EXPECT_EQ(after.value(it.key()), expected) << it.key().toStdString();
        }
    }
    // Counts every Box entity in the store; used to show that a failed import adds none.
    qint64 boxCount() { return ctx().countForFetchRequest(FetchRequest::forEntity(u"Box"_s)).value(); }

    ScopedClock clock{Now};
    LogCapture log;
    std::unique_ptr<Store> store;
};

} // namespace

// Each fixture gives the expected count of created bookmarks and of repeated hrefs. Every created
// bookmark is listed, so the size check and the loop together cover the whole box.
TEST_F(HtmlImportTest, BrowserAndServiceExportsArriveWithEveryLink)
{
    struct Expected
    {
        QString url;
        BookmarkFacts facts;
    };
    struct Fixture
    {
        QString file;
        qsizetype created, duplicates;
        QList<Expected> bookmarks;
    } fixtures[] = {
        {u"firefox.html"_s,
         5,
         1,
         {{u"https://support.example.org/products/firefox"_s,
           {u"Get Help"_s, {}, {u"Mozilla Firefox"_s}, 1700000010}},
          {u"https://www.example.org/search?q=fish&lang=en"_s,
           {u"Fish & Chips 'n' more"_s,
            u"Best <b> chips in town"_s,
            {u"food"_s, u"Mozilla Firefox"_s, u"uk"_s},
            1700000020}},
          // The last occurrence wins; the folder name outlives the nested list's end.
          {u"https://news.example.com/"_s, {u"News again"_s, {}, {u"R&D"_s}, 1700000200}},
          {u"https://papers.example.edu/2023/paper.pdf"_s,
           {u"A paper \u2014 final"_s, {}, {u"pdf"_s, u"R&D"_s, u"research"_s}, 1700000100}},
          {u"https://after.example.com/"_s,
           {u"After the nested folder"_s, {}, {u"R&D"_s}, Now.toSecsSinceEpoch()}}}},
        {u"chromium.html"_s,
         7,
         0,
         {{u"https://mail.example.com/mail/u/0/#inbox"_s,
           {u"Inbox (3) - me@example.com"_s, {}, {u"Bookmarks bar"_s}, 1690000100}},
          {u"https://docs.example.com/api?v=2&lang=c%2B%2B"_s,
           {u"Docs & API <v2>"_s, {}, {u"Dev & Ops"_s}, 1690000200}},
          {u"https://wiki.example.com/Tom's_page"_s, {u"Tom's page"_s, {}, {u"Dev & Ops"_s}, 1690000210}},
          {u"https://after.example.com/chromium"_s,
           {u"Ky\u014Dto \u4EAC\u90FD \u2013 travel"_s, {}, {u"Dev & Ops"_s}, 1690000300}},
          {u"chrome://settings/"_s, {u"Settings"_s, {}, {u"Other bookmarks"_s}, 1690000400}},
          {u"https://example.com/Path"_s, {u"Upper case"_s, {}, {u"Other bookmarks"_s}, 1690000420}},
          {u"https://example.com/Path/"_s, {u"Trailing slash"_s, {}, {u"Other bookmarks"_s}, 1690000430}}}},
        {u"service.html"_s,
         3,
         1,
         {{u"https://blog.example.net/2021/long-read"_s,
           {u"A long read (saved again)"_s, u"Newer note wins"_s, {u"reading"_s}, 1612345699}},
          {u"https://shop.example.net/item?id=7&ref=bm"_s, {u"Item #7"_s, {}, {}, 1612345679}},
          {u"https://video.example.net/watch?v=abc"_s,
           {u"A song <live>"_s,
            u"Recorded in 1999 \u2014 \"remastered\""_s,
            {u"music"_s, u"video"_s},
            1612345680}}}},
    };
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.file.toStdString());
        HtmlImporter importer(ctx());
        // exchangeData maps the file name to the test data file's path.
        const Result<HtmlImportOutcome> r = importer.importFromHTML(exchangeData(f.file));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->created, f.created);
        EXPECT_EQ(r->duplicates, f.duplicates);
        ASSERT_NE(r->box, nullptr);
        // completeBaseName drops only the last extension, so "firefox.html" gives the box name
        // "firefox".
        EXPECT_EQ(r->box->name(), QFileInfo(f.file).completeBaseName());
        EXPECT_EQ(r->box->parent(), Queries(ctx()).fetchBoxesGroup());
        EXPECT_FALSE(ctx().hasChanges()) << "one save at the end";
        EXPECT_FALSE(ctx().canUndo()) << "imports run without undo";
        const QMap<QString, BookmarkFacts> facts = factsOf(r->box);
        // For firefox, 5 created plus 1 duplicate: one repeated href collapses into the record of
        // its last occurrence.
        EXPECT_EQ(facts.size(), f.created);
        for (const Expected& e : f.bookmarks)
            EXPECT_EQ(facts.value(e.url), e.facts) << e.url.toStdString();
        // Runs for each fixture, so entities, quotes and non-ASCII titles must survive export and
        // a second import.
        expectRoundTrip(r->box);
    }
}

TEST_F(HtmlImportTest, TenThousandGeneratedLinksSurviveExportAndReimport)
{
    // distinctUsable and repeats come from the generator, so the expected counts do not depend on
    // knowing its layout.
    const bench::GeneratedBookmarkFile file = bench::generateBookmarkFile(10000);
    const Result<HtmlImportOutcome> r = importBytes(file.html, u"generated.html"_s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->created, file.distinctUsable());
    EXPECT_EQ(r->duplicates, file.repeats);
    expectRoundTrip(r->box);
}

TEST_F(HtmlImportTest, RecordFieldsBecomeBookmarkValues)
{
    // Returns nullptr unless the import succeeds with exactly one bookmark, so a case that makes
    // none or several fails at the ASSERT.
    auto only = [&](const QString& body) -> Bookmark* {
        Box* box = importOK(QString(Head + body).toUtf8());
        return box && box->bookmarks().size() == 1 ? box->bookmarks().first() : nullptr;
    };
    // Worked dates: " 86400.4xyz" reads as 86400, because leading spaces, the fraction and the
    // trailing text are dropped. "1e9" reads as 1000000000. "0", a missing value and "abc" all
    // fall back to Now. In the note, "\r\n" gives two spaces.
    struct Case
    {
        QString body;
        BookmarkFacts facts;
    } cases[] = {
        {u"<DT><A HREF=\"https://a.example/\" ADD_DATE=\"0\">zero</A>"_s,
         {u"zero"_s, {}, {}, Now.toSecsSinceEpoch()}},
        {u"<DT><A HREF=\"https://a.example/\">none</A>"_s, {u"none"_s, {}, {}, Now.toSecsSinceEpoch()}},
        {u"<DT><A HREF=\"https://a.example/\" ADD_DATE=\"abc\">text</A>"_s,
         {u"text"_s, {}, {}, Now.toSecsSinceEpoch()}},
        {u"<DT><A HREF=\"https://a.example/\" ADD_DATE=\" 86400.4xyz\">lead</A>"_s,
         {u"lead"_s, {}, {}, 86400}},
        {u"<DT><A HREF=\"https://a.example/\" ADD_DATE=\"-86400\">neg</A>"_s, {u"neg"_s, {}, {}, -86400}},
        {u"<DT><A HREF=\"https://a.example/\" ADD_DATE=\"1e9\">exp</A>"_s, {u"exp"_s, {}, {}, 1000000000}},
        // Line breaks in a note become spaces; markup ends it.
        {u"<DT><A HREF=\"https://a.example/\">n</A>\n<DD>one\r\ntwo\nthree <b>cut</b>"_s,
         {u"n"_s, u"one  two three "_s, {}, Now.toSecsSinceEpoch()}},
        // Tags and folder make one set; pieces are kept as they are, empty ones make none.
        {u"<DT><H3>b</H3><DT><A HREF=\"https://a.example/\" TAGS=\"a,b,,a, c\">t</A>"_s,
         {u"t"_s, {}, {u" c"_s, u"a"_s, u"b"_s}, Now.toSecsSinceEpoch()}},
        {u"<DT><H3>F&amp;G</H3><DT><A HREF=\"https://a.example/\" TAGS=\"x&amp;y,&lt;z&gt;\">t</A>"_s,
         {u"t"_s, {}, {u"<z>"_s, u"F&G"_s, u"x&y"_s}, Now.toSecsSinceEpoch()}},
        // The escaped entity stays an entity.
        {u"<DT><A HREF=\"https://a.example/\">&amp;lt;</A>"_s, {u"&lt;"_s, {}, {}, Now.toSecsSinceEpoch()}},
    };
    for (const Case& c : cases) {
        Bookmark* b = only(c.body);
        ASSERT_NE(b, nullptr) << c.body.toStdString();
        EXPECT_EQ((BookmarkFacts{b->title(), b->note(), b->sortedTagStrings(),
                                 b->dateCreated().toSecsSinceEpoch()}),
                  c.facts)
            << c.body.toStdString();
        // An imported bookmark starts with its modification date equal to its creation date.
        EXPECT_EQ(b->dateModified(), b->dateCreated());
    }
}

TEST_F(HtmlImportTest, BoxIsNamedAfterTheFile)
{
    const QByteArray link = QString(Head + u"<DT><A HREF=\"https://a.example/\">a</A>"_s).toUtf8();
    // The directory and the extension are both dropped.
    EXPECT_EQ(importOK(link, u"/tmp/My Links.html"_s)->name(), u"My Links"_s);
    EXPECT_EQ(importOK(link, u"bookmarks.2024.htm"_s)->name(), u"bookmarks.2024"_s);
    // ".html" leaves an empty base name, so the box is named "Imported - " plus Now in the
    // locale's short format.
    EXPECT_EQ(importOK(link, u"/tmp/.html"_s)->name(),
              u"Imported - "_s + QLocale().toString(Now, QLocale::ShortFormat));
    // Names are not made unique, and each new box goes to the end of the boxes group.
    Box* a = importOK(link, u"Same.html"_s);
    Box* b = importOK(link, u"Same.html"_s);
    EXPECT_EQ(a->name(), b->name());
    // The later box gets the larger sort index.
    EXPECT_GT(b->sortIndex().toLongLong(), a->sortIndex().toLongLong());
}

// The first two cases fail as "not a bookmarks file": one lacks the doctype and one is empty. The
// third has the doctype but bytes that are not UTF-8, so only its log line is checked.
TEST_F(HtmlImportTest, UnreadableAndForeignFilesChangeNothing)
{
    const qint64 boxes = boxCount();
    struct Case
    {
        QByteArray bytes;
        QString description, suggestion, logLine;
    } cases[] = {
        {"<html><body><a href=\"https://a.example/\">a</a></body></html>", u"Could not import bookmarks."_s,
         u"\"page.html\" is not a bookmarks file."_s, u"file:///tmp/page.html is not a bookmarks file!"_s},
        {QByteArray(), u"Could not import bookmarks."_s, u"\"page.html\" is not a bookmarks file."_s,
         u"file:///tmp/page.html is not a bookmarks file!"_s},
        {"<!DOCTYPE NETSCAPE-Bookmark-file-1><A HREF=\"https://a.example/\">\xff\xfe</A>",
         {},
         {},
         u"Error opening file: file:///tmp/page.html (not UTF-8 text)"_s},
    };
    for (const Case& c : cases) {
        log.clear();
        // The path is shown as a file URL in both the message and the log.
        const Result<HtmlImportOutcome> r = importBytes(c.bytes, u"/tmp/page.html"_s);
        ASSERT_FALSE(r.ok());
        // An empty description marks a case whose error text is not compared; its log line still
        // is.
        if (!c.description.isEmpty()) {
            EXPECT_EQ(r.error().description, c.description);
            EXPECT_EQ(r.error().recoverySuggestion, c.suggestion);
            EXPECT_EQ(r.error().code, 0);
        }
        EXPECT_TRUE(log.contains(c.logLine)) << log.lines().join(u'\n').toStdString();
        // A refused file must leave no box behind and no unsaved change in the context.
        EXPECT_EQ(boxCount(), boxes);
        EXPECT_FALSE(ctx().hasChanges());
    }
    HtmlImporter importer(ctx());
    // m_dir comes from ModelTest; the file is never made, so opening it fails.
    EXPECT_FALSE(importer.importFromHTML(m_dir.filePath(u"missing.html"_s)).ok());
    EXPECT_TRUE(log.containsSubstring(u"Error opening file: file://"_s));

    // A bookmarks file without a usable link: no box and no message.
    const Result<HtmlImportOutcome> empty =
        importBytes(QString(Head + u"<DT><A HREF=\"javascript:x()\">j</A><DT><H3>F</H3>"_s).toUtf8());
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->box, nullptr);
    EXPECT_EQ(boxCount(), boxes);
}

TEST_F(HtmlImportTest, ABatchTheStoreRefusesEndsTheImportAndLeavesTheStoreWhole)
{
    // Three batches; the store refuses one row of the second, which is written while the
    // third is made.
    QByteArray html = Head.toUtf8();
    // 2 × 5000 + 2000 = 12000 links, matching the message below: the first batch of 5000 is saved
    // before the refused row in the second batch.
    const qsizetype links = 2 * HtmlImporter::SaveBatchSize + 2000;
    for (qsizetype i = 0; i < links; ++i) {
        // Index SaveBatchSize + 7 lands inside the second batch.
        const QByteArray title = i == HtmlImporter::SaveBatchSize + 7 ? QByteArray("refused") : "t" + QByteArray::number(i);
        // Tags cycle through tag0 to tag6, so every batch shares tag rows with the batches before
        // it.
        html += "<DT><A HREF=\"https://example.com/" + QByteArray::number(i) + "\" TAGS=\"tag" +
                QByteArray::number(i % 7) + "\">" + title + "</A>\n";
    }
    const qint64 before = Queries(ctx()).totalBookmarksCount();
    Database& db = ctx().database();
    // An SQLite trigger that aborts any insert of a bookmark titled "refused", so the store itself
    // rejects that row.
    ASSERT_TRUE(db.exec(u"CREATE TRIGGER refuse BEFORE INSERT ON Bookmark WHEN NEW.title = 'refused' "
                        u"BEGIN SELECT RAISE(ABORT, 'refused by the store'); END"_s)
                    .ok());

    const Result<HtmlImportOutcome> r = importBytes(html);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().contains(u"refused by the store"_s)) << r.error().message().toStdString();
    EXPECT_TRUE(r.error().message().contains(u"5000 of the 12000 links were imported"_s));
    // A separate context reads what was written to the database, not ctx's objects in memory.
    auto other = openContext();
    // Only the first batch reached the store.
    EXPECT_EQ(Queries(*other).totalBookmarksCount(), before + HtmlImporter::SaveBatchSize);
    // Every tag row names a bookmark and a tag the store has, now and after the next save.
    auto dangling = [&] {
        return other->database()
            .scalar(u"SELECT count(*) FROM Bookmark_tags WHERE owner NOT IN (SELECT id FROM Bookmark) "
                    u"OR member NOT IN (SELECT id FROM Tag)"_s)
            .value()
            .toInt();
    };
    EXPECT_EQ(dangling(), 0);
    // With the trigger gone, a later save could write the unsaved rows without being refused.
    ASSERT_TRUE(db.exec(u"DROP TRIGGER refuse"_s).ok());
    ASSERT_TRUE(ctx().save().ok());
    EXPECT_EQ(dangling(), 0);
    // The next save writes nothing of the failed import: the third batch, made while the
    // second failed, would be a part of it with a gap.
    EXPECT_EQ(Queries(*other).totalBookmarksCount(), before + HtmlImporter::SaveBatchSize);
    // The database file itself must still pass SQLite's integrity check.
    EXPECT_EQ(other->database().scalar(u"PRAGMA integrity_check"_s).value().toString(), u"ok"_s);
}

TEST_F(HtmlImportTest, ProgressShowsFromTwoHundredRecordsAndStopKeepsWhatWasMade)
{
    // The repeats reuse the first hrefs with the title "Again i", so each repeat replaces that
    // link's earlier record.
    auto file = [](int distinct, int repeats) {
        QString text = Head;
        for (int i = 0; i < distinct; ++i)
            text += u"<DT><A HREF=\"https://e.example/%1\">Link %1</A>\n"_s.arg(i);
        for (int i = 0; i < repeats; ++i)
            text += u"<DT><A HREF=\"https://e.example/%1\">Again %1</A>\n"_s.arg(i);
        return text.toUtf8();
    };
    {
        RecordingProgress progress;
        // 202 links give 200 records: the bar runs up to 200, and "Again 1" shows because the last
        // occurrence of a link wins.
        ASSERT_TRUE(importBytes(file(200, 2), u"a.html"_s, &progress).ok());
        EXPECT_TRUE(progress.started);
        EXPECT_EQ(progress.minimum, 0);
        EXPECT_EQ(progress.maximum, 200);
        EXPECT_EQ(progress.info, u"Total: 202 - Duplicates: 2"_s);
        EXPECT_EQ(progress.statuses.size(), 200);
        EXPECT_TRUE(progress.statuses.contains(u"Importing: Again 1"_s));
        EXPECT_EQ(progress.lastValue, 200);
        EXPECT_TRUE(progress.ended);
        EXPECT_FALSE(progress.stopped);
    }
    {
        RecordingProgress progress;
        ASSERT_TRUE(importBytes(file(200, 0), u"b.html"_s, &progress).ok());
        EXPECT_TRUE(progress.started);
        // Without duplicates the info line stays empty.
        EXPECT_EQ(progress.info, QString());
    }
    {
        RecordingProgress progress;
        // 259 links, but only 199 distinct records, so no progress is shown: the threshold counts
        // records, not links.
        ASSERT_TRUE(importBytes(file(199, 60), u"c.html"_s, &progress).ok());
        EXPECT_FALSE(progress.started);
        EXPECT_TRUE(progress.statuses.isEmpty());
    }
    {
        RecordingProgress progress;
        // Stop is requested after 50 statuses. The outcome reports stopped with 50 created, and
        // those 50 are saved rather than left pending.
        progress.stopAfter = 50;
        const Result<HtmlImportOutcome> r = importBytes(file(300, 0), u"Stopped.html"_s, &progress);
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r->stopped);
        EXPECT_EQ(r->created, 50);
        EXPECT_TRUE(progress.stopped);
        EXPECT_FALSE(ctx().hasChanges());
    }
    // What was made before Stop is in the store.
    store.reset();
    auto reopened = openContext();
    auto boxes = Queries(*reopened).fetchBoxesNamed(u"Stopped"_s);
    ASSERT_TRUE(boxes && boxes->size() == 1);
    EXPECT_EQ(boxes->first()->bookmarksCount(), 50);
}

TEST_F(HtmlImportTest, TagsTheStoreHasAreReused)
{
    Queries q(ctx());
    // A saved bookmark that already holds the tag "news" before the import.
    auto* existing = ctx().insert<Bookmark>();
    existing->setUrl(QUrl(u"https://old.example/"_s));
    existing->setTagStrings({u"news"_s});
    ASSERT_TRUE(ctx().save().ok());
    Box* box = importOK(QString(Head + u"<DT><A HREF=\"https://a.example/\" TAGS=\"news,fresh\">a</A>"
                                       u"<DT><A HREF=\"https://b.example/\" TAGS=\"fresh\">b</A>"_s)
                            .toUtf8());
    ASSERT_NE(box, nullptr);
    // Each tag name exists once, so the import linked to "news" instead of making a second tag
    // with that name.
    EXPECT_EQ(q.countForTagsMatchingString(u"news"_s), 1);
    EXPECT_EQ(q.countForTagsMatchingString(u"fresh"_s), 1);
    EXPECT_EQ(q.fetchTagMatchingString(u"news"_s)->bookmarks().size(), 2);
}

TEST_F(HtmlImportTest, ARepairedLinkIsLoggedOnce)
{
    // The link with a space is repaired and kept, and the empty href is dropped, which leaves two
    // bookmarks.
    Box* box = importOK(QString(Head + u"<DT><A HREF=\"https://a.example/with space\">a</A>"
                                       u"<DT><A HREF=\"\">empty</A>"
                                       u"<DT><A HREF=\"https://b.example/\">b</A>"_s)
                            .toUtf8());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->bookmarks().size(), 2);
    // The repair is logged exactly once.
    EXPECT_EQ(log.lines().filter(u"Fixed URL from: https://a.example/with space"_s).size(), 1);
}

// "1e" gives 1 because an exponent without digits is ignored. "1e400" overflows a double and gives
// no value, as do text with no leading digits, a lone "." and a lone "-".
TEST(LeadingNumber, ReadsTheNumberAtTheStartAndIgnoresTheRest)
{
    const struct
    {
        QString text;
        std::optional<double> value;
    } cases[] = {
        {u"1262304000"_s, 1262304000.0}, {u" 12.5abc"_s, 12.5}, {u"+7"_s, 7.0},   {u".5"_s, 0.5},
        {u"5."_s, 5.0},                  {u"1e"_s, 1.0},        {u"-3e2x"_s, -300.0}, {u"1E+3"_s, 1000.0},
        {u"abc"_s, std::nullopt},        {u""_s, std::nullopt}, {u"."_s, std::nullopt}, {u"-"_s, std::nullopt},
        {u"1e400"_s, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(leadingNumber(c.text), c.value) << c.text.toStdString();
}
