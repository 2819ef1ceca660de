/*
 * Runs a batch of seeded random schedules in which three devices sharing one fake cloud storage
 * edit bookmarks and boxes, merge under injected faults and shuffled listings, and act with clocks
 * that disagree. Each seed drives one mt19937 through Schedule, so the same seed picks the same
 * steps. After the random steps, three rounds of finishing partial copies and merging every device
 * must succeed. Then all devices must match, keep their fixed nodes, and still hold every created
 * bookmark that was never deleted or caught in a deleted box. The loop stops after the first seed
 * that fails, and a summary line is printed.
 */
#include "SyncTestSupport.h"

#include "base/Clock.h"

#include <QRegularExpression>

#include <random>

using namespace Qt::StringLiterals;

namespace quillfold::test {
namespace {

// Seeded schedules of three machines that edit, sync, fail and see files half-copied,
// with clocks that disagree. QUILLFOLD_SYNC_SCHEDULES sets how many run (a few by
// default; run thousands by hand), QUILLFOLD_SYNC_FIRST_SEED where they start.
class RandomScheduleTest : public SyncTest
{
};

// Falls back when the variable is unset or does not parse as an integer.
int envInt(const char* name, int fallback)
{
    bool ok = false;
    const int v = qEnvironmentVariableIntValue(name, &ok);
    return ok ? v : fallback;
}

struct Schedule
{
    std::mt19937 rng;
    // Returns a uniform value in 0..n-1, so n must be at least 1; every caller checks that its
    // list is non-empty before picking an index from it.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng); }
};

TEST_F(RandomScheduleTest, ThreeMachinesConvergeAndLoseNoBookmark)
{
    const int count = envInt("QUILLFOLD_SYNC_SCHEDULES", 6);
    const int first = envInt("QUILLFOLD_SYNC_FIRST_SEED", 1);
    const int steps = envInt("QUILLFOLD_SYNC_STEPS", 40);
    const FakeCloud::Fault kinds[] = {FakeCloud::Fault::Fail, FakeCloud::Fault::FailAfter,
                                      FakeCloud::Fault::Truncate, FakeCloud::Fault::Delay};
    // A merge step that returns an error adds to failedMerges, which is expected under injected
    // faults. Every non-merge step adds to edits, including ones that changed nothing.
    int merges = 0, failedMerges = 0, edits = 0, ran = 0;
    for (int seed = first; seed < first + count; ++seed) {
        SCOPED_TRACE(seed);
        ++ran;
        Schedule s{std::mt19937(unsigned(seed))};
        // A fresh storage for each seed, set before makeDevice, which hands m_storage to each new
        // device.
        m_storage = std::make_shared<CloudStorage>();
        std::vector<std::unique_ptr<Device>> owned;
        for (int i = 0; i < 3; ++i)
            owned.push_back(makeDevice(u"s%1/d%2"_s.arg(seed).arg(i)));
        QList<Device*> devices;
        for (auto& d : owned)
            devices << d.get();
        // Each machine's clock runs off by up to a minute.
        const QDateTime base = QDateTime::currentDateTimeUtc();
        QList<qint64> skew;
        // The skew is drawn from -60000..59999 ms.
        for (int i = 0; i < 3; ++i)
            skew << s.pick(120000) - 60000;
        ScopedClock clock(base);
        // Before each device acts, the shared clock is set to base plus that device's skew plus
        // 0..4 ms of jitter. Example: skew -30000 and jitter 3 give base minus 29997 ms.
        auto at = [&](int i) { clock.clock().setTime(base.addMSecs(skew[i] + s.pick(5))); };

        for (int i = 0; i < 3; ++i) {
            at(i);
            ASSERT_FALSE(devices[i]->leech());
        }
        // Created bookmarks in this set may be missing at the end without failing the check at the
        // end.
        QSet<QString> mayVanish; // deleted, or in a box when some machine deleted it
        QSet<QString> created;
        for (int step = 0; step < steps; ++step) {
            const int i = s.pick(3);
            Device& d = *devices[i];
            at(i);
            // These are snapshots taken before the step. anyBookmark gives an empty string when
            // this device has no bookmarks.
            const QStringList bookmarks = d.bookmarkUuids();
            const QStringList boxes = d.boxUuids();
            auto anyBookmark = [&]() {
                return bookmarks.isEmpty() ? QString() : bookmarks.at(s.pick(int(bookmarks.size())));
            };
            // Nine outcomes: 0 and 1 add a bookmark, 2 to 6 make one kind of edit each, and 7 and
            // 8 merge, so adds and merges each have a 2 in 9 chance.
            switch (s.pick(9)) {
            case 0:
            case 1:
                // The bookmark goes to the inbox when there are no boxes, and otherwise, half the
                // time, into a random box.
                created << d.addBookmark(
                    u"b%1-%2"_s.arg(seed).arg(step), {},
                    boxes.isEmpty() || s.chance(0.5) ? QString() : boxes.at(s.pick(int(boxes.size()))));
                break;
            case 2:
                d.retitle(anyBookmark(), u"t%1"_s.arg(step));
                break;
            case 3: {
                QStringList words;
                // Zero to two words drawn from four, so tags can be cleared or can repeat.
                for (int w = s.pick(3); w > 0; --w)
                    words << u"w%1"_s.arg(s.pick(4));
                d.setTags(anyBookmark(), words);
                break;
            }
            case 4:
                if (s.chance(0.5)) {
                    const QString u = anyBookmark();
                    mayVanish << u;
                    d.deleteBookmark(u);
                }
                break;
            case 5:
                // boxUuids counts only Box rows. Below three boxes a box is added. Otherwise, with
                // a 40% chance, a random box is deleted, after the bookmarks this device sees in
                // it are marked as allowed to vanish.
                if (boxes.size() < 3)
                    d.addBox(u"box%1"_s.arg(step));
                else if (Box* box = d.box(boxes.at(s.pick(int(boxes.size())))); box && s.chance(0.4)) {
                    for (Bookmark* b : box->bookmarks())
                        mayVanish << b->uuid();
                    d.deleteBox(box->uuid());
                }
                break;
            case 6:
                if (!boxes.isEmpty())
                    d.moveBookmark(anyBookmark(), boxes.at(s.pick(int(boxes.size()))));
                break;
            default: {
                int call = 0;
                // 40% of merges fail one call, chosen by number from 1 to 12, counted over every
                // cloud operation of that merge. Example: failAt 3 with Truncate stores only part
                // of the third call's upload.
                const int failAt = s.chance(0.4) ? 1 + s.pick(12) : -1;
                const FakeCloud::Fault kind = kinds[s.pick(4)];
                // The plan holds a reference to call, which lives only in this block, so the plan
                // is cleared again before the block ends.
                d.cloud().setFaults([&call, failAt, kind](const QString&, const QString&) {
                    return ++call == failAt ? kind : FakeCloud::Fault::None;
                });
                // The shuffle seed mixes seed and step. Seed 2 at step 7 gives 207. Shuffling
                // stays on for this device's later listings.
                if (s.chance(0.3))
                    d.cloud().setShuffle(unsigned(seed * 100 + step));
                ++merges;
                if (d.merge({.acceptDeletions = true}))
                    ++failedMerges;
                d.cloud().setFaults({});
                // Without this, half-written files stay visible to later merges.
                if (s.chance(0.3))
                    m_storage->finishCopies();
                // Skips the edit count below.
                continue;
            }
            }
            ++edits;
        }
        // Several rounds let changes merged late by one device reach the devices that merged
        // before it. Copies are finished before each merge, so no partial file remains.
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < 3; ++i) {
                m_storage->finishCopies();
                at(i);
                const auto e = devices[i]->merge({.acceptDeletions = true});
                ASSERT_FALSE(e) << describe(e);
            }
        }
        expectConverged(devices);
        for (Device* d : devices) {
            Queries q(d->context());
            EXPECT_TRUE(q.fetchInbox() && q.fetchBoxesGroup() && q.fetchSmartBoxesGroup() &&
                        q.fetchAllBookmarksBox());
        }
        // After convergence, any device's list can stand for all three.
        const QStringList survivors = devices[0]->bookmarkUuids();
        for (const QString& u : std::as_const(created)) {
            if (!mayVanish.contains(u))
                EXPECT_TRUE(survivors.contains(u)) << "lost " << u.toStdString();
        }
        // Stopping here keeps the failing seed as the last one in the printed range.
        if (HasFailure())
            break;
    }
    std::printf("schedules %d (seeds %d..%d), edits %d, merges %d, merges that failed on purpose %d\n", ran,
                first, first + ran - 1, edits, merges, failedMerges);
}

} // namespace
} // namespace quillfold::test
