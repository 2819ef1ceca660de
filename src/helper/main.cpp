// quillfold-helper: started at login through its autostart entry, it starts Quillfold
// unless Quillfold already runs, and quits. No window, no arguments.
#include "app/platform/KLLoginItem.h"

#include <QCoreApplication>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    return quillfold::runLoginHelper(QCoreApplication::applicationFilePath());
}
