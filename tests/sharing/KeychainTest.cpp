/*
 * Tests how sharers keep passwords in the Secret Service. Items are keyed by service and user
 * name. A password written by one process is read by another through child runs of this test
 * program, and passwords never reach the settings file. Three more fixtures run only in particular
 * environments: no Secret Service, a locked keyring, and a service that never answers. Each must
 * leave no password and a failed store, without hanging. CountingStore wraps the real store to
 * count writes.
 */
#include "SharingTestSupport.h"

#include "sharing/Keychain.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QProcess>

using namespace Qt::StringLiterals;

namespace quillfold::test {
namespace {

// The real Secret Service, with every write counted.
class CountingStore : public SecretStore
{
public:
    std::optional<QByteArray> read(const QString& service, const QString& account) override
    {
        return real.read(service, account);
    }
    bool write(const QString& service, const QString& account, const QByteArray& data) override
    {
        // The count goes up before the real write, so attempts are counted whether or not they
        // succeed.
        ++writes;
        return real.write(service, account, data);
    }
    bool remove(const QString& service, const QString& account) override
    {
        return real.remove(service, account);
    }

    KeychainSecretStore real;
    int writes = 0;
};

QByteArray hashed(const QString& password)
{
    // A child's answer for a found item is compared with this: "found " followed by the SHA-256
    // hex of the password's UTF-8 bytes.
    return "found " + QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Sha256).toHex();
}

// Runs this test program as a second process that sets or gets one keychain item.
QByteArray child(const QStringList& args, const QByteArray& input = {},
                 const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(env);
    // The child is told its role by --keychain-child and then gets the command and arguments. The
    // password arrives on standard input, which is closed so the child sees its end.
    process.start(QCoreApplication::applicationFilePath(), QStringList{u"--keychain-child"_s} + args);
    process.write(input);
    process.closeWriteChannel();
    // Waits up to 30 seconds. A timeout or a nonzero exit fails the calling test, but the trimmed
    // output is returned either way.
    EXPECT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitCode(), 0);
    return process.readAllStandardOutput().trimmed();
}

class KeychainTest : public SharingTest
{
};

TEST_F(KeychainTest, PasswordsTravelBetweenProcessesUnderServiceAndUserName)
{
    REQUIRE_PRIVATE_SECRET_SERVICE();
    const QString user = uniqueUser(u"reader"_s);
    const QString first = u"Ünïcode pass/word & more"_s, second = u"second-Secret-9"_s;
    secrets << first << second;

    // An item stored by a child under instapaper and the user is read here, and one set here is
    // read back by a child.
    EXPECT_EQ(child({u"set"_s, u"instapaper"_s, user}, first.toUtf8()), "stored");
    Sharer* instapaper = sharer("instapaper");
    instapaper->setUserName(user);
    EXPECT_EQ(instapaper->password(), first);

    EXPECT_TRUE(instapaper->setPassword(second));
    EXPECT_EQ(child({u"get"_s, u"instapaper"_s, user}), hashed(second));
    // The same user name at another service is another item.
    EXPECT_EQ(child({u"get"_s, u"pinboard"_s, user}), "none");

    // A process without any Secret Service sees no password, and comes back.
    QProcessEnvironment isolated = QProcessEnvironment::systemEnvironment();
    // The bus address leads to a path that does not exist and DISPLAY is removed, so the child
    // reaches no Secret Service and answers "none".
    isolated.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, u"unix:path=/nonexistent/quillfold-test-bus"_s);
    isolated.remove(u"DISPLAY"_s);
    EXPECT_EQ(child({u"get"_s, u"instapaper"_s, user}, {}, isolated), "none");
}

TEST_F(KeychainTest, NoUserNameMeansNoPasswordWhateverTheKeychainHolds)
{
    REQUIRE_PRIVATE_SECRET_SERVICE();
    Sharer* pinboard = sharer("pinboard");
    pinboard->setUserName(QString());
    // With an empty user name the child stores nothing, no password is read and setPassword fails.
    EXPECT_EQ(child({u"set"_s, u"pinboard"_s, QString()}, "x"), "failed");
    EXPECT_FALSE(pinboard->password());
    EXPECT_FALSE(pinboard->setPassword(u"never-stored-5"_s));
}

