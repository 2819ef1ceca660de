#pragma once

#include <QString>
#include <QStringList>

namespace quillfold::bench {

// What one measured run of a program gave.
struct Run
{
    bool ok = false;
    double seconds = 0;
    double peakMiB = 0;
    // Processor time (user and system): steadier than wall time on a busy machine.
    double cpuSeconds = 0;
};

// Runs a program to its end (stdin from `input` or /dev/null, stdout to `output` or
// /dev/null, stderr discarded) and measures its wall time and peak memory. The program is
// started by a fresh copy of the calling benchmark in its measuring role (see
// measureChild): a process forked straight from the benchmark would carry the
// benchmark's own peak memory in its count. The benchmark's main() must hand
// "--measure" arguments to measureChild first thing.
Run runMeasured(const QStringList& command, const QStringList& environment = {}, const QString& input = {},
                const QString& output = {});

// The measuring role: argv is {result file, program, arguments...}. Starts the program,
// writes its wall time, its peak resident memory (KiB), its exit status and its processor
// time to the result file.
int measureChild(char** argv);

// Best of `runs` runs by time; peak memory is the highest seen; not ok when any run failed.
Run bestOf(int runs, const QStringList& command, const QStringList& environment = {},
           const QString& input = {});

} // namespace quillfold::bench
