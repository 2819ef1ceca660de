/*
 * Tests how the login-item code maps the helper's installed path to the main program's path and
 * back, and how turning start at login on and off manages desktop entries in the user's autostart
 * folder. The fixture points XDG_CONFIG_HOME at a temporary folder and lays out a fake prefix with
 * bin and libexec paths, so every entry the code writes lands there. A subclass copies the built
 * helper into that prefix and replaces the program with a shell script that appends a line to a
 * record file. It then runs the helper as its own process and checks its stderr log and whether
 * the record appeared. SetUp saves each environment variable it changes and TearDown restores it.
 */
#include "app/platform/KLLoginItem.h"
#include "base/Log.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace quillfold;

namespace {

// Each case gives a helper path, the program path it should resolve to, and the one log line
// expected. An empty program means resolution fails, and each failure case has its own message.
// Installed prefixes map libexec/quillfold/quillfold-helper to bin/quillfold, and the build tree
// maps src/helper to src/ui.
TEST(LoginHelperPathRule, TheHelperFindsTheProgramItLiesBeside)
{
    struct Case
    {
        QString helper;
        QString program;
        QString logLine;
    };
    const Case cases[] = {
        {u"/usr/libexec/quillfold/quillfold-helper"_qs, u"/usr/bin/quillfold"_qs, {}},
        {u"/opt/qf/libexec/quillfold/quillfold-helper"_qs, u"/opt/qf/bin/quillfold"_qs, {}},
        {u"/home/u/qf/build/testing/src/helper/quillfold-helper"_qs,
         u"/home/u/qf/build/testing/src/ui/quillfold"_qs,
         {}},
        {u"/home/u/Downloads/quillfold-helper"_qs,
         {},
         u"LoginItems path not found (/home/u/Downloads/quillfold-helper)"_qs},
        {u"/libexec/quillfold/quillfold-helper"_qs,
         {},
         u"Path to main app not found (/libexec/quillfold/quillfold-helper)"_qs},
        {QString(), {}, u"Helper path not found ()"_qs},
    };
    for (const Case& c : cases) {
        QString line;
        // The second argument receives the log line, which stays empty for every case that
        // resolves.
        EXPECT_EQ(applicationPathForLoginHelper(c.helper, &line), c.program) << c.helper.toStdString();
        EXPECT_EQ(line, c.logLine) << c.helper.toStdString();
        // And the program finds its helper by the same rule.
        if (!c.program.isEmpty()) {
            // Only resolved cases are checked in reverse, so the program-to-helper rule must
            // produce exactly the helper path in the table.
            EXPECT_EQ(KLLoginItem::loginHelperBundleURL(c.program), c.helper);
        }
    }
}

// A fake installation (PREFIX/bin/quillfold and PREFIX/libexec/quillfold/quillfold-helper)
// and the user's autostart folder, both in a temporary folder.
class LoginItemTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Saved before it is overwritten so TearDown can put it back for later tests.
        m_savedConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", m_dir.filePath(u"config"_qs).toUtf8());
        m_program = m_dir.filePath(u"prefix/bin/quillfold"_qs);
        m_helper = m_dir.filePath(u"prefix/libexec/quillfold/quillfold-helper"_qs);
    }
    void TearDown() override { qputenv("XDG_CONFIG_HOME", m_savedConfig); }

    static void writeExecutable(const QString& path, const QByteArray& text)
    {
        // QFile does not create parent folders, so the folder chain is made first.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        file.close();
        // Adds owner execute and read to whatever permissions the new file got, so the script can
        // be run as a program.
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner | QFileDevice::ReadOwner);
    }
    void writeAutostart(const QString& name, const QString& exec)
    {
        // Both the folder and the file name come from KLLoginItem, so the test and the code under
        // test agree on where entries live.
        QDir().mkpath(KLLoginItem::autostartDirectory());
        QFile file(KLLoginItem::autostartDirectory() + u'/' + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Writes a minimal desktop entry whose Exec line is the given command line; the file is
        // closed when it goes out of scope.
        file.write(QString(u"[Desktop Entry]\nType=Application\nName=X\nExec=" + exec + u"\n").toUtf8());
    }
    QString autostart(const QString& name) const { return KLLoginItem::autostartDirectory() + u'/' + name; }

    // Removed with its contents when the fixture is destroyed, after TearDown has run.
    QTemporaryDir m_dir;
    QByteArray m_savedConfig;
    QString m_program, m_helper;
};