TEST_F(KeychainTest, SettingTheSamePasswordAgainWritesNothing)
{
    REQUIRE_PRIVATE_SECRET_SERVICE();
    CountingStore store;
    services->setSecretStore(&store);
    Sharer* pocket = sharer("readitlater");
    pocket->setUserName(uniqueUser(u"pocketeer"_s));
    secrets << u"pocket-Pass-1"_s << u"pocket-Pass-2"_s;

    // Setting an unchanged password returns true without writing, so the write count goes 1, 1, 2.
    EXPECT_TRUE(pocket->setPassword(u"pocket-Pass-1"_s));
    EXPECT_EQ(store.writes, 1);
    EXPECT_TRUE(pocket->setPassword(u"pocket-Pass-1"_s));
    EXPECT_EQ(store.writes, 1);
    EXPECT_TRUE(pocket->setPassword(u"pocket-Pass-2"_s));
    EXPECT_EQ(store.writes, 2);
    EXPECT_EQ(pocket->password(), u"pocket-Pass-2"_s);
    // The store is a local, so it is uninstalled before it goes out of scope.
    services->setSecretStore(nullptr);
}

TEST_F(KeychainTest, AbsentPasswordEmptiesAnItemButCannotCreateOne)
{
    REQUIRE_PRIVATE_SECRET_SERVICE();
    Sharer* instapaper = sharer("instapaper");
    const QString withItem = uniqueUser(u"with"_s), without = uniqueUser(u"without"_s);
    secrets << u"to-be-emptied-3"_s;

    instapaper->setUserName(withItem);
    ASSERT_TRUE(instapaper->setPassword(u"to-be-emptied-3"_s));
    // nullopt on an account that has an item keeps the item with an empty password, so password()
    // gives "" rather than nullopt, and nothing is logged.
    EXPECT_TRUE(instapaper->setPassword(std::nullopt));
    EXPECT_EQ(instapaper->password(), u""_s);
    EXPECT_FALSE(logs.contains(u"Adding password to Keychain failed!"_s));

    instapaper->setUserName(without);
    // With no item to empty, setPassword fails, logs the failure, and password() stays nullopt.
    EXPECT_FALSE(instapaper->setPassword(std::nullopt));
    EXPECT_TRUE(logs.contains(u"Adding password to Keychain failed!"_s));
    EXPECT_FALSE(instapaper->password());

    // Switching back shows the first account's item again.
    instapaper->setUserName(withItem);
    EXPECT_EQ(instapaper->password(), u""_s);
}

TEST_F(KeychainTest, PasswordsStayOutOfTheSettingsFile)
{
    REQUIRE_PRIVATE_SECRET_SERVICE();
    Sharer* pinboard = sharer("pinboard");
    setAccount(pinboard, uniqueUser(u"pinner"_s), u"settings-Never-8"_s);
    // sync writes the settings to disk, so the file shows the user name key but not the password
    // text.
    settings().sync();
    QFile file(settings().fileName());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray contents = file.readAll();
    EXPECT_TRUE(contents.contains("pinboardUserName"));
    EXPECT_FALSE(contents.contains("settings-Never-8"));
}

// Without any Secret Service on the bus (ctest runs these with a bus address that leads
// nowhere): no password, a failed store, and no hang.
class NoSecretService : public SharingTest
{
protected:
    void SetUp() override
    {
        // Skipped unless QUILLFOLD_NO_SECRET_SERVICE is exactly "1". GTEST_SKIP returns from SetUp
        // before the base setup runs.
        if (qgetenv("QUILLFOLD_NO_SECRET_SERVICE") != "1")
            GTEST_SKIP() << "runs only in the no-Secret-Service environment of ctest";
        SharingTest::SetUp();
    }
};

