/*
 * Tests the favicons command through Cli against a store on disk. A first info run creates the
 * data directory and store; withStore then opens its own context, edits bookmarks the way a
 * previous run left them, and saves, so the next command run reads the edits from disk. Outcomes
 * are checked through the exit status, the captured text, and a later look at the stored icons.
 */
#include "LocalHttpServer.h"
#include "TestImages.h"

#include "base/Paths.h"
#include "base/Settings.h"
#include "cli/Cli.h"
#include "model/Entities.h"
#include "model/ObjectContext.h"
#include "model/Queries.h"
#include "model/Store.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace quillfold;
using namespace quillfold::test;
using Response = LocalHttpServer::Response;

namespace {

class FaviconCommandTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_settings = std::make_unique<Settings>(m_dir.filePath(u"Quillfold.conf"_s));
        m_settings->registerDefaultsFromFile(QStringLiteral(QUILLFOLD_RESOURCES_DIR "/defaults.plist"));
        m_settings->setValue(u"FaviconServiceBaseURL"_s, m_fallback.url(u"/"_s).toString());
        Settings::setStandard(m_settings.get());
    }
    void TearDown() override
    {
        setApplicationSupportDirectory({});
        Settings::setStandard(nullptr);
    }

    struct Outcome
    {
        int status;
        QString out, err;
    };
    // Prepends --data-dir so every run uses the temporary store, and captures both output streams
    // as text beside the exit status.
    Outcome run(const QStringList& args)
    {
        QString out, err;
        QTextStream o(&out), e(&err);
        Cli cli(o, e);
        const int status = cli.run(QStringList{u"--data-dir"_s, dataDir()} + args);
        return {status, out, err};
    }
    QString dataDir() const { return m_dir.filePath(u"data"_s); }

    // Edits the store the way a previous run of the program left it.
    template <typename Edit> void withStore(Edit edit)
    {
        ObjectContext context;
        ASSERT_TRUE(context.open(dataDir() + u"/quillfold.db"_s).ok());
        edit(context);
        ASSERT_TRUE(context.save().ok());
    }

    QTemporaryDir m_dir;
    std::unique_ptr<Settings> m_settings;
    LocalHttpServer m_fallback{[](const QByteArray&) { return Response{404, {}, "text/html"}; }};
};

TEST_F(FaviconCommandTest, ReloadsEveryFaviconAndCountsTheOutcomes)
{
    LocalHttpServer withIcon([](const QByteArray&) {
        return Response{200, icoOf({{16, Qt::red}}), "image/x-icon"};
    });
    LocalHttpServer without([](const QByteArray&) { return Response{404, {}, "text/html"}; });
    // Keeps the first run from fetching the welcome bookmark's icon while the store is being made.
    m_settings->setBool(u"LoadFavicons"_s, false); // the first run's welcome link stays offline
    ASSERT_EQ(run({u"info"_s}).status, 0);
    QString iconUUID, noIconUUID;
    withStore([&](ObjectContext& context) {
        Queries queries(context);
        // The welcome bookmark now points at the server that has an icon, the second bookmark at
        // one that answers 404, and the third is a file URL.
        queries.fetchBookmarkWithUUID(Store::welcomeBookmarkUUID())->setUrl(withIcon.url(u"/"_s));
        auto* b = context.insert<Bookmark>();
        b->setUrl(without.url(u"/x"_s));
        b->setBox(queries.fetchInbox());
        noIconUUID = b->uuid();
        auto* local = context.insert<Bookmark>();
        local->setUrl(QUrl(u"file:///home/me/notes.txt"_s));
        local->setBox(queries.fetchInbox());
    });
    iconUUID = Store::welcomeBookmarkUUID();

    // With LoadFavicons off, the command exits with 1.
    EXPECT_EQ(run({u"favicons"_s}).status, 1); // still turned off
    m_settings->setBool(u"LoadFavicons"_s, true);
    const Outcome r = run({u"favicons"_s});
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    // The file URL bookmark is not counted among those loaded, giving 2 of 3; the 404 site, with a
    // service that also answers 404, ends with the built-in image.
    EXPECT_EQ(r.out, u"Loading favicons of 2 of 3 bookmarks...\n"
                     "Stored 1 icons; 1 fell back to the built-in image.\n"_s);

    withStore([&](ObjectContext& context) {
        Queries queries(context);
        Bookmark* icon = queries.fetchBookmarkWithUUID(iconUUID);
        Bookmark* none = queries.fetchBookmarkWithUUID(noIconUUID);
        EXPECT_TRUE(icon->icon()->hasSiteIcon());
        EXPECT_FALSE(icon->isLoading());
        EXPECT_EQ(none->icon()->image(), BookmarkIcon::BuiltInImage);
        EXPECT_FALSE(none->isLoading());
    });
}

} // namespace
