/*
 * Builds the stores and bookmarks files the durability tests start from, and drives fault
 * campaigns over a StoreOperation. runCampaign first makes one run without faults to capture the
 * state before and after and, under the fault layer, the number of write points. It then calls
 * runOnce at each chosen point in a fresh data folder. runOnce kills a child process, arms the
 * fault layer or fills the size-limited disk. It then checks that the store shows the old state,
 * the new one or a committed step, and that a retry or the next run reaches the expected state.
 */
#include "Campaign.h"

#include "model/Entities.h"
#include "model/ObjectContext.h"
#include "model/Queries.h"
#include "model/Store.h"

using namespace Qt::StringLiterals;

namespace quillfold::test {

namespace {

QString describe(const Status& s)
{
    // Empty on success, so it can be streamed after any expectation.
    return s ? QString() : s.error().debugDescription();
}

int failureCount()
{
    // Counts the parts the running test has recorded; runCampaign compares it before and after
    // each run to tell whether that run added a failure.
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// Converts between free bytes on the limited disk and the page counts that NoSpace points stand
// for.
constexpr qint64 PageSize = 4096;

} // namespace

// Writes into the data folder freshDataDir set last. Tags cycle through topic0 to topic6, so link
// 10 gets topic3 and all. An ASSERT failure returns from this function only.
void writeCollection(int links)
{
    Store store;
    store.setUpContents();
    ObjectContext* context = store.managedObjectContext();
    ASSERT_TRUE(context);
    Inbox* inbox = Queries(*context).fetchInbox();
    for (int i = 0; i < links; ++i) {
        auto* b = context->insert<Bookmark>();
        b->setTitle(u"Saved %1"_s.arg(i));
        b->setUrl(QUrl(u"https://example.com/saved/%1"_s.arg(i)));
        b->setBox(inbox);
        b->setTagStrings({u"topic%1"_s.arg(i % 7), u"all"_s});
    }
    ASSERT_TRUE(store.saveAction().ok());
}

QByteArray bookmarksFile(int links)
{
    QByteArray html =
        "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<TITLE>Bookmarks</TITLE>\n<H1>Bookmarks</H1>\n<DL><p>\n";
    for (int i = 0; i < links; ++i) {
        // Opens a new folder every 250 links and closes the previous one, except before the first:
        // link 250 closes Folder 0 and opens Folder 1.
        if (i % 250 == 0)
            html += (i ? "</DL><p>\n" : "") + QByteArray("<DT><H3>Folder ") + QByteArray::number(i / 250) +
                    "</H3>\n<DL><p>\n";
        // Every third link also gets tags of its own. Link 12 gets "three,1", and ADD_DATE differs
        // for each link.
        html += "<DT><A HREF=\"https://example.org/page/" + QByteArray::number(i) + "\" ADD_DATE=\"" +
                QByteArray::number(1600000000 + i) + "\"" +
                (i % 3 == 0 ? " TAGS=\"three," + QByteArray::number(i % 11) + "\"" : QByteArray()) +
                ">Page number " + QByteArray::number(i) + "</A>\n";
    }
    // Closes the last folder and the outer list.
    html += "</DL><p>\n</DL><p>\n";
    return html;
}

qsizetype DurabilityTest::runCampaign(StoreOperation& op, FaultKind kind)
{
    std::unique_ptr<LimitedFolder> disk;
    if (kind == FaultKind::NoSpace) {
        // 96 << 20 is 96 MiB.
        disk = std::make_unique<LimitedFolder>(96 << 20);
        if (!disk->mounted()) {
            std::fprintf(stdout,
                         "no size-limited file system can be mounted here: the file layer's full disk "
                         "stands in\n");
            kind = FaultKind::DiskFull;
            disk.reset();
        }
    }
    const QString base = disk ? disk->path() : QString();

    // The run without faults: how many write points the operation has, and what it leaves.
    const QString reference = freshDataDir(base);
    op.setUp(reference);
    const QString before = op.state(reference);
    const qint64 freeBefore = disk ? disk->freeBytes() : 0;
    op.prepare(reference);
    // Armed at point 0 only so that pointsSeen() afterwards yields the count of write points in
    // the operation.
    FaultVfs::arm({reference + u'/', 0, FaultKind::IoError});
    const Status written = op.write();
    qint64 total = FaultVfs::pointsSeen();
    FaultVfs::disarm();
    op.close();
    EXPECT_TRUE(written.ok()) << qPrintable(describe(written));
    const QString after = op.state(reference);
    // The pages the operation keeps; it needs more on the way (a log folded in at the end).
    const qint64 keptPages = disk ? std::max<qint64>(1, (freeBefore - disk->freeBytes()) / PageSize) : 0;
    QDir(reference).removeRecursively();
    EXPECT_FALSE(before.isEmpty());
    EXPECT_NE(before, after) << "the operation changes nothing";
    qsizetype tried = 0, damaged = 0;
    // Runs one point and answers whether the write succeeded. A run counts as damaged when it
    // raised the test's failure count.
    auto tryPoint = [&](qint64 point) {
        SCOPED_TRACE((disk ? QStringLiteral("%1: %2 pages free").arg(op.name()).arg(point - 1)
                           : QStringLiteral("%1: write point %2 of %3").arg(op.name()).arg(point).arg(total))
                         .toStdString());
        const int failuresBefore = failureCount();
        const QString dir = freshDataDir(base);
        runOnce(op, kind, point, dir, disk.get(), before, after);
        // The limited file system has room for a few runs only.
        QDir(dir).removeRecursively();
        ++tried;
        if (failureCount() != failuresBefore)
            ++damaged;
        return m_lastRunSucceeded;
    };
    if (disk) {
        // The fewest free pages the operation succeeds with, found by doubling and halving
        // from the pages it keeps; every probe is a checked run. Point p leaves p - 1 pages free.
        qint64 failing = 0, succeeding = keptPages;
        // Doubles until a run succeeds or the page count reaches the whole disk, 24576 pages. The
        // last failing count becomes the lower bound.
        while (!tryPoint(succeeding) && succeeding < (96 << 20) / PageSize) {
            failing = succeeding;
            succeeding *= 2;
        }
        // Bisection keeps failing failing and succeeding succeeding: 10 and 20 probe 15, then
        // narrow until they are adjacent.
        while (succeeding - failing > 1) {
            const qint64 middle = (failing + succeeding) / 2;
            (tryPoint(middle) ? succeeding : failing) = middle;
        }
        // The sweep below then covers the points up to the fewest pages that suffice.
        total = succeeding;
    } else {
        EXPECT_GT(total, 0);
    }
    for (const qint64 point : faultPoints(total))
        tryPoint(point);
    reportCampaign(op.name(), kind, tried, damaged);
    return tried;
}

void DurabilityTest::runOnce(StoreOperation& op, FaultKind kind, qint64 point, const QString& dir,
                             LimitedFolder* disk, const QString& before, const QString& after)
{
    // Cleared first so that a run ending early is not taken as a success.
    m_lastRunSucceeded = false;
    op.setUp(dir);
    const FaultVfs::Plan plan{dir + u'/', point, kind};
    auto acceptable = [&](const QString& state) {
        return state == before || state == after || op.isCommittedStep(dir, state);
    };

    if (kind == FaultKind::Kill) {
        // The whole operation runs in a child, which dies at the write point.
        const ChildEnd end = runInChild([&] {
            op.prepare(dir);
            FaultVfs::arm(plan);
            const Status s = op.write();
            FaultVfs::disarm();
            op.close();
            return s ? 0 : 1;
        });
        // A child that was not killed must have written successfully; exit code 1 means the write
        // failed without the fault.
        EXPECT_TRUE(end.killed || end.exitCode == 0) << "the child ended with " << end.exitCode;
        EXPECT_EQ(op.problems(dir), QStringList());
        const QString state = op.state(dir);
        EXPECT_TRUE(acceptable(state)) << "before: " << qPrintable(firstDifference(state, before))
                                       << "\nafter: " << qPrintable(firstDifference(state, after));
        if (!end.killed) {
            EXPECT_TRUE(state == after) << qPrintable(firstDifference(state, after));
        }
        m_lastRunSucceeded = !end.killed;
        // Only operations that finish at the next run get that run, and its result must be exactly
        // the final state.
        if (end.killed && op.finishesAtNextRun()) {
            op.prepare(dir);
            const Status s = op.write();
            EXPECT_TRUE(s.ok()) << qPrintable(describe(s));
            op.close();
            EXPECT_EQ(op.problems(dir), QStringList());
            const QString next = op.state(dir);
            EXPECT_TRUE(next == after) << "after the next run: " << qPrintable(firstDifference(next, after));
        }
        return;
    }

    op.prepare(dir);
    if (disk)
        EXPECT_TRUE(disk->fillLeaving((point - 1) * PageSize));
    else
        FaultVfs::arm(plan);
    const Status s = op.write();
    // With the limited disk the fault counts as present for every point, since it cannot report
    // whether it was hit.
    const bool fired = disk || FaultVfs::fired();
    FaultVfs::disarm();
    if (disk)
        disk->release();
    m_lastRunSucceeded = s.ok();
    EXPECT_TRUE(fired || s.ok()) << "failed without a fault: " << qPrintable(describe(s));
    // What another reader sees now: the old state after a reported failure, the new one
    // after a success.
    const QString live = op.state(dir);
    if (s) {
        EXPECT_TRUE(live == after) << "success reported, but the changes are not there: "
                                   << qPrintable(firstDifference(live, after));
    } else {
        EXPECT_FALSE(s.error().description.isEmpty());
        EXPECT_TRUE(live == before || op.isCommittedStep(dir, live))
            << "failure reported, but something changed: " << qPrintable(firstDifference(live, before));
    }
    EXPECT_EQ(op.problems(dir), QStringList());
    // Space returns, the device recovers: the changes kept in memory are written.
    const Status again = s ? Status() : op.retry();
    EXPECT_TRUE(again.ok()) << qPrintable(describe(again));
    op.close();
    EXPECT_EQ(op.problems(dir), QStringList());
    const QString reopened = op.state(dir);
    // After a failure the operation may keep part of what it saved, so it names the expected
    // state.
    const QString expected = s ? after : op.stateAfterRetry(live, after);
    EXPECT_TRUE(reopened == expected)
        << "after the retry and reopening: " << qPrintable(firstDifference(reopened, expected));
}

} // namespace quillfold::test
