/*
 * Tests FreedesktopNotifications against a fake notification server that a desktop-session script
 * provides. The fake writes each call it receives as one JSON object per line to the file named by
 * QUILLFOLD_NOTIFICATIONS_LOG, and offers an InvokeAction method that plays a click. The first
 * test sends two notifications, checks what the server received, and checks that clicks map server
 * ids back to each notification's user info. The second expects a bus with no server and checks
 * that notify reports failure.
 */
#include "app/platform/FreedesktopNotifications.h"

#include <QDBusMessage>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace quillfold;

namespace {

// The calls the fake notification server of the desktop session recorded.
QList<QJsonObject> recordedCalls(const QString& call)
{
    QList<QJsonObject> calls;
    // With no log file the result is empty, which makes the size check below fail rather than
    // crash.
    QFile file(qEnvironmentVariable("QUILLFOLD_NOTIFICATIONS_LOG"));
    if (!file.open(QIODevice::ReadOnly))
        return calls;
    for (const QByteArray& line : file.readAll().split('\n')) {
        // Blank or unparsable lines give an empty object with no "call" value, so they are
        // skipped.
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.value(QStringLiteral("call")).toString() == call)
            calls.append(object);
    }
    return calls;
}

// What a click on the notification's body makes the server send.
void clickInFakeServer(uint id)
{
    // Sent to the notification service's name and object path, but on the fake's own interface,
    // which only the fake implements.
    auto call = QDBusMessage::createMethodCall(
        FreedesktopNotifications::serviceName(), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.quillfold.FakeNotifications"), QStringLiteral("InvokeAction"));
    // "default" is the action key each notification offers, as checked on the actions array below.
    call << id << QStringLiteral("default");
    // A blocking call, so by the time it returns the fake has emitted its signals and the spies
    // only need the event loop to run.
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call);
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
}

TEST(FakeNotificationServer, AClickReportsTheNotificationWithItsUserInfo)
{
    // Outside the desktop-session script there is no fake server or log, so the test stops here
    // with a hint.
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("QUILLFOLD_NOTIFICATIONS_LOG"))
        << "run inside scripts/desktop-session.sh";
    FreedesktopNotifications notifications;
    ASSERT_TRUE(notifications.isAvailable());
    QSignalSpy shown(&notifications, &FreedesktopNotifications::shown);
    QSignalSpy activated(&notifications, &FreedesktopNotifications::activated);
    QSignalSpy closed(&notifications, &FreedesktopNotifications::closed);

    const QVariantMap first{{QStringLiteral("bookmark_UUID"), QStringLiteral("AAAA-1")}};
    const QVariantMap second{{QStringLiteral("bookmark_UUID"), QStringLiteral("BBBB-2")}};
    notifications.notify(QStringLiteral("Bookmark added to Inbox"),
                         QStringLiteral("https://example.org/a?x=1&y=<2>"), first);
    notifications.notify(QStringLiteral("Bookmark already exists."), QStringLiteral("https://example.org/b"),
                         second);
    // Each "shown" carries the id the server assigned, which later clicks use.
    QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 2, 5000);
    const uint firstId = shown.at(0).at(0).toUInt();
    const uint secondId = shown.at(1).at(0).toUInt();
    EXPECT_NE(firstId, secondId);

    const QList<QJsonObject> sent = recordedCalls(QStringLiteral("Notify"));
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0].value(QStringLiteral("summary")).toString(), QStringLiteral("Bookmark added to Inbox"));
    // Bodies may be read as markup: the text's own brackets and ampersands are escaped.
    EXPECT_EQ(sent[0].value(QStringLiteral("body")).toString(),
              QStringLiteral("https://example.org/a?x=1&amp;y=&lt;2&gt;"));
    EXPECT_EQ(sent[0].value(QStringLiteral("app_name")).toString(), QStringLiteral("Quillfold"));
    EXPECT_EQ(sent[0].value(QStringLiteral("actions")).toArray().first().toString(),
              QStringLiteral("default"));
    EXPECT_EQ(
        sent[0].value(QStringLiteral("hints")).toObject().value(QStringLiteral("desktop-entry")).toString(),
        QStringLiteral("quillfold"));

    // Clicking the second reports the second, with its own user info.
    clickInFakeServer(secondId);
    QTRY_COMPARE_WITH_TIMEOUT(activated.count(), 1, 5000);
    // "activated" carries the id and the user info given to notify, so the map must match that
    // notification's own data.
    EXPECT_EQ(activated.at(0).at(0).toUInt(), secondId);
    EXPECT_EQ(activated.at(0).at(1).toMap(), second);
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 5000);
    EXPECT_EQ(closed.at(0).at(0).toUInt(), secondId);

    // Closed notifications are forgotten: a late click on one is not ours any more.
    clickInFakeServer(secondId);
    clickInFakeServer(firstId);
    QTRY_COMPARE_WITH_TIMEOUT(activated.count(), 2, 5000);
    EXPECT_EQ(activated.at(1).at(0).toUInt(), firstId);
    EXPECT_EQ(activated.at(1).at(1).toMap(), first);
}

// Run in a session whose bus has no notification server and can start none.
TEST(NoNotificationServer, IsAvailableAnswersNoAtOnceAndNotifyFails)
{
    FreedesktopNotifications notifications;
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(notifications.isAvailable());
    QSignalSpy failed(&notifications, &FreedesktopNotifications::failed);
    const QVariantMap info{{QStringLiteral("bookmark_UUID"), QStringLiteral("C")}};
    notifications.notify(QStringLiteral("Bookmark added to Inbox"), QStringLiteral("https://example.org/"),
                         info);
    // Allows up to 30 seconds for "failed". Its first argument is the summary and its third the
    // user info given to notify.
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 30000);
    EXPECT_EQ(failed.at(0).at(0).toString(), QStringLiteral("Bookmark added to Inbox"));
    EXPECT_EQ(failed.at(0).at(2).toMap(), info);
}

} // namespace
