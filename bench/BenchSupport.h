#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QTextStream>

#include <sys/resource.h>

#include <cstdio>

namespace quillfold::bench {

// Peak resident memory of this process so far, in MiB.
inline double peakMemoryMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

// One figure per line: "name: value unit".
inline void report(const QString& name, double value, const char* unit)
{
    std::printf("%s: %.3f %s\n", qPrintable(name), value, unit);
    std::fflush(stdout);
}

class Stopwatch
{
public:
    Stopwatch() { m_timer.start(); }
    double seconds() const { return double(m_timer.nsecsElapsed()) / 1e9; }
    void restart() { m_timer.restart(); }

private:
    QElapsedTimer m_timer;
};

} // namespace quillfold::bench
