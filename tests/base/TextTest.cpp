/*
 * Tests the text and time helpers: formatString's placeholders, a hash whose values are pinned
 * because they are stored, UUID generation including after fork, cutting a time to local midnight,
 * URL repair and refusal with their log lines, XML entities, a replaceable clock and natural
 * ordering. The ASCII comparison fast paths are checked pair by pair against QCollator and
 * NaturalSortKey under several locales, each on a fresh thread, and inLocale puts the previous
 * default locale back.
 */
#include "base/Clock.h"
#include "base/Log.h"
#include "base/Text.h"
#include "base/ValueTransformer.h"

#include <QCollator>
#include <QRegularExpression>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace quillfold;

namespace {

TEST(FormatString, FillsTemplatesAsMessagesUseThem)
{
    struct Case
    {
        QString templ;
        QVariantList args;
        QString expected;
    };
    // %@ takes any value as text, %lu and %ld integers, %.0f rounds (42.6 gives 43) and %% prints
    // one percent sign; a missing argument prints as (null), a lone trailing % stays, and a list
    // prints its items in parentheses.
    const Case cases[] = {
        {u"Bookmark added to %@"_s, {u"Inbox"_s}, u"Bookmark added to Inbox"_s},
        {u"%lu Bookmarks added to %@"_s, {3, u"Work"_s}, u"3 Bookmarks added to Work"_s},
        {u"Error: %@ (%@)"_s, {u"disk full"_s, u"fetchInbox"_s}, u"Error: disk full (fetchInbox)"_s},
        {u"Synchronizing…\n(%.0f %%)"_s, {42.6}, u"Synchronizing…\n(43 %)"_s},
        {u"Invalid value %ld"_s, {-3}, u"Invalid value -3"_s},
        {u"%@ and %@"_s, {u"only one"_s}, u"only one and (null)"_s},
        {u"100%"_s, {}, u"100%"_s},
        {u"%@"_s, {QVariantList{1, u"a"_s}}, u"(1, a)"_s},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatString(c.templ, c.args), c.expected) << c.templ.toStdString();
    // An argument is inserted as text, never read as a template.
    EXPECT_EQ(format(u"%@ %@"_s, u"%@"_s, u"x"_s), u"%@ x"_s);
}

TEST(StableHash, IsFixedAcrossProcessesAndTellsTextsApart)
{
    // Fixed values: fingerprints built on this hash are stored as identities.
    EXPECT_EQ(stableHash(QString()), 0u);
    // The empty string and the null string hash differently: only null gives 0.
    EXPECT_EQ(stableHash(u""_s), 14695981039346656037ull);
    EXPECT_EQ(stableHash(u"Inbox"_s), stableHash(u"Inbox"_s));
    EXPECT_NE(stableHash(u"Inbox"_s), stableHash(u"inbox"_s));
    // Order and accents change the value, so the hash is not a plain sum over characters.
    EXPECT_NE(stableHash(u"ab"_s), stableHash(u"ba"_s));
    EXPECT_NE(stableHash(u"é"_s), stableHash(u"e"_s));
    EXPECT_EQ(stableHash(u"a"_s), 0x089BE207B544F1E4ull);
}

TEST(NewUUIDString, IsUpperCaseVersionFour)
{
    const QString uuid = newUUIDString();
    // Upper-case hex, a 4 in the version position and 8, 9, A or B starting the fourth group.
    EXPECT_TRUE(QRegularExpression(u"^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$"_s)
                    .match(uuid)
                    .hasMatch())
        << uuid.toStdString();
    EXPECT_NE(uuid, newUUIDString());
}

TEST(NewUUIDString, AForkedChildNeverRepeatsItsParent)
{
    (void)newUUIDString(); // the parent's generator is in use before the fork
    // The child's UUID comes back through a pipe; the parent closes its write end so read ends if
    // the child writes nothing.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const QByteArray mine = newUUIDString().toLatin1();
        // _exit skips the child's exit handlers and gtest teardown; its status tells whether all
        // bytes were written.
        const ssize_t written = ::write(fds[1], mine.constData(), size_t(mine.size()));
        ::_exit(written == mine.size() ? 0 : 1);
    }
    ::close(fds[1]);
    char buffer[64] = {};
    // At most 63 bytes so the buffer stays terminated; a UUID string is 36 characters.
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer - 1);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(got, 36);
    // Parent and child share generator state at the fork, so this is the value a repeated sequence
    // would give.
    EXPECT_NE(QString::fromLatin1(buffer, 36), newUUIDString());
}

