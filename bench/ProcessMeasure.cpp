/*
 * Runs a command in a child process and measures it through this same program. runMeasured spawns
 * the benchmark itself with "--measure", a result path and the command. In that process,
 * measureChild forks and execs the command, waits for it with wait4, and writes its wall time,
 * peak memory, exit status and processor time to the result file. runMeasured then reads that file
 * back and deletes it. bestOf repeats runMeasured and keeps the fastest run.
 */
#include "ProcessMeasure.h"

#include "BenchSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

using namespace Qt::StringLiterals;

namespace quillfold::bench {

Run runMeasured(const QStringList& command, const QStringList& environment, const QString& input,
                const QString& output)
{
    const QString result = QDir::temp().filePath(u"quillfold-bench-%1.measure"_s.arg(::getpid()));
    QStringList full = {QCoreApplication::applicationFilePath(), u"--measure"_s, result};
    full += command;
    QList<QByteArray> storage;
    std::vector<char*> argv, envp;
    for (const QString& a : full)
        storage << a.toLocal8Bit();
    for (QByteArray& a : storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    QList<QByteArray> envStorage;
    // The given entries are appended after this process's own environment.
    for (char** e = environ; *e; ++e)
        envStorage << QByteArray(*e);
    for (const QString& e : environment)
        envStorage << e.toLocal8Bit();
    for (QByteArray& e : envStorage)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const QByteArray in = (input.isEmpty() ? u"/dev/null"_s : input).toLocal8Bit();
    const QByteArray out = (output.isEmpty() ? u"/dev/null"_s : output).toLocal8Bit();
    posix_spawn_file_actions_addopen(&actions, 0, in.constData(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The measured command's error output is always discarded.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Run run;
    pid_t pid = 0;
    // Removed first so that a result left by an earlier run is never read as this one's.
    QFile::remove(result);
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return run;
    int status = 0;
    // The wait status is not used; the outcome comes only from the result file.
    waitpid(pid, &status, 0);
    QFile file(result);
    if (!file.open(QIODevice::ReadOnly))
        return run;
    const QList<QByteArray> fields = file.readAll().trimmed().split(' ');
    file.remove();
    // A missing or malformed result returns the unfilled Run.
    if (fields.size() != 4)
        return run;
    run.seconds = fields.at(0).toDouble();
    // ru_maxrss is in KiB on Linux, so 524288 becomes 512 MiB.
    run.peakMiB = fields.at(1).toDouble() / 1024.0;
    // A child killed by a signal is written as 128 by measureChild, so it counts as failed.
    run.ok = fields.at(2).toInt() == 0;
    run.cpuSeconds = fields.at(3).toDouble();
    return run;
}

int measureChild(char** argv)
{
    const char* result = argv[0];
    Stopwatch clock;
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[1], argv + 1);
        // 127 when exec fails, the code a shell uses for a command not found.
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4's usage covers only that child, so this measuring process's own memory and time are
    // left out.
    wait4(pid, &status, 0, &usage);
    const double seconds = clock.seconds();
    FILE* out = std::fopen(result, "w");
    if (!out)
        return 1;
    // For example, 1 s 200000 µs of user time plus 900000 µs of system time gives 2.1 s.
    const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::fprintf(out, "%.6f %ld %d %.6f\n", seconds, long(usage.ru_maxrss),
                 WIFEXITED(status) ? WEXITSTATUS(status) : 128, cpu);
    std::fclose(out);
    return 0;
}

Run bestOf(int runs, const QStringList& command, const QStringList& environment, const QString& input)
{
    Run best;
    // The time is the best run's, but the peak memory is the highest of all runs; a failed run is
    // returned at once with its own figures.
    double peak = 0;
    for (int i = 0; i < runs; ++i) {
        const Run run = runMeasured(command, environment, input);
        if (!run.ok)
            return run;
        peak = std::max(peak, run.peakMiB);
        if (!best.ok || run.seconds < best.seconds)
            best = run;
    }
    best.peakMiB = peak;
    return best;
}

} // namespace quillfold::bench
