/*
 * Runs the quillfold-cli binary as a child process against the fake HTTP server of SharingTest,
 * with a settings folder under the test's temporary directory. Each test chains runs: "set" points
 * a service at the server, "account set" feeds a password on stdin, and "check", "send" or
 * "autosubmit" then act on that state. Between runs the test opens the program's store directly to
 * add bookmarks or inspect services. Every run's stdout and stderr are checked for each password
 * in secrets.
 */
#include "SharingTestSupport.h"

#include "model/Queries.h"

#include <QProcess>

using namespace Qt::StringLiterals;

namespace quillfold::test {
namespace {

// quillfold-cli as a user runs it, against the fake services of this process, with its
// diagnostics on stderr so that they are checked too.
class SharingCliTest : public SharingTest
{
protected:
    // Exit code plus stdout and stderr decoded as UTF-8; status stays -1 only if never filled from
    // a process.
    struct Run
    {
        int status = -1;
        QString out, err;
    };

    Run cli(const QStringList& args, const QByteArray& input = {})
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The config home lives under m_dir, so keys written by one "set" run are seen by later
        // runs of the same test and nowhere else.
        env.insert(u"XDG_CONFIG_HOME"_s, m_dir.filePath(u"config"_s));
        env.insert(u"QUILLFOLD_VERBOSE"_s, u"1"_s);
        process.setProcessEnvironment(env);
        // The fake server answers from this event loop while the program runs.
        QEventLoop loop;
        QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
        process.start(QStringLiteral(QUILLFOLD_CLI_PATH), QStringList{u"--data-dir"_s, dataDir()} + args);
        process.write(input);
        // Closing stdin gives a program reading a password an end of input instead of waiting for
        // more.
        process.closeWriteChannel();
        // If the program failed to start, finished is never emitted and exec would never return.
        if (process.state() != QProcess::NotRunning)
            loop.exec();
        Run run{process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
        // Verbose logging goes to stderr, so it is also searched for the encoded form of each
        // password.
        for (const QString& secret : std::as_const(secrets)) {
            EXPECT_FALSE(run.out.contains(secret) || run.err.contains(secret) ||
                         run.err.contains(Sharer::encode(secret)))
                << "the output shows a password";
        }
        return run;
    }

    void setService(const char* key)
    {
        // ASSERT_EQ in a void helper only returns from the helper; the calling test goes on.
        ASSERT_EQ(cli({u"set"_s, QString::fromLatin1(key), QString::fromLatin1(server.baseURL())}).status, 0);
    }

    // A box "Reading" with bookmarks, put in the program's store between its runs.
    QStringList addReadingBox(int count)
    {
        // A run of the program comes before the direct insert, so the box lands in a store the
        // program has already opened.
        EXPECT_EQ(cli({u"info"_s}).status, 0);
        auto store = openContext();
        Box* reading = store->insert<Box>();
        reading->setName(u"Reading"_s);
        QStringList uuids;
        for (int i = 0; i < count; ++i) {
            auto* b = store->insert<Bookmark>();
            b->setBox(reading);
            b->setTitle(u"Article %1"_s.arg(i));
            b->setUrl(QUrl(u"https://example.org/article/%1"_s.arg(i)));
            // Returned in insert order, so uuids[0] is "Article 0".
            uuids << b->uuid();
        }
        EXPECT_TRUE(store->save().ok());
        return uuids;
    }
};

TEST_F(SharingCliTest, AccountSetStoresThePasswordAndCheckTestsIt)
{
    REQUIRE_PRIVATE_SECRET_SERVICE();
    const QString password = u"cli-Secret/9&x"_s;
    const QString user = uniqueUser(u"reader"_s);
    secrets << password;
    setService("InstapaperBaseURL");

    // The trailing newline is accepted here; the send test passes a password with none.
    Run set = cli({u"account"_s, u"set"_s, u"instapaper"_s, user}, password.toUtf8() + "\n");
    ASSERT_EQ(set.status, 0) << set.err.toStdString();

    server.handler = [](const HttpRequest&) { return HttpResponse{200, {}}; };
    Run check = cli({u"account"_s, u"check"_s, u"instapaper"_s});
    EXPECT_EQ(check.status, 0) << check.err.toStdString();
    EXPECT_EQ(check.out, u"Instapaper log in successfully tested.\n"_s);
    ASSERT_EQ(server.requests.size(), 1);
    // The '&' in the password is percent-encoded so it cannot split the query, while '/' stays as
    // is.
    EXPECT_EQ(server.requests[0].query(), "username=" + user.toUtf8() + "&password=cli-Secret/9%26x");

    server.handler = [](const HttpRequest&) { return HttpResponse{403, {}}; };
    check = cli({u"account"_s, u"check"_s, u"instapaper"_s});
    EXPECT_EQ(check.status, 1);
    EXPECT_TRUE(check.err.contains(u"Instapaper authentication failed. Invalid username or password."_s))
        << check.err.toStdString();

    // An unknown service is a usage error, exit status 2, not a failure status 1.
    EXPECT_EQ(cli({u"account"_s, u"set"_s, u"twitter"_s, user}).status, 2);
}

TEST_F(SharingCliTest, SendWaitsForTheBatchAndPrintsItsOutcome)
{
    REQUIRE_PRIVATE_SECRET_SERVICE();
    const QString password = u"pocket-Cli-Pass"_s;
    secrets << password;
    setService("PocketBaseURL");
    setService("InstapaperBaseURL");
    const QStringList uuids = addReadingBox(3);

    // Without an account the program refuses before any request reaches the server.
    Run refused = cli({u"send"_s, u"readitlater"_s, u"--box"_s, u"Reading"_s});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.contains(u"Please set up your \"Pocket\" account."_s))
        << refused.err.toStdString();
    EXPECT_TRUE(server.requests.isEmpty());

