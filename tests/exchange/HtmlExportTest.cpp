/*
 * Tests the HTML and CSV writers and their file helpers against a model context that is built
 * fresh for each test. SetUp opens the context and a group with a fixed identity. box() attaches
 * new boxes to that group, bookmark() fills them, and fixture() returns the resulting boxes in
 * sorted order. The tests compare whole documents with expected files and check date rounding,
 * entity encoding, a round trip through HtmlImporter, file-name rewriting, naming of dragged
 * boxes, and that failed writes leave no file behind.
 */
#include "ExchangeTestSupport.h"

#include "exchange/HtmlExport.h"
#include "exchange/HtmlImport.h"

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace quillfold;
using namespace quillfold::test;

namespace {

const QDateTime Now = QDateTime(QDate(2024, 3, 1), QTime(9, 30, 0), Qt::UTC);

class HtmlExportTest : public ModelTest
{
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        context = openContext();
        group = context->insert<Group>();
        // The identifier and the uuid are both set to FixedIdentity::BoxesGroup.
        group->setIdentifier(FixedIdentity::BoxesGroup);
        group->setUuid(FixedIdentity::BoxesGroup);
    }

    Box* box(const QString& name, int sortIndex)
    {
        auto* b = context->insert<Box>();
        b->setName(name);
        b->setParent(group);
        b->setSortIndex(sortIndex);
        return b;
    }
    Bookmark* bookmark(Box* in, const QString& title, const QString& url, const QDateTime& created,
                       const QStringList& tags = {}, const QString& note = {})
    {
        auto* b = context->insert<Bookmark>();
        b->setBox(in);
        b->setTitle(title);
        b->setUrl(QUrl(url));
        // An invalid date sets dateCreated to an empty QVariant, so the bookmark has no creation
        // date at all. The fixture's second bookmark uses this.
        if (created.isValid())
            b->setDateCreated(created);
        else
            b->setValue(u"dateCreated"_s, QVariant());
        b->setTagStrings(tags);
        // Only a null note is skipped. u""_s is empty but not null, so it still sets an empty
        // note, as the fixture's third bookmark does.
        if (!note.isNull())
            b->setNote(note);
        return b;
    }
    // A small collection with every case the writers treat specially.
    QList<Box*> fixture()
    {
        Box* work = box(u"Work"_s, 1);
        bookmark(work, u"Fish & Chips"_s, u"https://example.com/?a=1&b=2"_s,
                 QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5, 600), Qt::UTC),
                 {u"food"_s, u"Zeta"_s, u"alpha"_s}, u"Line one\nline two"_s);
        bookmark(work, u"Fish &amp; Chips"_s, u"https://example.com/fish"_s, {}, {}, u"   "_s);
        bookmark(work, u"Quote \"q\" 'a' <b>, comma"_s, u"https://example.com/q?x=%22y%22"_s,
                 QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC), {u"say \"hi\""_s, u"a&b"_s}, u""_s);
        box(u"A&B"_s, 2);
        Box* said = box(u"Say \"hello\""_s, 3);
        bookmark(said, u"Caf\u00e9 \u2014 \u65e5\u672c"_s, u"https://example.org/caf%C3%A9"_s,
                 QDateTime::fromSecsSinceEpoch(86400, Qt::UTC), {}, u"crlf\r\nnote"_s);
        // The fetch result is dereferenced without a check, so the fixture relies on it
        // succeeding.
        return *Queries(*context).fetchSortedBoxes();
    }

    // Constructed with Now and held for the whole fixture.
    ScopedClock clock{Now};
    LogCapture log;
    std::unique_ptr<ObjectContext> context;
    Group* group = nullptr;
};

} // namespace

TEST_F(HtmlExportTest, DocumentsMatchTheExpectedFilesByteForByte)
{
    const QList<Box*> boxes = fixture();
    ASSERT_EQ(boxes.size(), 3);
    // "1.0" is passed as the version argument, so the expected files must hold that same text.
    EXPECT_EQ(htmlDocument(boxes, u"1.0"_s), readAll(exchangeData(u"expected-export.html"_s)));
    EXPECT_EQ(csvDocument(boxes), readAll(exchangeData(u"expected-export.csv"_s)));
    EXPECT_EQ(htmlData(boxes.first(), u"1.0"_s), readAll(exchangeData(u"expected-box.html"_s)));
}

TEST_F(HtmlExportTest, DocumentEndsAsTheFormatsWant)
{
    // The HTML ends in "\t</HTML>" with no final newline. The CSV is the header alone when there
    // are no boxes or only empty ones.
    EXPECT_FALSE(htmlDocument({}, u"1.0"_s).endsWith('\n'));
    EXPECT_TRUE(htmlDocument({}, u"1.0"_s).endsWith("\t</HTML>"));
    EXPECT_EQ(csvDocument({}), QByteArray("Box,Title,URL,Note,Tags\r\n"));
    EXPECT_EQ(csvDocument({box(u"Empty"_s, 1)}), QByteArray("Box,Title,URL,Note,Tags\r\n"));
}

