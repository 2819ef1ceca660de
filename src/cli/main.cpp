#include "Cli.h"

#include "base/Log.h"
#include "base/Paths.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Quillfold"));
    // Diagnostics go to syslog; stderr is for the command's own messages.
    quillfold::setLogToStderr(qEnvironmentVariableIsSet("QUILLFOLD_VERBOSE"));
    quillfold::registerStandardDefaults();

    QTextStream out(stdout);
    QTextStream err(stderr);
    quillfold::Cli cli(out, err);
    QStringList args = app.arguments();
    args.removeFirst();
    return cli.run(args);
}
