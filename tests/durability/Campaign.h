#pragma once

#include "Faults.h"

#include "base/Clock.h"
#include "base/Error.h"
#include "base/Paths.h"
#include "base/Settings.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace quillfold::test {

// In the application's data folder: a store with the first-run contents and, unless
// `links` is 0, that many tagged bookmarks.
void writeCollection(int links);
// A bookmarks file of `links` distinct links in folders (which become tags), some with
// tags of their own.
QByteArray bookmarksFile(int links);

// One writing operation on the store of a data folder, cut in the steps a campaign needs.
class StoreOperation
{
public:
    virtual ~StoreOperation() = default;
    virtual QString name() const = 0;
    // Makes the state before the operation on disk; nothing is armed.
    virtual void setUp(const QString& dataDir) = 0;
    // Opens what the operation needs and makes its changes in memory; nothing is armed.
    virtual void prepare(const QString& dataDir) = 0;
    // The writing itself, armed.
    virtual Status write() = 0;
    // After a failed write, with the fault gone: the same changes must still be in memory
    // and be written now.
    virtual Status retry() { return write(); }
    virtual void close() = 0;
    // What the operation writes, as text to compare: the store's contents unless the
    // operation writes another file.
    virtual QString state(const QString& dataDir)
    {
        return storeDump(dataDir + QStringLiteral("/quillfold.db"));
    }
    // What is wrong on disk (a store that fails its checks, files left behind); empty when sound.
    virtual QStringList problems(const QString& dataDir)
    {
        return storeProblems(dataDir + QStringLiteral("/quillfold.db"));
    }
    // What retry() leaves after a failure left `failed`: the final state, unless the
    // operation keeps what it saved before failing.
    virtual QString stateAfterRetry(const QString& failed, const QString& after)
    {
        Q_UNUSED(failed);
        return after;
    }
    // Whether running the operation again finishes what a killed run left (the data
    // update at the next start): then the state after that second run must be the final one.
    virtual bool finishesAtNextRun() const { return false; }
    // States a failed or killed write may leave besides before and after (a batch of an
    // import that was committed on its own): true when the dump is one of them.
    virtual bool isCommittedStep(const QString& dataDir, const QString& dump)
    {
        Q_UNUSED(dataDir);
        Q_UNUSED(dump);
        return false;
    }
};

// A private data folder and settings for each run, on a fixed day.
class DurabilityTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Clock::setCurrent(&m_clock);
        m_settings = std::make_unique<Settings>(m_home.filePath(QStringLiteral("Quillfold.conf")));
        m_settings->registerDefaultsFromFile(QStringLiteral(QUILLFOLD_RESOURCES_DIR "/defaults.plist"));
        m_settings->setBool(QStringLiteral("LoadFavicons"), false);
        Settings::setStandard(m_settings.get());
    }
    void TearDown() override
    {
        FaultVfs::disarm();
        setApplicationSupportDirectory({});
        Settings::setStandard(nullptr);
        Clock::setCurrent(nullptr);
    }

    // A new, empty data folder, in the given folder or the test's own.
    QString freshDataDir(const QString& in = {})
    {
        const QString dir =
            QDir(in.isEmpty() ? m_home.path() : in).filePath(QStringLiteral("run-%1").arg(++m_runs));
        QDir().mkpath(dir);
        setApplicationSupportDirectory(dir);
        return dir;
    }
    static QString storeIn(const QString& dataDir) { return dataDir + QStringLiteral("/quillfold.db"); }

    // Runs the operation once per chosen write point with the given fault and checks the
    // store after each; answers the points tried and reports the campaign. NoSpace runs
    // the operation on a size-limited file system with 0, 1, 2 ... pages left; where
    // mounting one is refused, the store's full disk of the file layer stands in.
    qsizetype runCampaign(StoreOperation& op, FaultKind kind);

private:
    void runOnce(StoreOperation& op, FaultKind kind, qint64 point, const QString& dir,
                 class LimitedFolder* disk, const QString& before, const QString& after);

protected:
    FixedClock m_clock{QDateTime(QDate(2026, 3, 14), QTime(9, 30), Qt::UTC)};
    QTemporaryDir m_home;
    std::unique_ptr<Settings> m_settings;
    int m_runs = 0;
    bool m_lastRunSucceeded = false;
};

} // namespace quillfold::test
