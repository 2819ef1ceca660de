// Stands in for the running desktop program in tests: takes the single-instance lock
// and answers requests, printing one line per request on stdout ("url X", "reopen",
// "toggle", "addURLs N", "settingsChanged KEY").
//   quillfold-lock-holder [--name NAME] [--record FILE]
// --record appends "started ARGS" to FILE first (a program the login helper starts).
// Exits 3 when another process holds the lock.
#include "app/platform/SingleInstance.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

using quillfold::SingleInstance;
using quillfold::SingleInstanceReply;

namespace {

void say(const QString& line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString name = QStringLiteral("quillfold");
    QString record;
    for (int i = 0; i + 1 < args.size(); ++i) {
        if (args.at(i) == u"--name")
            name = args.at(i + 1);
        else if (args.at(i) == u"--record")
            record = args.at(i + 1);
    }
    if (!record.isEmpty()) {
        QFile file(record);
        if (file.open(QIODevice::WriteOnly | QIODevice::Append))
            file.write("started " + args.join(u' ').toUtf8() + '\n');
    }

    SingleInstance instance(name);
    if (!instance.acquire()) {
        say(QStringLiteral("busy ") + instance.errorString());
        return 3;
    }
    QObject::connect(&instance, &SingleInstance::urlReceived, [](const QString& url) { say(u"url " + url); });
    QObject::connect(&instance, &SingleInstance::reopenRequested, [] { say(QStringLiteral("reopen")); });
    QObject::connect(&instance, &SingleInstance::toggleRequested, [] { say(QStringLiteral("toggle")); });
    QObject::connect(&instance, &SingleInstance::settingsChanged,
                     [](const QString& key) { say(u"settingsChanged " + key); });
    QObject::connect(&instance, &SingleInstance::addURLsRequested,
                     [](const QStringList& urls, const QStringList&, SingleInstanceReply* reply) {
                         say(u"addURLs " + QString::number(urls.size()));
                         reply->setValue(QStringLiteral("count"), int(urls.size()));
                     });
    say(QStringLiteral("ready"));
    return app.exec();
}
