/*
 * Tests the HTTP sharers against the fake server. Instapaper sends one POST per bookmark, one
 * after another. Pocket sends one POST per batch. Pinboard sends GET requests with Basic
 * credentials. Each test checks the exact form of the requests, how statuses map to presented
 * errors and recovery suggestions, and which bookmarks are reported as sent through posted,
 * lastSentObjects and the notification. Account checks go through authenticate. Answers are
 * delayed by 5 ms, so a request sent before the previous one was answered sets overlapped.
 */
#include "SharingTestSupport.h"

#include "sharing/Pinboard.h"
#include "sharing/ReadItLater.h"

using namespace Qt::StringLiterals;

namespace quillfold::test {
namespace {

// The &, space and / show how encode treats the password parameter: & becomes %26, space becomes
// %20 and / is left as is.
const QString InstapaperPassword = u"p&ss w/rd-7Q"_s;

class HttpSharerTest : public SharingTest
{
protected:
    void SetUp() override
    {
        SharingTest::SetUp();
        // After a fatal failure in the base setup gtest does not run the test body, so the delay
        // is not set.
        if (HasFatalFailure())
            return;
        // Answers come after a pause, so that a second request sent before the first was
        // answered is seen as an overlap.
        server.answerDelayMs = 5;
    }
    static QStringList uuids(const QList<Bookmark*>& list)
    {
        QStringList ids;
        for (Bookmark* b : list)
            ids << b->uuid();
        return ids;
    }
    // One single-uuid list per bookmark, the shape lastSentObjects has when each bookmark went by
    // its own request. For example, three bookmarks give {{a},{b},{c}}.
    static QList<QStringList> oneEach(const QList<Bookmark*>& list)
    {
        QList<QStringList> entries;
        for (Bookmark* b : list)
            entries << QStringList{b->uuid()};
        return entries;
    }
};

TEST_F(HttpSharerTest, InstapaperBatchRunsOneAtATimeAndReportsEveryRequestOnce)
{
    REQUIRE_PRIVATE_SECRET_SERVICE();
    Sharer* instapaper = sharer("instapaper");
    setAccount(instapaper, u"reader@example.org"_s, InstapaperPassword);
    server.handler = [](const HttpRequest&) { return HttpResponse{201, "{}"}; };
    const QList<Bookmark*> list{
        bookmark(u"Café & <Bar>"_s, u"https://example.org/a?b=1&c=2#frag"_s, u"a&amp;b c"_s),
        bookmark(QString(), u"https://example.org/untitled"_s),
        bookmark(u"Third"_s, u"https://example.org/3"_s)};
    sendAndWait(instapaper, list);

    // Three bookmarks give three POSTs, each sent only after the previous one was answered. The
    // batch ends with one posted report and one notification counting three.
    ASSERT_EQ(server.requests.size(), 3);
    EXPECT_FALSE(server.overlapped);
    const HttpRequest& first = server.requests[0];
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.target, "/api/add");
    EXPECT_EQ(first.header("content-type"), "application/x-www-form-urlencoded");
    // Parameters come in the order url, username, password, title, selection. The note a&amp;b c
    // becomes selection=a%26b%20c.
    EXPECT_EQ(first.body,
              "url=https%3A%2F%2Fexample.org%2Fa%3Fb%3D1%26c%3D2%23frag&username=reader@example.org"
              "&password=p%26ss%20w/rd-7Q&title=Caf%C3%A9%20%26%20%3CBar%3E&selection=a%26b%20c");
    // No title, no note: those parameters are left out.
    EXPECT_EQ(
        server.requests[1].body,
        "url=https%3A%2F%2Fexample.org%2Funtitled&username=reader@example.org&password=p%26ss%20w/rd-7Q");

