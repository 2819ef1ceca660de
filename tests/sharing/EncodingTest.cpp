/*
 * Checks the pieces sharers build their output from: the escaping done by Sharer::encode and
 * Sharer::encodeURL, the title of the sent notification, the mailto link of the email sharer, and
 * the URL shortener. For the shortener it covers the request, the cache on the bookmark, copying
 * to the clipboard and error handling. RecordingOpener and RecordingClipboard stand in for the
 * platform. They record what they receive and return a settable answer, so both the success and
 * the failure paths can be driven.
 */
#include "SharingTestSupport.h"

#include "sharing/EMail.h"
#include "sharing/Platform.h"
#include "sharing/UrlShortener.h"

#include <QUrlQuery>

using namespace Qt::StringLiterals;

namespace quillfold::test {
namespace {

// encode turns the entity &amp; and any bare & into %26. It leaves reserved marks such as = ; / ?
// : as they are. Space, quotes, brackets, # and line breaks are escaped, and non-ASCII is written
// as UTF-8 escapes, e.g. é becomes %C3%A9.
TEST(SharerEncoding, EncodeEscapesWhatAUrlCannotCarryAndEveryAmpersand)
{
    const struct
    {
        QString in, out;
    } cases[] = {
        {QString(), u""_s},
        {u"a&amp;b c"_s, u"a%26b%20c"_s},
        {u"x&y=z"_s, u"x%26y=z"_s},
        {u";/?:@=+$,-_.!~*'()"_s, u";/?:@=+$,-_.!~*'()"_s},
        {u"\" % < > \\ ^ ` { } |"_s, u"%22%20%25%20%3C%20%3E%20%5C%20%5E%20%60%20%7B%20%7D%20%7C"_s},
        {u"#[]"_s, u"%23%5B%5D"_s},
        {u"Café ü"_s, u"Caf%C3%A9%20%C3%BC"_s},
        {u"line\nbreak"_s, u"line%0Abreak"_s},
    };
    // The input is streamed into the failure message so that a failing case can be identified.
    for (const auto& c : cases)
        EXPECT_EQ(Sharer::encode(c.in), c.out) << c.in.toStdString();
}

// Unlike encode, encodeURL escapes every reserved mark, including : / ? = & and #. Only letters,
// digits and - _ . ~ are left. An empty URL gives an empty string.
TEST(SharerEncoding, EncodeUrlLeavesOnlyLettersDigitsAndFourMarks)
{
    EXPECT_EQ(Sharer::encodeURL(QUrl()), u""_s);
    EXPECT_EQ(Sharer::encodeURL(QUrl(u"https://example.org/a-b_c.d~e?q=1&r=2#top"_s)),
              u"https%3A%2F%2Fexample.org%2Fa-b_c.d~e%3Fq%3D1%26r%3D2%23top"_s);
    // An escape already in the URL is escaped again: the value is the URL's text.
    EXPECT_EQ(Sharer::encodeURL(QUrl(u"http://example.org/a%20b!*'();:@$,[]"_s)),
              u"http%3A%2F%2Fexample.org%2Fa%2520b%21%2A%27%28%29%3B%3A%40%24%2C%5B%5D"_s);
}

// Only a count above one takes the plural, so 0 still reads "bookmark".
TEST(SharerEncoding, SentNotificationCountsInSingularUpToOne)
{
    EXPECT_EQ(sentNotificationTitle(0, u"Pocket"_s), u"Sent 0 bookmark to Pocket."_s);
    EXPECT_EQ(sentNotificationTitle(1, u"Instapaper"_s), u"Sent 1 bookmark to Instapaper."_s);
    EXPECT_EQ(sentNotificationTitle(2, u"Instapaper"_s), u"Sent 2 bookmarks to Instapaper."_s);
}

// Records every URL the sharer asks to open and returns answer, which lets a test see send report
// failure.
class RecordingOpener : public UrlOpener
{
public:
    bool openUrl(const QUrl& url) override
    {
        opened << url;
        return answer;
    }
    QList<QUrl> opened;
    bool answer = true;
};

class EMailTest : public SharingTest
{
};

// One bookmark gives its title as the subject and its escaped URL as the body. Several give an
// empty subject and a body of "title:\nURL\n\n" blocks in the order passed, here second before
// first.
TEST_F(EMailTest, OneBookmarkIsSubjectAndBodyTwoAreLinesInListOrder)
{
    RecordingOpener opener;
    services->setUrlOpener(&opener);
    Sharer* mail = sharer("email");
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->title(), u"Email"_s);
    EXPECT_FALSE(mail->shouldAutoSubmit());

