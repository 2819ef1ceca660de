/*
 * Wraps another cloud file system so that each uploaded file is stored as a one-entry zip archive
 * under the requested path plus the zip extension. Reads try that zipped name first and fall back
 * to the plain path. Calls that move no file contents go straight to the wrapped system. Uploads
 * zip into this object's temporary folder before sending; downloads fetch the archive into the
 * same folder and unpack it beside the requested local file. Listings drop the extension so
 * callers see the names they asked for, and the temporary folder is deleted with the object.
 */
#include "ZipCloudFileSystem.h"

#include "exchange/ZipArchive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {

QString uniqueString()
{
    // Gives both the folder of one wrapper and the name of each temporary archive, so two
    // transfers never write the same file.
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// The process's own unique string: two programs (or two wrappers) never share a folder.
QString processTempDir()
{
    // A new UUID is made on each call, so every wrapper constructed gets a folder of its own under
    // the system temporary path.
    return QDir::tempPath() + u"/CDEZipCloudFileSystem/"_s + uniqueString();
}

// Unpacks an archive next to the requested local file, without overwriting; the entry
// keeps the uploaded file's name.
CloudError unzipInto(const QString& archive, const QString& localPath)
{
    Error error;
    const QString folder = QFileInfo(localPath).absolutePath();
    // The archive unpacks into the folder of localPath, not onto localPath itself; the file it
    // yields carries the entry's name, which is the name the file had when it was zipped.
    if (ZipArchive::unzipFileAtPath(archive, folder, false, {}, &error))
        return std::nullopt;
    // A failing unzip may leave the description empty; the fallback message names the archive so
    // the error is still readable.
    if (error.description.isEmpty())
        error.description = u"Could not unzip %1."_s.arg(archive);
    return error;
}

} // namespace

CDEZipCloudFileSystem::CDEZipCloudFileSystem(std::shared_ptr<CDECloudFileSystem> cloudFileSystem)
    : m_fs(std::move(cloudFileSystem)), m_tempDir(processTempDir())
{
    // Clears anything already at that path before creating the folder empty.
    QDir(m_tempDir).removeRecursively();
    QDir().mkpath(m_tempDir);
}

CDEZipCloudFileSystem::~CDEZipCloudFileSystem()
{
    // Also takes any archives left behind by a batch download that stopped at a failed unzip.
    QDir(m_tempDir).removeRecursively();
}

QString CDEZipCloudFileSystem::zippedPath(const QString& path)
{
    // Appends a dot and the extension, so "dir/f" becomes "dir/f." followed by ZipExtension; the
    // original name stays intact as the prefix.
    return path + u'.' + QString::fromUtf16(ZipExtension);
}

QString CDEZipCloudFileSystem::tempFilePath() const
{
    // A fresh name on each call, so uploads and downloads running at once never share an archive.
    return m_tempDir + u'/' + uniqueString();
}

void CDEZipCloudFileSystem::connect(Completion completion)
{
    m_fs->connect(std::move(completion));
}

bool CDEZipCloudFileSystem::isConnected() const
{
    return m_fs->isConnected();
}

void CDEZipCloudFileSystem::fetchUserIdentityWithCompletion(IdentityCompletion completion)
{
    m_fs->fetchUserIdentityWithCompletion(std::move(completion));
}

void CDEZipCloudFileSystem::createDirectoryAtPath(const QString& path, Completion completion)
{
    m_fs->createDirectoryAtPath(path, std::move(completion));
}

bool CDEZipCloudFileSystem::offers(Operation op) const
{
    // Always offered, because directoryExistsAtPath answers through fileExistsAtPath when the
    // wrapped system has no check of its own.
    if (op == Operation::DirectoryExistsAtPath)
        return true;
    return m_fs->offers(op);
}

void CDEZipCloudFileSystem::performInitialPreparation(Completion completion)
{
    m_fs->performInitialPreparation(std::move(completion));
}