// The older entry, under oldEntryFileName, runs the program itself with --minimized. Migration
// must replace it with an entry for the helper and leave other programs' entries alone.
TEST_F(LoginItemTest, EnablingWritesTheHelperEntryAndRemovesTheOlderOne)
{
    writeExecutable(m_program, "#!/bin/sh\n");
    writeExecutable(m_helper, "#!/bin/sh\n");
    writeAutostart(KLLoginItem::oldEntryFileName(), m_program + u" --minimized");
    writeAutostart(u"other.desktop"_qs, u"/usr/bin/someone-else"_qs);
    EXPECT_TRUE(KLLoginItem::old_isInstalled(m_program));
    EXPECT_FALSE(KLLoginItem::isInstalled(m_program));

    LogCapture log;
    // Returns true because a migration took place. The log shows the old entry found, then
    // removed, then the helper enabled.
    EXPECT_TRUE(KLLoginItem::switchToLoginHelperIfRequired(m_program));
    EXPECT_EQ(log.lines(),
              (QStringList{u"Old school login item found"_qs, u"Removing previously installed login item"_qs,
                           u"Automatic startup is enabled for %1 (quillfold-helper)"_qs.arg(m_program)}));
    EXPECT_FALSE(QFile::exists(autostart(KLLoginItem::oldEntryFileName())));
    EXPECT_TRUE(QFile::exists(autostart(u"other.desktop"_qs))) << "other programs' entries stay";
    EXPECT_TRUE(KLLoginItem::isInstalled(m_program));
    EXPECT_FALSE(KLLoginItem::old_isInstalled(m_program));
    // installedItems lists the Exec command of each autostart entry, here the other program's
    // first and then the helper.
    EXPECT_EQ(KLLoginItem::installedItems(), (QStringList{u"/usr/bin/someone-else"_qs, m_helper}));

    // Nothing more to migrate at the next start.
    EXPECT_FALSE(KLLoginItem::switchToLoginHelperIfRequired(m_program));

    // Turning start at login off removes the helper entry and still reports success.
    EXPECT_TRUE(KLLoginItem::startAtLogin(m_program, false));
    EXPECT_FALSE(QFile::exists(KLLoginItem::helperEntryPath()));
    EXPECT_FALSE(KLLoginItem::isInstalled(m_program));
    EXPECT_TRUE(log.contains(u"Automatic startup is disabled for %1 (quillfold-helper)"_qs.arg(m_program)));
}

TEST_F(LoginItemTest, WithoutAHelperNothingIsRegistered)
{
    writeExecutable(m_program, "#!/bin/sh\n");
    LogCapture log;
    // With no helper file, nothing is registered and the result is false. The closing log line
    // still says enabled, but with an empty helper name.
    EXPECT_FALSE(KLLoginItem::startAtLogin(m_program, true));
    EXPECT_EQ(log.lines(), (QStringList{u"Helper at: \"%1\" doesn't exist!"_qs.arg(m_helper),
                                        u"Cannot find bundle id for login helper."_qs,
                                        u"Automatic startup is enabled for %1 ()"_qs.arg(m_program)}));
    EXPECT_FALSE(QFile::exists(KLLoginItem::helperEntryPath()));
    EXPECT_FALSE(KLLoginItem::isInstalled(m_program));
}

TEST_F(LoginItemTest, AnEntryTheUserSwitchedOffDoesNotCount)
{
    writeExecutable(m_program, "#!/bin/sh\n");
    writeExecutable(m_helper, "#!/bin/sh\n");
    ASSERT_TRUE(KLLoginItem::startAtLogin(m_program, true));
    QFile entry(KLLoginItem::helperEntryPath());
    ASSERT_TRUE(entry.open(QIODevice::Append));
    // An entry with Hidden=true is one the user has switched off, so isInstalled must ignore it
    // even though the file exists.
    entry.write("Hidden=true\n");
    entry.close();
    EXPECT_FALSE(KLLoginItem::isInstalled(m_program));
}

