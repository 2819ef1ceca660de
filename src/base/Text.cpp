#include "Text.h"

#include "Log.h"

#include <QCollator>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTimeZone>
#include <QUuid>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include <pthread.h>

using namespace Qt::StringLiterals;

namespace quillfold {

QString describeValue(const QVariant& value)
{
    if (!value.isValid() || value.isNull())
        return QStringLiteral("(null)");
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case QMetaType::QDateTime:
        return value.toDateTime().toUTC().toString(Qt::ISODate);
    case QMetaType::QUrl:
        return value.toUrl().toString(QUrl::FullyEncoded);
    case QMetaType::QStringList:
        return u"("_s + value.toStringList().join(u", "_s) + u")"_s;
    case QMetaType::QVariantList: {
        QStringList parts;
        for (const QVariant& item : value.toList())
            parts << describeValue(item);
        return u"("_s + parts.join(u", "_s) + u")"_s;
    }
    default:
        return value.toString();
    }
}

QString formatString(const QString& format, const QVariantList& args)
{
    QString out;
    out.reserve(format.size() + 16 * args.size());
    qsizetype argIndex = 0;
    auto nextArg = [&]() -> QVariant { return argIndex < args.size() ? args.at(argIndex++) : QVariant(); };
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format.at(i);
        if (c != u'%' || i + 1 >= format.size()) {
            out += c;
            continue;
        }
        qsizetype j = i + 1;
        if (format.at(j) == u'%') {
            out += u'%';
            i = j;
            continue;
        }
        if (format.at(j) == u'@') {
            out += describeValue(nextArg());
            i = j;
            continue;
        }
        // Optional precision, then length modifiers, then the conversion.
        int precision = -1;
        if (format.at(j) == u'.') {
            qsizetype k = j + 1;
            int p = 0;
            while (k < format.size() && format.at(k).isDigit())
                p = p * 10 + format.at(k++).digitValue();
            precision = p;
            j = k;
        }
        while (j < format.size() && (format.at(j) == u'l' || format.at(j) == u'h' || format.at(j) == u'q'))
            ++j;
        if (j >= format.size()) {
            out += format.mid(i);
            break;
        }
        const QChar conv = format.at(j);
        if (conv == u'd' || conv == u'i') {
            out += QString::number(nextArg().toLongLong());
        } else if (conv == u'u') {
            out += QString::number(nextArg().toULongLong());
        } else if (conv == u'f') {
            out += QString::number(nextArg().toDouble(), 'f', precision < 0 ? 6 : precision);
        } else {
            out += format.mid(i, j - i + 1);
        }
        i = j;
    }
    return out;
}

std::uint64_t stableHash(const QString& text)
{
    if (text.isNull())
        return 0;
    std::uint64_t hash = 14695981039346656037ull;
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        hash ^= std::uint64_t(unit & 0xff);
        hash *= 1099511628211ull;
        hash ^= std::uint64_t(unit >> 8);
        hash *= 1099511628211ull;
    }
    return hash;
}

QString newUUIDString()
{
    // Random (version 4) identifiers from a generator seeded once per process from the
    // system's source: asking the system for every one costs more than the rest of a
    // new bookmark. Identifiers need to be unique, not secret. A forked child seeds its
    // own, so that it never repeats its parent's.
    // (A fork is noticed by a handler rather than by asking for the process id, which is
    // a system call each time.)
    static std::atomic<quint64> forks{0};
    [[maybe_unused]] static const bool watching =
        pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1, std::memory_order_relaxed); }) == 0;
    thread_local QRandomGenerator64 generator;
    thread_local quint64 seededAfter = ~quint64(0);
    if (const quint64 now = forks.load(std::memory_order_relaxed); seededAfter != now) {
        std::array<quint32, 8> seed;
        QRandomGenerator::system()->fillRange(seed.data(), seed.size());
        generator = QRandomGenerator64(seed.data(), qsizetype(seed.size()));
        seededAfter = now;
    }
    std::array<quint64, 2> words{generator.generate64(), generator.generate64()};
    std::array<quint8, 16> bytes;
    std::memcpy(bytes.data(), words.data(), bytes.size());
    bytes[6] = quint8((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = quint8((bytes[8] & 0x3F) | 0x80); // the RFC 4122 variant
    // 8-4-4-4-12 upper-case hexadecimal digits.
    static constexpr char16_t digits[] = u"0123456789ABCDEF";
    QString text(36, Qt::Uninitialized);
    QChar* out = text.data();
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            *out++ = u'-';
        *out++ = QChar(digits[bytes[i] >> 4]);
        *out++ = QChar(digits[bytes[i] & 0x0F]);
    }
    return text;
}