    ASSERT_EQ(posted.size(), 1);
    EXPECT_EQ(posted[0].first, instapaper);
    EXPECT_EQ(lastSentObjects(), oneEach(list));
    ASSERT_EQ(notifier.notes.size(), 1);
    EXPECT_EQ(notifier.notes[0].title, u"Sent 3 bookmarks to Instapaper."_s);
    EXPECT_EQ(notifier.notes[0].name, u"Sent to Service"_s);
    EXPECT_TRUE(presenter.errors.isEmpty());
    EXPECT_FALSE(instapaper->isRunning());
}

TEST_F(HttpSharerTest, RejectionOfTheSecondOfFiveReportsTheFirstAndStopsTheBatch)
{
    REQUIRE_PRIVATE_SECRET_SERVICE();
    Sharer* instapaper = sharer("instapaper");
    setAccount(instapaper, u"reader"_s, InstapaperPassword);
    server.handler = [this](const HttpRequest&) {
        // The handler runs after the request was recorded, so size() == 2 rejects the second
        // request. The batch stops, the first bookmark is counted, and one error is presented with
        // the 403 code and its suggestion.
        return server.requests.size() == 2 ? HttpResponse{403, "Forbidden"} : HttpResponse{201, {}};
    };
    const QList<Bookmark*> list = bookmarks(5);
    sendAndWait(instapaper, list);

    EXPECT_EQ(server.requests.size(), 2);
    ASSERT_EQ(presenter.errors.size(), 1);
    EXPECT_EQ(presenter.errors[0].description, u"Instapaper connection failed."_s);
    EXPECT_EQ(presenter.errors[0].recoverySuggestion, u"Invalid username or password."_s);
    EXPECT_EQ(presenter.errors[0].code, 403);
    ASSERT_EQ(posted.size(), 1);
    EXPECT_EQ(lastSentObjects(), oneEach({list[0]}));
    ASSERT_EQ(notifier.notes.size(), 1);
    EXPECT_EQ(notifier.notes[0].title, u"Sent 1 bookmark to Instapaper."_s);
    ASSERT_EQ(outcomes.size(), 1);
    EXPECT_TRUE(outcomes[0].error.has_value());
    // The rejected request is logged for diagnosis, its password masked.
    EXPECT_TRUE(logsMention(u"password=****"_s));
}

TEST_F(HttpSharerTest, InstapaperStatusTable)
{
    REQUIRE_PRIVATE_SECRET_SERVICE();
    Sharer* instapaper = sharer("instapaper");
    setAccount(instapaper, u"reader"_s, InstapaperPassword);
    const struct
    {
        int status;
        QString suggestion; // empty: not listed, skipped and not counted
    } cases[] = {
        {400,
         u"Bad request or exceeded the rate limit. Probably missing a required parameter, such as url."_s},
        {403, u"Invalid username or password."_s},
        {500, u"The service encountered an error. Please try again later."_s},
        {200, {}},
        {404, {}},
    };
    // The status applies to the first of two requests. Listed statuses stop the batch and present
    // their suggestion. Unlisted ones (200, 404) let it go on, leaving only the second bookmark
    // reported.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Clearing the requests restarts the handler's count, so size() == 1 again marks this
        // case's first request.
        server.requests.clear();
        presenter.errors.clear();
        posted.clear();
        server.handler = [&](const HttpRequest&) {
            return server.requests.size() == 1 ? HttpResponse{c.status, {}} : HttpResponse{201, {}};
        };
        const QList<Bookmark*> list = bookmarks(2);
        sendAndWait(instapaper, list);
        ASSERT_EQ(posted.size(), 1);
        if (c.suggestion.isEmpty()) {
            EXPECT_EQ(server.requests.size(), 2);
            EXPECT_TRUE(presenter.errors.isEmpty());
            EXPECT_EQ(lastSentObjects(), oneEach({list[1]}));
        } else {
            EXPECT_EQ(server.requests.size(), 1);
            ASSERT_EQ(presenter.errors.size(), 1);
            EXPECT_EQ(presenter.errors[0].recoverySuggestion, c.suggestion);
            EXPECT_EQ(presenter.errors[0].code, c.status);
            // Nothing accepted: the batch still ends with a notification, counting none.
            EXPECT_TRUE(lastSentObjects().isEmpty());
            EXPECT_EQ(notifier.notes.last().title, u"Sent 0 bookmark to Instapaper."_s);
        }
    }
}

