#include "BookmarkHtmlScanner.h"

#include "base/Text.h"

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {

constexpr char16_t foldASCII(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
}

constexpr char foldASCII(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c + 32) : c;
}

// Searches for an ASCII needle (given in lower case), ignoring ASCII case. Folding only
// ASCII keeps the element and attribute names what a reader of the file sees: no other
// character (the Kelvin sign, say) stands in for a letter of a name. In UTF-8 no byte of
// a longer sequence is ASCII, so byte positions found here are character boundaries.
qsizetype findFolded(QByteArrayView hay, QByteArrayView needle, qsizetype from)
{
    const qsizetype n = needle.size();
    const qsizetype last = hay.size() - n;
    if (from < 0)
        from = 0;
    const char first = needle.front();
    const bool firstIsLetter = first >= 'a' && first <= 'z';
    const char* data = hay.data();
    // A name followed by punctuation ("href=\""): let the library's vectorised search find
    // the punctuation, then compare the name before it.
    qsizetype anchor = 0;
    while (anchor < n && needle[anchor] >= 'a' && needle[anchor] <= 'z')
        ++anchor;
    if (firstIsLetter && anchor < n) {
        for (qsizetype at = hay.indexOf(needle[anchor], from + anchor); at >= 0 && at - anchor <= last;
             at = hay.indexOf(needle[anchor], at + 1)) {
            const qsizetype i = at - anchor;
            qsizetype k = 0;
            while (k < n && foldASCII(data[i + k]) == needle[k])
                ++k;
            if (k == n)
                return i;
        }
        return -1;
    }
    for (qsizetype i = from; i <= last; ++i) {
        if (!firstIsLetter) {
            // Markup starts with punctuation: let the library's vectorised search find it.
            i = hay.indexOf(first, i);
            if (i < 0 || i > last)
                return -1;
        } else if (foldASCII(data[i]) != first) {
            continue;
        }
        qsizetype k = 1;
        while (k < n && foldASCII(data[i + k]) == needle[k])
            ++k;
        if (k == n)
            return i;
    }
    return -1;
}

TextSpan span(qsizetype start, qsizetype length)
{
    return {quint32(start), quint32(length), true};
}

// The value of an attribute: what follows `name="` up to the next double quote. Absent
// when the name is missing or the value has no closing quote. `element` starts at `base`.
TextSpan attributeValue(QByteArrayView element, qsizetype base, QByteArrayView name)
{
    const qsizetype at = findFolded(element, name, 0);
    if (at < 0)
        return {};
    const qsizetype start = at + name.size();
    const qsizetype end = element.indexOf('"', start);
    if (end < 0)
        return {};
    return span(base + start, end - start);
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
    ClosingTagFinder(QByteArrayView text, QByteArrayView tag) : m_text(text), m_tag(tag) {}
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
    QByteArrayView m_text, m_tag;
    bool m_searched = false;
    qsizetype m_from = 0, m_found = -1;
};

// Where an element ends that is never closed: at the first markup after its opening tag,
// so that one broken element does not swallow the links after it.
qsizetype unclosedElementEnd(QByteArrayView text, qsizetype p)
{
    const qsizetype gt = text.indexOf('>', p);
    if (gt < 0)
        return text.size();
    const qsizetype lt = text.indexOf('<', gt + 1);
    return lt < 0 ? text.size() : lt;
}

} // namespace

bool hasBookmarkFileDoctype(QByteArrayView utf8)
{
    return findFolded(utf8, "<!doctype netscape-bookmark-file-1>", 0) >= 0;
}