// The real helper program, copied into the fake installation, with a script standing in
// for the program that records each start.
class LoginHelperProgram : public LoginItemTest
{
protected:
    void SetUp() override
    {
        // The base SetUp must run first because it sets m_program and m_helper, which are used
        // below.
        LoginItemTest::SetUp();
        m_savedRuntime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toUtf8());
        m_record = m_dir.filePath(u"started.txt"_qs);
        // The script appends "started" to the record file, so the file's presence proves the
        // helper launched the program.
        writeExecutable(m_program,
                        QByteArray("#!/bin/sh\necho started >>'") + m_record.toUtf8() + QByteArray("'\n"));
        QDir().mkpath(QFileInfo(m_helper).absolutePath());
        // QUILLFOLD_HELPER is a compile-time path to the built helper. The copy goes where the
        // path rule expects it, beside the fake program.
        ASSERT_TRUE(QFile::copy(QStringLiteral(QUILLFOLD_HELPER), m_helper));
    }
    void TearDown() override
    {
        // Stops a lock holder a test left running before its runtime folder and variable go away.
        if (m_holder.state() != QProcess::NotRunning) {
            m_holder.kill();
            m_holder.waitForFinished();
        }
        qputenv("XDG_RUNTIME_DIR", m_savedRuntime);
        LoginItemTest::TearDown();
    }
    // Runs the helper and answers what it logged.
    QString runHelper(const QString& path)
    {
        QProcess helper;
        helper.start(path, {});
        // Allows the helper up to 20 seconds. The helper must exit normally with code 0 in every
        // case, and its stderr is returned for the checks.
        EXPECT_TRUE(helper.waitForFinished(20000));
        EXPECT_EQ(helper.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(helper.exitCode(), 0);
        return QString::fromUtf8(helper.readAllStandardError());
    }

    // Gives each test its own runtime folder, so a lock from another run cannot make the helper
    // think the program is already running.
    QTemporaryDir m_runtime;
    QByteArray m_savedRuntime;
    QString m_record;
    QProcess m_holder;
};

TEST_F(LoginHelperProgram, StartedAloneItStartsTheProgram)
{
    const QString log = runHelper(m_helper);
    EXPECT_TRUE(log.contains(u"quillfold-helper launched"_qs)) << log.toStdString();
    // Polls for up to 10 seconds, since the program can start after the helper has already exited.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_record), 10000);
    QFile record(m_record);
    ASSERT_TRUE(record.open(QIODevice::ReadOnly));
    // Exactly one line, so the program was started once.
    EXPECT_EQ(record.readAll(), "started\n");
}

TEST_F(LoginHelperProgram, WhileTheProgramRunsItOnlySaysSo)
{
    // The lock holder prints "ready" once it holds the lock. The helper then sees the program as
    // running, as the expected log line shows.
    m_holder.start(QStringLiteral(QUILLFOLD_LOCK_HOLDER), {});
    ASSERT_TRUE(m_holder.waitForReadyRead(10000));
    ASSERT_EQ(m_holder.readLine().trimmed(), "ready");

    const QString log = runHelper(m_helper);
    EXPECT_TRUE(log.contains(u"\"quillfold\" is already running!"_qs)) << log.toStdString();
    // Leaves time for a wrongly started program to write the record before its absence is checked.
    QTest::qWait(300);
    EXPECT_FALSE(QFile::exists(m_record));
}

TEST_F(LoginHelperProgram, CopiedElsewhereItStartsNothing)
{
    // A copy outside the prefix layout fails the path rule, so the helper only logs and starts
    // nothing.
    const QString stray = m_dir.filePath(u"Downloads/quillfold-helper"_qs);
    QDir().mkpath(QFileInfo(stray).absolutePath());
    ASSERT_TRUE(QFile::copy(m_helper, stray));
    const QString log = runHelper(stray);
    EXPECT_TRUE(log.contains(u"LoginItems path not found (%1)"_qs.arg(stray))) << log.toStdString();
    QTest::qWait(300);
    EXPECT_FALSE(QFile::exists(m_record));
}

} // namespace