TEST(DateWithoutTime, CutsToLocalMidnight)
{
    // Run under several zones by ctest: the days around month ends and clock changes.
    const QDateTime times[] = {
        QDateTime(QDate(2026, 3, 31), QTime(23, 59, 59), Qt::LocalTime),
        QDateTime(QDate(2026, 3, 29), QTime(12, 0), Qt::LocalTime),
        QDateTime(QDate(2026, 10, 25), QTime(23, 30), Qt::LocalTime),
        QDateTime(QDate(2026, 3, 8), QTime(3, 30), Qt::LocalTime),
        QDateTime(QDate(2026, 11, 1), QTime(23, 30), Qt::LocalTime),
        QDateTime(QDate(2026, 3, 1), QTime(0, 0), Qt::LocalTime),
    };
    for (const QDateTime& time : times) {
        // The expected value is 00:00 local on the input's local calendar date, including on days
        // the clock changes.
        const QDateTime midnight(time.date(), QTime(0, 0), Qt::LocalTime);
        EXPECT_EQ(dateWithoutTime(time), midnight) << time.toString(Qt::ISODate).toStdString();
        // Dates read from the store come in UTC: the same instant, the same local day.
        EXPECT_EQ(dateWithoutTime(time.toUTC()), midnight) << time.toString(Qt::ISODate).toStdString();
    }
    // An invalid input yields an invalid result rather than some midnight.
    EXPECT_FALSE(dateWithoutTime(QDateTime()).isValid());
}

TEST(UrlFromString, ParsesRepairsOrRefuses)
{
    LogCapture log;
    // A null string is refused silently; only repairs and failures are logged.
    EXPECT_FALSE(urlFromString(QString()).has_value());
    EXPECT_TRUE(log.lines().isEmpty());

    const auto plain = urlFromString(u"https://example.com/a?b=c#d"_s);
    ASSERT_TRUE(plain);
    EXPECT_EQ(absoluteString(*plain), u"https://example.com/a?b=c#d"_s);
    EXPECT_TRUE(log.lines().isEmpty());

    const auto spaced = urlFromString(u"https://example.com/a b%20c"_s);
    ASSERT_TRUE(spaced);
    // The space is encoded while the existing %20 is kept, not encoded again as %2520.
    EXPECT_EQ(absoluteString(*spaced), u"https://example.com/a%20b%20c"_s);
    ASSERT_EQ(log.lines().size(), 1);
    EXPECT_TRUE(log.lines().first().startsWith(u"Fixed URL from: https://example.com/a b%20c to: "_s));
    EXPECT_TRUE(log.lines().first().contains(u"\nResult: https://example.com/a%20b%20c"_s));

    // Escapes that do not decode to text would change the address: refused, not guessed.
    for (const QString& text : {u"https://example.com/%zz"_s, u"https://example.com/a b%zz"_s,
                                u"https://example.com/%e9 x"_s, u"https://example.com/caf%C3 x"_s}) {
        // Cleared per case so each refusal must produce exactly one line naming its input.
        log.clear();
        EXPECT_FALSE(urlFromString(text).has_value()) << text.toStdString();
        EXPECT_EQ(log.lines(), QStringList{u"Failed to create URL from: "_s + text});
    }
    // A decodable escape next to a bad character is still repaired.
    const auto accented = urlFromString(u"https://example.com/caf%C3%A9 x"_s);
    ASSERT_TRUE(accented);
    EXPECT_EQ(absoluteString(*accented), u"https://example.com/caf%C3%A9%20x"_s);
    // An escaped percent sign stays %25 while the space after it is encoded.
    const auto percent = urlFromString(u"https://example.com/?q=50%25 off"_s);
    ASSERT_TRUE(percent);
    EXPECT_EQ(absoluteString(*percent), u"https://example.com/?q=50%25%20off"_s);
}

