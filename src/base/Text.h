#pragma once

#include <QCollatorSortKey>
#include <QDateTime>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quillfold {

// Fills a printf-style message template: %@ (any value as text), %d %i %ld %lu %u %lld %llu
// (integers), %f and %.Nf (floating point), %% (a percent sign). The program's messages and
// log lines are written with these templates so that their texts stay exactly as designed.
QString formatString(const QString& format, const QVariantList& args = {});

template <typename... Args>
QString format(const QString& templ, Args&&... args)
{
    return formatString(templ, QVariantList{QVariant::fromValue(std::forward<Args>(args))...});
}

// How a value reads when put into a message with %@.
QString describeValue(const QVariant& value);

// A 64-bit FNV-1a hash over the UTF-16 code units of the text: the same for the same
// characters in every process and on every machine (Qt's qHash is seeded per process).
// An absent text hashes to 0.
std::uint64_t stableHash(const QString& text);

// A new random version-4 UUID, upper case with hyphens (36 characters).
QString newUUIDString();

// The same calendar day at 00:00 in the local time zone.
QDateTime dateWithoutTime(const QDateTime& date);
// The day of the local calendar an instant falls on, and the instant a local day starts
// (as dateWithoutTime gives it). Days and months are counted on these dates, never on
// instants: a day is not always 24 hours long, and the UTC date is not the user's.
QDate localDate(const QDateTime& date);
QDateTime startOfLocalDay(QDate day);

// Lenient text-to-URL conversion for user input and imported files: text that parses as
// a URL is used unchanged; otherwise its escapes are decoded and the text re-escaped.
// Logs how it repaired the text, or that it failed. A caller that converts the same text
// again later (a scan, then the import) asks the first time for failures only, so that
// each repair is told once.
enum class UrlRepairLog
{
    RepairsAndFailures,
    FailuresOnly
};
std::optional<QUrl> urlFromString(const QString& text, UrlRepairLog log = UrlRepairLog::RepairsAndFailures);

// The absolute text of a URL as stored and searched (a url's "smart" string).
QString absoluteString(const QUrl& url);

// A URL is usable as a bookmark when it has a scheme and a host.
bool validateURL(const QUrl& url);

// Locale-aware, case-insensitive comparison (<0, 0, >0).
int localizedCaseInsensitiveCompare(const QString& a, const QString& b);
// The key that orders texts as localizedCaseInsensitiveCompare does.
QCollatorSortKey localizedCaseInsensitiveSortKey(const QString& text);
// Natural order, as file managers sort names: runs of digits compare by their value,
// the text between them locale-aware and case-insensitive ("Item 2" before "Item 10").
int naturalCompare(const QString& a, const QString& b);

// The two orders above for texts of printable ASCII, compared byte by byte through a
// table of the locale's order of those characters: the same answer as the collator when
// the locale orders such texts one character at a time (checked against the collator
// once per thread, pairs of characters included, so that a language whose letters pair up
// into one, such as Danish "aa", is never answered here). nullopt when a text holds
// anything else or the locale does not qualify.
std::optional<int> asciiNaturalCompare(std::string_view a, std::string_view b);
std::optional<int> asciiNaturalCompare(QStringView a, QStringView b);
std::optional<int> asciiCaseInsensitiveCompare(std::string_view a, std::string_view b);
std::optional<int> asciiCaseInsensitiveCompare(QStringView a, QStringView b);

// A precomputed natural-order key: comparing two keys orders their texts as
// naturalCompare does, without collating the text again on every comparison.
class NaturalSortKey
{
public:
    explicit NaturalSortKey(const QString& text);
    int compare(const NaturalSortKey& other) const;

private:
    struct Part
    {
        bool digits;
        QString number;                       // digits without leading zeros
        std::optional<QCollatorSortKey> text; // the text run, collated
    };
    std::vector<Part> m_parts;
};

// The five XML entities amp, lt, gt, quot and apos.
QString encodeXMLEntities(const QString& text);
QString decodeXMLEntities(const QString& text);

} // namespace quillfold
