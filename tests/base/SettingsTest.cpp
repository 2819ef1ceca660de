/*
 * Exercises Settings against a configuration file in a fresh temporary directory per test: bundled
 * defaults, the typed getters, a stored value shadowing a registered default, persistence across
 * instances and processes, and tolerance of unparsable stored text. A value only carries over when
 * a test opens the same file again. The same binary also acts as the writing child in the
 * cross-process test, chosen by an environment variable.
 */
#include "base/Log.h"
#include "base/Paths.h"
#include "base/PropertyList.h"
#include "base/Settings.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace quillfold;

namespace {

class SettingsTest : public ::testing::Test
{
protected:
    // Each test has its own QTemporaryDir, so this file is absent unless writeFile puts it there
    // first.
    QString path() const { return m_dir.filePath(u"Quillfold.conf"_s); }
    // Must run before a Settings is built on the path so that instance reads this text; a failed
    // ASSERT leaves only this helper, not the test.
    void writeFile(const QByteArray& text)
    {
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    QTemporaryDir m_dir;
};

TEST_F(SettingsTest, BundledDefaultsCoverEveryKnownKeyWithItsType)
{
    Settings settings(path());
    ASSERT_TRUE(settings.registerDefaultsFromFile(QStringLiteral(QUILLFOLD_RESOURCES_DIR "/defaults.plist")));
    const QVariantMap defaults = settings.registeredDefaults();
    // Keys that deliberately have no default: state written by the program itself,
    // and the hot key, which stays off until the user records one.
    const QStringList noDefault = {u"ShowMainWindowShortcut"_s, u"SecurityScopedBookmarks"_s,
                                   u"CloudLastSyncDate"_s,      u"CloudNextSyncDate"_s,
                                   u"CloudLastError"_s,         u"FirstLaunchDate"_s};
    // Every known key either has a default that converts to its declared type, or is one of the
    // listed keys that must have none.
    for (const auto& d : knownSettings()) {
        SCOPED_TRACE(d.key.toStdString());
        if (noDefault.contains(d.key)) {
            EXPECT_FALSE(defaults.contains(d.key));
            continue;
        }
        ASSERT_TRUE(defaults.contains(d.key));
        EXPECT_TRUE(convertSettingValue(defaults.value(d.key), d.type).has_value());
    }
    // The reverse check: a default for a key not in knownSettings would read as SettingType::Any.
    for (const QString& key : defaults.keys())
        EXPECT_NE(settingType(key), SettingType::Any) << key.toStdString() << " is not a known setting";

    EXPECT_TRUE(settings.boolForKey(u"CheckForDuplicates"_s));
    EXPECT_EQ(settings.integerForKey(u"MaxConcurrentConnectionsCount"_s), 4);
    EXPECT_EQ(settings.doubleForKey(u"CloudSyncTimeInterval"_s), 900.0);
}

TEST_F(SettingsTest, KeyWithoutValueReadsAsZeroValue)
{
    // With no defaults registered and no file, each getter returns its type's empty value: false,
    // zero, a null string, an invalid date, an empty map.
    Settings settings(path());
    EXPECT_FALSE(settings.boolForKey(u"LoadFavicons"_s));
    EXPECT_EQ(settings.integerForKey(u"SearchCategory"_s), 0);
    EXPECT_TRUE(settings.stringForKey(u"pinboardUserName"_s).isNull());
    EXPECT_FALSE(settings.dateForKey(u"CloudLastSyncDate"_s).isValid());
    EXPECT_TRUE(settings.dictionaryForKey(u"ShowMainWindowShortcut"_s).isEmpty());
}

TEST_F(SettingsTest, StoredValueWinsOverDefaultAndRemovalRestoresIt)
{
    Settings settings(path());
    settings.registerDefaults({{u"SearchCategory"_s, 2}});
    EXPECT_EQ(settings.integerForKey(u"SearchCategory"_s), 2);
    settings.setInteger(u"SearchCategory"_s, 4);
    EXPECT_EQ(settings.integerForKey(u"SearchCategory"_s), 4);
    // Removing the stored value exposes the registered default again rather than the zero value.
    settings.removeObjectForKey(u"SearchCategory"_s);
    EXPECT_EQ(settings.integerForKey(u"SearchCategory"_s), 2);
}

TEST_F(SettingsTest, EveryTypeSurvivesANewInstance)
{
    const QDateTime when = QDateTime::fromString(u"2026-03-31T10:15:30.250Z"_s, Qt::ISODateWithMs);
    const QVariantMap shortcut{{u"hotKeyCode"_s, 11}, {u"hotKeyFlags"_s, 768}};
    {
        Settings settings(path());
        settings.setBool(u"AlwaysOnTop"_s, true);
        settings.setInteger(u"MainWindowBackground"_s, 7);
        settings.setValue(u"CloudSyncTimeInterval"_s, 1800.5);
        settings.setValue(u"pinboardUserName"_s, u"zoë = \"x\"; [y]"_s);
        settings.setValue(u"CloudLastSyncDate"_s, when);
        settings.setValue(u"sourceListSelection"_s, QByteArray("\x00\x01\xff", 3));
        settings.setValue(u"ShowMainWindowShortcut"_s, shortcut);
    }
    Settings again(path());
    EXPECT_TRUE(again.boolForKey(u"AlwaysOnTop"_s));
    EXPECT_EQ(again.integerForKey(u"MainWindowBackground"_s), 7);
    EXPECT_EQ(again.doubleForKey(u"CloudSyncTimeInterval"_s), 1800.5);
    EXPECT_EQ(again.stringForKey(u"pinboardUserName"_s), u"zoë = \"x\"; [y]"_s);
    EXPECT_EQ(again.dateForKey(u"CloudLastSyncDate"_s), when);
    EXPECT_EQ(again.dataForKey(u"sourceListSelection"_s), QByteArray("\x00\x01\xff", 3));
    EXPECT_EQ(again.dictionaryForKey(u"ShowMainWindowShortcut"_s).value(u"hotKeyFlags"_s).toInt(), 768);
}

TEST_F(SettingsTest, GarbageInTheFileReadsAsTheDefaultWithOneLogLine)
{
    // No key's text converts to its type, and the last line has no equals sign at all.
    writeFile("[General]\n"
              "SearchCategory=banana\n"
              "CheckForDuplicates=perhaps\n"
              "CloudLastSyncDate=yesterday\n"
              "ShowMainWindowShortcut={not json\n"
              "MaxConcurrentConnectionsCount=2.5\n"
              "\x01\x02\xff garbage line without equals\n");
    Settings settings(path());
    settings.registerDefaults({{u"SearchCategory"_s, 3},
                               {u"CheckForDuplicates"_s, true},
                               {u"MaxConcurrentConnectionsCount"_s, 4}});
    LogCapture log;
    EXPECT_EQ(settings.integerForKey(u"SearchCategory"_s), 3);
    // Reading the same bad key twice must not log twice; the filter below counts one
    // SearchCategory line.
    EXPECT_EQ(settings.integerForKey(u"SearchCategory"_s), 3);
    EXPECT_TRUE(settings.boolForKey(u"CheckForDuplicates"_s));
    EXPECT_FALSE(settings.dateForKey(u"CloudLastSyncDate"_s).isValid());
    EXPECT_TRUE(settings.dictionaryForKey(u"ShowMainWindowShortcut"_s).isEmpty());
    // A fractional text for an integer key counts as garbage and gives the default 4, not a
    // truncated 2.
    EXPECT_EQ(settings.integerForKey(u"MaxConcurrentConnectionsCount"_s), 4);
    const QStringList lines = log.lines();
    EXPECT_EQ(lines.filter(u"SearchCategory"_s).size(), 1) << lines.join(u'\n').toStdString();
    // Five lines, one for each distinct bad key read after the capture began.
    EXPECT_EQ(lines.size(), 5);

    // Writing a good value repairs the key.
    settings.setInteger(u"SearchCategory"_s, 1);
    EXPECT_EQ(settings.integerForKey(u"SearchCategory"_s), 1);
}

TEST_F(SettingsTest, TypedTextAsTheCommandLineGivesIt)
{
    Settings settings(path());
    struct Case
    {
        QString key, text;
        bool accepted;
        QString shown;
    };
    // The cases run in order on one instance, so a refused text leaves the previous case's value:
    // "maybe" still shows YES from "1", and "three" still shows 3.
    const Case cases[] = {
        {u"CheckForDuplicates"_s, u"YES"_s, true, u"YES"_s},
        {u"CheckForDuplicates"_s, u"false"_s, true, u"NO"_s},
        {u"CheckForDuplicates"_s, u"1"_s, true, u"YES"_s},
        {u"CheckForDuplicates"_s, u"maybe"_s, false, u"YES"_s},
        {u"SearchCategory"_s, u"3"_s, true, u"3"_s},
        {u"SearchCategory"_s, u"three"_s, false, u"3"_s},
        {u"pinboardUserName"_s, u"anna"_s, true, u"anna"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QString(c.key + u" "_s + c.text).toStdString());
        EXPECT_EQ(settings.setValueFromString(c.key, c.text), c.accepted);
        // A boolean shows as YES or NO whatever text was accepted, so "false" is shown as NO.
        EXPECT_EQ(Settings::displayString(settings.objectForKey(c.key), settingType(c.key)), c.shown);
    }
}

TEST_F(SettingsTest, MissingDefaultsFileRegistersNothing)
{
    Settings settings(path());
    LogCapture log;
    EXPECT_FALSE(settings.registerDefaultsFromFile(m_dir.filePath(u"nothing.plist"_s)));
    EXPECT_TRUE(settings.registeredDefaults().isEmpty());
    EXPECT_EQ(log.lines().size(), 1);
}

// A value written by one process is read by the next: run this test binary again as a
// child that writes, then read in this process.
TEST_F(SettingsTest, ValueWrittenByAnotherProcessIsRead)
{
    // Set only in the child run started below; it carries the parent's config path so both
    // processes use one file.
    const QString childFlag = qEnvironmentVariable("QUILLFOLD_SETTINGS_CHILD");
    if (!childFlag.isEmpty()) {
        Settings settings(childFlag);
        settings.setValue(u"CloudLastError"_s, u"written by child"_s);
        settings.setBool(u"SmallViews"_s, true);
        return;
    }
    Settings settings(path());
    EXPECT_FALSE(settings.boolForKey(u"SmallViews"_s));

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"QUILLFOLD_SETTINGS_CHILD"_s, path());
    child.setProcessEnvironment(env);
    // Runs this same executable filtered to this one test, so the child takes the branch above and
    // returns.
    child.start(QCoreApplication::applicationFilePath(),
                {u"--gtest_filter=SettingsTest.ValueWrittenByAnotherProcessIsRead"_s});
    // Waits up to 30 seconds; exit code 0 means the child's run of this test reported no failure.
    ASSERT_TRUE(child.waitForFinished(30000));
    ASSERT_EQ(child.exitCode(), 0);