    ASSERT_EQ(cli({u"account"_s, u"set"_s, u"readitlater"_s, uniqueUser(u"p"_s)}, password.toUtf8()).status,
              0);
    server.handler = [](const HttpRequest&) { return HttpResponse{200, {}}; };
    Run sent = cli({u"send"_s, u"readitlater"_s, u"--box"_s, u"Reading"_s});
    EXPECT_EQ(sent.status, 0) << sent.err.toStdString();
    EXPECT_EQ(sent.out, u"Sent 3 bookmarks to Pocket.\n"_s);
    ASSERT_EQ(server.requests.size(), 1);
    EXPECT_EQ(server.requests[0].path(), "/v2/send");

    // By uuid, to a service that rejects the second request.
    server.requests.clear();
    ASSERT_EQ(cli({u"account"_s, u"set"_s, u"instapaper"_s, uniqueUser(u"i"_s)}, password.toUtf8()).status,
              0);
    // The request is recorded before the handler runs, so the first gets 201, the second (size 2)
    // gets 500, and no third is sent: one bookmark counted as sent.
    server.handler = [this](const HttpRequest&) {
        return server.requests.size() == 2 ? HttpResponse{500, {}} : HttpResponse{201, {}};
    };
    Run partly = cli({u"send"_s, u"instapaper"_s, uuids[0], uuids[1], uuids[2]});
    EXPECT_EQ(partly.status, 1);
    EXPECT_EQ(partly.out, u"Sent 1 bookmark to Instapaper.\n"_s);
    EXPECT_TRUE(partly.err.contains(
        u"quillfold-cli: Instapaper connection failed. The service encountered an error. Please try again later."_s))
        << partly.err.toStdString();
    EXPECT_EQ(server.requests.size(), 2);
    // The logged request shows the password masked.
    EXPECT_TRUE(partly.err.contains(u"password=****"_s));

    // An unknown uuid fails with status 1; naming no bookmark at all is a usage error, status 2.
    EXPECT_EQ(cli({u"send"_s, u"instapaper"_s, u"NO-SUCH-UUID"_s}).status, 1);
    EXPECT_EQ(cli({u"send"_s, u"instapaper"_s}).status, 2);
}

TEST_F(SharingCliTest, AutosubmitBindsTheBoxAndSwitchesOff)
{
    setService("InstapaperBaseURL");
    ASSERT_EQ(cli({u"account"_s, u"set"_s, u"instapaper"_s, uniqueUser(u"auto"_s)}).status, 0);
    // Zero bookmarks: only makes sure the program's store exists; the binding uses the Inbox.
    addReadingBox(0);
    Run on = cli({u"autosubmit"_s, u"instapaper"_s, u"--box"_s, u"Inbox"_s});
    ASSERT_EQ(on.status, 0) << on.err.toStdString();
    EXPECT_EQ(cli({u"get"_s, u"InstapaperAutoSubmit"_s}).out, u"YES\n"_s);
    {
        auto store = openContext();
        Service* service = Queries(*store).fetchServiceWithIdentifier(u"instapaper"_s);
        ASSERT_TRUE(service);
        ASSERT_TRUE(service->box());
        EXPECT_EQ(service->box()->uuid(), Queries(*store).fetchInbox()->uuid());
    }

    Run off = cli({u"autosubmit"_s, u"instapaper"_s, u"off"_s});
    ASSERT_EQ(off.status, 0) << off.err.toStdString();
    EXPECT_EQ(cli({u"get"_s, u"InstapaperAutoSubmit"_s}).out, u"NO\n"_s);
    {
        auto store = openContext();
        // Switching off removes the service record, not just its box.
        EXPECT_FALSE(Queries(*store).fetchServiceWithIdentifier(u"instapaper"_s));
    }
    // Email cannot autosubmit, and instapaper without --box or "off" is incomplete; both are usage
    // errors.
    EXPECT_EQ(cli({u"autosubmit"_s, u"email"_s, u"--box"_s, u"Inbox"_s}).status, 2);
    EXPECT_EQ(cli({u"autosubmit"_s, u"instapaper"_s}).status, 2);
}

} // namespace
} // namespace quillfold::test
