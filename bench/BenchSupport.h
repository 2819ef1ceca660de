#pragma once

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QTextStream>

#include <sys/resource.h>

#include <algorithm>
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

// Best of three runs of the query in the sqlite3 shell on the store file, as its own
// timer reports it: the floor our queries are held against. -1 without the shell.
inline double shellFloor(const QString& database, const QString& sql)
{
    using namespace Qt::StringLiterals;
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
        QProcess shell;
        shell.start(u"sqlite3"_s, {u"-batch"_s, database});
        if (!shell.waitForStarted(10000))
            return -1;
        shell.write((u".timer on\n.output /dev/null\n"_s + sql + u";\n"_s).toUtf8());
        shell.closeWriteChannel();
        shell.waitForFinished(120000);
        const QString out = QString::fromUtf8(shell.readAllStandardOutput() + shell.readAllStandardError());
        const auto match = QRegularExpression(u"Run Time: real ([0-9.]+)"_s).match(out);
        if (match.hasMatch())
            best = std::min(best, match.captured(1).toDouble());
    }
    return best;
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
