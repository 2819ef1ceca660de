#pragma once

#include <QDateTime>

namespace quillfold {

// The source of "now" for timestamps, relative dates and timers. Tests install a
// fixed clock so that date arithmetic runs on a known day.
class Clock
{
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const = 0;
    // The same instant in UTC: timestamps that are stored need no time-zone lookup.
    virtual QDateTime nowUtc() const { return now().toUTC(); }

    // The clock in force; the system clock unless a test installed another.
    static const Clock& current();
    static QDateTime currentDateTime() { return current().now(); }
    static QDateTime currentDateTimeUtc() { return current().nowUtc(); }
    // Installs a clock (not owned) until reset with nullptr.
    static void setCurrent(const Clock* clock);
};

class SystemClock final : public Clock
{
public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }
    QDateTime nowUtc() const override { return QDateTime::currentDateTimeUtc(); }
};

class FixedClock final : public Clock
{
public:
    explicit FixedClock(QDateTime time) : m_time(std::move(time)) {}
    QDateTime now() const override { return m_time; }
    void setTime(const QDateTime& time) { m_time = time; }
    void advanceSeconds(qint64 seconds) { m_time = m_time.addSecs(seconds); }

private:
    QDateTime m_time;
};

// Installs a fixed clock for the life of a scope.
class ScopedClock
{
public:
    explicit ScopedClock(const QDateTime& time) : m_clock(time) { Clock::setCurrent(&m_clock); }
    ~ScopedClock() { Clock::setCurrent(nullptr); }
    FixedClock& clock() { return m_clock; }

private:
    FixedClock m_clock;
};

} // namespace quillfold
