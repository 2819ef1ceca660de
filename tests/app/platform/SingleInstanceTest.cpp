/*
 * Tests SingleInstance, which guards a name with a lock file and a local socket under
 * XDG_RUNTIME_DIR, or in the temporary folder with the user id when that is unset. The process
 * that acquires the lock is primary and serves requests; later ones fail to acquire and forward
 * requests to it over the socket. The fixture points XDG_RUNTIME_DIR at a temporary folder and can
 * start a separate lock-holder program. That program prints "ready", then one line per request it
 * receives, and nextLine reads those lines. The tests cover forwarding, a lock left by a killed
 * process, a paused holder, and malformed requests.
 */
#include "app/platform/SingleInstance.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

using namespace quillfold;

namespace {

class SingleInstanceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_runtime.isValid());
        m_savedRuntime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toUtf8());
    }
    void TearDown() override
    {
        if (m_holder) {
            ::kill(pid_t(m_holder->processId()), SIGCONT);
            m_holder->kill();
            m_holder->waitForFinished();
        }
        qputenv("XDG_RUNTIME_DIR", m_savedRuntime);
    }

    // A separate process holding the lock (a real second process, as at a real start).
    void startHolder()
    {
        m_holder = std::make_unique<QProcess>();
        m_holder->start(QStringLiteral(QUILLFOLD_LOCK_HOLDER), {QStringLiteral("--name"), m_name});
        ASSERT_TRUE(m_holder->waitForStarted());
        ASSERT_EQ(nextLine(), QStringLiteral("ready"));
    }
    QString nextLine()
    {
        // Waits until a whole line is buffered. After 5 seconds of silence it returns "<nothing>",
        // so the comparison fails instead of hanging.
        while (!m_holder->canReadLine())
            if (!m_holder->waitForReadyRead(5000))
                return QStringLiteral("<nothing>");
        return QString::fromUtf8(m_holder->readLine()).trimmed();
    }

    QTemporaryDir m_runtime;
    QByteArray m_savedRuntime;
    QString m_name = QStringLiteral("quillfold-test");
    std::unique_ptr<QProcess> m_holder;
};

TEST_F(SingleInstanceTest, ALaterProcessHandsEachRequestToTheHolder)
{
    startHolder();
    SingleInstance second(m_name);
    // Failing to acquire is the normal outcome for a later process, and isRunningElsewhere then
    // says so.
    EXPECT_FALSE(second.acquire());
    EXPECT_TRUE(second.isRunningElsewhere());
    EXPECT_TRUE(QFile::exists(m_runtime.filePath(m_name + u".lock")));

    const QString schemeLink = QStringLiteral("quillfold-app:url=https%3A%2F%2Fexample.org%2Fa&title=A");
    EXPECT_TRUE(second.sendURL(schemeLink));
    EXPECT_EQ(nextLine(), u"url " + schemeLink);
    EXPECT_TRUE(second.sendReopen());
    EXPECT_EQ(nextLine(), QStringLiteral("reopen"));
    EXPECT_TRUE(second.sendToggle());
    EXPECT_EQ(nextLine(), QStringLiteral("toggle"));
    EXPECT_TRUE(second.sendSettingsChanged(QStringLiteral("ShowMainWindowShortcut")));
    EXPECT_EQ(nextLine(), QStringLiteral("settingsChanged ShowMainWindowShortcut"));
    EXPECT_EQ(
        second.sendAddURLs({QStringLiteral("https://a.example/"), QStringLiteral("https://b.example/")}, {}),
        std::optional<int>(2));
    EXPECT_EQ(nextLine(), QStringLiteral("addURLs 2"));
}

TEST_F(SingleInstanceTest, AHolderKilledBySigkillNeverBlocksTheNextStart)
{
    startHolder();
    ::kill(pid_t(m_holder->processId()), SIGKILL);
    m_holder->waitForFinished();
    // Dropped so that TearDown does not signal a process that is gone.
    m_holder.reset();
    // The dead holder's lock file and socket are still there.
    ASSERT_TRUE(QFile::exists(m_runtime.filePath(m_name + u".lock")));

    SingleInstance next(m_name);
    // Must succeed even though the dead holder's lock file is still there.
    ASSERT_TRUE(next.acquire()) << next.errorString().toStdString();
    EXPECT_TRUE(next.isPrimary());

    // And it is reachable: a request from another thread arrives here.
    QString received;
    QObject::connect(&next, &SingleInstance::urlReceived, [&](const QString& url) { received = url; });
    bool delivered = false;
    // Sent from another thread while QTRY keeps this thread's event loop running, where the
    // primary receives the request and emits urlReceived.
    std::thread sender(
        [&] { delivered = SingleInstance(m_name).sendURL(QStringLiteral("quillfold-app:url=x")); });
    QTRY_COMPARE_WITH_TIMEOUT(received, QStringLiteral("quillfold-app:url=x"), 5000);
    sender.join();
    EXPECT_TRUE(delivered);
}

