/*
 * Injects storage faults under SQLite for the durability tests and inspects the store files they
 * leave behind. A fault layer is registered as SQLite's default. Its file methods forward to the
 * original default layer, but each write, sync, truncation and deletion on a path under the armed
 * plan's prefix advances one shared counter, and the point the plan names fails, reports a full
 * disk, or kills the process. The plan, the counter and the fired flag are globals shared by every
 * connection, so install() must run before stores open, and arm() resets them for each run.
 * Helpers for a space-limited folder, forked children, sampled fault points, report lines, and
 * checks of store files over a connection that bypasses the counter serve the campaigns.
 */
#include "Faults.h"

#include "model/EntityDescription.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTextStream>

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>

#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace quillfold::test {

// ---------------------------------------------------------------- the SQLite layer

namespace {

// The default layer found by install(). It is null until then. The fault layer forwards calls to
// it with this pointer, not with its own.
sqlite3_vfs* g_base = nullptr;
// The registered fault layer: a copy of the default layer's table with open and delete replaced.
// It has static storage because SQLite keeps a pointer to it while connections use it.
sqlite3_vfs g_vfs;
// Guards g_plan, whose QString must not be read and replaced at once from different threads.
// Readers copy the fields they need while holding the lock.
std::mutex g_planMutex;
FaultVfs::Plan g_plan;
// While false, no path matches, so points are neither counted nor failed.
std::atomic<bool> g_armed{false};
// The number of write points met since arm(), across all watched files and threads. The n-th point
// sees n.
std::atomic<qint64> g_seen{0};
// Set when the planned point is reached. For a full disk it stays set, and every later write keeps
// failing.
std::atomic<bool> g_fired{false};

// The kinds of write point. Each one selects the SQLite I/O error code returned when that point is
// the one that fails.
enum class Point
{
    Write,
    Sync,
    Truncate,
    Delete
};

// Returns true only when armed and the path begins with a non-empty prefix. A null path, as for
// temporary files, or an empty prefix watches nothing.
bool matches(const char* path)
{
    if (!path || !g_armed.load())
        return false;
    std::lock_guard lock(g_planMutex);
    return !g_plan.pathPrefix.isEmpty() && QString::fromUtf8(path).startsWith(g_plan.pathPrefix);
}

// Counts a write point; answers the SQLite code it fails with (SQLITE_OK: it goes ahead).
int strike(Point point)
{
    // The plan is copied under the lock, so a concurrent arm() cannot change the kind and the
    // point halfway through.
    FaultKind kind;
    qint64 planned;
    {
        std::lock_guard lock(g_planMutex);
        kind = g_plan.kind;
        planned = g_plan.point;
    }
    // Every kind of point advances the count, syncs and deletions included, so plan numbers refer
    // to this one sequence.
    const qint64 n = ++g_seen;
    // Example with point 5: write (1), sync (2), write (3) and write (4) pass, and a sync as the
    // 5th point also passes. The next write, say the 6th, returns SQLITE_FULL and sets g_fired.
    // After that, every write fails whatever its number.
    if (kind == FaultKind::DiskFull) {
        // A full disk refuses every write from then on; syncs and deletions need no space.
        if (point != Point::Write || planned == 0 || (n < planned && !g_fired.load()))
            return SQLITE_OK;
        g_fired = true;
        return SQLITE_FULL;
    }
    // The other kinds strike exactly once. Only the point whose number equals the plan fails; the
    // points after it proceed.
    if (planned == 0 || n != planned)
        return SQLITE_OK;
    g_fired = true;
    // For a kill, the process ends here by its own SIGKILL, so the files hold exactly what the
    // earlier points wrote.
    if (kind == FaultKind::Kill)
        ::kill(::getpid(), SIGKILL);
    // The error code names the operation that was refused.
    switch (point) {
    case Point::Write:
        return SQLITE_IOERR_WRITE;
    case Point::Sync:
        return SQLITE_IOERR_FSYNC;
    case Point::Truncate:
        return SQLITE_IOERR_TRUNCATE;
    case Point::Delete:
        return SQLITE_IOERR_DELETE;
    }
    return SQLITE_IOERR;
}

// The layout SQLite allocates for each open file. base must come first so that SQLite's
// sqlite3_file pointer can be cast to FaultFile, and the default layer's own file object sits
// directly after it.
struct FaultFile
{
    sqlite3_file base;
    // SQLite keeps the name valid until the file is closed.
    const char* name;
    sqlite3_file* real; // follows this struct in the same allocation
};

// Each forwarding method passes this inner object, never f, to the default layer's methods.
sqlite3_file* realOf(sqlite3_file* f)
{
    return reinterpret_cast<FaultFile*>(f)->real;
}

// Decided on each call, not at open, so a file opened before arm() is still covered once armed.
bool watched(sqlite3_file* f)
{
    return matches(reinterpret_cast<FaultFile*>(f)->name);
}

int fClose(sqlite3_file* f)
{
    return realOf(f)->pMethods->xClose(realOf(f));
}
int fRead(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset)
{
    return realOf(f)->pMethods->xRead(realOf(f), buffer, amount, offset);
}
// A failing point returns before the real write, so none of that write's bytes reach the file.
int fWrite(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset)
{
    if (watched(f)) {
        if (const int rc = strike(Point::Write); rc != SQLITE_OK)
            return rc;
    }
    return realOf(f)->pMethods->xWrite(realOf(f), buffer, amount, offset);
}
int fTruncate(sqlite3_file* f, sqlite3_int64 size)
{
    if (watched(f)) {
        if (const int rc = strike(Point::Truncate); rc != SQLITE_OK)
            return rc;
    }
    return realOf(f)->pMethods->xTruncate(realOf(f), size);
}
int fSync(sqlite3_file* f, int flags)
{
    if (watched(f)) {
        if (const int rc = strike(Point::Sync); rc != SQLITE_OK)
            return rc;
    }
    return realOf(f)->pMethods->xSync(realOf(f), flags);
}
int fFileSize(sqlite3_file* f, sqlite3_int64* size)
{
    return realOf(f)->pMethods->xFileSize(realOf(f), size);
}
int fLock(sqlite3_file* f, int level)
{
    return realOf(f)->pMethods->xLock(realOf(f), level);
}
int fUnlock(sqlite3_file* f, int level)
{
    return realOf(f)->pMethods->xUnlock(realOf(f), level);
}
int fCheckReservedLock(sqlite3_file* f, int* out)
{
    return realOf(f)->pMethods->xCheckReservedLock(realOf(f), out);
}
int fFileControl(sqlite3_file* f, int op, void* arg)
{
    return realOf(f)->pMethods->xFileControl(realOf(f), op, arg);
}
int fSectorSize(sqlite3_file* f)
{
    return realOf(f)->pMethods->xSectorSize(realOf(f));
}
int fDeviceCharacteristics(sqlite3_file* f)
{
    return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f));
}
int fShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out)
{
    return realOf(f)->pMethods->xShmMap(realOf(f), region, size, extend, out);
}
int fShmLock(sqlite3_file* f, int offset, int n, int flags)
{
    return realOf(f)->pMethods->xShmLock(realOf(f), offset, n, flags);
}
void fShmBarrier(sqlite3_file* f)
{
    realOf(f)->pMethods->xShmBarrier(realOf(f));
}
int fShmUnmap(sqlite3_file* f, int deleteFlag)
{
    return realOf(f)->pMethods->xShmUnmap(realOf(f), deleteFlag);
}
int fFetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out)
{
    return realOf(f)->pMethods->xFetch(realOf(f), offset, amount, out);
}
int fUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* page)
{
    return realOf(f)->pMethods->xUnfetch(realOf(f), offset, page);
}

