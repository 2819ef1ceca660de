#include "BookmarkHtmlScanner.h"

#include "base/Text.h"

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {

constexpr char16_t foldASCII(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
}

// Searches for an ASCII needle (given in lower case), ignoring ASCII case. Folding only
// ASCII keeps the element and attribute names what a reader of the file sees: no other
// character (the Kelvin sign, say) stands in for a letter of a name.
qsizetype findFolded(QStringView hay, QStringView needle, qsizetype from)
{
    const qsizetype n = needle.size();
    const qsizetype last = hay.size() - n;
    if (from < 0)
        from = 0;
    const char16_t first = needle.front().unicode();
    const bool firstIsLetter = first >= u'a' && first <= u'z';
    const QChar* data = hay.data();
    for (qsizetype i = from; i <= last; ++i) {
        if (!firstIsLetter) {
            // Markup starts with punctuation: let Qt's vectorised search find it.
            i = hay.indexOf(QChar(first), i);
            if (i < 0 || i > last)
                return -1;
        } else if (foldASCII(data[i].unicode()) != first) {
            continue;
        }
        qsizetype k = 1;
        while (k < n && foldASCII(data[i + k].unicode()) == needle[k].unicode())
            ++k;
        if (k == n)
            return i;
    }
    return -1;
}

// The value of an attribute: what follows `name="` up to the next double quote. Absent
// when the name is missing or the value has no closing quote.
std::optional<QString> attributeValue(QStringView element, QStringView name)
{
    const qsizetype at = findFolded(element, name, 0);
    if (at < 0)
        return std::nullopt;
    const qsizetype start = at + name.size();
    const qsizetype end = element.indexOf(u'"', start);
    if (end < 0)
        return std::nullopt;
    return element.mid(start, end - start).toString();
}

bool isSkippedScheme(const QString& scheme)
{
    return scheme == u"javascript"_s || scheme == u"place"_s || scheme == u"file"_s;
}

// A character reference's value, or -1 when the text at `amp` is none (or names no
// Unicode scalar value, which is then left as written). `length` gets its length.
char32_t characterReference(QStringView text, qsizetype amp, qsizetype* length)
{
    qsizetype i = amp + 2; // past "&#"
    int base = 10;
    if (i < text.size() && (text[i] == u'x' || text[i] == u'X')) {
        base = 16;
        ++i;
    }
    const qsizetype digitsStart = i;
    char32_t value = 0;
    // Eight digits reach beyond U+10FFFF in either base, so longer runs are no reference.
    while (i < text.size() && i - digitsStart < 8) {
        const char16_t c = foldASCII(text[i].unicode());
        int digit = -1;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        if (digit < 0)
            break;
        value = value * char32_t(base) + char32_t(digit);
        ++i;
    }
    if (i == digitsStart || i >= text.size() || text[i] != u';')
        return char32_t(-1);
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return char32_t(-1);
    *length = i + 1 - amp;
    return value;
}

// The next closing tag of one kind. A search that found nothing, or found a tag still
// ahead, answers later searches too: a file of unclosed elements costs one pass, not one
// pass per element.
class ClosingTagFinder
{
public:
    ClosingTagFinder(QStringView text, QStringView tag) : m_text(text), m_tag(tag) {}
    qsizetype next(qsizetype from)
    {
        if (m_searched && from >= m_from && (m_found < 0 || m_found >= from))
            return m_found;
        m_searched = true;
        m_from = from;
        m_found = findFolded(m_text, m_tag, from);
        return m_found;
    }

private:
    QStringView m_text, m_tag;
    bool m_searched = false;
    qsizetype m_from = 0, m_found = -1;
};

// Where an element ends that is never closed: at the first markup after its opening tag,
// so that one broken element does not swallow the links after it.
qsizetype unclosedElementEnd(QStringView text, qsizetype p)
{
    const qsizetype gt = text.indexOf(u'>', p);
    if (gt < 0)
        return text.size();
    const qsizetype lt = text.indexOf(u'<', gt + 1);
    return lt < 0 ? text.size() : lt;
}

} // namespace

bool hasBookmarkFileDoctype(QStringView text)
{
    return findFolded(text, u"<!doctype netscape-bookmark-file-1>", 0) >= 0;
}

QString decodeImportEntities(QStringView text)
{
    qsizetype amp = text.indexOf(u'&');
    if (amp < 0)
        return text.toString();
    // One pass from left to right. Every reference is read where it starts and the scan
    // goes on after it, which gives what replacing "&amp;" last gives: the "&" it yields
    // never starts another reference.
    QString out;
    out.reserve(text.size());
    qsizetype copied = 0;
    while (amp >= 0) {
        const QStringView rest = text.mid(amp);
        QString replacement;
        qsizetype length = 0;
        if (rest.startsWith(u"&lt;")) {
            replacement = u"<"_s;
            length = 4;
        } else if (rest.startsWith(u"&gt;")) {
            replacement = u">"_s;
            length = 4;
        } else if (rest.startsWith(u"&quot;")) {
            replacement = u"\""_s;
            length = 6;
        } else if (rest.startsWith(u"&apos;")) {
            replacement = u"'"_s;
            length = 6;
        } else if (rest.startsWith(u"&amp;")) {
            replacement = u"&"_s;
            length = 5;
        } else if (rest.startsWith(u"&#")) {
            const char32_t c = characterReference(text, amp, &length);
            if (c != char32_t(-1))
                replacement = QString::fromUcs4(&c, 1);
            else
                length = 0;
        }
        if (length > 0) {
            out += text.mid(copied, amp - copied);
            out += replacement;
            copied = amp + length;
            amp = text.indexOf(u'&', copied);
        } else {
            amp = text.indexOf(u'&', amp + 1);
        }
    }
    out += text.mid(copied);
    return out;
}

