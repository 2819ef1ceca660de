#include "Campaign.h"

#include "exchange/HtmlImport.h"
#include "model/Entities.h"
#include "model/ObjectContext.h"
#include "model/Queries.h"
#include "model/Store.h"

#include <QFile>

using namespace Qt::StringLiterals;
using namespace quillfold;
using namespace quillfold::test;

namespace {

// One save of new, changed and deleted bookmarks and tags: new bookmarks with new and
// known tags, changed titles and tag lists, deleted bookmarks whose tags go with them.
class SaveOperation : public StoreOperation
{
public:
    QString name() const override { return u"save of new, changed and deleted objects"_s; }
    void setUp(const QString&) override { writeCollection(30); }
    void prepare(const QString& dataDir) override
    {
        m_context = std::make_unique<ObjectContext>();
        ASSERT_TRUE(m_context->open(dataDir + u"/quillfold.db"_s).ok());
        Queries q(*m_context);
        Inbox* inbox = q.fetchInbox();
        QList<Bookmark*> all = q.fetchAllBookmarks().value();
        std::sort(all.begin(), all.end(), [](Bookmark* a, Bookmark* b) { return a->title() < b->title(); });
        for (int i = 0; i < 12; ++i) {
            auto* b = m_context->insert<Bookmark>();
            b->setTitle(u"New %1"_s.arg(i));
            b->setUrl(QUrl(u"https://example.org/new/%1"_s.arg(i)));
            b->setBox(inbox);
            b->setTagStrings({u"fresh%1"_s.arg(i % 3), u"topic1"_s});
        }
        for (int i = 0; i < 8; ++i) {
            all.at(i)->setTitle(u"Changed %1"_s.arg(i));
            all.at(i)->setTagStrings({u"changed"_s});
        }
        // "topic6" is held by Saved 6, 13, 20 and 27 alone: deleting them deletes the tag.
        for (Bookmark* b : std::as_const(all)) {
            if (b->sortedTagStrings().contains(u"topic6"_s))
                m_context->deleteObject(b);
        }
    }
    Status write() override { return m_context->save(); }
    void close() override { m_context.reset(); }

private:
    std::unique_ptr<ObjectContext> m_context;
};

TEST_F(DurabilityTest, ASaveIsWhollyWrittenOrNotAtAll)
{
    SaveOperation save;
    for (FaultKind kind : {FaultKind::IoError, FaultKind::DiskFull, FaultKind::Kill, FaultKind::NoSpace})
        runCampaign(save, kind);
}

// Site icons arriving for every bookmark and saved together, as the favicon downloads end.
class FaviconOperation : public StoreOperation
{
public:
    QString name() const override { return u"favicon storage"_s; }
    void setUp(const QString&) override { writeCollection(30); }
    void prepare(const QString& dataDir) override
    {
        m_context = std::make_unique<ObjectContext>();
        ASSERT_TRUE(m_context->open(dataDir + u"/quillfold.db"_s).ok());
        QList<Bookmark*> all = Queries(*m_context).fetchAllBookmarks().value();
        std::sort(all.begin(), all.end(), [](Bookmark* a, Bookmark* b) { return a->title() < b->title(); });
        quint32 seed = 7;
        for (Bookmark* b : std::as_const(all)) {
            // Images larger than a page, which go to overflow pages.
            QByteArray image("\x89PNG\r\n\x1a\n");
            while (image.size() < 5000) {
                seed = seed * 1664525u + 1013904223u;
                image.append(char(seed >> 24));
            }
            b->faviconDidLoad(image);
        }
    }
    Status write() override { return m_context->save(); }
    void close() override { m_context.reset(); }

private:
    std::unique_ptr<ObjectContext> m_context;
};

// An import of 10,000 links, in batches saved in the background, as the desktop program
// runs it: after a failure, the next save (once the disk recovers) must write nothing of
// the import, whatever batch failed; what earlier batches saved stays whole.
class ImportOperation : public StoreOperation
{
public:
    ImportOperation(QString file, QString firstBatch)
        : m_file(std::move(file)), m_firstBatch(std::move(firstBatch))
    {
    }
    QString name() const override { return u"import of 10,000 links"_s; }
    void setUp(const QString&) override { writeCollection(0); }
    void prepare(const QString& dataDir) override
    {
        m_context = std::make_unique<ObjectContext>();
        ASSERT_TRUE(m_context->open(dataDir + u"/quillfold.db"_s).ok());
    }
    Status write() override
    {
        const Result<HtmlImportOutcome> imported = HtmlImporter(*m_context).importFromHTML(m_file);
        if (!imported) {
            EXPECT_TRUE(imported.error().message().startsWith(u"Could not import bookmarks. The disk "_s))
                << qPrintable(imported.error().message());
            return imported.error();
        }
        return {};
    }
    Status retry() override { return m_context->save(); }
    void close() override { m_context.reset(); }
    bool isCommittedStep(const QString&, const QString& state) override { return state == m_firstBatch; }
    QString stateAfterRetry(const QString& failed, const QString&) override { return failed; }

private:
    QString m_file;
    QString m_firstBatch;
    std::unique_ptr<ObjectContext> m_context;
};

TEST_F(DurabilityTest, AFailedImportKeepsWholeBatchesOnly)
{
    auto write = [](const QString& path, const QByteArray& data) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
    };
    QDir().mkpath(m_home.filePath(u"first"_s));
    ASSERT_TRUE(write(m_home.filePath(u"links.html"_s), bookmarksFile(10000)));
    ASSERT_TRUE(write(m_home.filePath(u"first/links.html"_s), bookmarksFile(5000)));
    // What the first batch leaves: the same as an import of its links alone.
    ImportOperation import(m_home.filePath(u"links.html"_s), [&] {
        const QString dir = freshDataDir();
        writeCollection(0);
        {
            ObjectContext context;
            EXPECT_TRUE(context.open(storeIn(dir)).ok());
            EXPECT_TRUE(HtmlImporter(context).importFromHTML(m_home.filePath(u"first/links.html"_s)).ok());
        }
        return storeDump(storeIn(dir));
    }());
    for (FaultKind kind : {FaultKind::IoError, FaultKind::DiskFull, FaultKind::NoSpace})
        runCampaign(import, kind);
}

TEST_F(DurabilityTest, FaviconsAreStoredWhollyOrNotAtAll)
{
    FaviconOperation favicons;
    for (FaultKind kind : {FaultKind::IoError, FaultKind::DiskFull, FaultKind::Kill, FaultKind::NoSpace})
        runCampaign(favicons, kind);
}

} // namespace