// A version 3 table, so SQLite also uses the shared-memory and memory-map entries, which forward
// unchanged. Of all the entries, only write, truncate and sync are intercepted.
const sqlite3_io_methods g_methods = {
    3,
    fClose,
    fRead,
    fWrite,
    fTruncate,
    fSync,
    fFileSize,
    fLock,
    fUnlock,
    fCheckReservedLock,
    fFileControl,
    fSectorSize,
    fDeviceCharacteristics,
    fShmMap,
    fShmLock,
    fShmBarrier,
    fShmUnmap,
    fFetch,
    fUnfetch,
};

// SQLite passes storage of szOsFile bytes, and the inner file is placed right after the FaultFile
// part.
int vOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags)
{
    auto* f = reinterpret_cast<FaultFile*>(file);
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    // Left null until the default layer has opened its file. If a failed open leaves the inner
    // methods null, ours stay null too, and SQLite then skips our close. If the inner file got
    // methods, close must forward even when rc reports an error.
    f->base.pMethods = nullptr;
    // Temporary files have no name and are never watched.
    f->name = name;
    const int rc = g_base->xOpen(g_base, name, f->real, flags, outFlags);
    if (f->real->pMethods)
        f->base.pMethods = &g_methods;
    return rc;
}

// Deleting a watched file is a point too. A failing one returns before the default layer deletes
// anything.
int vDelete(sqlite3_vfs*, const char* name, int syncDir)
{
    if (matches(name)) {
        if (const int rc = strike(Point::Delete); rc != SQLITE_OK)
            return rc;
    }
    return g_base->xDelete(g_base, name, syncDir);
}

} // namespace