std::optional<QUrl> importURLFromHref(const QString& href)
{
    const std::optional<QUrl> url = urlFromString(decodeImportEntities(href));
    if (!url || isSkippedScheme(url->scheme()))
        return std::nullopt;
    return url;
}

BookmarkHtmlScan scanBookmarkHtml(QStringView text)
{
    BookmarkHtmlScan scan;
    scan.isBookmarksFile = hasBookmarkFileDoctype(text);
    const qsizetype length = text.size();

    QHash<QString, qsizetype> indexByHref;
    // A file without "</TITLE>" is scanned from its start: its links are still links.
    const qsizetype titleEnd = findFolded(text, u"</title>", 0);
    qsizetype pos = titleEnd < 0 ? 0 : titleEnd + 7;
    std::optional<QString> folderName;
    qsizetype current = -1;
    ClosingTagFinder closeA(text, u"</a>"), closeH3(text, u"</h3>"), closeH1(text, u"</h1>");

    while (pos < length) {
        const qsizetype p = text.indexOf(u'<', pos);
        if (p < 0 || p + 3 >= length)
            break;
        const char16_t t1 = foldASCII(text[p + 1].unicode());
        const char16_t t2 = foldASCII(text[p + 2].unicode());

        if ((t1 == u'd' && t2 == u't') || (t1 == u'p' && t2 == u'>') || (t1 == u'd' && t2 == u'l')) {
            pos = p + 1;
            current = -1;
        } else if (t1 == u'a' && t2 == u' ') {
            const qsizetype close = closeA.next(p);
            const qsizetype end = close < 0 ? unclosedElementEnd(text, p) : close;
            const QStringView element = text.mid(p, end - p);
            pos = end;
            current = -1;
            const qsizetype hrefAt = findFolded(element, u"href=\"", 0);
            if (hrefAt < 0)
                continue;
            const qsizetype urlStart = hrefAt + 6;
            const qsizetype urlEnd = element.indexOf(u'"', urlStart);
            if (urlEnd < 0) {
                pos = std::min(pos + 1, length);
                continue;
            }
            QString href = element.mid(urlStart, urlEnd - urlStart).toString();
            std::optional<QUrl> url = importURLFromHref(href);
            if (!url)
                continue;
            ImportRecord record;
            record.url = std::move(*url);
            record.folderName = folderName;
            const qsizetype titleStart = element.indexOf(u'>', urlEnd + 1);
            if (titleStart >= 0)
                record.title = element.mid(titleStart + 1).toString();
            record.tagsString = attributeValue(element, u"tags=\"");
            record.dateAddedString = attributeValue(element, u"add_date=\"");
            ++scan.acceptedLinks;
            const auto found = indexByHref.constFind(href);
            if (found != indexByHref.cend()) {
                current = *found;
                record.href = std::move(href);
                scan.records[std::size_t(current)] = std::move(record);
            } else {
                current = qsizetype(scan.records.size());
                indexByHref.insert(href, current);
                record.href = std::move(href);
                scan.records.push_back(std::move(record));
            }
        } else if (t1 == u'd' && t2 == u'd') {
            const qsizetype gt = text.indexOf(u'>', p);
            if (gt < 0)
                break;
            const qsizetype lt = text.indexOf(u'<', gt + 1);
            const qsizetype end = lt < 0 ? length : lt;
            QStringView note = text.mid(gt + 1, end - gt - 1);
            pos = end;
            // The line break and indentation before the next element are the file's
            // layout, not the note: a note ends where its last line ends.
            qsizetype cut = note.size();
            while (cut > 0 && (note[cut - 1] == u' ' || note[cut - 1] == u'\t'))
                --cut;
            if (cut > 0 && note[cut - 1] == u'\n') {
                --cut;
                if (cut > 0 && note[cut - 1] == u'\r')
                    --cut;
                note = note.first(cut);
            } else if (cut > 0 && note[cut - 1] == u'\r') {
                note = note.first(cut - 1);
            }
            if (current >= 0 && !note.isEmpty()) {
                scan.records[std::size_t(current)].note = note.toString();
                current = -1;
            }
        } else if (t1 == u'h' && t2 == u'3') {
            const qsizetype close = closeH3.next(p);
            const qsizetype end = close < 0 ? unclosedElementEnd(text, p) : close;
            const QStringView element = text.mid(p, end - p);
            const qsizetype gt = element.indexOf(u'>');
            // An H3 without ">" names no folder.
            folderName = gt < 0 ? std::nullopt : std::optional<QString>(element.mid(gt + 1).toString());
            pos = close < 0 ? end : std::min(end + 1, length);
            current = -1;
        } else if (t1 == u'h' && t2 == u'1') {
            const qsizetype close = closeH1.next(p);
            pos = close < 0 ? length : close + 1;
            current = -1;
        } else {
            const qsizetype gt = text.indexOf(u'>', p);
            pos = gt < 0 ? length : gt;
        }
    }
    return scan;
}

} // namespace quillfold
