#include "Cli.h"

#include "base/Log.h"
#include "base/NotificationCenter.h"
#include "base/Paths.h"
#include "base/ValueTransformer.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Quillfold"));
    // Diagnostics go to syslog; stderr is for the command's own messages.
    quillfold::setLogToStderr(qEnvironmentVariableIsSet("QUILLFOLD_VERBOSE"));
    quillfold::registerStandardDefaults();
    quillfold::registerStandardValueTransformers();

    QTextStream out(stdout);
    QTextStream err(stderr);
    // Notifications the desktop would show are printed, one line each.
    quillfold::PrintingNotifier notifier(out);
    quillfold::setUserNotifier(&notifier);
    quillfold::Cli cli(out, err);
    QStringList args = app.arguments();
    args.removeFirst();
    const int status = cli.run(args);
    // For benchmarks: the peak memory of this process alone (a parent's figures would
    // include what the process looked like before it became this program).
    if (qEnvironmentVariableIsSet("QUILLFOLD_REPORT_PEAK_MEMORY")) {
        QFile proc(QStringLiteral("/proc/self/status"));
        if (proc.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : proc.readAll().split('\n')) {
                if (line.startsWith("VmHWM:"))
                    std::fprintf(stderr, "%s\n", line.constData());
            }
        }
    }
    return status;
}