void FaultVfs::install()
{
    // A second call returns here without registering again.
    if (g_base)
        return;
    g_base = sqlite3_vfs_find(nullptr);
    // Copying the default table keeps its version and its path length limit. The fields set below
    // replace what must differ.
    g_vfs = *g_base;
    g_vfs.zName = "quillfold-faults";
    g_vfs.pNext = nullptr;
    // Example: if the default layer needs N bytes per file, each open gets sizeof(FaultFile) + N,
    // with the FaultFile part first.
    g_vfs.szOsFile = int(sizeof(FaultFile)) + g_base->szOsFile;
    g_vfs.xOpen = vOpen;
    g_vfs.xDelete = vDelete;
    // Everything else (access, full path, randomness, time, dynamic libraries) is the
    // default layer's, called with its own pointer.
    g_vfs.pAppData = g_base->pAppData;
    // Captureless lambdas convert to the plain function pointers the table expects. Each one
    // forwards with g_base rather than the fault layer's pointer, since the default layer's
    // methods receive and may use their own vfs pointer.
    g_vfs.xAccess = [](sqlite3_vfs*, const char* n, int flags, int* out) {
        return g_base->xAccess(g_base, n, flags, out);
    };
    g_vfs.xFullPathname = [](sqlite3_vfs*, const char* n, int size, char* out) {
        return g_base->xFullPathname(g_base, n, size, out);
    };
    g_vfs.xDlOpen = [](sqlite3_vfs*, const char* n) { return g_base->xDlOpen(g_base, n); };
    g_vfs.xDlError = [](sqlite3_vfs*, int n, char* out) { g_base->xDlError(g_base, n, out); };
    g_vfs.xDlSym = [](sqlite3_vfs*, void* h, const char* n) { return g_base->xDlSym(g_base, h, n); };
    g_vfs.xDlClose = [](sqlite3_vfs*, void* h) { g_base->xDlClose(g_base, h); };
    g_vfs.xRandomness = [](sqlite3_vfs*, int n, char* out) { return g_base->xRandomness(g_base, n, out); };
    g_vfs.xSleep = [](sqlite3_vfs*, int us) { return g_base->xSleep(g_base, us); };
    g_vfs.xCurrentTime = [](sqlite3_vfs*, double* out) { return g_base->xCurrentTime(g_base, out); };
    g_vfs.xGetLastError = [](sqlite3_vfs*, int n, char* out) {
        return g_base->xGetLastError(g_base, n, out);
    };
    g_vfs.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* out) {
        return g_base->xCurrentTimeInt64(g_base, out);
    };
    g_vfs.xSetSystemCall = [](sqlite3_vfs*, const char* n, sqlite3_syscall_ptr p) {
        return g_base->xSetSystemCall(g_base, n, p);
    };
    g_vfs.xGetSystemCall = [](sqlite3_vfs*, const char* n) { return g_base->xGetSystemCall(g_base, n); };
    g_vfs.xNextSystemCall = [](sqlite3_vfs*, const char* n) { return g_base->xNextSystemCall(g_base, n); };
    // The second argument 1 makes it the default, so connections opened without naming a layer use
    // it.
    sqlite3_vfs_register(&g_vfs, 1);
}

