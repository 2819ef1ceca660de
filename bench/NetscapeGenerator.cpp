#include "NetscapeGenerator.h"

#include <QList>
#include <QString>

#include <cstdint>

namespace quillfold::bench {

namespace {

// A small generator of our own: the standard distributions differ between libraries.
class Random
{
public:
    explicit Random(std::uint64_t seed) : m_state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    std::uint64_t next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 7;
        m_state ^= m_state << 17;
        return m_state;
    }
    int below(int n) { return int(next() % std::uint64_t(n)); }

private:
    std::uint64_t m_state;
};

const char* const Syllables[] = {"ka", "lo", "mi", "ne",  "ru",   "sa",  "ti",
                                 "vo", "ze", "qu", "ill", "fold", "bar", "dex"};

QByteArray word(Random& r)
{
    QByteArray w;
    for (int i = 2 + r.below(3); i > 0; --i)
        w += Syllables[r.below(14)];
    return w;
}

// Titles as browsers write them: the five special characters as entities, an apostrophe
// as a character reference.
QByteArray title(Random& r, qsizetype i)
{
    QByteArray t = word(r) + ' ' + word(r);
    switch (r.below(10)) {
    case 0:
        t += " &amp; " + word(r);
        break;
    case 1:
        t += " &lt;" + word(r) + "&gt;";
        break;
    case 2:
        t += " it&#39;s " + word(r);
        break;
    case 3:
        t += " &quot;" + word(r) + "&quot;";
        break;
    case 4:
        t += " caf\xC3\xA9 \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC";
        break;
    default:
        break;
    }
    if (i % 97 == 0) {
        while (t.size() < 600)
            t += ' ' + word(r);
    }
    return t + ' ' + QByteArray::number(i);
}

QByteArray href(Random& r, qsizetype i)
{
    QByteArray u = "https://" + word(r) + ".example.com/" + word(r) + '/' + QByteArray::number(i);
    if (r.below(4) == 0)
        u += "?q=" + word(r) + "&amp;page=" + QByteArray::number(r.below(50));
    if (i % 89 == 0) {
        u += "#";
        while (u.size() < 2000)
            u += word(r) + '-';
    }
    return u;
}

QByteArray icon(Random& r)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    QByteArray data = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAABAAAAAQ";
    for (int k = 0; k < 600; ++k)
        data += alphabet[r.below(64)];
    return data + "==";
}

} // namespace

GeneratedBookmarkFile generateBookmarkFile(qsizetype links, unsigned seed)
{
    Random r(seed);
    GeneratedBookmarkFile file;
    QByteArray& out = file.html;
    out.reserve(links * 420);
    out += "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n"
           "<!-- This is an automatically generated file.\n"
           "     It will be read and overwritten.\n"
           "     DO NOT EDIT! -->\n"
           "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=UTF-8\">\n"
           "<TITLE>Bookmarks</TITLE>\n"
           "<H1>Bookmarks Menu</H1>\n\n"
           "<DL><p>\n";
    QList<QByteArray> earlier;
    int depth = 1;
    const qint64 baseDate = 1262304000; // 2010-01-01
    for (qsizetype i = 0; i < links; ++i) {
        const QByteArray indent(4 * depth, ' ');
        // Folders open and close as the file goes on, up to four deep.
        if (i % 40 == 0 && depth < 4) {
            QByteArray name = word(r);
            if (r.below(3) == 0)
                name += " R&amp;D";
            else if (r.below(3) == 0)
                name += " Tom&#39;s";
            out += indent + "<DT><H3 ADD_DATE=\"" + QByteArray::number(baseDate + i) + "\" LAST_MODIFIED=\"" +
                   QByteArray::number(baseDate + i + 60) + "\">" + name + "</H3>\n" + indent + "<DL><p>\n";
            ++depth;
        } else if (i % 40 == 25 && depth > 1) {
            --depth;
            out += QByteArray(4 * depth, ' ') + "</DL><p>\n";
        }
        const QByteArray in(4 * depth, ' ');
        QByteArray link;
        const int kind = r.below(100);
        if (kind < 3 && !earlier.isEmpty()) {
            link = earlier.at(r.below(int(earlier.size())));
            ++file.repeats;
        } else if (kind == 3) {
            link = "javascript:void(document.title=&quot;" + word(r) + "&quot;)";
            ++file.skipped;
        } else if (kind == 4) {
            link = "place:parent=" + word(r) + "&amp;sort=" + QByteArray::number(i);
            ++file.skipped;
        } else if (kind == 5) {
            link = "file:///home/user/" + word(r) + QByteArray::number(i) + ".txt";
            ++file.skipped;
        } else if (kind == 6) {
            link = "ftp://ftp." + word(r) + ".example.org/pub/" + QByteArray::number(i);
        } else if (kind == 7) {
            link = "mailto:" + word(r) + QByteArray::number(i) + "@example.org";
        } else {
            link = href(r, i);
        }
        if (!link.startsWith("javascript:") && !link.startsWith("place:") && !link.startsWith("file:"))
            earlier << link;
        ++file.links;
        out += in + "<DT><A HREF=\"" + link + "\" ADD_DATE=\"" + QByteArray::number(baseDate + 3600 * i) +
               "\" LAST_MODIFIED=\"" + QByteArray::number(baseDate + 3600 * i + 10) + '"';
        if (i % 3 == 0)
            out += " TAGS=\"" + word(r) + ',' + word(r) + '"';
        if (i % 3 == 1)
            out += " ICON_URI=\"https://example.com/favicon.ico\" ICON=\"" + icon(r) + '"';
        out += '>' + title(r, i) + "</A>\n";
        if (i % 7 == 0) {
            out += in + "<DD>" + word(r) + " &amp; " + word(r);
            if (i % 14 == 0)
                out += "\n" + word(r) + " on a second line";
            out += '\n';
        }
    }
    while (depth-- > 1)
        out += QByteArray(4 * depth, ' ') + "</DL><p>\n";
    out += "</DL>\n";
    return file;
}

} // namespace quillfold::bench
