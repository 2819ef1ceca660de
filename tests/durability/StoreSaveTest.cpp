#include "Campaign.h"

#include "model/Entities.h"
#include "model/ObjectContext.h"
#include "model/Queries.h"
#include "model/Store.h"

using namespace Qt::StringLiterals;
using namespace quillfold;
using namespace quillfold::test;

namespace {

// A store with the first-run contents and thirty tagged bookmarks.
void writeCollection(const QString& dataDir)
{
    Q_UNUSED(dataDir);
    Store store;
    store.setUpContents();
    ObjectContext* context = store.managedObjectContext();
    ASSERT_TRUE(context);
    Inbox* inbox = Queries(*context).fetchInbox();
    for (int i = 0; i < 30; ++i) {
        auto* b = context->insert<Bookmark>();
        b->setTitle(u"Saved %1"_s.arg(i));
        b->setUrl(QUrl(u"https://example.com/saved/%1"_s.arg(i)));
        b->setBox(inbox);
        b->setTagStrings({u"topic%1"_s.arg(i % 7), u"all"_s});
    }
    ASSERT_TRUE(store.saveAction().ok());
}

// One save of new, changed and deleted bookmarks and tags: new bookmarks with new and
// known tags, changed titles and tag lists, deleted bookmarks whose tags go with them.
class SaveOperation : public StoreOperation
{
public:
    QString name() const override { return u"save of new, changed and deleted objects"_s; }
    void setUp(const QString& dataDir) override { writeCollection(dataDir); }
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
    for (FaultKind kind : {FaultKind::IoError, FaultKind::DiskFull, FaultKind::Kill}) {
        SCOPED_TRACE(int(kind));
        runCampaign(save, kind);
    }
}

} // namespace