TEST_F(HttpSharerTest, TwoHundredBookmarksToInstapaperBuild151RequestsAndDuplicatesGoOnce)
{
    REQUIRE_PRIVATE_SECRET_SERVICE();
    // Answers come at once for this long batch, and overlaps are not checked here.
    server.answerDelayMs = 0;
    Sharer* instapaper = sharer("instapaper");
    // Without a password: the requests simply do not carry one.
    setAccount(instapaper, uniqueUser(u"nopass"_s), std::nullopt);
    server.handler = [](const HttpRequest&) { return HttpResponse{201, {}}; };
    // The duplicate pointer inserted at index 1 adds no request of its own. Every body is
    // distinct, and the count matches the requests.
    QList<Bookmark*> list = bookmarks(200);
    list.insert(1, list[0]);
    sendAndWait(instapaper, list);

    ASSERT_EQ(server.requests.size(), 151);
    QSet<QByteArray> bodies;
    for (const HttpRequest& r : std::as_const(server.requests)) {
        EXPECT_FALSE(r.body.contains("password=")) << r.body.toStdString();
        bodies.insert(r.body);
    }
    EXPECT_EQ(bodies.size(), 151);
    EXPECT_EQ(lastSentObjects().size(), 151);
    EXPECT_EQ(notifier.notes.last().title, u"Sent 151 bookmarks to Instapaper."_s);
}

TEST_F(HttpSharerTest, ASendDuringARunningBatchJoinsItsQueue)
{
    REQUIRE_PRIVATE_SECRET_SERVICE();
    Sharer* instapaper = sharer("instapaper");
    setAccount(instapaper, u"reader"_s, InstapaperPassword);
    server.handler = [](const HttpRequest&) { return HttpResponse{201, {}}; };
    const QList<Bookmark*> list = bookmarks(4);
    // The second send arrives while the first batch is running and joins its queue. That gives
    // four requests without overlap and one posted report covering all four in order.
    instapaper->send(list.mid(0, 2));
    instapaper->send(list.mid(2));
    services->waitUntilIdle();

    EXPECT_EQ(server.requests.size(), 4);
    EXPECT_FALSE(server.overlapped);
    ASSERT_EQ(posted.size(), 1);
    EXPECT_EQ(lastSentObjects(), oneEach(list));
}

TEST_F(HttpSharerTest, TransportFailureShowsTheErrorAndReportsNothing)
{
    REQUIRE_PRIVATE_SECRET_SERVICE();
    // A closed port fails the first request at transport level. That presents one error, reports
    // nothing, notifies nobody and empties the queue.
    settings().setValue(u"InstapaperBaseURL"_s, closedPortURL());
    Sharer* instapaper = sharer("instapaper");
    setAccount(instapaper, u"reader"_s, InstapaperPassword);
    sendAndWait(instapaper, bookmarks(3));

    ASSERT_EQ(presenter.errors.size(), 1);
    EXPECT_EQ(presenter.errors[0].domain, u"QNetworkReply"_s);
    EXPECT_TRUE(posted.isEmpty());
    EXPECT_TRUE(notifier.notes.isEmpty());
    ASSERT_EQ(outcomes.size(), 1);
    EXPECT_FALSE(outcomes[0].notified);
    EXPECT_EQ(instapaper->queuedCount(), 0);
}