void FaultVfs::arm(const Plan& plan)
{
    // Installs on demand, so arming never acts on an unregistered layer.
    install();
    {
        std::lock_guard lock(g_planMutex);
        g_plan = plan;
    }
    // The counter and flag are reset before armed is set, so the first counted point is number 1
    // and fired reflects this plan only.
    g_seen = 0;
    g_fired = false;
    g_armed = true;
}

void FaultVfs::disarm()
{
    // Only stops matching. The plan, count and fired flag stay as they were, so they can still be
    // read after the run.
    g_armed = false;
}

qint64 FaultVfs::pointsSeen()
{
    return g_seen.load();
}

bool FaultVfs::fired()
{
    return g_fired.load();
}

// ---------------------------------------------------------------- devices and folders

LimitedFolder::LimitedFolder(qint64 bytes)
{
    // If the temporary folder could not be made, nothing is mounted and mounted() stays false.
    if (!m_dir.isValid())
        return;
    const QByteArray target = QFile::encodeName(m_dir.path());
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
    // A tmpfs mounted over the temporary folder caps it at the given bytes. The mount fails
    // without the needed privileges, which leaves m_mounted false and the folder an ordinary one.
    m_mounted = ::mount("tmpfs", target.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) == 0;
}

LimitedFolder::~LimitedFolder()
{
    // MNT_DETACH unmounts even while files inside are still open. It runs in the destructor body,
    // before m_dir's destructor removes the folder.
    if (m_mounted)
        ::umount2(QFile::encodeName(m_dir.path()).constData(), MNT_DETACH);
}

