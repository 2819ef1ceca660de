/*
 * Tests the wrapper that stores cloud files as ".cdezip" archives over a real folder in a
 * temporary directory. Uploads arrive zipped, while listings, existence checks and downloads work
 * under the plain names, and a download prefers the archive but falls back to a plain file. The
 * edge cases run as a table of named lambdas, each on a fresh ZipFixture, and the remaining tests
 * check an upload round trip and that the wrapper's temporary folder lives only as long as the
 * wrapper. ZipFixture::await turns the callback interface into a return value and only sees a
 * completion that arrives before the started call returns.
 */
#include "SyncTestSupport.h"

#include "exchange/ZipArchive.h"
#include "sync/CloudFolderFileSystem.h"
#include "sync/ZipCloudFileSystem.h"

#include <QDir>
#include <QFile>

using namespace Qt::StringLiterals;

namespace quillfold::test {
namespace {

// A file that cannot be opened reads as an empty array, so comparing a missing file's contents
// fails with empty bytes rather than an error.
QByteArray read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Parent folders are made first, so callers can name nested paths such as "dir/a". The ASSERT only
// returns from this helper, not from the test that called it.
void write(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A zip archive in the cloud folder holding one file under `entry`.
void writeZipped(const QString& cloudPath, const QString& entry, const QByteArray& bytes)
{
    // The entry is staged in its own temporary folder, which is removed when this function
    // returns, after the archive has been made from it.
    QTemporaryDir staging;
    write(staging.filePath(entry), bytes);
    QDir().mkpath(QFileInfo(cloudPath).absolutePath());
    ASSERT_TRUE(ZipArchive::createZipFileAtPath(cloudPath, QStringList{staging.filePath(entry)}));
}

// A real cloud folder under the wrapper, a local folder for what is downloaded.
struct ZipFixture
{
    // Declared before the file systems, so both folders exist before the wrappers are built over
    // them and are removed only after the wrappers are destroyed.
    QTemporaryDir root, local;
    std::shared_ptr<CloudFolderFileSystem> folder = std::make_shared<CloudFolderFileSystem>(root.path());
    CDEZipCloudFileSystem zip{folder};

    QString cloud(const QString& name) const { return root.filePath(name); }
    QString localFile(const QString& name) const { return local.filePath(name); }
    // Files left in the wrapper's own temporary folder. An empty list after a transfer shows that
    // the wrapper removed its intermediate archive.
    QStringList tempFiles() const { return QDir(zip.tempDirPath()).entryList(QDir::Files); }

    // The completion writes through a reference, so a result is seen only if it comes during
    // start; otherwise an unknown-code "never completed" error is returned. An empty CloudError
    // means success, which is why tests use EXPECT_FALSE for operations that should work.
    CloudError await(const std::function<void(CDECloudFileSystem::Completion)>& start)
    {
        std::optional<CloudError> result;
        start([&](CloudError e) { result = e; });
        return result.value_or(syncError(CDEErrorCodeUnknown, u"never completed"_s));
    }
    // The error is ignored, so a failed listing gives an empty list. Names are sorted so
    // expectations do not depend on the file system's order.
    QStringList list(const QString& path)
    {
        QStringList names;
        zip.contentsOfDirectoryAtPath(path, [&](std::optional<QList<CDECloudItem>> items, CloudError) {
            for (const CDECloudItem& item : items.value_or(QList<CDECloudItem>()))
                names << std::visit([](const auto& i) { return i.name; }, item);
        });
        names.sort();
        return names;
    }
};

// The name becomes the instantiated test's name, so it must be a valid gtest identifier.
struct ZipCase
{
    const char* name;
    std::function<void(ZipFixture&)> run;
};

const ZipCase zipCases[] = {
    {"AListingShowsZippedAndPlainFilesUnderPlainNames",
     [](ZipFixture& f) {
         // The plain file is listed as it is, the zipped "b.cdezip" as "b", and a directory whose
         // name ends in ".cdezip" keeps the suffix, because only archives lose it.
         write(f.cloud(u"dir/a"_s), "plain");
         writeZipped(f.cloud(u"dir/b.cdezip"_s), u"b"_s, "zipped");
         QDir().mkpath(f.cloud(u"dir/sub.cdezip"_s));
         EXPECT_EQ(f.list(u"dir"_s), (QStringList{u"a"_s, u"b"_s, u"sub.cdezip"_s}));
     }},
    {"DownloadingAPlainFileFallsBackToIt",
     [](ZipFixture& f) {
         write(f.cloud(u"x"_s), "plain bytes");
         EXPECT_FALSE(f.await([&](auto done) { f.zip.downloadFromPath(u"x"_s, f.localFile(u"x"_s), done); }));
         EXPECT_EQ(read(f.localFile(u"x"_s)), "plain bytes");
         EXPECT_TRUE(f.tempFiles().isEmpty());
     }},
    {"DownloadingAZippedFileUnzipsIt",
     [](ZipFixture& f) {
         // Both a plain file and an archive exist under the same name, and the archive's contents
         // must win.
         write(f.cloud(u"x"_s), "stale plain copy");
         writeZipped(f.cloud(u"x.cdezip"_s), u"x"_s, "zipped bytes");
         EXPECT_FALSE(f.await([&](auto done) { f.zip.downloadFromPath(u"x"_s, f.localFile(u"x"_s), done); }));
         EXPECT_EQ(read(f.localFile(u"x"_s)), "zipped bytes");
         EXPECT_TRUE(f.tempFiles().isEmpty());
     }},
    {"RemovingAFileOnlyZippedSucceeds",
     [](ZipFixture& f) {
         writeZipped(f.cloud(u"x.cdezip"_s), u"x"_s, "zipped");
         EXPECT_FALSE(f.await([&](auto done) { f.zip.removeItemAtPath(u"x"_s, done); }));
         EXPECT_FALSE(QFile::exists(f.cloud(u"x.cdezip"_s)));
     }},
    {"RemovingAFileThatIsNowhereReportsThePlainRemovalsError",
     [](ZipFixture& f) {
         // Removing a missing file from the plain folder must fail. The wrapper, finding neither
         // the archive nor the plain file, has to pass on that same error code and text.
         const CloudError plain = f.await([&](auto done) { f.folder->removeItemAtPath(u"x"_s, done); });
         ASSERT_TRUE(plain);
         const CloudError error = f.await([&](auto done) { f.zip.removeItemAtPath(u"x"_s, done); });
         ASSERT_TRUE(error);
         EXPECT_EQ(error->code, plain->code);
         EXPECT_EQ(error->description, plain->description);
     }},
    {"ABatchStopsAtTheFirstDamagedArchiveAndKeepsTheRest",
     [](ZipFixture& f) {
         // Three archives in order, the middle one not a zip. The first is extracted, the batch
         // fails on the second with the zip domain, and the third is neither extracted nor cleaned
         // out of the temporary folder.
         writeZipped(f.cloud(u"one.cdezip"_s), u"one"_s, "first");
         write(f.cloud(u"two.cdezip"_s), "this is no zip archive");
         writeZipped(f.cloud(u"three.cdezip"_s), u"three"_s, "third");
         const CloudError error = f.await([&](auto done) {
             f.zip.downloadFromPaths({u"one"_s, u"two"_s, u"three"_s},
                                     {f.localFile(u"one"_s), f.localFile(u"two"_s), f.localFile(u"three"_s)},
                                     done);
         });
         ASSERT_TRUE(error);
         EXPECT_EQ(error->domain, QString::fromUtf16(ZipArchiveErrorDomain));
         EXPECT_EQ(read(f.localFile(u"one"_s)), "first");
         EXPECT_FALSE(QFile::exists(f.localFile(u"two"_s)));
         EXPECT_FALSE(QFile::exists(f.localFile(u"three"_s)));
         // The third archive waits in the temporary folder, which goes with the wrapper.
         EXPECT_EQ(f.tempFiles().size(), 1);
     }},
};

class ZipCloudFileSystemEdgeCase : public ::testing::TestWithParam<ZipCase>
{
};

// A fresh fixture per case, so temporary folders and files never carry over between cases.
TEST_P(ZipCloudFileSystemEdgeCase, Holds)
{
    ZipFixture fixture;
    GetParam().run(fixture);
}

INSTANTIATE_TEST_SUITE_P(ZipCloudFileSystem, ZipCloudFileSystemEdgeCase, ::testing::ValuesIn(zipCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ZipCloudFileSystemTest, UploadsArriveZippedAndReadBackUnderTheirOwnNames)
{
    ZipFixture f;
    // 50000 identical bytes compress well, so an archive under 5000 bytes shows the upload really
    // was compressed.
    write(f.localFile(u"out/7_0.qfc"_s), QByteArray(50000, 'q'));
    ASSERT_FALSE(f.await([&](auto done) { f.zip.createDirectoryAtPath(u"changes"_s, done); }));
    ASSERT_FALSE(f.await([&](auto done) {
        f.zip.uploadLocalFile(f.localFile(u"out/7_0.qfc"_s), u"changes/7_0.qfc"_s, done);
    }));
    EXPECT_TRUE(f.tempFiles().isEmpty());
    EXPECT_FALSE(QFile::exists(f.cloud(u"changes/7_0.qfc"_s)));
    ASSERT_TRUE(QFile::exists(f.cloud(u"changes/7_0.qfc.cdezip"_s)));
    EXPECT_LT(QFileInfo(f.cloud(u"changes/7_0.qfc.cdezip"_s)).size(), 5000);

    bool exists = false;
    // These callbacks are expected to run before the call returns; otherwise the flags stay false
    // and the checks fail.
    f.zip.fileExistsAtPath(u"changes/7_0.qfc"_s, [&](bool e, bool, CloudError) { exists = e; });
    EXPECT_TRUE(exists);
    bool isDirectory = false;
    f.zip.directoryExistsAtPath(u"changes"_s, [&](bool e, bool, CloudError) { isDirectory = e; });
    EXPECT_TRUE(isDirectory);
    EXPECT_EQ(f.list(u"changes"_s), QStringList{u"7_0.qfc"_s});

    const QString back = f.localFile(u"in/7_0.qfc"_s);
    QDir().mkpath(QFileInfo(back).absolutePath());
    ASSERT_FALSE(f.await([&](auto done) { f.zip.downloadFromPath(u"changes/7_0.qfc"_s, back, done); }));
    EXPECT_EQ(read(back), QByteArray(50000, 'q'));

    // The optional operations follow the wrapped file system.
    EXPECT_EQ(f.zip.offers(CDECloudFileSystem::Operation::DownloadFromPaths),
              f.folder->offers(CDECloudFileSystem::Operation::DownloadFromPaths));
    // The wrapper keeps the same object it was given, not a copy.
    EXPECT_EQ(f.zip.wrappedFileSystem(), f.folder.get());
}

TEST(ZipCloudFileSystemTest, TheTemporaryFolderGoesWithTheWrapper)
{
    // The path is kept outside the scope so it can be checked after the wrapper and its root
    // folder are destroyed.
    QString temp;
    {
        QTemporaryDir root;
        CDEZipCloudFileSystem zip(std::make_shared<CloudFolderFileSystem>(root.path()));
        temp = zip.tempDirPath();
        EXPECT_TRUE(QFileInfo(temp).isDir());
    }
    EXPECT_FALSE(QFileInfo::exists(temp));
}

} // namespace
} // namespace quillfold::test