    // The parent's instance was opened before the child wrote; sync brings in the child's values.
    settings.sync();
    EXPECT_TRUE(settings.boolForKey(u"SmallViews"_s));
    EXPECT_EQ(Settings(path()).stringForKey(u"CloudLastError"_s), u"written by child"_s);
}

TEST(PathsTest, DataDirectoryFollowsXdgAndTheOverride)
{
    QTemporaryDir dir;
    qputenv("XDG_DATA_HOME", dir.path().toUtf8());
    EXPECT_EQ(applicationSupportDirectory(), dir.path() + u"/Quillfold"_s);
    EXPECT_EQ(localStoreURL(), dir.path() + u"/Quillfold/quillfold.db"_s);
    // An explicit directory overrides the XDG-based one in the store path.
    setApplicationSupportDirectory(dir.filePath(u"elsewhere"_s));
    EXPECT_EQ(localStoreURL(), dir.path() + u"/elsewhere/quillfold.db"_s);
    // Clears the override and the variable so later tests in this binary start from the usual
    // state.
    setApplicationSupportDirectory({});
    qunsetenv("XDG_DATA_HOME");
}

} // namespace

int main(int argc, char** argv)
{
    // applicationFilePath, used to start the child, needs a QCoreApplication, so one is made
    // before the tests.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