qint64 LimitedFolder::freeBytes() const
{
    struct statvfs info = {};
    // The space an unprivileged writer may still use: available blocks times fragment size.
    // Returns -1 if statvfs fails.
    if (::statvfs(QFile::encodeName(m_dir.path()).constData(), &info) != 0)
        return -1;
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

bool LimitedFolder::fillLeaving(qint64 bytes)
{
    // Append keeps any earlier ballast, so repeated calls only add to it.
    QFile ballast(filePath(u".ballast"_s));
    if (!ballast.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    const QByteArray chunk(1 << 20, 'x');
    qint64 excess;
    // Example: with 3 MiB + 10 KiB free and 4 KiB asked, the loop writes three 1 MiB chunks and
    // then 6 KiB, rechecking free space after each write. flush pushes each write to the file
    // system so that statvfs sees it. A short write, such as on an already full disk, returns
    // false.
    while ((excess = freeBytes() - bytes) > 0) {
        const qint64 n = std::min<qint64>(chunk.size(), excess);
        if (ballast.write(chunk.constData(), n) != n || !ballast.flush())
            return false;
    }
    return true;
}

void LimitedFolder::release()
{
    // Removing the ballast hands its pages back to the file system.
    QFile::remove(filePath(u".ballast"_s));
}

ChildEnd runInChild(const std::function<int()>& work)
{
    ::fflush(nullptr);
    // stdio buffers are flushed before fork, so output still pending in the parent is not written
    // a second time by the child.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // No destructors, no test framework at exit: the child only does the work.
        ::_exit(work());
    }
    ChildEnd end;
    int status = 0;
    // A failed fork or wait returns the defaults: not killed, and exit code -1.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return end;
    // Death by any other signal leaves both fields at their defaults.
    end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (WIFEXITED(status))
        end.exitCode = WEXITSTATUS(status);
    return end;
}

// ---------------------------------------------------------------- campaigns

std::vector<qint64> faultPoints(qint64 total)
{
    std::vector<qint64> points;
    if (total <= 0)
        return points;
    // QUILLFOLD_FAULT_SAMPLE is read as text: "all", empty for 8, otherwise a number. Text that is
    // not a number gives 0, and fewer than two is raised to two below.
    const QString sample = qEnvironmentVariable("QUILLFOLD_FAULT_SAMPLE");
    const qint64 count = sample == u"all"_s ? total : sample.isEmpty() ? 8 : sample.toLongLong();
    // Asking for at least as many points as exist tries each of 1 … total in order.
    if (count >= total) {
        for (qint64 n = 1; n <= total; ++n)
            points.push_back(n);
        return points;
    }
    const QString seedText = qEnvironmentVariable("QUILLFOLD_FAULT_SEED");
    // A fixed seed gives the same points on every run unless the variable changes it.
    QRandomGenerator random(seedText.isEmpty() ? 19u : seedText.toUInt());
    // Example with total 100 and count 8: the set starts as {1, 100} and draws from 1 … 100 until
    // it holds 8 distinct values. Duplicates add nothing, so the loop counts distinct points.
    QSet<qint64> chosen{1, total};
    while (chosen.size() < std::max<qint64>(count, 2))
        chosen.insert(1 + qint64(random.bounded(quint64(total))));
    points.assign(chosen.cbegin(), chosen.cend());
    // QSet has no order, so sorting makes the campaign visit the points in rising order.
    std::sort(points.begin(), points.end());
    return points;
}

void reportCampaign(const QString& operation, FaultKind kind, qsizetype tried, qsizetype damaged)
{
    // Indexed by the enum's value, so this order must follow FaultKind's declaration.
    const char* kinds[] = {"I/O error", "disk full", "kill", "no space"};
    // Example: "durability | favicon storage | kill | 8 | 0".
    const QString line =
        u"durability | %1 | %2 | %3 | %4"_s.arg(operation, QString::fromLatin1(kinds[int(kind)]))
            .arg(tried)
            .arg(damaged);
    std::fprintf(stdout, "%s\n", qPrintable(line));
    std::fflush(stdout);
    const QString report = qEnvironmentVariable("QUILLFOLD_FAULT_REPORT");
    // Without QUILLFOLD_FAULT_REPORT, the line is only printed. With it, each call appends one
    // line to the file, and a file that cannot be opened is passed over without notice.
    if (report.isEmpty())
        return;
    QFile file(report);
    if (file.open(QIODevice::Append | QIODevice::Text))
        file.write(line.toUtf8() + '\n');
}

// ---------------------------------------------------------------- store checks

namespace {

// A plain connection of the default layer that its checks do not count.
struct RawDb
{
    // Null when opening failed. Callers check this before querying.
    sqlite3* db = nullptr;
    explicit RawDb(const QString& path)
    {
        // Opened through the default layer by name, so its reads and writes never reach the fault
        // layer's counter. Before install(), the null name selects the plain default. Without
        // SQLITE_OPEN_CREATE, a missing file fails instead of being created.
        if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE,
                            g_base ? g_base->zName : nullptr) != SQLITE_OK) {
            // sqlite3_open_v2 can return a handle even on failure, and that handle must still be
            // closed.
            sqlite3_close(db);
            db = nullptr;
        }
        if (db)
            sqlite3_busy_timeout(db, 5000);
    }
    ~RawDb() { sqlite3_close(db); }

    // Rows of a query, each as one line of text; nullopt on error.
    std::optional<QStringList> rows(const QString& sql, const QSet<int>& skipped = {}) const
    {
        // Each row becomes its non-skipped cells joined with '|'. NULL cells become "NULL", and
        // uppercase hyphenated UUIDs become "<uuid>", so random identities compare equal across
        // stores.
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &stmt, nullptr) != SQLITE_OK)
            return std::nullopt;
        QStringList out;
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            QStringList cells;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                if (skipped.contains(i))
                    continue;
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
                const QString cell =
                    text ? QString::fromUtf8(text, sqlite3_column_bytes(stmt, i)) : u"NULL"_s;
                // Static, so the pattern is compiled once for all calls.
                static const QRegularExpression randomIdentity(
                    u"^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$"_s);
                cells << (randomIdentity.match(cell).hasMatch() ? u"<uuid>"_s : cell);
            }
            out << cells.join(u'|');
        }
        sqlite3_finalize(stmt);
        // A step that ends in an error discards the rows read so far, so a partly readable table
        // never passes for a whole one.
        if (rc != SQLITE_DONE)
            return std::nullopt;
        return out;
    }
};

} // namespace

