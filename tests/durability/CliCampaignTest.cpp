#include "Campaign.h"

#include "../model/ModelTestSupport.h"

#include "cli/Cli.h"
#include "exchange/ZipArchive.h"

#include <QDirIterator>
#include <QFile>
#include <QTextStream>

using namespace Qt::StringLiterals;
using namespace quillfold;
using namespace quillfold::test;

namespace {

struct CliRun
{
    int status = -1;
    QString out, err;
};

// The command line as a script runs it, in this process so that the fault layer sees it.
CliRun runCli(const QString& dataDir, const QStringList& args)
{
    CliRun run;
    QTextStream out(&run.out), err(&run.err);
    {
        Cli cli(out, err);
        run.status = cli.run(QStringList{u"--data-dir"_s, dataDir} + args);
    }
    out.flush();
    err.flush();
    return run;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// One command of the command line. A failure must be exit status 1 with one line of
// error; success is status 0.
class CliOperation : public StoreOperation
{
public:
    using SetUp = std::function<void(const QString& dataDir)>;
    using Arguments = std::function<QStringList(const QString& dataDir)>;
    CliOperation(QString name, SetUp setUp, Arguments arguments)
        : m_name(std::move(name)), m_setUp(std::move(setUp)), m_arguments(std::move(arguments))
    {
    }

    QString name() const override { return m_name; }
    void setUp(const QString& dataDir) override { m_setUp(dataDir); }
    void prepare(const QString& dataDir) override { m_dir = dataDir; }
    Status write() override
    {
        const CliRun run = runCli(m_dir, m_arguments(m_dir));
        if (run.status == 0)
            return {};
        EXPECT_EQ(run.status, 1) << qPrintable(run.err);
        // Progress lines may come before it; the error is one line.
        const QStringList errors = run.err.split(u'\n').filter(QRegularExpression(u"^quillfold-cli: "_s));
        EXPECT_EQ(errors.size(), 1) << qPrintable(run.err);
        EXPECT_FALSE(run.out.contains(u"Added "_s) || run.out.contains(u"Imported "_s) ||
                     run.out.contains(u"Exported "_s) || run.out.contains(u"Restored "_s))
            << "a failure that reads as a success: " << qPrintable(run.out);
        return makeError({}, errors.value(0), {}, run.status);
    }
    void close() override {}

    std::function<bool(const QString& dataDir, const QString& state)> committedStep;
    std::function<QString(const QString& failed, const QString& after)> afterRetry;
    QString stateAfterRetry(const QString& failed, const QString& after) override
    {
        return afterRetry ? afterRetry(failed, after) : after;
    }
    bool nextRunFinishes = false;
    bool finishesAtNextRun() const override { return nextRunFinishes; }
    bool isCommittedStep(const QString& dataDir, const QString& state) override
    {
        return committedStep && committedStep(dataDir, state);
    }

private:
    QString m_name;
    SetUp m_setUp;
    Arguments m_arguments;
    QString m_dir;
};

// An operation that writes one file beside the store: its state is that file.
class FileOperation : public CliOperation
{
public:
    FileOperation(QString name, QString fileName, Arguments arguments)
        : CliOperation(
              std::move(name),
              [fileName](const QString& dataDir) {
                  writeCollection(40);
                  // The export or backup made last time, which stays until a new one is complete.
                  ASSERT_TRUE(writeFile(dataDir + u'/' + fileName, "an older file\n"));
              },
              std::move(arguments)),
          m_fileName(std::move(fileName))
    {
    }

    QString state(const QString& dataDir) override
    {
        const QString path = dataDir + u'/' + m_fileName;
        const QByteArray bytes = readFile(path);
        if (!bytes.startsWith("PK"))
            return QString::fromUtf8(bytes);
        // An archive: its entries, the store in it as its contents.
        QTemporaryDir unzipped;
        if (!ZipArchive::unzipFileAtPath(path, unzipped.path()))
            return u"<damaged archive>"_s;
        QString text;
        QDirIterator it(unzipped.path(), QDir::Files, QDirIterator::Subdirectories);
        QStringList entries;
        while (it.hasNext())
            entries << it.next();
        entries.sort();
        for (const QString& entry : std::as_const(entries)) {
            text += u"== "_s + QFileInfo(entry).fileName() + u'\n';
            text += entry.endsWith(u".db"_s) ? storeDump(entry) : QString::fromUtf8(readFile(entry));
        }
        // Identities are random; the rest must match.
        static const QRegularExpression identity(u"[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}"_s);
        return text.replace(identity, u"<uuid>"_s);
    }
    QStringList problems(const QString& dataDir) override
    {
        // Nothing else is left behind: no temporary file, no partial output.
        QStringList stray;
        for (const QString& name : QDir(dataDir).entryList(QDir::Files | QDir::Hidden)) {
            if (name != m_fileName && !name.startsWith(u"quillfold.db"_s))
                stray << name;
        }
        return stray;
    }

private:
    QString m_fileName;
};

class CliCampaignTest : public DurabilityTest
{
protected:
    QString file(const QString& name) const { return m_home.filePath(name); }
};

TEST_F(CliCampaignTest, AddingALink)
{
    CliOperation add(
        u"add (command line)"_s, [](const QString&) { writeCollection(30); },
        [](const QString&) {
            return QStringList{u"add"_s,    u"https://example.net/new"_s, u"--title"_s, u"New"_s,
                               u"--tags"_s, u"one,two,topic3"_s};
        });
    for (FaultKind kind : {FaultKind::IoError, FaultKind::DiskFull, FaultKind::Kill, FaultKind::NoSpace})
        runCampaign(add, kind);
}

TEST_F(CliCampaignTest, ImportingTenThousandLinks)
{
    const int links = 10000;
    QDir().mkpath(file(u"first"_s));
    ASSERT_TRUE(writeFile(file(u"links.html"_s), bookmarksFile(links)));
    // What the first batch of the import leaves when a later one fails: the same as an
    // import of that batch's links alone.
    ASSERT_TRUE(writeFile(file(u"first/links.html"_s), bookmarksFile(5000)));
    const QString firstBatch = [&] {
        const QString dir = freshDataDir();
        writeCollection(0);
        EXPECT_EQ(runCli(dir, {u"import"_s, file(u"first/links.html"_s)}).status, 0);
        return storeDump(storeIn(dir));
    }();

    // The first batch is kept when a later one fails; the import run again then makes a
    // second box with every link.
    const QString firstBatchThenAll = [&] {
        const QString dir = freshDataDir();
        writeCollection(0);
        EXPECT_EQ(runCli(dir, {u"import"_s, file(u"first/links.html"_s)}).status, 0);
        EXPECT_EQ(runCli(dir, {u"import"_s, file(u"links.html"_s)}).status, 0);
        return storeDump(storeIn(dir));
    }();

    CliOperation import(
        u"import of 10,000 links (command line)"_s, [](const QString&) { writeCollection(0); },
        [&](const QString&) {
            return QStringList{u"import"_s, file(u"links.html"_s)};
        });
    import.committedStep = [&](const QString&, const QString& state) { return state == firstBatch;
};
import.afterRetry = [&](const QString& failed, const QString& after) {
    return failed == firstBatch ? firstBatchThenAll : after;
}; // namespace
for (FaultKind kind : {FaultKind::IoError, FaultKind::DiskFull, FaultKind::Kill, FaultKind::NoSpace})
    runCampaign(import, kind);
}

TEST_F(CliCampaignTest, MergingAnArchive)
{
    // An archive of another store: new boxes and bookmarks, and changes to the ones both have.
    {
        const QString other = freshDataDir();
        writeCollection(30);
        ASSERT_EQ(
            runCli(other, {u"add"_s, u"https://example.com/saved/3"_s, u"--tags"_s, u"changed"_s}).status, 0);
        ASSERT_EQ(
            runCli(other, {u"import"_s, QStringLiteral(QUILLFOLD_TEST_DATA_DIR "/exchange/firefox.html")})
                .status,
            0);
        ASSERT_EQ(runCli(other, {u"export"_s, u"--archive"_s, file(u"other.qfdexport"_s)}).status, 0);
    }
    CliOperation merge(
        u"archive merge (command line)"_s, [](const QString&) { writeCollection(30); },
        [&](const QString&) {
            return QStringList{u"import"_s, file(u"other.qfdexport"_s)};
        });
    for (FaultKind kind : {FaultKind::IoError, FaultKind::DiskFull, FaultKind::Kill, FaultKind::NoSpace})
        runCampaign(merge, kind);
}

TEST_F(CliCampaignTest, RestoringABackup)
{
    {
        const QString other = freshDataDir();
        writeCollection(50);
        ASSERT_EQ(runCli(other, {u"backup"_s, file(u"other.qfdbackup"_s)}).status, 0);
    }
    CliOperation restore(
        u"restore (command line)"_s, [](const QString&) { writeCollection(30); },
        [&](const QString&) {
            return QStringList{u"restore"_s, file(u"other.qfdbackup"_s)};
        });
    for (FaultKind kind : {FaultKind::IoError, FaultKind::Kill, FaultKind::NoSpace})
        runCampaign(restore, kind);
}

TEST_F(CliCampaignTest, ExportsAndBackupsReplaceTheOldFileWhole)
{
    struct Case
    {
        const char* name;
        const char* fileName;
        QStringList arguments;
    };
    const Case cases[] = {
        {"HTML export", "out.html", {u"export"_s, u"--html"_s}},
        {"CSV export", "out.csv", {u"export"_s, u"--csv"_s}},
        {"archive export", "out.qfdexport", {u"export"_s, u"--archive"_s}},
        {"backup", "out.qfdbackup", {u"backup"_s}},
    };
    for (const Case& c : cases) {
        const QString fileName = QString::fromLatin1(c.fileName);
        FileOperation op(
            QString::fromLatin1(c.name) + u" (command line)"_s, fileName,
            [&](const QString& dataDir) { return c.arguments + QStringList{dataDir + u'/' + fileName}; });
        runCampaign(op, FaultKind::NoSpace);
    }
}

TEST_F(CliCampaignTest, UpdatingAStoreOfAnOlderLayout)
{
    // The first command after an upgrade migrates the store and runs the data update; a
    // run that fails or dies leaves a store that the next run brings up to date.
    for (int version : {2, 5}) {
        CliOperation update(
            u"store update from layout %1 (command line)"_s.arg(version),
            [version](const QString& dataDir) { createLayoutFixture(storeIn(dataDir), version); },
            [](const QString&) { return QStringList{u"info"_s}; });
        update.committedStep = [](const QString&, const QString&) { return true; };
        update.nextRunFinishes = true;
        for (FaultKind kind : {FaultKind::IoError, FaultKind::DiskFull, FaultKind::Kill, FaultKind::NoSpace})
            runCampaign(update, kind);
    }
}

// A setting written from the command line: the settings file is the old one or the new
// one, and a failure to write it is reported.
class SettingsOperation : public CliOperation
{
public:
    SettingsOperation()
        : CliOperation(
              u"settings write (command line)"_s,
              [this](const QString& dataDir) {
                  use(dataDir);
                  Settings::standard().setInteger(u"DefaultBoxColor"_s, 4);
                  Settings::standard().setValue(u"BookmarksSubTitle"_s, 2);
                  done();
              },
              [](const QString&) {
                  return QStringList{u"set"_s, u"CloudSyncTimeInterval"_s, u"900"_s};
              })
    {
    }
    void prepare(const QString& dataDir) override
    {
        CliOperation::prepare(dataDir);
        use(dataDir);
    }
    void close() override { done(); }
    QString state(const QString& dataDir) override
    {
        return QString::fromUtf8(readFile(dataDir + u"/Quillfold.conf"_s));
    }
    QStringList problems(const QString& dataDir) override
    {
        QStringList stray = QDir(dataDir).entryList(QDir::Files | QDir::Hidden);
        stray.removeAll(u"Quillfold.conf"_s);
        return stray;
    }

private:
    void use(const QString& dataDir)
    {
        m_previous = &Settings::standard();
        m_settings = std::make_unique<Settings>(dataDir + u"/Quillfold.conf"_s);
        m_settings->registerDefaultsFromFile(QStringLiteral(QUILLFOLD_RESOURCES_DIR "/defaults.plist"));
        Settings::setStandard(m_settings.get());
    }
    void done()
    {
        if (!m_settings)
            return;
        Settings::setStandard(m_previous);
        m_settings.reset();
    }

    Settings* m_previous = nullptr;
    std::unique_ptr<Settings> m_settings;
};

TEST_F(CliCampaignTest, WritingASetting)
{
    SettingsOperation set;
    runCampaign(set, FaultKind::NoSpace);
}

} // namespace