void CDEZipCloudFileSystem::repairEnsembleDirectory(const QString& path, Completion completion)
{
    m_fs->repairEnsembleDirectory(path, std::move(completion));
}

int CDEZipCloudFileSystem::fileUploadMaximumBatchSize() const
{
    return m_fs->fileUploadMaximumBatchSize();
}

int CDEZipCloudFileSystem::fileDownloadMaximumBatchSize() const
{
    return m_fs->fileDownloadMaximumBatchSize();
}

void CDEZipCloudFileSystem::fileExistsAtPath(const QString& path, ExistsCompletion completion)
{
    // An error on the zipped name ends the check as not found, without trying the plain path. The
    // callback uses this, so the wrapper must outlive the pending call.
    m_fs->fileExistsAtPath(zippedPath(path),
                           [this, path, completion](bool exists, bool isDirectory, CloudError error) {
                               if (error) {
                                   completion(false, false, std::move(error));
                                   return;
                               }
                               if (exists) {
                                   completion(true, isDirectory, std::nullopt);
                                   return;
                               }
                               m_fs->fileExistsAtPath(path, completion);
                           });
}

void CDEZipCloudFileSystem::directoryExistsAtPath(const QString& path, ExistsCompletion completion)
{
    // Any error turns exists into false, while the error is still passed on.
    if (m_fs->offers(Operation::DirectoryExistsAtPath)) {
        m_fs->directoryExistsAtPath(path, [completion](bool exists, bool isDirectory, CloudError error) {
            completion(!error && exists, isDirectory, std::move(error));
        });
        return;
    }
    m_fs->fileExistsAtPath(path, [completion](bool exists, bool isDirectory, CloudError error) {
        // Without a native directory check, only a found directory counts; isDirectory is then
        // reported equal to found.
        const bool found = !error && exists && isDirectory;
        completion(found, found, std::move(error));
    });
}

void CDEZipCloudFileSystem::removeItemAtPath(const QString& path, Completion completion)
{
    // Removes the zipped copy, then the plain one; the first result is kept only as a flag saying
    // whether it failed.
    m_fs->removeItemAtPath(zippedPath(path), [this, path, completion](CloudError zippedError) {
        m_fs->removeItemAtPath(path, [zipped = zippedError.has_value(), completion](CloudError plainError) {
            // Either copy gone is success; only when both removals failed is there an error.
            completion(zipped && plainError ? std::move(plainError) : std::nullopt);
        });
    });
}

void CDEZipCloudFileSystem::removeItemsAtPaths(const QStringList& paths, Completion completion)
{
    QStringList all = paths;
    // Each path is sent in both forms, e.g. ["a"] becomes ["a", "a.<ext>"], in a single batch
    // call.
    for (const QString& p : paths)
        all << zippedPath(p);
    // Half of the list never exists; the wrapped system's answer says nothing useful.
    m_fs->removeItemsAtPaths(all, [completion](CloudError) { completion(std::nullopt); });
}

void CDEZipCloudFileSystem::contentsOfDirectoryAtPath(const QString& path, ListCompletion completion)
{
    // Files without the suffix, and items that are not files, pass through unchanged.
    m_fs->contentsOfDirectoryAtPath(
        path, [completion](std::optional<QList<CDECloudItem>> items, CloudError error) {
            if (error || !items) {
                // A missing list with no error completes with neither a list nor an error.
                completion(std::nullopt, error ? std::move(error) : std::optional<Error>());
                return;
            }
            const QString suffix = u'.' + QString::fromUtf16(ZipExtension);
            for (CDECloudItem& item : *items) {
                auto* file = std::get_if<CDECloudFile>(&item);
                if (!file || !file->name.endsWith(suffix))
                    continue;
                file->name.chop(suffix.size());
                // The path is chopped only if it also ends with the suffix, so name and path are
                // trimmed independently.
                if (file->path.endsWith(suffix))
                    file->path.chop(suffix.size());
            }
            completion(std::move(items), std::nullopt);
        });
}