TEST_F(HttpSharerTest, SendWithoutBookmarksOrAccountSendsNothing)
{
    REQUIRE_PRIVATE_SECRET_SERVICE();
    Sharer* pocket = sharer("readitlater");
    pocket->setUserName(uniqueUser(u"nopass"_s));
    EXPECT_FALSE(pocket->isValidAccount());
    // Pocket without a password has no valid account, so send returns false. An empty list also
    // returns false, and neither reaches the server.
    EXPECT_FALSE(pocket->send(bookmarks(2)));
    Sharer* instapaper = sharer("instapaper");
    setAccount(instapaper, u"reader"_s, InstapaperPassword);
    EXPECT_FALSE(instapaper->send({}));
    services->waitUntilIdle();
    EXPECT_TRUE(server.requests.isEmpty());
    EXPECT_TRUE(posted.isEmpty());
}

TEST_F(HttpSharerTest, PocketSendsTheWholeBatchInOneRequest)
{
    REQUIRE_PRIVATE_SECRET_SERVICE();
    Sharer* pocket = sharer("readitlater");
    EXPECT_EQ(pocket->title(), u"Pocket"_s);
    setAccount(pocket, u"pocketeer"_s, u"s3cret/Pocket&"_s);
    server.handler = [](const HttpRequest&) { return HttpResponse{200, "{\"status\":1}"}; };
    Bookmark* tagged = bookmark(u"One & Two"_s, u"https://example.org/1"_s, {}, {u"zeta"_s, u"alpha beta"_s});
    Bookmark* plain = bookmark(QString(), u"https://example.org/2?x=y"_s);
    Bookmark* noURL = bookmark(u"No link"_s, QString());
    Bookmark* tagged2 = bookmark(u"Three"_s, u"https://example.org/3"_s, {}, {u"x"_s});
    // Of the five bookmarks, the one without a URL and the repeat of plain are left out. new
    // numbers the rest "0" to "2". update_tags lists only the tagged ones, numbered on their own,
    // with tags sorted and joined by commas, so {zeta, alpha beta} becomes alpha%20beta,zeta.
    sendAndWait(pocket, {tagged, plain, noURL, tagged2, plain});

    ASSERT_EQ(server.requests.size(), 1);
    const HttpRequest& r = server.requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v2/send");
    EXPECT_EQ(
        r.body,
        "username=pocketeer&password=s3cret/Pocket%26&apikey=q43c3H39O6927Ha079KF078mucl8T710"
        "&new={\"0\":{\"url\":\"https%3A%2F%2Fexample.org%2F1\",\"title\":\"One%20%26%20Two\"},"
        "\"1\":{\"url\":\"https%3A%2F%2Fexample.org%2F2%3Fx%3Dy\",\"title\":\"\"},"
        "\"2\":{\"url\":\"https%3A%2F%2Fexample.org%2F3\",\"title\":\"Three\"}}"
        "&update_tags={\"0\":{\"url\":\"https%3A%2F%2Fexample.org%2F1\",\"tags\":\"alpha%20beta,zeta\"},"
        "\"1\":{\"url\":\"https%3A%2F%2Fexample.org%2F3\",\"tags\":\"x\"}}");
    // Reported once, as one batch of three uuids in order of first appearance.
    EXPECT_EQ(lastSentObjects(), (QList<QStringList>{{tagged->uuid(), plain->uuid(), tagged2->uuid()}}));
    EXPECT_EQ(notifier.notes.last().title, u"Sent 3 bookmarks to Pocket."_s);
}

