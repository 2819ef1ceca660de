#pragma once

#include "base/Text.h"

#include <QByteArrayView>
#include <QHash>
#include <QString>
#include <QStringView>
#include <QUrl>

#include <optional>
#include <vector>

namespace quillfold {

// A piece of a scanned UTF-8 text, or nothing (absent).
struct TextSpan
{
    quint32 start = 0;
    quint32 length = 0;
    bool present = false;

    QByteArrayView in(QByteArrayView text) const { return text.sliced(start, length); }
    QString toString(QByteArrayView text) const { return QString::fromUtf8(in(text)); }
    std::optional<QString> toOptional(QByteArrayView text) const
    {
        return present ? std::optional<QString>(toString(text)) : std::nullopt;
    }
};

// One link of a Netscape bookmark file, as spans of the file's text: the href value
// exactly as written (the key), the A element's inner text, the most recent H3's text,
// the tags and add_date attributes and the text after a DD that follows the link.
struct ImportSpans
{
    TextSpan href, title, folderName, tagsString, dateAddedString, note;
};

// What a scan found: one record per distinct href text, the last occurrence's data in
// the place of the first occurrence (so the order is that of the file), and how many
// links were accepted in all, repeats included.
template <typename Record>
struct BookmarkHtmlScanOf
{
    bool isBookmarksFile = false; // the text holds the Netscape DOCTYPE line
    std::vector<Record> records;
    qsizetype acceptedLinks = 0;

    qsizetype duplicates() const { return acceptedLinks - qsizetype(records.size()); }
};
using BookmarkHtmlSpans = BookmarkHtmlScanOf<ImportSpans>;

// The longest text the scanner takes (its spans count in 32 bits).
constexpr qsizetype MaximumBookmarkHtmlSize = qsizetype(0xFFFFFFFEu);

// The forgiving token scanner of the bookmark HTML import. It is no HTML parser: it
// looks at the three characters after each "<", reacts to a handful of element names
// and pulls attribute values out by searching for their names. It never fails and never
// reads past the text, whatever the text holds (invalid UTF-8 included). It reads UTF-8
// as it is, since every decision it takes rests on ASCII characters; the records point
// into the text, which must outlive them. Texts longer than MaximumBookmarkHtmlSize
// give no records.
BookmarkHtmlSpans scanBookmarkHtml(QByteArrayView utf8);

// Copies the pieces the records point to into a text of their own and points the records
// there, so that the rest of the file (markup, embedded icons) can go.
QByteArray compactBookmarkHtml(BookmarkHtmlSpans& scan, QByteArrayView utf8);

// Whether the text holds "<!DOCTYPE NETSCAPE-Bookmark-file-1>" in any case.
bool hasBookmarkFileDoctype(QByteArrayView utf8);
bool hasBookmarkFileDoctype(QStringView text);

// A link of a bookmark file with its texts copied out (raw: entities still encoded),
// for callers that keep records apart from the text.
struct ImportRecord
{
    QString href; // the key: the href value exactly as written
    QUrl url;     // what the href text converts to
    std::optional<QString> title;
    std::optional<QString> folderName;
    std::optional<QString> tagsString;
    std::optional<QString> dateAddedString;
    std::optional<QString> note;
};
using BookmarkHtmlScan = BookmarkHtmlScanOf<ImportRecord>;

// The same scan over text already decoded, with the records copied out.
BookmarkHtmlScan scanBookmarkHtml(QStringView text);

// Entity decoding for imported text: "&lt;", "&gt;", "&quot;", "&apos;", decimal and
// hexadecimal character references ("&#39;", "&#x27;"), and "&amp;" as if replaced last,
// so that "&amp;lt;" reads "&lt;". Other named references stay as written.
QString decodeImportEntities(QStringView text);

// The href text as a URL: its entities decoded (browsers write "&" in a link as
// "&amp;"), then converted leniently. None for text that makes no URL and for the
// schemes the import skips ("javascript", "place", "file").
std::optional<QUrl> importURLFromHref(const QString& href, UrlRepairLog log = UrlRepairLog::RepairsAndFailures);

// Whether href text (raw, as in the file) is an http or https address that converts as
// it stands: a name of plain labels, an optional port, and only characters a URL holds
// unescaped. A quick answer for the common case; "false" means "convert it to know".
bool isPlainWebHref(QByteArrayView href);

} // namespace quillfold
