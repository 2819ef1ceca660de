/*
 * Tests LinkCapture, which adds batches of URLs to the store's inbox and tells the user about it.
 * The fixture installs a recording notifier globally and a recording sharing registry on a fresh
 * store's context, so tests can read which notifications were posted and how many bookmarks went
 * to sharing on each call. The tests cover the count returned, duplicate reporting, titles taken
 * from the batch or derived from the address, the rules for staying quiet around the main window
 * and settings, and urlStringForTitle on its own.
 */
#include "../model/ModelTestSupport.h"

#include "app/LinkCapture.h"
#include "base/NotificationCenter.h"

using namespace Qt::StringLiterals;
using namespace quillfold;
using namespace quillfold::test;

namespace {

struct Shown
{
    QString title, description, name;
    QVariantMap userInfo;
};

class RecordingNotifier : public UserNotifier
{
public:
    void notifyWithTitle(const QString& title, const QString& description, const QString& name,
                         const QVariantMap& userInfo) override
    {
        // Every notification is kept in posting order, so index 0 is the first one.
        shown.append({title, description, name, userInfo});
    }
    QList<Shown> shown;
};

class RecordingSharing : public SharingRegistry
{
public:
    // Every sharer exists and its title is its own id, so any configured service is accepted.
    bool hasSharer(const QString&) const override { return true; }
    QString sharerTitle(const QString& id) const override { return id; }
    void setSharerAutoSubmit(const QString&, bool) override {}
    void sendBookmarksToServices(const QList<Bookmark*>& bookmarks, const QList<Service*>& services) override
    {
        // One entry per call holding that call's bookmark count; only the latest call's service
        // count is kept.
        sent << bookmarks.size();
        serviceCount = services.size();
    }
    QList<qsizetype> sent;
    qsizetype serviceCount = 0;
};

class LinkCaptureTest : public ModelTest
{
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        // The notifier is process-wide, so it is set here and cleared in TearDown before the
        // fixture's recorder is destroyed.
        setUserNotifier(&m_notifier);
        m_store = std::make_unique<Store>();
        m_store->setUpContents();
        m_context = m_store->managedObjectContext();
        m_context->setSharingRegistry(&m_sharing);
    }
    void TearDown() override
    {
        setUserNotifier(nullptr);
        ModelTest::TearDown();
    }
    // Builds a batch from strings; LinkCapture uses the titles only when there is one per URL, as
    // the second test shows.
    static LinkBatch batch(const QStringList& urls, const QStringList& titles = {})
    {
        LinkBatch b;
        for (const QString& u : urls)
            b.urls << QUrl(u);
        b.titles = titles;
        return b;
    }

    RecordingNotifier m_notifier;
    RecordingSharing m_sharing;
    std::unique_ptr<Store> m_store;
    ObjectContext* m_context = nullptr;
};

TEST_F(LinkCaptureTest, ThreeLinksOneStored)
{
    LinkCapture capture(*m_store);
    // The first call stores a link to collide with later; its notification is cleared so only the
    // next call's are checked.
    EXPECT_EQ(capture.addURLsToInbox(batch({u"https://stored.example/"_s})), 1);
    m_notifier.shown.clear();

    // Three links with one already stored: the return counts only the two that were added.
    EXPECT_EQ(capture.addURLsToInbox(batch({u"https://a.example/x"_s, u"https://stored.example/"_s,
                                            u"https://b.example/%C3%A9t%C3%A9"_s})),
              2);
    // The context holds no unsaved changes after adding.
    EXPECT_FALSE(m_context->hasChanges());
    ASSERT_EQ(m_notifier.shown.size(), 2);
    // The additions come first as one plural notification, then the duplicate with its URL and the
    // stored bookmark's UUID in userInfo.
    EXPECT_EQ(m_notifier.shown[0].title, u"2 Bookmarks added to Inbox"_s);
    EXPECT_EQ(m_notifier.shown[0].name, u"Bookmark Added"_s);
    EXPECT_EQ(m_notifier.shown[1].title, u"Bookmark already exists."_s);
    EXPECT_EQ(m_notifier.shown[1].description, u"https://stored.example/"_s);
    EXPECT_FALSE(m_notifier.shown[1].userInfo.value(u"bookmark_UUID"_s).toString().isEmpty());
    // Titles from the address: decoded, without the scheme.
    QStringList titles;
    for (Bookmark* b : capture.lastAdded())
        titles << b->title();
    EXPECT_EQ(titles, (QStringList{u"a.example/x"_s, u"b.example/été"_s}));
    // Handed to the box's sharing services.
    EXPECT_EQ(m_sharing.sent, (QList<qsizetype>{1, 2}));
    // Not undoable: adding runs with undo off.
    EXPECT_FALSE(m_context->canUndo());
}