bool hasBookmarkFileDoctype(QStringView text)
{
    return hasBookmarkFileDoctype(QByteArrayView(text.toUtf8()));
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

bool isPlainWebHref(QByteArrayView href)
{
    auto startsWith = [&](qsizetype at, QByteArrayView what) {
        return href.size() - at >= what.size() && href.sliced(at, what.size()) == what;
    };
    qsizetype i = 0;
    if (startsWith(0, "http://"))
        i = 7;
    else if (startsWith(0, "https://"))
        i = 8;
    else
        return false;
    auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    // The host: dot-separated labels of letters, digits and inner hyphens, none punycode,
    // ending in a label that starts with a letter (so that it never reads as an address).
    const qsizetype hostStart = i;
    qsizetype labelStart = i;
    for (;; ++i) {
        const char c = i < href.size() ? href[i] : '\0';
        if (isLetter(c) || isDigit(c) || c == '-')
            continue;
        const qsizetype length = i - labelStart;
        if (length == 0 || length > 63 || href[labelStart] == '-' || href[i - 1] == '-')
            return false;
        if (length >= 4 && QByteArrayView(href.sliced(labelStart, 4)).compare("xn--", Qt::CaseInsensitive) == 0)
            return false;
        if (c != '.') {
            if (!isLetter(href[labelStart]))
                return false;
            break;
        }
        labelStart = i + 1;
    }
    if (i - hostStart > 253)
        return false;
    if (i < href.size() && href[i] == ':') {
        const qsizetype portStart = ++i;
        int port = 0;
        while (i < href.size() && isDigit(href[i]) && i - portStart < 5)
            port = port * 10 + (href[i++] - '0');
        if (i == portStart || port > 65535)
            return false;
    }
    if (i < href.size() && href[i] != '/' && href[i] != '?' && href[i] != '#')
        return false;
    // The rest: characters a URL holds as they are, "&amp;" standing for "&", one "#".
    bool fragment = false;
    for (; i < href.size(); ++i) {
        const char c = href[i];
        if (isLetter(c) || isDigit(c))
            continue;
        switch (c) {
        case '-': case '.': case '_': case '~': case '!': case '$': case '\'': case '(': case ')':
        case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '/': case '?':
            continue;
        case '&':
            if (!startsWith(i, "&amp;"))
                return false;
            i += 4;
            continue;
        case '#':
            if (fragment)
                return false;
            fragment = true;
            continue;
        default:
            return false;
        }
    }
    return true;
}

std::optional<QUrl> importURLFromHref(const QString& href, UrlRepairLog log)
{
    const std::optional<QUrl> url = urlFromString(decodeImportEntities(href), log);
    if (!url || isSkippedScheme(url->scheme()))
        return std::nullopt;
    return url;
}

BookmarkHtmlSpans scanBookmarkHtml(QByteArrayView text)
{
    BookmarkHtmlSpans scan;
    if (text.size() > MaximumBookmarkHtmlSize)
        return scan;
    scan.isBookmarksFile = hasBookmarkFileDoctype(text);
    const qsizetype length = text.size();

    // Keyed by the href text itself, in place in the text: no copy per link.
    QHash<QByteArrayView, qsizetype> indexByHref;
    // A file without "</TITLE>" is scanned from its start: its links are still links.
    const qsizetype titleEnd = findFolded(text, "</title>", 0);
    qsizetype pos = titleEnd < 0 ? 0 : titleEnd + 7;
    TextSpan folderName;
    qsizetype current = -1;
    ClosingTagFinder closeA(text, "</a>"), closeH3(text, "</h3>"), closeH1(text, "</h1>");

    while (pos < length) {
        const qsizetype p = text.indexOf('<', pos);
        if (p < 0 || p + 3 >= length)
            break;
        const char t1 = foldASCII(text[p + 1]);
        const char t2 = foldASCII(text[p + 2]);

        if ((t1 == 'd' && t2 == 't') || (t1 == 'p' && t2 == '>') || (t1 == 'd' && t2 == 'l')) {
            pos = p + 1;
            current = -1;
        } else if (t1 == 'a' && t2 == ' ') {
            const qsizetype close = closeA.next(p);
            const qsizetype end = close < 0 ? unclosedElementEnd(text, p) : close;
            const QByteArrayView element = text.sliced(p, end - p);
            pos = end;
            current = -1;
            const qsizetype hrefAt = findFolded(element, "href=\"", 0);
            if (hrefAt < 0)
                continue;
            const qsizetype urlStart = hrefAt + 6;
            const qsizetype urlEnd = element.indexOf('"', urlStart);
            if (urlEnd < 0) {
                pos = std::min(pos + 1, length);
                continue;
            }
            const QByteArrayView href = element.sliced(urlStart, urlEnd - urlStart);
            // Whoever makes the bookmark converts the href again and tells of a repair then;
            // a plain web address needs no conversion to be known good.
            if (!isPlainWebHref(href) && !importURLFromHref(QString::fromUtf8(href), UrlRepairLog::FailuresOnly))
                continue;
            ImportSpans record;
            record.href = span(p + urlStart, href.size());
            record.folderName = folderName;
            const qsizetype titleStart = element.indexOf('>', urlEnd + 1);
            if (titleStart >= 0)
                record.title = span(p + titleStart + 1, element.size() - titleStart - 1);
            record.tagsString = attributeValue(element, p, "tags=\"");
            record.dateAddedString = attributeValue(element, p, "add_date=\"");
            ++scan.acceptedLinks;
            const auto found = indexByHref.constFind(href);
            if (found != indexByHref.cend()) {
                current = *found;
                scan.records[std::size_t(current)] = record;
            } else {
                current = qsizetype(scan.records.size());
                indexByHref.insert(href, current);
                scan.records.push_back(record);
            }
        } else if (t1 == 'd' && t2 == 'd') {
            const qsizetype gt = text.indexOf('>', p);
            if (gt < 0)
                break;
            const qsizetype lt = text.indexOf('<', gt + 1);
            const qsizetype end = lt < 0 ? length : lt;
            QByteArrayView note = text.sliced(gt + 1, end - gt - 1);
            pos = end;
            // The line break and indentation before the next element are the file's
            // layout, not the note: a note ends where its last line ends.
            qsizetype cut = note.size();
            while (cut > 0 && (note[cut - 1] == ' ' || note[cut - 1] == '\t'))
                --cut;
            if (cut > 0 && note[cut - 1] == '\n') {
                --cut;
                if (cut > 0 && note[cut - 1] == '\r')
                    --cut;
                note = note.first(cut);
            } else if (cut > 0 && note[cut - 1] == '\r') {
                note = note.first(cut - 1);
            }
            if (current >= 0 && !note.isEmpty()) {
                scan.records[std::size_t(current)].note = span(gt + 1, note.size());
                current = -1;
            }
        } else if (t1 == 'h' && t2 == '3') {
            const qsizetype close = closeH3.next(p);
            const qsizetype end = close < 0 ? unclosedElementEnd(text, p) : close;
            const QByteArrayView element = text.sliced(p, end - p);
            const qsizetype gt = element.indexOf('>');
            // An H3 without ">" names no folder.
            folderName = gt < 0 ? TextSpan() : span(p + gt + 1, element.size() - gt - 1);
            pos = close < 0 ? end : std::min(end + 1, length);
            current = -1;
        } else if (t1 == 'h' && t2 == '1') {
            const qsizetype close = closeH1.next(p);
            pos = close < 0 ? length : close + 1;
            current = -1;
        } else {
            const qsizetype gt = text.indexOf('>', p);
            pos = gt < 0 ? length : gt;
        }
    }
    return scan;
}

QByteArray compactBookmarkHtml(BookmarkHtmlSpans& scan, QByteArrayView utf8)
{
    qsizetype size = 0;
    for (const ImportSpans& r : scan.records)
        for (const TextSpan* f : {&r.href, &r.title, &r.tagsString, &r.dateAddedString, &r.note, &r.folderName})
            size += f->length;
    QByteArray compact;
    compact.reserve(std::min(size, utf8.size()));
    // Links of one folder share its name: copy it once.
    TextSpan lastFolder, lastFolderCopy;
    auto move = [&](TextSpan& f) {
        if (!f.present)
            return;
        const qsizetype at = compact.size();
        compact.append(f.in(utf8));
        f.start = quint32(at);
    };
    for (ImportSpans& r : scan.records) {
        for (TextSpan* f : {&r.href, &r.title, &r.tagsString, &r.dateAddedString, &r.note})
            move(*f);
        if (!r.folderName.present)
            continue;
        if (r.folderName.start != lastFolder.start || r.folderName.length != lastFolder.length) {
            lastFolder = r.folderName;
            move(r.folderName);
            lastFolderCopy = r.folderName;
        } else {
            r.folderName = lastFolderCopy;
        }
    }
    return compact;
}

BookmarkHtmlScan scanBookmarkHtml(QStringView text)
{
    const QByteArray utf8 = text.toUtf8();
    const BookmarkHtmlSpans spans = scanBookmarkHtml(QByteArrayView(utf8));
    BookmarkHtmlScan scan;
    scan.isBookmarksFile = spans.isBookmarksFile;
    scan.acceptedLinks = spans.acceptedLinks;
    scan.records.reserve(spans.records.size());
    for (const ImportSpans& s : spans.records) {
        ImportRecord record;
        record.href = s.href.toString(utf8);
        record.url = importURLFromHref(record.href).value_or(QUrl());
        record.title = s.title.toOptional(utf8);
        record.folderName = s.folderName.toOptional(utf8);
        record.tagsString = s.tagsString.toOptional(utf8);
        record.dateAddedString = s.dateAddedString.toOptional(utf8);
        record.note = s.note.toOptional(utf8);
        scan.records.push_back(std::move(record));
    }
    return scan;
}

} // namespace quillfold
