#include "exchange/BookmarkHtmlScanner.h"

#include "base/Log.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace quillfold;

namespace {

const QString Head =
    u"<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<TITLE>Bookmarks</TITLE>\n<H1>Bookmarks</H1>\n<DL><p>\n"_s;

BookmarkHtmlScan scan(const QString& body)
{
    LogCapture quiet;
    return scanBookmarkHtml(QString(Head + body));
}

QStringList hrefs(const BookmarkHtmlScan& s)
{
    QStringList list;
    for (const ImportRecord& r : s.records)
        list << r.href;
    return list;
}

const ImportRecord* record(const BookmarkHtmlScan& s, const QString& href)
{
    for (const ImportRecord& r : s.records) {
        if (r.href == href)
            return &r;
    }
    return nullptr;
}

} // namespace

TEST(BookmarkHtmlScanner, RecognisesTheDoctypeInAnyCaseOnly)
{
    EXPECT_TRUE(hasBookmarkFileDoctype(u"<!doctype netscape-bookmark-file-1>"));
    EXPECT_TRUE(hasBookmarkFileDoctype(u"x <!DOCTYPE Netscape-Bookmark-File-1> y"));
    EXPECT_FALSE(hasBookmarkFileDoctype(u"<!DOCTYPE html>"));
    EXPECT_FALSE(hasBookmarkFileDoctype(u"<!DOCTYPE NETSCAPE-Bookmark-file-2>"));
    EXPECT_FALSE(hasBookmarkFileDoctype(u""));
}