TEST_F(HttpSharerTest, PocketRejectionsAndTheWaitOfItsRateLimit)
{
    REQUIRE_PRIVATE_SECRET_SERVICE();
    Sharer* pocket = sharer("readitlater");
    setAccount(pocket, u"pocketeer"_s, u"s3cret/Pocket&"_s);
    const QString general = u"Rate limit exceeded, please wait a little bit before resubmitting."_s;
    const struct
    {
        int status;
        QList<QPair<QByteArray, QByteArray>> headers;
        QString suggestion;
    } cases[] = {
        {403,
         {{"X-Limit-User-Reset", "3599"}, {"X-Limit-Key-Reset", "10"}},
         u"Rate limit exceeded, please wait 59 minutes before resubmitting."_s},
        {403,
         {{"x-limit-key-reset", "120"}},
         u"Rate limit exceeded, please wait 2 minutes before resubmitting."_s},
        {403, {{"X-Limit-User-Reset", "119"}, {"X-Limit-Key-Reset", "60"}}, general},
        {403, {}, general},
        {400, {}, u"Invalid request."_s},
        {401, {}, u"Your username and/or password is incorrect"_s},
        {503, {}, u"Pocket's sync server is down for scheduled maintenance. Please try again later."_s},
    };
    // A 403 takes its wait from the reset headers in whole minutes, rounded down: 3599 s gives 59
    // minutes and 120 s gives 2, with header names matched in any case. With 119 and 60, or with
    // no headers, the general text is used.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suggestion.toStdString());
        presenter.errors.clear();
        server.handler = [&](const HttpRequest&) { return HttpResponse{c.status, {}, c.headers}; };
        sendAndWait(pocket, bookmarks(2));
        ASSERT_EQ(presenter.errors.size(), 1);
        EXPECT_EQ(presenter.errors[0].description, u"Pocket connection failed."_s);
        EXPECT_EQ(presenter.errors[0].recoverySuggestion, c.suggestion);
        EXPECT_EQ(presenter.errors[0].code, c.status);
    }
    // A status the table does not list is neither counted nor reported.
    presenter.errors.clear();
    // 302 is not in the table, so nothing is presented and nothing counts as sent.
    server.handler = [](const HttpRequest&) { return HttpResponse{302, {}}; };
    sendAndWait(pocket, bookmarks(1));
    EXPECT_TRUE(presenter.errors.isEmpty());
    EXPECT_TRUE(lastSentObjects().isEmpty());
}

TEST_F(HttpSharerTest, PinboardRequestsCarryBasicCredentialsAndCountExistingItemsAsSent)
{
    REQUIRE_PRIVATE_SECRET_SERVICE();
    settings().setBool(u"PinboardSubmitNote"_s, true);
    settings().setBool(u"PinboardSubmitTags"_s, true);
    auto* pinboard = static_cast<Pinboard*>(sharer("pinboard"));
    setAccount(pinboard, u"pinner"_s, u"pa/ss@word &co"_s);
    // Unlike encode, this escapes / and @ as well.
    EXPECT_EQ(pinboard->encodePasswordForPinboard(), u"pa%2Fss%40word%20%26co"_s);
    const QByteArray answers[] = {"{\"result_code\":\"done\"}", "{\"result_code\":\"item already exists\"}",
                                  "<result code=\"missing url\" />"};
    server.handler = [&](const HttpRequest&) {
        // The handler runs after the request is recorded, so size() - 1 is the request's position,
        // and the first request gets answers[0].
        return HttpResponse{200, answers[server.requests.size() - 1]};
    };
    const QList<Bookmark*> list{
        bookmark(u"It's (new): 1+1=2!*"_s, u"https://example.org/t?a=1"_s, u"A note"_s, {u"b"_s, u"a"_s}),
        bookmark(QString(), u"https://example.org/untitled"_s),
        bookmark(u"Third"_s, u"https://example.org/3"_s), bookmark(u"Fourth"_s, u"https://example.org/4"_s)};
    // done counts as sent. "item already exists" is logged and counts too. The XML "missing url"
    // answer stops the batch with an error carrying status 200, so the fourth bookmark is never
    // sent.
    sendAndWait(pinboard, list);

    ASSERT_EQ(server.requests.size(), 3);
    EXPECT_FALSE(server.overlapped);
    for (const HttpRequest& r : std::as_const(server.requests)) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.basicCredentials(), "pinner:pa/ss@word &co");
    }
    // Tags are sorted and joined by %20 (b, a becomes a b). A missing title or note leaves its
    // parameter out, as the second target shows.
    EXPECT_EQ(server.requests[0].target,
              // What encode() leaves unescaped reaches the service as it is.
              "/v1/posts/add?&url=https%3A%2F%2Fexample.org%2Ft%3Fa%3D1&description=It's%20(new):%201+1=2!*"
              "&extended=A%20note&tags=a%20b&replace=no&shared=no");
    EXPECT_EQ(server.requests[1].target,
              "/v1/posts/add?&url=https%3A%2F%2Fexample.org%2Funtitled&replace=no&shared=no");
    EXPECT_TRUE(logs.contains(u"Pinboard: item already exists"_s));
    ASSERT_EQ(presenter.errors.size(), 1);
    EXPECT_EQ(presenter.errors[0].description, u"Pinboard connection failed."_s);
    EXPECT_EQ(presenter.errors[0].recoverySuggestion,
              u"The service encountered an error. Please try again later."_s);
    EXPECT_EQ(presenter.errors[0].code, 200);
    EXPECT_EQ(lastSentObjects(), oneEach(list.mid(0, 2)));
    // The logged request hides the authorisation.
    EXPECT_TRUE(logsMention(u"Authorization: ****"_s));
}

