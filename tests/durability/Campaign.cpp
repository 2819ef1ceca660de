#include "Campaign.h"

namespace quillfold::test {

qsizetype DurabilityTest::runCampaign(StoreOperation& op, FaultKind kind)
{
    // The run without faults: how many write points the operation has, and what it leaves.
    const QString reference = freshDataDir();
    op.setUp(reference);
    const QString before = storeDump(storeIn(reference));
    op.prepare(reference);
    FaultVfs::arm({reference + u'/', 0, FaultKind::IoError});
    const Status written = op.write();
    const qint64 total = FaultVfs::pointsSeen();
    FaultVfs::disarm();
    op.close();
    EXPECT_TRUE(written.ok()) << qPrintable(written ? QString() : written.error().debugDescription());
    const QString after = storeDump(storeIn(reference));
    EXPECT_FALSE(before.isEmpty());
    EXPECT_NE(before, after) << "the operation changes nothing";
    EXPECT_GT(total, 0);

    const std::vector<qint64> points = faultPoints(total);
    qsizetype damaged = 0;
    for (const qint64 point : points) {
        SCOPED_TRACE(
            QStringLiteral("%1: write point %2 of %3").arg(op.name()).arg(point).arg(total).toStdString());
        const int failuresBefore =
            ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        const QString dir = freshDataDir();
        op.setUp(dir);
        const QString store = storeIn(dir);
        const FaultVfs::Plan plan{dir + u'/', point, kind};
        auto acceptable = [&](const QString& dump) {
            return dump == before || dump == after || op.isCommittedStep(dir, dump);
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
            EXPECT_TRUE(end.killed || end.exitCode == 0) << "the child ended with " << end.exitCode;
            EXPECT_EQ(storeProblems(store), QStringList());
            const QString dump = storeDump(store);
            EXPECT_TRUE(acceptable(dump)) << "before: " << qPrintable(firstDifference(dump, before))
                                          << "\nafter: " << qPrintable(firstDifference(dump, after));
            if (!end.killed) {
                EXPECT_TRUE(dump == after) << qPrintable(firstDifference(dump, after));
            }
        } else {
            op.prepare(dir);
            FaultVfs::arm(plan);
            const Status s = op.write();
            const bool fired = FaultVfs::fired();
            FaultVfs::disarm();
            EXPECT_TRUE(fired || s.ok())
                << "failed without a fault: " << qPrintable(s ? QString() : s.error().debugDescription());
            // What another reader sees now: the old state after a reported failure, the
            // new one after a success.
            const QString live = storeDump(store);
            if (s) {
                EXPECT_TRUE(live == after) << "success reported, but the store does not hold the changes: "
                                           << qPrintable(firstDifference(live, after));
            } else {
                EXPECT_FALSE(s.error().description.isEmpty());
                EXPECT_TRUE(live == before || op.isCommittedStep(dir, live))
                    << "failure reported, but the store changed: "
                    << qPrintable(firstDifference(live, before));
            }
            EXPECT_EQ(storeProblems(store), QStringList());
            // Space returns, the device recovers: the changes kept in memory are written.
            const Status again = s ? Status() : op.retry();
            EXPECT_TRUE(again.ok()) << qPrintable(again ? QString() : again.error().debugDescription());
            op.close();
            EXPECT_EQ(storeProblems(store), QStringList());
            const QString reopened = storeDump(store);
            EXPECT_TRUE(reopened == after)
                << "after the retry and reopening: " << qPrintable(firstDifference(reopened, after));
        }
        if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() !=
            failuresBefore)
            ++damaged;
    }
    reportCampaign(op.name(), kind, qsizetype(points.size()), damaged);
    return qsizetype(points.size());
}

} // namespace quillfold::test