TEST(ValidateURL, NeedsSchemeAndHost)
{
    // A scheme and a host are both needed: a bare name parses as a relative path and mailto has no
    // host.
    EXPECT_TRUE(validateURL(QUrl(u"http://example.com"_s)));
    EXPECT_FALSE(validateURL(QUrl(u"example.com"_s)));
    EXPECT_FALSE(validateURL(QUrl(u"mailto:someone@example.com"_s)));
    EXPECT_FALSE(validateURL(QUrl()));
}

TEST(XMLEntities, EncodeAndDecodeTheFive)
{
    EXPECT_EQ(encodeXMLEntities(u"a & b < c > \"d\" 'e'"_s), u"a &amp; b &lt; c &gt; &quot;d&quot; &apos;e&apos;"_s);
    EXPECT_EQ(decodeXMLEntities(u"a &amp; b &lt; c &gt; &quot;d&quot; &apos;e&apos;"_s), u"a & b < c > \"d\" 'e'"_s);
    // "&amp;" is decoded last, so an encoded entity stays an entity.
    EXPECT_EQ(decodeXMLEntities(u"&amp;lt;"_s), u"&lt;"_s);
}

TEST(Clock, FixedClockReplacesNowForAScope)
{
    const QDateTime fixed(QDate(2026, 3, 31), QTime(12, 0), Qt::UTC);
    {
        ScopedClock clock(fixed);
        EXPECT_EQ(Clock::currentDateTime(), fixed);
        clock.clock().advanceSeconds(60);
        EXPECT_EQ(Clock::currentDateTime(), fixed.addSecs(60));
    }
    // After the scope ends the real clock is back, so the time no longer equals the advanced fixed
    // value.
    EXPECT_NE(Clock::currentDateTime(), fixed.addSecs(60));
}

} // namespace