// An account check's outcome: success, and the error's description, suggestion and code
// (an empty description: no error).
struct CheckCase
{
    const char* sharer;
    int status;
    bool success;
    QString description, suggestion;
};

// authenticate calls back with success and an optional error. Listed statuses give an error whose
// code is the status. Instapaper's 404 and Pocket's 500 fail without an error. Pocket's 401 and
// 503 suggestions differ from the ones presented after a send.
TEST_F(HttpSharerTest, AccountChecksByStatus)
{
    REQUIRE_PRIVATE_SECRET_SERVICE();
    setAccount(sharer("instapaper"), u"reader"_s, InstapaperPassword);
    setAccount(sharer("readitlater"), u"pocketeer"_s, u"s3cret/Pocket&"_s);
    setAccount(sharer("pinboard"), u"pinner"_s, u"pa/ss@word &co"_s);
    const QString ipFailed = u"Instapaper authentication failed."_s,
                  ipConn = u"Instapaper connection failed."_s;
    const QString pkFailed = u"Pocket authentication failed."_s, pkConn = u"Pocket connection failed."_s;
    const QString pbFailed = u"Pinboard authentication failed."_s, pbConn = u"Pinboard connection failed."_s;
    const QString later = u"The service encountered an error. Please try again later."_s;
    const CheckCase cases[] = {
        {"instapaper", 200, true, {}, {}},
        {"instapaper", 403, false, ipFailed, u"Invalid username or password."_s},
        {"instapaper", 500, false, ipConn, later},
        {"instapaper", 404, false, {}, {}},
        {"readitlater", 200, true, {}, {}},
        {"readitlater", 401, false, pkFailed, u"Your username and/or password is incorrect."_s},
        {"readitlater", 403, false, pkConn,
         u"Rate limit exceeded, please wait a little bit before resubmitting."_s},
        {"readitlater", 503, false, pkConn, u"Pocket's sync server is down for scheduled maintenance."_s},
        {"readitlater", 500, false, {}, {}},
        {"pinboard", 200, true, {}, {}},
        {"pinboard", 401, false, pbFailed, u"Invalid username or password."_s},
        {"pinboard", 502, false, pbConn, later},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(std::string(c.sharer) + " " + std::to_string(c.status));
        server.requests.clear();
        server.handler = [&](const HttpRequest&) { return HttpResponse{c.status, {}}; };
        std::optional<std::pair<bool, std::optional<Error>>> result;
        sharer(c.sharer)->authenticate([&](bool ok, const std::optional<Error>& e) { result = {ok, e}; });
        QEventLoop loop;
        // The callback runs only once the answer arrives, so events are processed until it has set
        // result.
        while (!result)
            loop.processEvents(QEventLoop::WaitForMoreEvents);
        EXPECT_EQ(result->first, c.success);
        EXPECT_EQ(result->second.has_value(), !c.description.isEmpty());
        if (result->second) {
            EXPECT_EQ(result->second->description, c.description);
            EXPECT_EQ(result->second->recoverySuggestion, c.suggestion);
            EXPECT_EQ(result->second->code, c.status);
        }
        ASSERT_EQ(server.requests.size(), 1);
    }
    // The requests of the three services.
    server.requests.clear();
    server.handler = [](const HttpRequest&) { return HttpResponse{200, {}}; };
    int answered = 0;
    // The three checks run at the same time, so their requests are matched by path rather than by
    // order.
    for (const char* id : {"instapaper", "readitlater", "pinboard"})
        sharer(id)->authenticate([&](bool, const std::optional<Error>&) { ++answered; });
    while (answered < 3)
        QEventLoop().processEvents(QEventLoop::WaitForMoreEvents);
    QMap<QByteArray, HttpRequest> byPath;
    for (const HttpRequest& r : std::as_const(server.requests))
        byPath.insert(r.path(), r);
    // Instapaper and Pocket carry their credentials in the query, escaped as in the send requests.
    // Pinboard carries them in Basic authorisation.
    EXPECT_EQ(byPath.value("/api/authenticate").query(), "username=reader&password=p%26ss%20w/rd-7Q");
    EXPECT_EQ(byPath.value("/v2/auth").query(),
              "username=pocketeer&password=s3cret/Pocket%26&apikey=q43c3H39O6927Ha079KF078mucl8T710");
    EXPECT_EQ(byPath.value("/v1/posts/get").basicCredentials(), "pinner:pa/ss@word &co");
}