void CDEZipCloudFileSystem::uploadLocalFile(const QString& localPath, const QString& path,
                                            Completion completion)
{
    const QString archive = tempFilePath();
    // A failed zip leaves no archive; the upload of the missing file then reports it.
    ZipArchive::createZipFileAtPath(archive, QStringList{localPath});
    // The archive is removed whether the upload succeeded or failed.
    m_fs->uploadLocalFile(archive, zippedPath(path), [archive, completion](CloudError error) {
        QFile::remove(archive);
        completion(std::move(error));
    });
}

void CDEZipCloudFileSystem::uploadLocalFiles(const QStringList& localPaths, const QStringList& paths,
                                             Completion completion)
{
    QStringList archives;
    QStringList zipped;
    // Pairs the two lists by index up to the shorter one. With 2 local files and 3 paths, archives
    // has 2 entries and zipped has 3, the last being the plain third path.
    for (qsizetype i = 0; i < localPaths.size() && i < paths.size(); ++i) {
        const QString archive = tempFilePath();
        ZipArchive::createZipFileAtPath(archive, QStringList{localPaths[i]});
        archives << archive;
        zipped << zippedPath(paths[i]);
    }
    if (localPaths.size() != paths.size()) {
        // Let the wrapped system report unequal lists in its own words.
        zipped << paths.mid(localPaths.size());
    }
    // The callback captures the archive list by value, so the files are removed even though the
    // local lists have gone out of scope.
    m_fs->uploadLocalFiles(archives, zipped, [archives, completion](CloudError error) {
        for (const QString& a : archives)
            QFile::remove(a);
        completion(std::move(error));
    });
}

void CDEZipCloudFileSystem::downloadFromPath(const QString& path, const QString& localPath,
                                             Completion completion)
{
    const QString archive = tempFilePath();
    m_fs->downloadFromPath(zippedPath(path), archive,
                           [this, path, localPath, archive, completion](CloudError error) {
                               // Any error on the zipped name, "not found" included, retries the
                               // plain path, which downloads directly to localPath with no unzip.
                               if (error) {
                                   QFile::remove(archive);
                                   m_fs->downloadFromPath(path, localPath, completion);
                                   return;
                               }
                               CloudError unzipError = unzipInto(archive, localPath);
                               QFile::remove(archive);
                               completion(std::move(unzipError));
                           });
}

void CDEZipCloudFileSystem::downloadFromPaths(const QStringList& paths, const QStringList& localPaths,
                                              Completion completion)
{
    QStringList archives;
    QStringList zipped;
    for (const QString& p : paths) {
        // One temporary archive per remote path, in the same order, so index i links remote path,
        // archive and local path.
        archives << tempFilePath();
        zipped << zippedPath(p);
    }
    m_fs->downloadFromPaths(zipped, archives,
                            [this, paths, localPaths, archives, completion](CloudError error) {
                                // A single failure in the zipped batch sends the whole batch down
                                // the plain route again, including files whose zipped copies
                                // exist.
                                if (error) {
                                    for (const QString& a : archives)
                                        QFile::remove(a);
                                    m_fs->downloadFromPaths(paths, localPaths, completion);
                                    return;
                                }
                                // Unpacks in order and stops at the first failure, which is
                                // reported as the result of the whole batch.
                                for (qsizetype i = 0; i < archives.size() && i < localPaths.size(); ++i) {
                                    CloudError unzipError = unzipInto(archives[i], localPaths[i]);
                                    QFile::remove(archives[i]);
                                    // The archives after a failed one stay until the temporary folder goes.
                                    if (unzipError) {
                                        completion(std::move(unzipError));
                                        return;
                                    }
                                }
                                // Success is reported only once every paired archive has been
                                // unpacked.
                                completion(std::nullopt);
                            });
}

} // namespace quillfold