QString storeDump(const QString& path)
{
    RawDb raw(path);
    if (!raw.db)
        return {};
    // Internal sqlite_ tables are left out and the rest are sorted by name, so two stores with the
    // same content dump the same whatever their creation order.
    const auto tables = raw.rows(u"SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                                 "'sqlite_%' ORDER BY name"_s);
    const auto version = raw.rows(u"PRAGMA user_version"_s);
    if (!tables || !version)
        return {};
    // The dump opens with the schema version, for example "version 3", so files at different
    // versions never compare equal.
    QString dump = u"version " + version->value(0) + u'\n';
    for (const QString& table : *tables) {
        const auto columns = raw.rows(u"SELECT name FROM pragma_table_info('%1')"_s.arg(table));
        if (!columns)
            return {};
        QSet<int> skipped;
        QStringList order;
        // Example: columns id, uuid, title give skipped {1} and ORDER BY 1, 2, 3. Ordering by
        // every column makes row order independent of storage order.
        for (int i = 0; i < columns->size(); ++i) {
            if (columns->at(i) == u"uuid"_s)
                skipped.insert(i);
            order << QString::number(i + 1);
        }
        const auto rows =
            raw.rows(u"SELECT * FROM \"%1\" ORDER BY %2"_s.arg(table, order.join(u", "_s)), skipped);
        if (!rows)
            return {};
        // The header lists every column, uuid included, though that column's values are dropped
        // from the rows.
        dump += u"[" + table + u"] " + columns->join(u',') + u'\n' + rows->join(u'\n') + u'\n';
    }
    return dump;
}

QString firstDifference(const QString& dump, const QString& expected)
{
    // value() returns an empty string past the end, so when one dump has extra lines, the two
    // differ at the first line the other lacks.
    const QStringList a = dump.split(u'\n'), b = expected.split(u'\n');
    for (qsizetype i = 0; i < std::max(a.size(), b.size()); ++i) {
        if (a.value(i) != b.value(i))
            return u"line %1: \"%2\" where \"%3\" was expected"_s.arg(i + 1).arg(a.value(i).left(300),
                                                                                 b.value(i).left(300));
    }
    // Empty when the texts are equal line for line.
    return {};
}

QStringList storeProblems(const QString& path)
{
    RawDb raw(path);
    // A file that cannot be opened counts as one problem rather than none.
    if (!raw.db)
        return {u"cannot open"_s};
    QStringList problems;
    const auto integrity = raw.rows(u"PRAGMA integrity_check"_s);
    if (!integrity || *integrity != QStringList{u"ok"_s})
        problems << u"integrity: "_s + (integrity ? integrity->join(u"; "_s) : u"failed"_s);
    const auto version = raw.rows(u"PRAGMA user_version"_s);
    if (!version || version->value(0).toInt() != ManagedObjectModel::CurrentVersion)
        return problems; // an older layout is checked by its integrity alone
    // Each relationship that has a destination is checked from the entity that declares it.
    for (const EntityDescription* e : ManagedObjectModel::current().entities()) {
        for (const RelationshipDescription& r : e->ownRelationships) {
            if (!r.destination)
                continue;
            const QString target = r.destination->tableName();
            QString sql;
            // For the owning side of a many-to-many, counts join rows whose owner row or member
            // row is gone.
            if (r.isManyToMany() && r.ownsJoinTable) {
                const QString owner = r.inverse->destination->tableName();
                sql = u"SELECT count(*) FROM %1 j WHERE NOT EXISTS (SELECT 1 FROM %2 WHERE id = j.owner) OR "
                      "NOT EXISTS (SELECT 1 FROM %3 WHERE id = j.member)"_s.arg(r.joinTableName(), owner,
                                                                                target);
            } else if (!r.toMany) {
                // For a to-one relationship, counts non-null references in the entity's column
                // whose target row is missing.
                sql = u"SELECT count(*) FROM %1 t WHERE t.%2 IS NOT NULL AND NOT EXISTS (SELECT 1 FROM %3 "
                      u"WHERE "
                      "id = t.%2)"_s.arg(e->tableName(), r.columnName(), target);
            } else {
                // Other to-many relationships are not checked here.
                continue;
            }
            const auto dangling = raw.rows(sql);
            // The count comes back as text. Anything but "0", or a failed query shown as ?,
            // becomes a problem line.
            if (!dangling || dangling->value(0) != u"0"_s)
                problems << u"%1.%2 points nowhere: %3"_s.arg(e->name, r.name,
                                                              dangling ? dangling->value(0) : u"?"_s);
        }
    }
    return problems;
}

} // namespace quillfold::test