    Bookmark* first = bookmark(u"Tea & Cakes"_s, u"https://example.org/tea?x=1"_s);
    Bookmark* second = bookmark(u"Zürich"_s, u"https://example.org/z"_s);
    EXPECT_TRUE(mail->send({first}));
    EXPECT_TRUE(mail->send({second, first}));
    // The URL is still recorded, but send now returns the opener's false.
    opener.answer = false;
    EXPECT_FALSE(mail->send({first}));

    ASSERT_EQ(opener.opened.size(), 3);
    EXPECT_EQ(opener.opened[0].toEncoded(),
              "mailto:?subject=Tea%20%26%20Cakes&body=https%3A%2F%2Fexample.org%2Ftea%3Fx%3D1");
    EXPECT_EQ(opener.opened[1].toEncoded(),
              "mailto:?subject=&body="
              "Z%C3%BCrich:%0Ahttps%3A%2F%2Fexample.org%2Fz%0A%0A"
              "Tea%20%26%20Cakes:%0Ahttps%3A%2F%2Fexample.org%2Ftea%3Fx%3D1%0A%0A");
    // What the mail program shows once it decoded the link.
    const QUrlQuery query(opener.opened[1]);
    // Decoding the body gives back the titles and the plain URLs.
    EXPECT_EQ(query.queryItemValue(u"body"_s, QUrl::FullyDecoded),
              u"Zürich:\nhttps://example.org/z\n\nTea & Cakes:\nhttps://example.org/tea?x=1\n\n"_s);
}

class ShortenerTest : public SharingTest
{
};

class RecordingClipboard : public ClipboardWriter
{
public:
    // Records every URL written and returns answer, so a refused clipboard write can be simulated.
    bool writeUrl(const QUrl& url) override
    {
        written << url;
        return answer;
    }
    QList<QUrl> written;
    bool answer = true;
};

// The long URL goes into the query raw, with its own ? and & unescaped. The second call returns
// the short URL kept on the bookmark without another request.
TEST_F(ShortenerTest, LongUrlGoesUnescapedAndTheAnswerIsKeptOnTheBookmark)
{
    server.handler = [](const HttpRequest&) { return HttpResponse{200, "https://sho.rt/abc"}; };
    Bookmark* b = bookmark(u"Search"_s, u"https://example.org/find?q=a&page=2"_s);
    UrlShortener& shortener = services->urlShortener();
    EXPECT_EQ(shortener.shortenURL(b), u"https://sho.rt/abc"_s);
    EXPECT_EQ(shortener.shortenURL(b), u"https://sho.rt/abc"_s);
    ASSERT_EQ(server.requests.size(), 1);
    EXPECT_EQ(server.requests[0].method, "GET");
    EXPECT_EQ(server.requests[0].target, "/api.php?longurl=https://example.org/find?q=a&page=2");
    EXPECT_EQ(b->shortURL(), QUrl(u"https://sho.rt/abc"_s));
}

// On a 500 status the long URL is returned. The failure goes only to the log: nothing is stored on
// the bookmark and nothing is presented to the user.
TEST_F(ShortenerTest, FailureFallsBackToTheLongUrlAndIsOnlyLogged)
{
    server.handler = [](const HttpRequest&) { return HttpResponse{500, "oops"}; };
    Bookmark* b = bookmark(u"Page"_s, u"https://example.org/p"_s);
    EXPECT_EQ(services->urlShortener().shortenURL(b), u"https://example.org/p"_s);
    EXPECT_TRUE(logs.contains(u"Error copying short url (error:(null), statusCode:500)"_s))
        << logs.lines().join(u'\n').toStdString();
    EXPECT_TRUE(b->shortURL().isEmpty());
    EXPECT_TRUE(presenter.errors.isEmpty());
}

// The first copyShortURL needs a server round trip and ends with copyFinished. The second uses the
// cached short URL and finishes without a request, so both signals and both clipboard writes show
// up.
TEST_F(ShortenerTest, CopyShortUrlFetchesOnceCopiesAndTellsTheUser)
{
    RecordingClipboard clipboard;
    services->setClipboard(&clipboard);
    server.handler = [](const HttpRequest&) { return HttpResponse{200, "https://sho.rt/xyz"}; };
    Bookmark* b = bookmark(u"Page"_s, u"https://example.org/p"_s);
    UrlShortener& shortener = services->urlShortener();
    QList<QUrl> finished;
    QObject::connect(&shortener, &UrlShortener::copyFinished, &receiver,
                     [&](const QUrl& url) { finished << url; });

    shortener.copyShortURL(b);
    QEventLoop loop;
    QObject::connect(&shortener, &UrlShortener::copyFinished, &loop, &QEventLoop::quit);
    // If copyFinished already fired before the loop was connected, exec would wait forever, so the
    // loop runs only while nothing has finished.
    if (finished.isEmpty())
        loop.exec();
    shortener.copyShortURL(b); // cached: copied at once

    EXPECT_EQ(server.requests.size(), 1);
    EXPECT_EQ(finished, (QList<QUrl>{QUrl(u"https://sho.rt/xyz"_s), QUrl(u"https://sho.rt/xyz"_s)}));
    EXPECT_EQ(clipboard.written.size(), 2);
    ASSERT_EQ(notifier.notes.size(), 2);
    EXPECT_EQ(notifier.notes[0].title, u"Short URL copied to clipboard."_s);
    EXPECT_EQ(notifier.notes[0].description, u"https://sho.rt/xyz"_s);
    EXPECT_EQ(notifier.notes[0].name, u"URL Shortened"_s);

    // A refused clipboard write is logged and posts no notification, so the count stays at 2.
    clipboard.answer = false;
    shortener.copyShortURL(b);
    EXPECT_TRUE(logs.contains(u"Error writing short url to the clipboard"_s));
    EXPECT_EQ(notifier.notes.size(), 2);
}

// A 404 still ends with copyFinished but presents nothing. A connection failure presents one
// QNetworkReply error. Neither copies anything or notifies.
TEST_F(ShortenerTest, CopyShortUrlPresentsATransportErrorAndIgnoresOtherStatuses)
{
    RecordingClipboard clipboard;
    services->setClipboard(&clipboard);
    UrlShortener& shortener = services->urlShortener();
    QEventLoop loop;
    QObject::connect(&shortener, &UrlShortener::copyFinished, &loop, &QEventLoop::quit);

    server.handler = [](const HttpRequest&) { return HttpResponse{404, "no"}; };
    shortener.copyShortURL(bookmark(u"Page"_s, u"https://example.org/p"_s));
    loop.exec();
    EXPECT_TRUE(presenter.errors.isEmpty());

    // Pointing the base URL at a closed port makes the request fail at transport level instead of
    // with a status.
    settings().setValue(u"ShortenerBaseURL"_s, closedPortURL());
    shortener.copyShortURL(bookmark(u"Other"_s, u"https://example.org/o"_s));
    loop.exec();
    ASSERT_EQ(presenter.errors.size(), 1);
    EXPECT_EQ(presenter.errors[0].domain, u"QNetworkReply"_s);
    EXPECT_TRUE(logs.containsSubstring(u"Error copying short url ("_s));
    EXPECT_TRUE(clipboard.written.isEmpty());
    EXPECT_TRUE(notifier.notes.isEmpty());
}

} // namespace
} // namespace quillfold::test