TEST_F(SingleInstanceTest, AHolderThatDoesNotAnswerMakesTheRequestFail)
{
    startHolder();
    ::kill(pid_t(m_holder->processId()), SIGSTOP);
    SingleInstance second(m_name);
    EXPECT_FALSE(second.acquire());
    // The last argument is a timeout of 300 ms. The paused holder never answers, so the send fails
    // and leaves an error message.
    EXPECT_FALSE(second.sendReopen(300));
    EXPECT_FALSE(second.errorString().isEmpty());
    EXPECT_EQ(second.sendAddURLs({QStringLiteral("https://a.example/")}, {}, 300), std::nullopt);
}

TEST_F(SingleInstanceTest, RequestsThatAreNotOursAreAnsweredWithAnError)
{
    SingleInstance primary(m_name);
    ASSERT_TRUE(primary.acquire());
    QStringList urls;
    QObject::connect(&primary, &SingleInstance::urlReceived, [&](const QString& url) { urls.append(url); });

    const QString socketPath = primary.socketPath();
    // 100 × 1024 = 102400 letters after the prefix. This request must still be read whole and
    // delivered unchanged.
    const QString longArgument = u"quillfold-app:url=" + QString(100 * 1024, u'a');
    // One JSON object per line. In order: not JSON, a JSON array, an unknown kind, a url request
    // with no url, and a valid url request.
    const QList<QByteArray> requests = {
        "this is not json\n",
        "[1,2,3]\n",
        "{\"kind\":\"shutdown\"}\n",
        "{\"kind\":\"url\"}\n",
        QJsonDocument(QJsonObject{{QStringLiteral("kind"), QStringLiteral("url")},
                                  {QStringLiteral("url"), longArgument}})
                .toJson(QJsonDocument::Compact) +
            '\n',
    };
    QList<QJsonObject> answers;
    bool done = false;
    std::thread client([&] {
        for (const QByteArray& request : requests) {
            // Each request uses a new connection and reads back one JSON answer line. If a
            // connection fails the loop stops, so the answer count below catches it.
            QLocalSocket socket;
            socket.connectToServer(socketPath);
            if (!socket.waitForConnected(5000))
                break;
            socket.write(request);
            socket.waitForBytesWritten(5000);
            while (!socket.canReadLine() && socket.waitForReadyRead(5000)) {
            }
            answers.append(QJsonDocument::fromJson(socket.readLine()).object());
        }
        done = true;
    });
    // The main thread must keep its event loop running for the primary to answer, which QTRY does
    // while it waits for the client.
    QTRY_VERIFY_WITH_TIMEOUT(done, 20000);
    client.join();

    ASSERT_EQ(answers.size(), requests.size());
    // The first four requests must be refused with ok false and a non-empty error.
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(answers[i].value(QStringLiteral("ok")).toBool()) << i;
        EXPECT_FALSE(answers[i].value(QStringLiteral("error")).toString().isEmpty()) << i;
    }
    EXPECT_TRUE(answers[4].value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(urls, QStringList{longArgument});
}

TEST_F(SingleInstanceTest, WithoutARuntimeFolderTheLockIsPerUserInTheTemporaryFolder)
{
    qunsetenv("XDG_RUNTIME_DIR");
    SingleInstance instance(m_name);
    // For example, with a temporary folder of /tmp and user id 1000 this is
    // /tmp/quillfold-test-1000.lock.
    EXPECT_EQ(instance.lockFilePath(),
              QDir::tempPath() + u'/' + m_name + u'-' + QString::number(::getuid()) + u".lock");
    EXPECT_TRUE(instance.socketPath().endsWith(u".socket"));
}

} // namespace
