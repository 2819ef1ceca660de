#pragma once

#include <QHash>
#include <QString>
#include <QStringView>
#include <QUrl>

#include <optional>
#include <vector>

namespace quillfold {

// One link of a Netscape bookmark file, as written there. Every field may be absent;
// the texts are raw (entities still encoded) until the importer turns them into a
// bookmark.
struct ImportRecord
{
    QString href;                           // the key: the href value exactly as written
    QUrl url;                               // what the href text converts to
    std::optional<QString> title;           // the A element's inner text
    std::optional<QString> folderName;      // the text of the most recent H3
    std::optional<QString> tagsString;      // the tags attribute
    std::optional<QString> dateAddedString; // the add_date attribute
    std::optional<QString> note;            // the text after a DD that follows the link
};

// What a scan found: one record per distinct href text, the last occurrence's data in
// the place of the first occurrence (so the order is that of the file), and how many
// links were accepted in all, repeats included.
struct BookmarkHtmlScan
{
    bool isBookmarksFile = false; // the text holds the Netscape DOCTYPE line
    std::vector<ImportRecord> records;
    qsizetype acceptedLinks = 0;

    qsizetype duplicates() const { return acceptedLinks - qsizetype(records.size()); }
};

// The forgiving token scanner of the bookmark HTML import. It is no HTML parser: it
// looks at the three characters after each "<", reacts to a handful of element names
// and pulls attribute values out by searching for their names. It never fails and never
// reads past the text, whatever the text holds. Needs no store: text in, records out.
BookmarkHtmlScan scanBookmarkHtml(QStringView text);

// Whether the text holds "<!DOCTYPE NETSCAPE-Bookmark-file-1>" in any case.
bool hasBookmarkFileDoctype(QStringView text);

// Entity decoding for imported text: "&lt;", "&gt;", "&quot;", "&apos;", decimal and
// hexadecimal character references ("&#39;", "&#x27;"), and "&amp;" as if replaced last,
// so that "&amp;lt;" reads "&lt;". Other named references stay as written.
QString decodeImportEntities(QStringView text);

// The href text as a URL: its entities decoded (browsers write "&" in a link as
// "&amp;"), then converted leniently. None for text that makes no URL and for the
// schemes the import skips ("javascript", "place", "file").
std::optional<QUrl> importURLFromHref(const QString& href);

} // namespace quillfold