TEST_F(LinkCaptureTest, TitlesCountOnlyWhenEveryLinkHasOne)
{
    LinkCapture capture(*m_store);
    // One title for two links counts as none, so the first bookmark's title falls back to its
    // address.
    capture.addURLsToInbox(batch({u"https://a.example/"_s, u"https://b.example/"_s}, {u"Only one"_s}));
    EXPECT_EQ(capture.lastAdded().at(0)->title(), u"a.example/"_s);
    capture.addURLsToInbox(batch({u"https://c.example/"_s}, {u"Titled"_s}));
    EXPECT_EQ(capture.lastAdded().at(0)->title(), u"Titled"_s);
    ASSERT_EQ(m_notifier.shown.size(), 2);
    EXPECT_EQ(m_notifier.shown.last().title, u"Bookmark added to Inbox"_s);
    EXPECT_EQ(m_notifier.shown.last().description, u"https://c.example/"_s);
}

TEST_F(LinkCaptureTest, QuietWhileTheWindowIsVisibleOrNotificationsAreOff)
{
    LinkCapture capture(*m_store);
    // While the check reports the window visible, the notice for an added link is not posted.
    capture.setMainWindowVisibleCheck([] { return true; });
    capture.addURLsToInbox(batch({u"https://a.example/"_s}));
    EXPECT_TRUE(m_notifier.shown.isEmpty());
    // Duplicates are still reported while the window shows.
    capture.addURLsToInbox(batch({u"https://a.example/"_s, u"https://a.example/"_s}));
    ASSERT_EQ(m_notifier.shown.size(), 1);
    // a.example was stored by the previous call, so both copies in this batch count as duplicates
    // and the title carries 2.
    EXPECT_EQ(m_notifier.shown[0].title, u"2 Bookmarks already exists."_s);

    settings().setBool(u"ShowNotifications"_s, false);
    // With ShowNotifications off, neither the new b.example nor the duplicate a.example is
    // announced.
    capture.addURLsToInbox(batch({u"https://b.example/"_s, u"https://a.example/"_s}));
    EXPECT_EQ(m_notifier.shown.size(), 1);
    // Without the duplicate check the stored link is added again.
    settings().setBool(u"CheckForDuplicates"_s, false);
    // With CheckForDuplicates off, the already stored a.example is added again and counted.
    EXPECT_EQ(capture.addURLsToInbox(batch({u"https://a.example/"_s})), 1);
}

TEST(UrlStringForTitle, DropsTheSchemeAndDecodes)
{
    struct Case
    {
        QString url, title;
    };
    const Case cases[] = {
        {u"https://example.com/a%20b"_s, u"example.com/a b"_s},
        {u"http://example.com"_s, u"example.com"_s},
        {u"ftp://files.example/x"_s, u"files.example/x"_s},
        {u"mailto:someone@example.com"_s, u"mailto:someone@example.com"_s},
    };
    // The three schemes written with // lose their prefix and %20 decodes to a space; mailto: is
    // left as given.
    for (const Case& c : cases)
        EXPECT_EQ(LinkCapture::urlStringForTitle(QUrl(c.url)), c.title) << c.url.toStdString();
}

} // namespace