namespace {

TEST(NaturalCompare, OrdersNumbersByValueAndIgnoresCase)
{
    struct Case
    {
        QString a, b;
        int sign;
    };
    // Digit runs compare by value even beyond 64-bit range, leading zeros make no difference
    // (File007 equals file7), case is ignored, a prefix sorts first, and a leading digit sorts
    // before letters but after a hyphen.
    const Case cases[] = {
        {u"Item 2"_s, u"Item 10"_s, -1}, {u"item 2"_s, u"Item 10"_s, -1}, {u"a10b"_s, u"a9c"_s, 1},
        {u"File007"_s, u"file7"_s, 0},   {u"Apple"_s, u"banana"_s, -1},   {u"x"_s, u"x1"_s, -1},
        {u""_s, u"a"_s, -1},             {u"99999999999999999999"_s, u"100000000000000000000"_s, -1},
        {u"2 apples"_s, u"apples"_s, -1}, {u"-x"_s, u"1x"_s, 1},
    };
    for (const Case& c : cases) {
        const int r = naturalCompare(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a.toStdString() << " vs " << c.b.toStdString();
        // Swapping the arguments must flip the sign, which also checks ties are symmetric.
        const int back = naturalCompare(c.b, c.a);
        EXPECT_EQ((back > 0) - (back < 0), -c.sign);
        // Precomputed keys order the same way.
        const int keyed = NaturalSortKey(c.a).compare(NaturalSortKey(c.b));
        EXPECT_EQ((keyed > 0) - (keyed < 0), c.sign) << "keys";
    }
}

} // namespace

namespace {

// Each locale on a thread of its own: the collator and the character table are made once
// per thread, with the default locale of the time.
template <typename F> void inLocale(const QString& name, F check)
{
    const QLocale before;
    QLocale::setDefault(QLocale(name));
    // The new thread builds its per-thread collator and table under the new default; joining
    // before restoring keeps the whole check in this locale.
    std::thread(check).join();
    QLocale::setDefault(before);
}

TEST(AsciiOrder, AnswersAsTheCollatorDoesOrStandsAside)
{
    const QStringList texts = {u""_s,    u"a"_s,   u"A"_s,   u"ab"_s,   u"a b"_s,   u"a-b"_s, u"a_b"_s,
                               u"a.b"_s, u"a,b"_s, u"a'b"_s, u"ab1"_s,  u"ab10"_s,  u"ab2"_s, u"ab02"_s,
                               u"Zz"_s,  u"z"_s,   u"~"_s,   u"!x"_s,   u"#1"_s,    u"aa"_s,  u"az"_s,
                               u"ch"_s,  u"ci"_s,  u"h"_s,   u"i"_s,    u"10"_s,    u"9"_s,   u"x y"_s,
                               u"xy"_s,  u"x@y"_s, u"x/y"_s, u"x\\y"_s, u"(a)"_s,   u"[a]"_s, u"a+b"_s,
                               u"a=b"_s, u"a<b"_s, u"v"_s,   u"w"_s,    u"Item 7"_s};
    struct Case
    {
        const char* locale;
        bool answers; // whether the table may stand in for the collator there
    };
    // Danish sorts "aa" as one letter after "z", Czech "ch" after "h": never by table.
    for (const Case& c : {Case{"en_US", true}, Case{"de_DE", true}, Case{"C", true}, Case{"da_DK", false},
                          Case{"cs_CZ", false}}) {
        SCOPED_TRACE(c.locale);
        inLocale(QString::fromLatin1(c.locale), [&] {
            QCollator collator;
            int answered = 0;
            for (const QString& a : texts) {
                for (const QString& b : texts) {
                    // toLatin1 is lossless here because every text in the list is ASCII.
                    const QByteArray a8 = a.toLatin1(), b8 = b.toLatin1();
                    const auto folded =
                        asciiCaseInsensitiveCompare(std::string_view(a8), std::string_view(b8));
                    const auto natural = asciiNaturalCompare(std::string_view(a8), std::string_view(b8));
                    // The byte and QStringView overloads must agree case by case, including when
                    // they decline.
                    EXPECT_EQ(folded, asciiCaseInsensitiveCompare(QStringView(a), QStringView(b)));
                    EXPECT_EQ(natural, asciiNaturalCompare(QStringView(a), QStringView(b)));
                    // An empty optional means the fast path declines the pair; only answered pairs
                    // are compared with the collator.
                    if (!folded || !natural)
                        continue;
                    ++answered;
                    const int expectFolded = collator.compare(a.toCaseFolded(), b.toCaseFolded());
                    const int expectNatural = NaturalSortKey(a).compare(NaturalSortKey(b));
                    EXPECT_EQ(*folded, (expectFolded > 0) - (expectFolded < 0))
                        << a.toStdString() << " | " << b.toStdString();
                    EXPECT_EQ(*natural, (expectNatural > 0) - (expectNatural < 0))
                        << a.toStdString() << " | " << b.toStdString();
                }
            }
            // In en_US, de_DE and C some pair must be answered; in da_DK and cs_CZ none may be.
            EXPECT_EQ(answered > 0, c.answers);
        });
    }
}

TEST(StringToURLTransformer, IsRegisteredAndConvertsBothWays)
{
    registerStandardValueTransformers();
    const auto transformer = ValueTransformer::valueTransformerForName(u"StringToURLTransformer"_s);
    ASSERT_TRUE(transformer);
    // Forward gives the encoded string, space as %20; reverse parses text back to a URL, and an
    // empty string gives an invalid QVariant.
    EXPECT_EQ(transformer->transformedValue(QUrl(u"https://example.com/a b"_s)).toString(),
              u"https://example.com/a%20b"_s);
    EXPECT_EQ(transformer->reverseTransformedValue(u"https://example.com/x"_s).toUrl(), QUrl(u"https://example.com/x"_s));
    EXPECT_FALSE(transformer->reverseTransformedValue(u""_s).isValid());
}

} // namespace