// Seconds are rounded as printf's "%.0f" rounds them: to nearest, a half to the even one.
TEST_F(HtmlExportTest, AddDateRoundsAsPrintfDoes)
{
    struct Case
    {
        qint64 msecs;
        const char* written;
    };
    // For example, 1000500 ms is 1000.5 s, which rounds to even 1000, and 1001500 gives 1002.
    // 1704164645600 is the fixture's first date, and its .6 s rounds up to 1704164646.
    const Case cases[] = {
        {1000500, "1000"}, {1001500, "1002"}, {1000499, "1000"}, {1000501, "1001"},
        {1700000000500, "1700000000"}, {1700000001500, "1700000002"}, {1704164645600, "1704164646"},
    };
    for (const Case& c : cases) {
        // A new box for each case, and only that box is written, so the document holds one
        // ADD_DATE.
        Box* one = box(u"One"_s, 1);
        bookmark(one, u"t"_s, u"https://example.com/"_s, QDateTime::fromMSecsSinceEpoch(c.msecs, Qt::UTC));
        const QByteArray html = htmlDocument({one}, u"1.0"_s);
        const QByteArray expected = QByteArray(" ADD_DATE=\"") + c.written + '"';
        EXPECT_TRUE(html.contains(expected))
            << c.msecs << "\n" << html.toStdString();
    }
}

// The named entities &amp; &lt; &gt; &quot; &apos; pass through unchanged, while the numeric &#39;
// gets its "&" encoded.
TEST_F(HtmlExportTest, EntityEncodingNeverDoublesAnEntity)
{
    struct Case
    {
        QString in, out;
    } cases[] = {
        {u"Fish & Chips"_s, u"Fish &amp; Chips"_s},
        {u"Fish &amp; Chips"_s, u"Fish &amp; Chips"_s},
        {u"<a href=\"x\">'y'</a>"_s, u"&lt;a href=&quot;x&quot;&gt;&apos;y&apos;&lt;/a&gt;"_s},
        {u"&lt;&gt;&quot;&apos;"_s, u"&lt;&gt;&quot;&apos;"_s},
        {u"&#39; stays"_s, u"&amp;#39; stays"_s},
        {u"plain"_s, u"plain"_s},
    };
    for (const Case& c : cases)
        EXPECT_EQ(stringByEncodingXMLEntities(c.in), c.out) << c.in.toStdString();
}

// Titles, notes and tags holding the five special characters, and links holding what
// looks like an entity, read back exactly as they were.
TEST_F(HtmlExportTest, SpecialCharactersSurviveExportAndReimport)
{
    Box* source = box(u"Source"_s, 1);
    const QString odd = u"Tom's \"best\" <fish> & chips"_s;
    bookmark(source, odd, u"https://example.com/?q=a&amp;b=%26lt;"_s, Now, {odd, u"R&D"_s, u"x'y"_s}, odd);
    const QString path = m_dir.filePath(u"out.html"_s);
    // htmlDocument is called without a version here, so it takes its default.
    ASSERT_TRUE(writeFileAtomically(path, htmlDocument({source})).ok());
    HtmlImporter importer(*context);
    const Result<HtmlImportOutcome> r = importer.importFromHTML(path);
    ASSERT_TRUE(r.ok() && r->box);
    ASSERT_EQ(r->box->bookmarks().size(), 1);
    Bookmark* back = r->box->bookmarks().first();
    EXPECT_EQ(back->title(), odd);
    EXPECT_EQ(back->note(), odd);
    // The link text is expected back exactly, entity-like parts and all.
    EXPECT_EQ(back->smartURLString(), u"https://example.com/?q=a&amp;b=%26lt;"_s);
    const QStringList tags = back->sortedTagStrings();
    EXPECT_EQ(QSet<QString>(tags.cbegin(), tags.cend()),
              (QSet<QString>{odd, u"R&D"_s, u"Source"_s, u"x'y"_s}));
}

// Tag 0 is HTML, 1 is CSV and 2 is the archive. Only lowercase known extensions are swapped.
// "List.HTML", names without an extension, unknown extensions and tag 7 come back as typed.
TEST_F(HtmlExportTest, FormatChoiceRewritesTheFileName)
{
    struct Case
    {
        QString typed;
        int tag;
        QString result;
    } cases[] = {
        {u"List.html"_s, 1, u"List.csv"_s},
        {u"List.HTML"_s, 1, u"List.HTML"_s},
        {u"List.csv"_s, 0, u"List.html"_s},
        {u"List.qfdexport"_s, 0, u"List.html"_s},
        {u"List.html"_s, 2, u"List.qfdexport"_s},
        {u"List.csv.html"_s, 2, u"List.qfdexport.qfdexport"_s},
        {u"List"_s, 1, u"List"_s},
        {u"List.txt"_s, 0, u"List.txt"_s},
        {u"List.html"_s, 7, u"List.html"_s},
    };
    for (const Case& c : cases)
        EXPECT_EQ(exportFileNameForFormat(c.typed, c.tag), c.result) << c.typed.toStdString() << " " << c.tag;
    EXPECT_EQ(exportDefaultFileName(0), u"Quillfold.html"_s);
    EXPECT_EQ(exportDefaultFileName(1), u"Quillfold.csv"_s);
    EXPECT_EQ(exportDefaultFileName(2), u"Quillfold.qfdexport"_s);
    // Any tag outside 0 to 2 gives an empty name, as -1 does for exportFormatInfo.
    EXPECT_EQ(exportDefaultFileName(3), QString());
    EXPECT_TRUE(exportFormatInfo(2).startsWith(u"Create a document that can be imported with Quillfold."_s));
    EXPECT_EQ(exportFormatInfo(-1), QString());
}

