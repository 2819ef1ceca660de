#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <vector>

// Fault injection for the durability campaign: every writing operation is run again and
// again with a failure at its first, second, third ... write point until it completes,
// and what is on disk is checked after each failure.
namespace quillfold::test {

enum class FaultKind
{
    IoError,  // the device reports an I/O error at that point, once
    DiskFull, // writes from that point on fail for want of space, until disarmed
    Kill,     // the process dies there (SIGKILL), as in a crash of the program
    NoSpace,  // the folder's file system has that many pages left, less one (a real ENOSPC)
};

// A thin layer over SQLite's default file system layer, made the default itself: it
// counts the write points (write, sync, truncate, delete) on files whose path starts with
// a chosen prefix and fails the chosen one. Connections opened before install() are not
// seen, so install it before anything opens a store.
class FaultVfs
{
public:
    struct Plan
    {
        QString pathPrefix;
        // The write point that fails, counted from 1; 0 only counts.
        qint64 point = 0;
        FaultKind kind = FaultKind::IoError;
    };

    static void install();
    static void arm(const Plan& plan);
    static void disarm();
    // Write points met since arm().
    static qint64 pointsSeen();
    // Whether the planned point was reached.
    static bool fired();
};

// A folder on a file system of its own with a size limit (a tmpfs this process mounts),
// which can be filled until a given number of bytes is left: the real ENOSPC, for files
// written by any means. mounted() is false where mounting is refused.
class LimitedFolder
{
public:
    explicit LimitedFolder(qint64 bytes);
    ~LimitedFolder();
    LimitedFolder(const LimitedFolder&) = delete;
    LimitedFolder& operator=(const LimitedFolder&) = delete;

    bool mounted() const { return m_mounted; }
    QString path() const { return m_dir.path(); }
    QString filePath(const QString& name) const { return m_dir.filePath(name); }
    qint64 freeBytes() const;
    // Leaves about `bytes` free (rounded to the file system's pages) with a ballast file.
    bool fillLeaving(qint64 bytes);
    // Space returns.
    void release();

private:
    QTemporaryDir m_dir;
    bool m_mounted = false;
};

// How a child process ended.
struct ChildEnd
{
    bool killed = false; // by SIGKILL
    int exitCode = -1;   // when it exited
};
// Runs work in a forked child that exits with work's value; the parent waits for it.
ChildEnd runInChild(const std::function<int()>& work);

// The write points a campaign tries out of 1 ... total: all of them when
// QUILLFOLD_FAULT_SAMPLE is "all", else that many (8 unless set), the first and the last
// always among them, the rest picked by QUILLFOLD_FAULT_SEED (19 unless set).
std::vector<qint64> faultPoints(qint64 total);

// One line of the campaign's table, printed and, when QUILLFOLD_FAULT_REPORT names a
// file, added to it: operation, fault kind, points tried, points with anything lost or
// corrupted.
void reportCampaign(const QString& operation, FaultKind kind, qsizetype tried, qsizetype damaged);

// The contents of a store file as text, table by table in key order, for comparing two
// states; columns named uuid and values that are UUIDs are left out (they are random). Empty when it cannot
// be read.
QString storeDump(const QString& path);
// Where two dumps part, for messages.
QString firstDifference(const QString& dump, const QString& expected);
// Problems of a store file: PRAGMA integrity_check and rows of join tables that point at
// no row. Empty when sound.
QStringList storeProblems(const QString& path);

} // namespace quillfold::test