// A missing user name, or a missing password where the service needs one, calls back before
// authenticate returns, with code 403 and no request. That is why called is checked without
// running an event loop.
TEST_F(HttpSharerTest, AccountChecksWithoutCredentialsAskForThemWithoutARequest)
{
    REQUIRE_PRIVATE_SECRET_SERVICE();
    const QString user = uniqueUser(u"nopass"_s);
    const struct
    {
        const char* sharer;
        QString user, description, suggestion;
    } cases[] = {
        {"instapaper", {}, u"Instapaper authentication failed."_s, u"Username is required."_s},
        {"readitlater", {}, u"Pocket authentication failed."_s, u"Username is required."_s},
        {"readitlater", user, u"Pocket authentication failed."_s, u"Password is required."_s},
        {"pinboard", {}, u"Pinboard authentication failed."_s, u"Username is required."_s},
        {"pinboard", user, u"Pinboard authentication failed."_s, u"Password is required."_s},
    };
    for (const auto& c : cases) {
        sharer(c.sharer)->setUserName(c.user);
        std::optional<Error> error;
        bool called = false;
        sharer(c.sharer)->authenticate([&](bool ok, const std::optional<Error>& e) {
            called = !ok;
            error = e;
        });
        ASSERT_TRUE(called);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description, c.description);
        EXPECT_EQ(error->recoverySuggestion, c.suggestion);
        EXPECT_EQ(error->code, 403);
    }
    EXPECT_TRUE(server.requests.isEmpty());
    // An Instapaper check without a password leaves the parameter out.
    sharer("instapaper")->setUserName(user);
    bool done = false;
    sharer("instapaper")->authenticate([&](bool, const std::optional<Error>&) { done = true; });
    while (!done)
        QEventLoop().processEvents(QEventLoop::WaitForMoreEvents);
    ASSERT_EQ(server.requests.size(), 1);
    // Without a password, Instapaper's check sends the user name alone.
    EXPECT_EQ(server.requests[0].query(), "username=" + user.toUtf8());
}

} // namespace
} // namespace quillfold::test
