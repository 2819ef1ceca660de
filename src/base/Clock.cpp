/*
 * Keeps the installed clock in an atomic pointer and falls back to a process-wide SystemClock
 * while none is installed.
 */
#include "Clock.h"

#include <atomic>

namespace quillfold {

namespace {
const SystemClock s_systemClock;
std::atomic<const Clock*> s_current{nullptr};
} // namespace

const Clock& Clock::current()
{
    const Clock* clock = s_current.load();
    return clock ? *clock : s_systemClock;
}

void Clock::setCurrent(const Clock* clock)
{
    s_current.store(clock);
}

} // namespace quillfold
