// Cloud sync through quillfold-cli and a cloud folder, on a store made by importing a
// generated browser file of N links (default 100,000): the first sync that sends the
// collection from one machine, the first sync of an empty second machine that receives
// it, an incremental sync of 100 changes each way, and a sync with nothing new. Each run
// is a fresh process (wall time, processor time, peak memory), next to the HTML import
// of the same links; also the bytes in the cloud folder against the store file.
//   sync_bench [N] [--keep DIR]
#include "BenchSupport.h"
#include "NetscapeGenerator.h"
#include "ProcessMeasure.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <cstring>

using namespace Qt::StringLiterals;
using namespace quillfold::bench;

namespace {

QString cli()
{
    // The command-line program's path is fixed at build time through QUILLFOLD_CLI_PATH.
    return QStringLiteral(QUILLFOLD_CLI_PATH);
}

qint64 folderBytes(const QString& path)
{
    qint64 total = 0;
    // Hidden files and every subfolder count, so the total is everything the sync wrote to the
    // cloud folder.
    QDirIterator it(path, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        total += it.nextFileInfo().size();
    return total;
}

void reportRun(const QString& name, const Run& run)
{
    // A failed run reports -1 for each figure, so a failure stands out in the results instead of
    // leaving a gap.
    report(name + u", time"_s, run.ok ? run.seconds : -1, "s");
    report(name + u", processor time"_s, run.ok ? run.cpuSeconds : -1, "s");
    report(name + u", peak memory"_s, run.ok ? run.peakMiB : -1, "MiB");
}

QByteArray capture(const QStringList& command, const QStringList& environment)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Each entry is split at its first '=' only, so a value can hold more '=' signs:
    // "XDG_CONFIG_HOME=/tmp/x=y" sets /tmp/x=y.
    for (const QString& kv : environment)
        env.insert(kv.section(u'=', 0, 0), kv.section(u'=', 1));
    p.setProcessEnvironment(env);
    p.start(command.first(), command.mid(1));
    // Waits with no timeout and returns only standard output; a command that fails to start yields
    // an empty array, which parses to an empty JSON object.
    p.waitForFinished(-1);
    return p.readAllStandardOutput();
}

} // namespace