TEST_F(NoSecretService, SharersSeeNoPasswordAndSendNothingThatNeedsOne)
{
    Sharer* pocket = sharer("readitlater");
    pocket->setUserName(u"pocketeer"_s);
    EXPECT_FALSE(pocket->setPassword(u"unstorable-4"_s));
    EXPECT_TRUE(logs.contains(u"Adding password to Keychain failed!"_s));
    EXPECT_FALSE(pocket->password());
    // Pocket needs a password, so its account is invalid and send returns false.
    EXPECT_FALSE(pocket->isValidAccount());
    EXPECT_FALSE(pocket->send(bookmarks(1)));

    std::optional<Error> error;
    // authenticate calls back at once with a password error and sends no request. The unstorable
    // password never appears in the logs.
    pocket->authenticate([&](bool, const std::optional<Error>& e) { error = e; });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->recoverySuggestion, u"Password is required."_s);
    EXPECT_TRUE(server.requests.isEmpty());
    EXPECT_FALSE(logsMention(u"unstorable-4"_s));

    // Instapaper needs no password and still sends.
    server.handler = [](const HttpRequest&) { return HttpResponse{201, {}}; };
    // Instapaper sends with a user name alone, and its request body carries no password parameter.
    Sharer* instapaper = sharer("instapaper");
    instapaper->setUserName(u"reader"_s);
    sendAndWait(instapaper, bookmarks(1));
    ASSERT_EQ(server.requests.size(), 1);
    EXPECT_FALSE(server.requests[0].body.contains("password"));
}

// A keyring that is locked and cannot prompt refuses: the same outcome as none.
class LockedSecretService : public SharingTest
{
protected:
    void SetUp() override
    {
        // Skipped unless privateSecretService() reports "locked".
        if (privateSecretService() != "locked")
            GTEST_SKIP() << "runs only under run-with-secret-service.sh --locked";
        SharingTest::SetUp();
    }
};

TEST_F(LockedSecretService, StoringFailsAndThereIsNoPassword)
{
    Sharer* pinboard = sharer("pinboard");
    pinboard->setUserName(u"pinner"_s);
    EXPECT_FALSE(pinboard->setPassword(u"locked-out-6"_s));
    EXPECT_TRUE(logs.contains(u"Adding password to Keychain failed!"_s));
    EXPECT_FALSE(pinboard->password());
    EXPECT_FALSE(pinboard->isValidAccount());
    EXPECT_FALSE(logsMention(u"locked-out-6"_s));
}

// A Secret Service that takes every call and never answers, as a keyring waiting on an
// unlock prompt nobody sees.
class SilentSecretService : public SharingTest
{
protected:
    class Silent : public QDBusVirtualObject
    {
    public:
        QString introspect(const QString&) const override { return {}; }
        // Every D-Bus call under the registered path is counted and claimed as handled, but no
        // reply is ever sent, so callers wait until their own limit.
        bool handleMessage(const QDBusMessage&, const QDBusConnection&) override
        {
            ++calls;
            return true;
        }
        int calls = 0;
    };

    void SetUp() override
    {
        if (privateSecretService() != "none")
            GTEST_SKIP() << "runs only under run-with-secret-service.sh --no-keyring";
        SharingTest::SetUp();
        QDBusConnection bus = QDBusConnection::sessionBus();
        // Silent is registered for the root path and all subpaths, and the Secret Service bus name
        // is claimed, so calls meant for that service land here.
        ASSERT_TRUE(bus.registerVirtualObject(u"/"_s, &silent, QDBusConnection::SubPath));
        ASSERT_TRUE(bus.registerService(u"org.freedesktop.secrets"_s));
    }

    Silent silent;
};

TEST_F(SilentSecretService, GivesUpInsteadOfWaiting)
{
    // A store with its own shorter wait is installed in place of the default, so each call gives
    // up instead of blocking the test.
    KeychainSecretStore impatient(500);
    services->setSecretStore(&impatient);
    Sharer* pinboard = sharer("pinboard");
    pinboard->setUserName(u"pinner"_s);

    EXPECT_FALSE(pinboard->password());
    EXPECT_FALSE(pinboard->setPassword(u"unanswered-2"_s));
    EXPECT_TRUE(logs.contains(u"Adding password to Keychain failed!"_s));
    EXPECT_TRUE(logs.contains(u"The keychain did not answer within 1 seconds"_s));
    // The calls did reach the service.
    EXPECT_GT(silent.calls, 0);
    EXPECT_FALSE(pinboard->isValidAccount());
    // The store is a local, so it is uninstalled before it is destroyed.
    services->setSecretStore(nullptr);
}

} // namespace
} // namespace quillfold::test
