/*
 * Tests CloudFolderFileSystem, which serves a local directory as the sync cloud. Uploads replace
 * files whole, temporary names stay out of listings, removing or downloading a missing item fails,
 * and a missing root cannot connect. Its calls report through completion callbacks; wait() turns
 * that callback into a return value. The last test converges two sync Devices through one shared
 * folder.
 */
#include "SyncTestSupport.h"

#include "sync/CloudFolderFileSystem.h"

#include <QDir>
#include <QFile>

using namespace Qt::StringLiterals;

namespace quillfold::test {
namespace {

// If the completion has not run by the time start returns, this reports an unknown-code "never
// completed" error, so a call that never completes cannot pass as success.
CloudError wait(const std::function<void(CDECloudFileSystem::Completion)>& start)
{
    std::optional<CloudError> result;
    start([&](CloudError e) { result = e; });
    return result.value_or(syncError(CDEErrorCodeUnknown, u"never completed"_s));
}

QByteArray read(const QString& path)
{
    QFile f(path);
    // An unreadable or missing file reads as an empty byte array.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void write(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    // ASSERT here only leaves this helper, not the calling test.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

TEST(CloudFolderTest, FilesArriveWholeUnderTheirNamesAndTemporaryNamesStayHidden)
{
    QTemporaryDir root, local;
    CloudFolderFileSystem fs(root.path());
    EXPECT_FALSE(wait([&](auto done) { fs.connect(done); }));
    EXPECT_FALSE(wait([&](auto done) { fs.createDirectoryAtPath(u"MainStore/changes"_s, done); }));
    // The 300000-byte upload is then replaced by an 8-byte one, so the later size check of 8
    // proves the second upload replaced the file whole.
    write(local.filePath(u"one"_s), QByteArray(300000, 'a'));
    EXPECT_FALSE(wait(
        [&](auto done) { fs.uploadLocalFile(local.filePath(u"one"_s), u"MainStore/changes/one"_s, done); }));
    write(local.filePath(u"one"_s), "replaced");
    EXPECT_FALSE(wait(
        [&](auto done) { fs.uploadLocalFile(local.filePath(u"one"_s), u"MainStore/changes/one"_s, done); }));
    // Another client's file still being written.
    write(root.filePath(u"MainStore/changes/.two.partial"_s), "half");

    QList<CDECloudItem> listed;
    fs.contentsOfDirectoryAtPath(u"MainStore/changes"_s, [&](auto items, CloudError e) {
        ASSERT_FALSE(e);
        listed = *items;
    });
    // Only "one" is listed; the dot-prefixed .partial file stays hidden.
    ASSERT_EQ(listed.size(), 1);
    const auto& file = std::get<CDECloudFile>(listed.first());
    EXPECT_EQ(file.name, u"one"_s);
    EXPECT_EQ(file.path, u"MainStore/changes/one"_s);
    EXPECT_EQ(file.size, 8);
    // Exactly two files remain on disk, "one" and the other client's partial, so the uploads left
    // no temporary file behind.
    EXPECT_EQ(QDir(root.filePath(u"MainStore/changes"_s)).entryList(QDir::Files | QDir::Hidden).size(), 2)
        << "no temporary file of ours is left";

    EXPECT_FALSE(wait([&](auto done) {
        fs.downloadFromPath(u"MainStore/changes/one"_s, local.filePath(u"back"_s), done);
    }));
    EXPECT_EQ(read(local.filePath(u"back"_s)), "replaced");
    EXPECT_FALSE(wait([&](auto done) { fs.removeItemAtPath(u"MainStore/changes/one"_s, done); }));
    // The item is already gone, so a second remove reports an error, as does the download that
    // follows.
    EXPECT_TRUE(wait([&](auto done) { fs.removeItemAtPath(u"MainStore/changes/one"_s, done); }));
    EXPECT_TRUE(wait(
        [&](auto done) { fs.downloadFromPath(u"MainStore/changes/one"_s, local.filePath(u"x"_s), done); }));
    // A failed download leaves no destination file behind.
    EXPECT_FALSE(QFile::exists(local.filePath(u"x"_s)));
}

TEST(CloudFolderTest, AMissingFolderCannotConnect)
{
    CloudFolderFileSystem fs(u"/nonexistent/quillfold-cloud"_s);
    const CloudError e = wait([&](auto done) { fs.connect(done); });
    ASSERT_TRUE(e);
    // A missing folder is a connection error that retrying will not fix.
    EXPECT_TRUE(isSyncError(*e, CDEErrorCodeConnectionError));
    EXPECT_FALSE(isRetryableSyncError(*e));
}

class CloudFolderSyncTest : public SyncTest
{
};

TEST_F(CloudFolderSyncTest, TwoMachinesConvergeThroughOneFolder)
{
    QTemporaryDir folder;
    // Each device gets its own file system object over the same folder path, as two machines
    // sharing one synced directory would.
    auto a = std::make_unique<Device>(path(u"a"_s), std::make_shared<CloudFolderFileSystem>(folder.path()));
    auto b = std::make_unique<Device>(path(u"b"_s), std::make_shared<CloudFolderFileSystem>(folder.path()));
    ASSERT_FALSE(a->leech());
    ASSERT_FALSE(b->leech());
    const QString x = a->addBookmark(u"x"_s);
    // a sends its change, b takes it in, and a merges again so both end with the same visible
    // state.
    ASSERT_FALSE(a->merge());
    ASSERT_FALSE(b->merge());
    ASSERT_FALSE(a->merge());
    EXPECT_TRUE(b->bookmark(x));
    EXPECT_EQ(a->visible(), b->visible());
    EXPECT_TRUE(QFileInfo(folder.filePath(u"MainStore/devices"_s)).isDir());
}

} // namespace
} // namespace quillfold::test