namespace {
// Qt's own copy of the zone rules: a local-time QDateTime asks the C library, which looks
// at the zone file again each time, and imports cut a date for every row.
const QTimeZone& systemZone()
{
    thread_local const QTimeZone zone = QTimeZone::systemTimeZone();
    return zone;
}
} // namespace

QDate localDate(const QDateTime& date)
{
    if (!date.isValid())
        return {};
    return QDateTime::fromMSecsSinceEpoch(date.toMSecsSinceEpoch(), systemZone()).date();
}

QDateTime startOfLocalDay(QDate day)
{
    if (!day.isValid())
        return {};
    // Given in UTC: the same instant, without a time-zone lookup whenever it is compared.
    const qint64 start = QDateTime(day, QTime(0, 0), systemZone()).toMSecsSinceEpoch();
    return QDateTime::fromMSecsSinceEpoch(start, Qt::UTC);
}

QDateTime dateWithoutTime(const QDateTime& date)
{
    if (!date.isValid())
        return {};
    // Imports cut thousands of dates of the same few days: remember the bounds of the last
    // two days (a new bookmark cuts today, then the date it was first made) instead of
    // asking the time-zone rules again for every one.
    struct Day
    {
        qint64 start = 1, end = 0;
        QDateTime midnight;
    };
    thread_local Day days[2];
    const qint64 ms = date.toMSecsSinceEpoch();
    for (const Day& day : days) {
        if (ms >= day.start && ms < day.end)
            return day.midnight;
    }
    const QDate day = localDate(date);
    days[1] = days[0];
    Day& cut = days[0];
    cut.midnight = startOfLocalDay(day);
    cut.start = cut.midnight.toMSecsSinceEpoch();
    cut.end = startOfLocalDay(day.addDays(1)).toMSecsSinceEpoch();
    return cut.midnight;
}

QString absoluteString(const QUrl& url)
{
    return url.toString(QUrl::FullyEncoded);
}