// Which links an A element yields, one element per row.
TEST(BookmarkHtmlScanner, AcceptsOnlyWhatTheScannerRulesFind)
{
    struct Case
    {
        QString element;
        QStringList hrefs;
    } cases[] = {
        {u"<DT><A HREF=\"https://a.example/\">A</A>"_s, {u"https://a.example/"_s}},
        {u"<dt><a href=\"https://a.example/\">A</a>"_s, {u"https://a.example/"_s}},
        {u"<DT><A Href=\"https://a.example/\" Tags=\"x\">A</A>"_s, {u"https://a.example/"_s}},
        // Only a double quote right after the equals sign makes a value.
        {u"<DT><A HREF='https://a.example/'>A</A>"_s, {}},
        {u"<DT><A HREF=https://a.example/>A</A>"_s, {}},
        {u"<DT><A HREF = \"https://a.example/\">A</A>"_s, {}},
        // The element name must be followed by a space.
        {u"<DT><A\tHREF=\"https://a.example/\">A</A>"_s, {}},
        {u"<DT><A\nHREF=\"https://a.example/\">A</A>"_s, {}},
        {u"<DT><ABBR HREF=\"https://a.example/\">A</ABBR>"_s, {}},
        // Skipped schemes, compared exactly.
        {u"<DT><A HREF=\"javascript:alert(1)\">J</A>"_s, {}},
        {u"<DT><A HREF=\"place:sort=8\">P</A>"_s, {}},
        {u"<DT><A HREF=\"file:///etc/passwd\">F</A>"_s, {}},
        {u"<DT><A HREF=\"JAVASCRIPT:alert(1)\">J</A>"_s, {}}, // URL schemes are lower-cased
        {u"<DT><A HREF=\"mailto:me@example.org\">M</A>"_s, {u"mailto:me@example.org"_s}},
        {u"<DT><A HREF=\"ftp://ftp.example.org/\">F</A>"_s, {u"ftp://ftp.example.org/"_s}},
        {u"<DT><A HREF=\"\">empty</A>"_s, {}},
        {u"<DT><A NAME=\"x\">no link</A>"_s, {}},
        // Differing only in case or by a trailing slash: two links.
        {u"<DT><A HREF=\"https://a.example/P\">1</A><DT><A HREF=\"https://a.example/p\">2</A>"
         u"<DT><A HREF=\"https://a.example/p/\">3</A>"_s,
         {u"https://a.example/P"_s, u"https://a.example/p"_s, u"https://a.example/p/"_s}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hrefs(scan(c.element)), c.hrefs) << c.element.toStdString();
}

TEST(BookmarkHtmlScanner, PullsTitleTagsDateAndNoteOutOfTheElement)
{
    const BookmarkHtmlScan s =
        scan(u"<DT><A HREF=\"https://a.example/\" ADD_DATE=\"1700000000\" "
             u"ICON=\"data:image/png;base64,AAAA\" TAGS=\"x,y\">Title <b>bold</b> &amp; more</A>\n"
             u"<DD>A note\nover two lines <b>cut here</b>\n"_s);
    ASSERT_EQ(s.records.size(), 1u);
    const ImportRecord& r = s.records.front();
    EXPECT_EQ(r.title, u"Title <b>bold</b> &amp; more"_s); // raw, not trimmed
    EXPECT_EQ(r.tagsString, u"x,y"_s);
    EXPECT_EQ(r.dateAddedString, u"1700000000"_s);
    EXPECT_EQ(r.note, u"A note\nover two lines "_s);
    EXPECT_EQ(r.folderName, std::nullopt);
    EXPECT_EQ(r.url, QUrl(u"https://a.example/"_s));
}

TEST(BookmarkHtmlScanner, NotesBelongOnlyToTheLinkTheyFollow)
{
    const BookmarkHtmlScan s = scan(u"<DT><A HREF=\"https://a.example/\">A</A>\n<DD>first\n<DD>second\n"
                                    u"<DT><A HREF=\"https://b.example/\">B</A>\n<HR>\n<DD>after a rule\n"
                                    u"<DT><H3>F</H3>\n<DD>after a folder\n"
                                    u"<DT><A HREF=\"https://c.example/\">C</A>\n<DL><p>\n<DD>after a list\n"
                                    u"<DT><A HREF=\"https://d.example/\">D</A>\n<DD>    \n"_s);
    EXPECT_EQ(record(s, u"https://a.example/"_s)->note, u"first"_s);
    EXPECT_EQ(record(s, u"https://b.example/"_s)->note, u"after a rule"_s);
    EXPECT_EQ(record(s, u"https://c.example/"_s)->note, std::nullopt);
    // The layout after the note's last line is not part of it; its own spaces are.
    EXPECT_EQ(record(s, u"https://d.example/"_s)->note, u"    "_s);
}

TEST(BookmarkHtmlScanner, FolderNameHoldsUntilTheNextFolder)
{
    const BookmarkHtmlScan s = scan(u"<DT><A HREF=\"https://top.example/\">top</A>\n"
                                    u"<DT><H3 ADD_DATE=\"1\">Outer</H3>\n<DL><p>\n"
                                    u"<DT><A HREF=\"https://outer.example/\">o</A>\n"
                                    u"<DT><H3>Inner &amp; more</H3>\n<DL><p>\n"
                                    u"<DT><A HREF=\"https://inner.example/\">i</A>\n</DL><p>\n"
                                    u"<DT><A HREF=\"https://after.example/\">a</A>\n</DL><p>\n"_s);
    EXPECT_EQ(record(s, u"https://top.example/"_s)->folderName, std::nullopt);
    EXPECT_EQ(record(s, u"https://outer.example/"_s)->folderName, u"Outer"_s);
    EXPECT_EQ(record(s, u"https://inner.example/"_s)->folderName, u"Inner &amp; more"_s);
    EXPECT_EQ(record(s, u"https://after.example/"_s)->folderName, u"Inner &amp; more"_s);
}

TEST(BookmarkHtmlScanner, LastOccurrenceOfAnHrefWinsAndRepeatsAreCounted)
{
    const BookmarkHtmlScan s =
        scan(u"<DT><A HREF=\"https://x.example/\" TAGS=\"one\">First</A>\n<DD>note 1\n"
             u"<DT><A HREF=\"https://y.example/\">Other</A>\n"
             u"<DT><H3>Folder</H3>\n"
             u"<DT><A HREF=\"https://x.example/\" ADD_DATE=\"5\">Second</A>\n"
             u"<DT><A HREF=\"https://x.example/\" TAGS=\"three\">Third</A>\n<DD>note 3\n"_s);
    EXPECT_EQ(s.acceptedLinks, 4);
    EXPECT_EQ(s.duplicates(), 2);
    ASSERT_EQ(hrefs(s), (QStringList{u"https://x.example/"_s, u"https://y.example/"_s}));
    const ImportRecord& x = s.records.front();
    EXPECT_EQ(x.title, u"Third"_s);
    EXPECT_EQ(x.tagsString, u"three"_s);
    EXPECT_EQ(x.dateAddedString, std::nullopt);
    EXPECT_EQ(x.note, u"note 3"_s);
    EXPECT_EQ(x.folderName, u"Folder"_s);
}

// The key stays the raw href text; the URL is made from its decoded text, because
// browsers write "&" in a link as "&amp;".
TEST(BookmarkHtmlScanner, DecodesTheHrefBeforeMakingTheURL)
{
    const BookmarkHtmlScan s = scan(u"<DT><A HREF=\"https://a.example/s?q=1&amp;r=2\">A</A>"
                                    u"<DT><A HREF=\"https://a.example/s?q=1&r=2\">B</A>"
                                    u"<DT><A HREF=\"https://a.example/Tom&#39;s\">C</A>"_s);
    ASSERT_EQ(s.records.size(), 3u);
    EXPECT_EQ(s.records[0].href, u"https://a.example/s?q=1&amp;r=2"_s);
    EXPECT_EQ(s.records[0].url, QUrl(u"https://a.example/s?q=1&r=2"_s));
    EXPECT_EQ(s.records[1].url, s.records[0].url);
    EXPECT_EQ(s.records[2].url.path(), u"/Tom's"_s);
}

// Cases the scanner's rules leave open, and inputs cut off anywhere: no crash, no read
// past the text, and what can be read is read.
TEST(BookmarkHtmlScanner, SurvivesCutAndUnclosedMarkup)
{
    struct Case
    {
        QString text;
        qsizetype records;
    } cases[] = {
        {u"<!DOCTYPE NETSCAPE-Bookmark-file-1><DT><A HREF=\"https://a.example/\">no title end</A>"_s, 1},
        {Head + u"<DT><A HREF=\""_s, 0},
        {Head + u"<DT><A HREF=\"https://a.example/"_s, 0},
        {Head + u"<DT><A HREF=\"https://a.example/\""_s, 1},
        {Head + u"<DT><A HREF=\"https://a.example/\">Title without end"_s, 1},
        {Head + u"<DT><A HREF=\"https://a.example/\" TAGS=\"x>T</A>"_s, 1},
        {Head + u"<DT><A HREF=\"https://a.example/\">T</A><DD"_s, 1},
        {Head + u"<DT><A HREF=\"https://a.example/\">T</A><DD>note without end"_s, 1},
        {Head + u"<DT><H3"_s, 0},
        {Head + u"<DT><H3 a=b<DT><A HREF=\"https://a.example/\">T</A>"_s, 1},
        {Head + u"<H1"_s, 0},
        {Head + u"<A "_s, 0},
        {Head + u"<A"_s, 0},
        {Head + u"<"_s, 0},
        // A comment is skipped to its first ">", as any other markup.
        {Head + u"<!-- <A HREF=\"https://a.example/\"> -->"_s, 0},
        // An element that is never closed ends at the next markup.
        {Head + u"<DT><A HREF=\"https://a.example/\">A<DT><A HREF=\"https://b.example/\">B"_s, 2},
        {u"</TITLE>"_s, 0},
        {u""_s, 0},
    };
    for (const Case& c : cases) {
        LogCapture quiet;
        EXPECT_EQ(qsizetype(scanBookmarkHtml(c.text).records.size()), c.records) << c.text.toStdString();
    }
}

TEST(BookmarkHtmlScanner, ElementWithoutClosingBracketHasNoTitleOrFolder)
{
    LogCapture quiet;
    const BookmarkHtmlScan s =
        scanBookmarkHtml(QString(Head + u"<DT><H3 no end</H3><DT><A HREF=\"https://a.example/\"</A>"_s));
    ASSERT_EQ(s.records.size(), 1u);
    EXPECT_EQ(s.records.front().title, std::nullopt);
    EXPECT_EQ(s.records.front().folderName, std::nullopt);
}

TEST(ImportEntities, DecodesTheFiveEntitiesAndCharacterReferencesWithAmpLast)
{
    struct Case
    {
        QString in, out;
    } cases[] = {
        {u"Fish &amp; Chips"_s, u"Fish & Chips"_s},
        {u"&lt;b&gt; &quot;q&quot; &apos;a&apos;"_s, u"<b> \"q\" 'a'"_s},
        {u"&amp;lt;"_s, u"&lt;"_s}, // the escaped entity stays an entity
        {u"&amp;#39;"_s, u"&#39;"_s},
        {u"it&#39;s"_s, u"it's"_s},
        {u"it&#x27;s &#X27;"_s, u"it's '"_s},
        {u"&#8212; &#x1F600;"_s, u"\u2014 \U0001F600"_s},
        {u"&#38;amp;"_s, u"&amp;"_s}, // a reference never makes another one
        // Not references: left as written.
        {u"&nbsp; &copy; &amp &#; &#x; &#39 &#0; &#xD800; &#x110000; &#123456789;"_s,
         u"&nbsp; &copy; &amp &#; &#x; &#39 &#0; &#xD800; &#x110000; &#123456789;"_s},
        {u"a & b && c &"_s, u"a & b && c &"_s},
        {u"no entities"_s, u"no entities"_s},
        {u""_s, u""_s},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decodeImportEntities(c.in), c.out) << c.in.toStdString();
}

// The quick check may only say yes where the full conversion takes the text as it is.
TEST(PlainWebHref, SaysYesOnlyWhereTheURLStandsAsWritten)
{
    const struct
    {
        const char* href;
        bool plain;
    } cases[] = {
        {"https://example.com/", true},
        {"http://a.example:8080/path/to?q=1&amp;r=2#frag", true},
        {"https://sub-domain.example.co.uk/a_b~c!$'()*+,;=:@/x?y=z", true},
        {"https://EXAMPLE.com", true},
        {"https://3com.com/", true},
        {"ftp://example.com/", false},          // another scheme
        {"https://example.com/a b", false},     // a space
        {"https://example.com/%41", false},     // escapes are the full conversion's
        {"https://example.com/q?a&b", false},   // a bare "&" may start an entity
        {"https://example.com/#a#b", false},    // two fragments
        {"https://-bad.example/", false},       // hyphen at a label's edge
        {"https://example..com/", false},       // an empty label
        {"https://example.com./", false},       // a trailing dot
        {"https://192.168.0.1/", false},        // an address, not a name
        {"https://example.123/", false},        // the last label must start with a letter
        {"https://xn--nxasmq6b.example/", false}, // punycode
        {"https://example.com:99999/", false},  // no such port
        {"https://example.com:/", false},       // an empty port
        {"https://user@example.com/", false},   // user information
        {"https://example.com\\path", false},
        {"https://exämple.com/", false},        // not ASCII
        {"https://", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.href);
        EXPECT_EQ(isPlainWebHref(QByteArrayView(c.href)), c.plain);
        if (c.plain) {
            const QString decoded = decodeImportEntities(QString::fromUtf8(c.href));
            EXPECT_TRUE(QUrl(decoded, QUrl::StrictMode).isValid());
        }
    }
}
