/*
 * Tests automatic submission from boxes. A box carries one service record per sharer, and binding
 * a sharer to another box moves its record there. sendBookmarksToServices reaches only sharers
 * whose automatic submission is on. Deleting a bound box switches submission off, and undo
 * switches it back. Where link capture is built in, a link added to a bound inbox is sent through
 * the capture path. Every request to the fake server is answered with 201, and Instapaper gets a
 * user name only, so no keychain is involved.
 */
#include "SharingTestSupport.h"

#include "sharing/AutoSubmission.h"

#if QUILLFOLD_HAS_LINK_CAPTURE
#include "app/LinkCapture.h"
#include "base/Paths.h"
#include "model/Store.h"
#endif

using namespace Qt::StringLiterals;

namespace quillfold::test {
namespace {

class AutoSubmitTest : public SharingTest
{
protected:
    void SetUp() override
    {
        SharingTest::SetUp();
        // The base SetUp creates the context, so the services are installed only after it returns.
        services->install(*context);
        server.handler = [](const HttpRequest&) { return HttpResponse{201, {}}; };
        // Instapaper sends without a password: these tests need no keychain.
        sharer("instapaper")->setUserName(uniqueUser(u"auto"_s));
    }
};

TEST_F(AutoSubmitTest, BindingASharerMovesItsOneServiceRecordBetweenBoxes)
{
    // The record is moved, not copied: the Service pointer found in the first box is the very one
    // later found in the other box, and boxForSharer follows it.
    Sharer* pinboard = sharer("pinboard");
    Box* other = context->insert<Box>();
    setBoxService(*box, *pinboard);
    ASSERT_TRUE(context->save().ok());
    Service* service = box->serviceWithIdentifier(u"pinboard"_s);
    ASSERT_TRUE(service);
    EXPECT_EQ(service->name(), u"Pinboard"_s);

    // Binding the same sharer to a second box takes the record away from the first.
    setBoxService(*other, *pinboard);
    ASSERT_TRUE(context->save().ok());
    EXPECT_FALSE(box->serviceWithIdentifier(u"pinboard"_s));
    EXPECT_EQ(other->serviceWithIdentifier(u"pinboard"_s), service);
    EXPECT_EQ(boxForSharer(*context, *pinboard), other);

    // Once the record is removed, no box is bound to the sharer.
    removeBoxService(*other, *pinboard);
    ASSERT_TRUE(context->save().ok());
    EXPECT_FALSE(boxForSharer(*context, *pinboard));
}

TEST_F(AutoSubmitTest, OnlySharersWithAutomaticSubmissionOnReceiveTheBookmarks)
{
    Sharer* instapaper = sharer("instapaper");
    setBoxService(*box, *instapaper);
    setBoxService(*box, *sharer("pinboard"));
    // A record of a service this installation does not have is skipped.
    box->addServiceForSharer(u"twitter"_s, u"Twitter"_s);
    instapaper->setShouldAutoSubmit(false);
    const QList<Bookmark*> list = bookmarks(2);

    // Instapaper is switched off and Pinboard was never switched on, so no request at all is made.
    services->sendBookmarksToServices(list, box->services());
    services->waitUntilIdle();
    EXPECT_TRUE(server.requests.isEmpty());

    // The switch is stored under the InstapaperAutoSubmit setting.
    instapaper->setShouldAutoSubmit(true);
    EXPECT_TRUE(settings().boolForKey(u"InstapaperAutoSubmit"_s));
    services->sendBookmarksToServices(list, box->services());
    services->waitUntilIdle();
    // Each bookmark is sent as its own /api/add request, so two bookmarks give two requests and
    // one notification counts both.
    ASSERT_EQ(server.requests.size(), 2);
    for (const HttpRequest& r : std::as_const(server.requests))
        EXPECT_EQ(r.path(), "/api/add");
    EXPECT_EQ(notifier.notes.last().title, u"Sent 2 bookmarks to Instapaper."_s);
}

TEST_F(AutoSubmitTest, DeletingTheBoundBoxSwitchesSubmissionOffAndUndoSwitchesItBack)
{
    Sharer* instapaper = sharer("instapaper");
    Sharer* pinboard = sharer("pinboard");
    setBoxService(*box, *instapaper);
    setBoxService(*box, *pinboard);
    instapaper->setShouldAutoSubmit(true);
    pinboard->setShouldAutoSubmit(true);
    ASSERT_TRUE(context->save().ok());

    // Deleting the box and saving switches submission off for both sharers bound to it. The undo
    // below restores both flags.
    box->deleteObject();
    ASSERT_TRUE(context->save().ok());
    EXPECT_FALSE(instapaper->shouldAutoSubmit());
    EXPECT_FALSE(pinboard->shouldAutoSubmit());

    ASSERT_TRUE(context->canUndo());
    context->undo();
    EXPECT_TRUE(instapaper->shouldAutoSubmit());
    EXPECT_TRUE(pinboard->shouldAutoSubmit());
}

#if QUILLFOLD_HAS_LINK_CAPTURE
TEST_F(AutoSubmitTest, ALinkAddedToABoundBoxIsSentByTheLinkAddingPath)
{
    // A separate Store with its own support directory gives link capture a real context that has
    // an inbox.
    setApplicationSupportDirectory(m_dir.filePath(u"captured"_s));
    Store store(&presenter);
    ASSERT_TRUE(store.managedObjectContext());
    store.setUpContents();
    ObjectContext& captured = *store.managedObjectContext();
    // The fixture installed the services only on its own context, so they are installed on the
    // store's context as well.
    services->install(captured);
    Box* inbox = Queries(captured).fetchInbox();
    ASSERT_TRUE(inbox);
    Sharer* instapaper = sharer("instapaper");
    setBoxService(*inbox, *instapaper);
    instapaper->setShouldAutoSubmit(true);
    ASSERT_TRUE(store.saveAction().ok());

    LinkCapture capture(store);
    LinkBatch batch;
    batch.urls = {QUrl(u"https://example.org/fresh?from=capture"_s)};
    batch.titles = {u"Fresh & new"_s};
    // addURLs returns the number of links added. The send is asynchronous, so waitUntilIdle must
    // run before the requests are checked.
    ASSERT_EQ(capture.addURLs(batch, inbox), 1);
    services->waitUntilIdle();

    ASSERT_EQ(server.requests.size(), 1);
    EXPECT_EQ(server.requests[0].path(), "/api/add");
    // The URL is fully escaped and the & in the title becomes %26. No password parameter appears,
    // since only a user name is set.
    EXPECT_EQ(server.requests[0].body, "url=https%3A%2F%2Fexample.org%2Ffresh%3Ffrom%3Dcapture&username=" +
                                           instapaper->userName().toUtf8() + "&title=Fresh%20%26%20new");
    // The new bookmark is reported as one batch holding its uuid alone.
    EXPECT_EQ(lastSentObjects(), (QList<QStringList>{{capture.lastAdded().value(0)->uuid()}}));

    // Switched off, the next link stays here.
    instapaper->setShouldAutoSubmit(false);
    batch.urls = {QUrl(u"https://example.org/kept"_s)};
    ASSERT_EQ(capture.addURLs(batch, inbox), 1);
    services->waitUntilIdle();
    // The count stays at the first request's 1.
    EXPECT_EQ(server.requests.size(), 1);
}
#endif

} // namespace
} // namespace quillfold::test