int main(int argc, char** argv)
{
    // In helper mode, "--measure" followed by a command hands the rest of argv to measureChild
    // before any application object exists.
    if (argc > 3 && std::strcmp(argv[1], "--measure") == 0)
        return measureChild(argv + 2);
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString keep;
    // "--keep DIR" is taken out of the arguments, so the remaining first argument is N wherever
    // the option appeared.
    if (const qsizetype i = args.indexOf(u"--keep"_s); i >= 0 && i + 1 < args.size()) {
        keep = args.at(i + 1);
        args.remove(i, 2);
    }
    // A non-numeric N converts to 0.
    const qsizetype n = args.isEmpty() ? 100000 : args.first().toLongLong();
    QTemporaryDir temp;
    // With --keep, everything stays in DIR after exit; otherwise the temporary folder is removed
    // when temp goes out of scope.
    const QString root = keep.isEmpty() ? temp.path() : keep;
    QDir().mkpath(root);
    const QString cloud = root + u"/cloud"_s;
    QDir().mkpath(cloud);
    // Each simulated machine gets its own XDG config and cache folders, so the two CLI processes
    // share no settings even though they run as one user.
    auto machine = [&](const QString& name) {
        QDir().mkpath(root + u'/' + name + u"/config"_s);
        return QStringList{u"XDG_CONFIG_HOME="_s + root + u'/' + name + u"/config"_s,
                           u"XDG_CACHE_HOME="_s + root + u'/' + name + u"/cache"_s};
    };
    const QStringList envA = machine(u"a"_s), envB = machine(u"b"_s);
    const QString dataA = root + u"/a/data"_s, dataB = root + u"/b/data"_s;
    const QStringList a{cli(), u"--data-dir"_s, dataA}, b{cli(), u"--data-dir"_s, dataB};

    const QString file = root + u"/bookmarks.html"_s;
    {
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly) || out.write(generateBookmarkFile(n).html) < 0)
            return 1;
    }
    const QString tag = u"sync of %1 links: "_s.arg(n);
    // Both machines turn LoadFavicons off before the timed runs; these two runs are not reported.
    for (const auto& [cmd, env] : {std::pair{a, envA}, std::pair{b, envB}})
        runMeasured(cmd + QStringList{u"set"_s, u"LoadFavicons"_s, u"NO"_s}, env);
    const Run imported = runMeasured(a + QStringList{u"import"_s, file}, envA);
    reportRun(tag + u"HTML import"_s, imported);

    const qint64 importedStore = QFileInfo(dataA + u"/quillfold.db"_s).size();
    report(tag + u"store file after the import"_s, double(importedStore) / 1048576.0, "MiB");
    const Run first = runMeasured(a + QStringList{u"sync"_s, u"connect"_s, u"cloud-folder"_s, cloud}, envA);
    reportRun(tag + u"first sync, sending machine"_s, first);
    const Run second = runMeasured(b + QStringList{u"sync"_s, u"connect"_s, u"cloud-folder"_s, cloud}, envB);
    reportRun(tag + u"first sync, empty receiving machine"_s, second);
    // A ratio of 3.0x means first plus second took three times the import, for example (12 s + 18
    // s) / 10 s.
    if (imported.ok && second.ok) {
        report(tag + u"first sync (send + receive) against the import"_s,
               (first.seconds + second.seconds) / imported.seconds, "x");
    }
    const qint64 cloudBytes = folderBytes(cloud);
    // The store file is measured again here because the first sync runs after the earlier size was
    // read.
    const qint64 storeBytes = QFileInfo(dataA + u"/quillfold.db"_s).size();
    report(tag + u"cloud folder"_s, double(cloudBytes) / 1048576.0, "MiB");
    report(tag + u"store file after the first sync"_s, double(storeBytes) / 1048576.0, "MiB");
    report(tag + u"receiving machine's store file"_s,
           double(QFileInfo(dataB + u"/quillfold.db"_s).size()) / 1048576.0, "MiB");
    report(tag + u"cloud folder against the store file"_s, double(cloudBytes) / double(storeBytes), "x");
    // Bookmark counts come from "info --json"; a missing key gives 0.
    const QJsonObject infoB =
        QJsonDocument::fromJson(capture(b + QStringList{u"info"_s, u"--json"_s}, envB)).object();
    const QJsonObject infoA =
        QJsonDocument::fromJson(capture(a + QStringList{u"info"_s, u"--json"_s}, envA)).object();
    report(tag + u"bookmarks on the sending machine"_s, infoA.value(u"bookmarks"_s).toDouble(), "");
    report(tag + u"bookmarks on the receiving machine"_s, infoB.value(u"bookmarks"_s).toDouble(), "");

    // 100 changes: 50 new links and 50 deletions on the first machine.
    QStringList add{u"add"_s};
    for (int i = 0; i < 50; ++i)
        add << u"https://example.org/incremental/%1"_s.arg(i);
    runMeasured(a + add, envA);
    // The deletions are chosen from this listing of machine A.
    const QJsonArray inbox =
        QJsonDocument::fromJson(capture(a + QStringList{u"list"_s, u"--json"_s}, envA)).array();
    QStringList del{u"delete"_s};
    for (const QJsonValue& v : inbox) {
        // URLs containing "/incremental/" are skipped so that the 50 new links survive. del starts
        // with "delete", so the size check stops at 51 items, which is 50 ids.
        if (!v[u"url"_s].toString().contains(u"/incremental/"_s) && del.size() <= 50)
            del << v[u"uuid"_s].toString();
    }
    runMeasured(a + del, envA);
    // Bytes are taken before the two syncs, so the KiB figure counts only what the 100 changes
    // added.
    const qint64 before = folderBytes(cloud);
    const Run sendChanges = runMeasured(a + QStringList{u"sync"_s, u"now"_s}, envA);
    reportRun(tag + u"incremental sync of 100 changes, sending"_s, sendChanges);
    const Run receiveChanges = runMeasured(b + QStringList{u"sync"_s, u"now"_s}, envB);
    reportRun(tag + u"incremental sync of 100 changes, receiving"_s, receiveChanges);
    report(tag + u"cloud bytes of 100 changes"_s, double(folderBytes(cloud) - before) / 1024.0, "KiB");
    // A second sync of machine B right after it received the changes measures the cost of finding
    // nothing to do.
    const Run nothing = runMeasured(b + QStringList{u"sync"_s, u"now"_s}, envB);
    reportRun(tag + u"sync with nothing new"_s, nothing);
    return 0;
}