namespace {
// The text with its percent escapes decoded as UTF-8; none when an escape is not two hex
// digits or the bytes it gives are not UTF-8.
std::optional<QString> decodedPercentEscapes(const QString& text)
{
    const auto hex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    const QByteArray utf8 = text.toUtf8();
    for (qsizetype i = utf8.indexOf('%'); i >= 0; i = utf8.indexOf('%', i + 1)) {
        if (i + 2 >= utf8.size() || !hex(utf8.at(i + 1)) || !hex(utf8.at(i + 2)))
            return std::nullopt;
    }
    QStringDecoder toUtf16(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString decoded = toUtf16(QByteArray::fromPercentEncoding(utf8));
    if (toUtf16.hasError())
        return std::nullopt;
    return decoded;
}
} // namespace

std::optional<QUrl> urlFromString(const QString& text, UrlRepairLog log)
{
    if (text.isEmpty())
        return std::nullopt;
    {
        const QUrl direct(text, QUrl::StrictMode);
        if (direct.isValid())
            return direct;
    }
    // Every escape must decode, and to UTF-8 text: a guess at a broken one (a stray "%zz",
    // half a character) would store a different address than the one given.
    const std::optional<QString> decoded = decodedPercentEscapes(text);
    // Re-escape everything that cannot stand in a URL, keeping its structure characters. A
    // percent sign left after decoding is a literal one ("%25") and is escaped again.
    const QString escaped = decoded ? QString::fromLatin1(decoded->toUtf8().toPercentEncoding(
                                          QByteArrayLiteral("!#$&'()*+,/:;=?@[]~-._")))
                                    : QString();
    const QUrl fixed(escaped, QUrl::StrictMode);
    if (decoded && fixed.isValid() && !escaped.isEmpty()) {
        if (log == UrlRepairLog::RepairsAndFailures)
            logLine(formatString(u"Fixed URL from: %@ to: %@\nResult: %@"_s, {text, escaped, absoluteString(fixed)}));
        return fixed;
    }
    logLine(formatString(u"Failed to create URL from: %@"_s, {text}));
    return std::nullopt;
}

bool validateURL(const QUrl& url)
{
    if (url.isEmpty() || !url.isValid()) {
        logLine(u"URL validation failed, URL is nil!"_s);
        return false;
    }
    if (url.scheme().isEmpty()) {
        logLine(formatString(u"URL validation failed, no scheme (%@)-(%@)!"_s, {url.scheme(), absoluteString(url)}));
        return false;
    }
    if (url.host().isEmpty()) {
        logLine(formatString(u"URL validation failed, no host (%@)-(%@)!"_s, {url.host(), absoluteString(url)}));
        return false;
    }
    return true;
}

namespace {
// Case folding first, then the locale's collation: the same order whether two texts are
// compared directly or through sort keys (the collator's own case option does not reach
// its sort keys in every locale).
QCollator& foldedCollator()
{
    thread_local QCollator collator;
    return collator;
}
} // namespace

namespace {

// The rank of each printable ASCII character (upper case folded to lower) in the locale's
// order, when the locale orders texts of them character by character.
struct AsciiOrder
{
    bool usable = false;
    std::array<std::uint8_t, 128> rank{};
};

AsciiOrder makeAsciiOrder()
{
    AsciiOrder order;
    QCollator& collator = foldedCollator();
    std::vector<char> chars;
    for (char c = 0x20; c <= 0x7e; ++c) {
        if (c >= 'A' && c <= 'Z')
            continue;
        // Ignorable characters (some locales skip punctuation) do not compare one by one.
        if (collator.compare(u"a"_s + QLatin1Char(c), u"a"_s) == 0)
            return order;
        chars.push_back(c);
    }
    std::sort(chars.begin(), chars.end(), [&](char x, char y) {
        return collator.compare(QString(QLatin1Char(x)), QString(QLatin1Char(y))) < 0;
    });
    for (size_t i = 0; i < chars.size(); ++i) {
        if (i > 0 &&
            collator.compare(QString(QLatin1Char(chars[i - 1])), QString(QLatin1Char(chars[i]))) >= 0)
            return order; // two characters the locale does not tell apart
        order.rank[size_t(chars[i])] = std::uint8_t(i + 1);
    }
    for (char c = 'A'; c <= 'Z'; ++c)
        order.rank[size_t(c)] = order.rank[size_t(c - 'A' + 'a')];
    // Every text of one and two characters, in the table's order, must be in the
    // collator's order too: contractions and expansions would show here.
    std::vector<QString> texts;
    texts.reserve(chars.size() * (chars.size() + 1));
    for (char x : chars) {
        texts.push_back(QString(QLatin1Char(x)));
        for (char y : chars)
            texts.push_back(QString(QLatin1Char(x)) + QLatin1Char(y));
    }
    auto tableLess = [&](const QString& a, const QString& b) {
        const qsizetype n = std::min(a.size(), b.size());
        for (qsizetype i = 0; i < n; ++i) {
            const auto ra = order.rank[size_t(a.at(i).unicode())], rb = order.rank[size_t(b.at(i).unicode())];
            if (ra != rb)
                return ra < rb;
        }
        return a.size() < b.size();
    };
    std::sort(texts.begin(), texts.end(), tableLess);
    for (size_t i = 1; i < texts.size(); ++i) {
        if (collator.compare(texts[i - 1], texts[i]) >= 0)
            return order;
    }
    order.usable = true;
    return order;
}

const AsciiOrder& asciiOrder()
{
    thread_local const AsciiOrder order = makeAsciiOrder();
    return order;
}

unsigned code(char c)
{
    return static_cast<unsigned char>(c);
}

unsigned code(QChar c)
{
    return c.unicode();
}

template <typename View> bool allPrintableAscii(View text)
{
    for (qsizetype i = 0; i < qsizetype(text.size()); ++i) {
        const unsigned c = code(text[i]);
        if (c < 0x20 || c > 0x7e)
            return false;
    }
    return true;
}

template <typename View> bool isAsciiDigitAt(View text, size_t i)
{
    const unsigned c = code(text[i]);
    return c >= '0' && c <= '9';
}

std::string_view part(std::string_view text, size_t from, size_t n)
{
    return text.substr(from, n);
}

QStringView part(QStringView text, size_t from, size_t n)
{
    return text.mid(qsizetype(from), qsizetype(n));
}

template <typename View> int compareRanked(View a, View b, const AsciiOrder& order)
{
    const size_t n = std::min(size_t(a.size()), size_t(b.size()));
    for (size_t i = 0; i < n; ++i) {
        const auto ra = order.rank[code(a[i])], rb = order.rank[code(b[i])];
        if (ra != rb)
            return ra < rb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

template <typename View> std::optional<int> caseInsensitive(View a, View b)
{
    if (!allPrintableAscii(a) || !allPrintableAscii(b))
        return std::nullopt;
    const AsciiOrder& order = asciiOrder();
    if (!order.usable)
        return std::nullopt;
    return compareRanked(a, b, order);
}

template <typename View> std::optional<int> natural(View a, View b)
{
    if (!allPrintableAscii(a) || !allPrintableAscii(b))
        return std::nullopt;
    const AsciiOrder& order = asciiOrder();
    if (!order.usable)
        return std::nullopt;
    // Runs as naturalCompare and NaturalSortKey split them.
    size_t i = 0, j = 0;
    const size_t na = size_t(a.size()), nb = size_t(b.size());
    while (i < na && j < nb) {
        const bool digitA = isAsciiDigitAt(a, i), digitB = isAsciiDigitAt(b, j);
        size_t ei = i, ej = j;
        while (ei < na && isAsciiDigitAt(a, ei) == digitA)
            ++ei;
        while (ej < nb && isAsciiDigitAt(b, ej) == digitB)
            ++ej;
        int c = 0;
        if (digitA && digitB) {
            // By value: leading zeros dropped, then the longer number is the larger.
            size_t za = i, zb = j;
            while (za + 1 < ei && code(a[za]) == '0')
                ++za;
            while (zb + 1 < ej && code(b[zb]) == '0')
                ++zb;
            const size_t la = ei - za, lb = ej - zb;
            if (la != lb) {
                c = la < lb ? -1 : 1;
            } else {
                for (size_t k = 0; k < la && c == 0; ++k) {
                    const unsigned x = code(a[za + k]), y = code(b[zb + k]);
                    c = x == y ? 0 : (x < y ? -1 : 1);
                }
            }
        } else if (digitA != digitB) {
            c = digitA ? -1 : 1;
        } else {
            c = compareRanked(part(a, i, ei - i), part(b, j, ej - j), order);
        }
        if (c != 0)
            return c;
        i = ei;
        j = ej;
    }
    if (i < na)
        return 1;
    if (j < nb)
        return -1;
    return 0;
}

} // namespace

std::optional<int> asciiCaseInsensitiveCompare(std::string_view a, std::string_view b)
{
    return caseInsensitive(a, b);
}

std::optional<int> asciiCaseInsensitiveCompare(QStringView a, QStringView b)
{
    return caseInsensitive(a, b);
}

std::optional<int> asciiNaturalCompare(std::string_view a, std::string_view b)
{
    return natural(a, b);
}

std::optional<int> asciiNaturalCompare(QStringView a, QStringView b)
{
    return natural(a, b);
}

int localizedCaseInsensitiveCompare(const QString& a, const QString& b)
{
    if (const auto c = asciiCaseInsensitiveCompare(QStringView(a), QStringView(b)))
        return *c;
    return foldedCollator().compare(a.toCaseFolded(), b.toCaseFolded());
}

QCollatorSortKey localizedCaseInsensitiveSortKey(const QString& text)
{
    return foldedCollator().sortKey(text.toCaseFolded());
}

int naturalCompare(const QString& a, const QString& b)
{
    if (const auto c = asciiNaturalCompare(QStringView(a), QStringView(b)))
        return *c;
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool digitA = a.at(i).isDigit(), digitB = b.at(j).isDigit();
        qsizetype ei = i, ej = j;
        while (ei < a.size() && a.at(ei).isDigit() == digitA)
            ++ei;
        while (ej < b.size() && b.at(ej).isDigit() == digitB)
            ++ej;
        const QStringView runA = QStringView(a).mid(i, ei - i), runB = QStringView(b).mid(j, ej - j);
        int c = 0;
        if (digitA && digitB) {
            // By value: drop leading zeros, then the longer number is the larger.
            qsizetype za = 0, zb = 0;
            while (za + 1 < runA.size() && runA.at(za) == u'0')
                ++za;
            while (zb + 1 < runB.size() && runB.at(zb) == u'0')
                ++zb;
            const QStringView na = runA.mid(za), nb = runB.mid(zb);
            c = na.size() != nb.size() ? (na.size() < nb.size() ? -1 : 1) : na.compare(nb);
        } else if (digitA != digitB) {
            // Numbers sort before text.
            c = digitA ? -1 : 1;
        } else {
            c = localizedCaseInsensitiveCompare(runA.toString(), runB.toString());
        }
        if (c != 0)
            return c;
        i = ei;
        j = ej;
    }
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

NaturalSortKey::NaturalSortKey(const QString& text)
{
    QCollator& collator = foldedCollator();
    qsizetype i = 0;
    while (i < text.size()) {
        const bool digits = text.at(i).isDigit();
        qsizetype end = i;
        while (end < text.size() && text.at(end).isDigit() == digits)
            ++end;
        const QString run = text.mid(i, end - i);
        Part part{digits, {}, std::nullopt};
        if (digits) {
            qsizetype zeros = 0;
            while (zeros + 1 < run.size() && run.at(zeros) == u'0')
                ++zeros;
            part.number = run.mid(zeros);
        } else {
            part.text = collator.sortKey(run.toCaseFolded());
        }
        m_parts.push_back(std::move(part));
        i = end;
    }
}

int NaturalSortKey::compare(const NaturalSortKey& other) const
{
    const size_t n = std::min(m_parts.size(), other.m_parts.size());
    for (size_t k = 0; k < n; ++k) {
        const Part& a = m_parts[k];
        const Part& b = other.m_parts[k];
        int c = 0;
        if (a.digits && b.digits) {
            c = a.number.size() != b.number.size() ? (a.number.size() < b.number.size() ? -1 : 1)
                                                   : a.number.compare(b.number);
        } else if (!a.digits && !b.digits) {
            c = a.text->compare(*b.text);
        } else {
            // A number against text: as the collator orders the two runs.
            c = a.digits ? -1 : 1;
        }
        if (c != 0)
            return c;
    }
    if (m_parts.size() != other.m_parts.size())
        return m_parts.size() < other.m_parts.size() ? -1 : 1;
    return 0;
}

QString encodeXMLEntities(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'&': out += u"&amp;"_s; break;
        case u'<': out += u"&lt;"_s; break;
        case u'>': out += u"&gt;"_s; break;
        case u'"': out += u"&quot;"_s; break;
        case u'\'': out += u"&apos;"_s; break;
        default: out += c;
        }
    }
    return out;
}

QString decodeXMLEntities(const QString& text)
{
    if (!text.contains(u'&'))
        return text;
    QString out = text;
    out.replace(u"&lt;"_s, u"<"_s);
    out.replace(u"&gt;"_s, u">"_s);
    out.replace(u"&quot;"_s, u"\""_s);
    out.replace(u"&apos;"_s, u"'"_s);
    // Last, so that "&amp;lt;" becomes "&lt;" and not "<".
    out.replace(u"&amp;"_s, u"&"_s);
    return out;
}

} // namespace quillfold