TEST_F(HtmlExportTest, DraggedBoxesGetFreeNamesInsideTheFolder)
{
    QTemporaryDir outside;
    const QDir folder(m_dir.filePath(u"drop"_s));
    ASSERT_TRUE(QDir().mkpath(folder.path()));
    // With "Work.html" and "Work 1.html" taken, the first free name is "Work 2.html".
    ASSERT_TRUE(writeAll(folder.filePath(u"Work.html"_s), "old"));
    ASSERT_TRUE(writeAll(folder.filePath(u"Work 1.html"_s), "old"));
    // A dangling link under a box's name must not be written through.
    const QString target = outside.filePath(u"victim.html"_s);
    // The link's target does not exist, so the link is dangling.
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(),
                        QFile::encodeName(folder.filePath(u"Linked.html"_s)).constData()),
              0);

    const QList<Box*> boxes = {box(u"Work"_s, 1), box(u"../../escape"_s, 2), box(u"/etc/passwd"_s, 3),
                               box(u".."_s, 4),   box(u"Linked"_s, 5),       box(QString(300, u'x'), 6)};
    // One path is returned per box, in box order.
    const QStringList written = writePromisedFiles(boxes, folder.path());
    ASSERT_EQ(written.size(), boxes.size());
    EXPECT_EQ(QFileInfo(written.at(0)).fileName(), u"Work 2.html"_s);
    // Slashes become "-", so names cannot leave the folder. ".." keeps its dots and gets ".html"
    // appended.
    EXPECT_EQ(QFileInfo(written.at(1)).fileName(), u"..-..-escape.html"_s);
    EXPECT_EQ(QFileInfo(written.at(2)).fileName(), u"-etc-passwd.html"_s);
    EXPECT_EQ(QFileInfo(written.at(3)).fileName(), u"...html"_s);
    EXPECT_EQ(QFileInfo(written.at(4)).fileName(), u"Linked 1.html"_s);
    for (const QString& path : written) {
        EXPECT_EQ(QFileInfo(path).absolutePath(), folder.absolutePath()) << path.toStdString();
        // The 300-character name must be shortened to fit the usual 255-byte file-name limit.
        EXPECT_LE(QFile::encodeName(QFileInfo(path).fileName()).size(), 255);
    }
    EXPECT_EQ(readAll(folder.filePath(u"Work.html"_s)), QByteArray("old"));
    EXPECT_EQ(readAll(written.at(0)), htmlData(boxes.at(0)));
    // Writing the "Linked" box must neither create the link's target nor put anything in the
    // outside folder.
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_TRUE(QDir(outside.path()).isEmpty());
}

TEST_F(HtmlExportTest, WritesAreAtomic)
{
    fixture();
    const QString path = m_dir.filePath(u"Quillfold.html"_s);
    ASSERT_TRUE(writeAll(path, "previous contents"));
    // Replaces the existing "previous contents" with the full document.
    ASSERT_TRUE(exportAsHTML(*context, path).ok());
    EXPECT_EQ(readAll(path), htmlDocument(*Queries(*context).fetchSortedBoxes()));
    ASSERT_TRUE(exportAsCSV(*context, m_dir.filePath(u"Quillfold.csv"_s)).ok());
    EXPECT_EQ(readAll(m_dir.filePath(u"Quillfold.csv"_s)),
              csvDocument(*Queries(*context).fetchSortedBoxes()));

    // A folder that cannot be written: an error, and no file, half or whole.
    const QString locked = m_dir.filePath(u"locked"_s);
    ASSERT_TRUE(QDir().mkpath(locked));
    // Read and execute only: files in the folder can be listed but none created.
    ASSERT_TRUE(QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    // Skipped for root, which ignores these permissions.
    if (::geteuid() != 0) {
        const Status s = exportAsCSV(*context, locked + u"/out.csv"_s);
        EXPECT_FALSE(s.ok());
        // A failed status must carry a non-empty description.
        EXPECT_FALSE(s ? false : s.error().description.isEmpty());
        EXPECT_TRUE(QDir(locked).isEmpty());
    }
    EXPECT_FALSE(exportAsHTML(*context, m_dir.filePath(u"missing/out.html"_s)).ok());
    // The missing parent folder is not created.
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath(u"missing"_s)));
    // Write permission is restored so the temporary folder can be deleted afterwards.
    QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}
