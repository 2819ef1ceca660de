#pragma once

#include "../model/ModelTestSupport.h"
#include "FakeHttpServer.h"

#include "base/Log.h"
#include "base/NotificationCenter.h"
#include "model/Store.h"
#include "sharing/SharedServices.h"

#include <QEventLoop>
#include <QUuid>

#include <gtest/gtest.h>

// Readable QStrings in failure messages.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace quillfold::test {

// Keychain tests run inside the private session of run-with-secret-service.sh, never
// against the keyring of the person running them.
inline QByteArray privateSecretService()
{
    return qgetenv("QUILLFOLD_PRIVATE_SECRET_SERVICE");
}

#define REQUIRE_PRIVATE_SECRET_SERVICE()                                                                     \
    do {                                                                                                     \
        if (::quillfold::test::privateSecretService() != "unlocked")                                         \
            GTEST_SKIP()                                                                                     \
                << "needs the private Secret Service: run through ctest (run-with-secret-service.sh)";       \
    } while (false)

// A user name of its own for each test: keychain items outlive a test.
inline QString uniqueUser(const QString& prefix)
{
    return prefix + u'-' + QUuid::createUuid().toString(QUuid::Id128).left(12);
}

// A base address where nothing listens: requests fail with "connection refused".
inline QString closedPortURL()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

class RecordingPresenter : public ErrorPresenter
{
public:
    bool displayError(const Error& error) override
    {
        errors << error;
        return false;
    }
    QList<Error> errors;
};

class RecordingNotifier : public UserNotifier
{
public:
    struct Note
    {
        QString title, description, name;
    };
    void notifyWithTitle(const QString& title, const QString& description, const QString& name,
                         const QVariantMap&) override
    {
        notes << Note{title, description, name};
    }
    QList<Note> notes;
};

// A store, settings pointing every service at a fake server, a registry of its own, and
// every error, notification and log line recorded.
class SharingTest : public ModelTest
{
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        for (const char* key : {"InstapaperBaseURL", "PocketBaseURL", "PinboardBaseURL", "ShortenerBaseURL"})
            settings().setValue(QString::fromLatin1(key), QString::fromLatin1(server.baseURL()));
        services = std::make_unique<SharedServices>();
        services->setErrorPresenter(&presenter);
        QObject::connect(services.get(), &SharedServices::batchEnded, &receiver,
                         [this](Sharer*, const BatchOutcome& outcome) { outcomes << outcome; });
        NotificationCenter::defaultCenter().observe(
            QString::fromUtf16(SharerDidFinishSuccessfully), &receiver,
            [this](const QObject* sender, const QVariantMap& info) { posted << qMakePair(sender, info); });
        setUserNotifier(&notifier);
        context = openContext();
        box = context->insert<Box>();
        box->setName(QStringLiteral("Reading"));
    }
    void TearDown() override
    {
        // Whatever the test did, no log line may carry a password in any form a request
        // carried it.
        for (const QString& secret : std::as_const(secrets)) {
            for (const QString& form :
                 {secret, Sharer::encode(secret), QString::fromLatin1(QUrl::toPercentEncoding(secret))})
                EXPECT_FALSE(logsMention(form)) << "a log line shows a password";
        }
        setUserNotifier(nullptr);
        ModelTest::TearDown();
    }

    Bookmark* bookmark(const QString& title, const QString& url, const QString& note = {},
                       const QStringList& tags = {})
    {
        auto* b = context->insert<Bookmark>();
        b->setBox(box);
        b->setTitle(title);
        if (!url.isEmpty())
            b->setUrl(QUrl(url));
        if (!note.isEmpty())
            b->setNote(note);
        if (!tags.isEmpty())
            b->setTagStrings(tags);
        return b;
    }
    QList<Bookmark*> bookmarks(int count)
    {
        QList<Bookmark*> list;
        for (int i = 0; i < count; ++i)
            list << bookmark(QStringLiteral("Page %1").arg(i),
                             QStringLiteral("https://example.org/%1").arg(i));
        return list;
    }
    Sharer* sharer(const char* identifier)
    {
        return services->sharerWithIdentifier(QString::fromLatin1(identifier));
    }

    // Stores the account in the settings and the private keychain.
    void setAccount(Sharer* s, const QString& user, const std::optional<QString>& password)
    {
        s->setUserName(user);
        if (password) {
            secrets << *password;
            ASSERT_TRUE(s->setPassword(password));
        }
    }

    // Sends and waits until every batch ended.
    void sendAndWait(Sharer* s, const QList<Bookmark*>& list)
    {
        s->send(list);
        services->waitUntilIdle();
    }

    // The uuids of each entry of the last posted notification.
    QList<QStringList> lastSentObjects() const
    {
        QList<QStringList> result;
        if (posted.isEmpty())
            return result;
        for (const QVariant& entry : posted.last().second.value(QStringLiteral("sentObjects")).toList())
            result << entry.toStringList();
        return result;
    }

    // Whether any captured log line contains the text.
    bool logsMention(const QString& text) const { return logs.containsSubstring(text); }

    LogCapture logs;
    FakeHttpServer server;
    RecordingPresenter presenter;
    RecordingNotifier notifier;
    QObject receiver;
    std::unique_ptr<SharedServices> services;
    std::unique_ptr<ObjectContext> context;
    Box* box = nullptr;
    QList<BatchOutcome> outcomes;
    QStringList secrets;
    QList<QPair<const QObject*, QVariantMap>> posted;
};

} // namespace quillfold::test
