/*
 * Gives the optional cloud operations a default in terms of the required single-file calls. Batch
 * removal, upload and download walk their lists one item at a time. Each step issues one required
 * call, and its completion calls the same method again with the rest of the list, so items go
 * strictly in order and the first error ends the chain. Preparation and repair have nothing to do
 * and complete at once. Upload or download lists of unequal length fail before anything moves.
 */
#include "CloudFileSystem.h"

#include "SyncErrors.h"

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {
// Builds the error for a request the defaults refuse, with the disallowed-state-change code of the
// sync domain.
Error notOffered(const char* what)
{
    return syncError(CDEErrorCodeDisallowedStateChange,
                     u"The cloud file system does not offer %1."_s.arg(QLatin1StringView(what)));
}
} // namespace

// The optional operations fall back to the required ones, one file at a time, so that
// callers need not ask offers() before using them.
void CDECloudFileSystem::directoryExistsAtPath(const QString& path, ExistsCompletion completion)
{
    // Reports existence only when the check succeeded and found a directory; a plain file at the
    // path gives false.
    fileExistsAtPath(path, [completion](bool exists, bool isDirectory, CloudError error) {
        completion(!error && exists && isDirectory, isDirectory, std::move(error));
    });
}

void CDECloudFileSystem::removeItemsAtPaths(const QStringList& paths, Completion completion)
{
    // An empty list completes with no error, and so does the end of every recursive chain.
    if (paths.isEmpty()) {
        completion(std::nullopt);
        return;
    }
    // The rest of the list is copied into the closure, but this is captured as a raw pointer, so
    // the file system must outlive the chain. Items removed before a failure stay removed.
    removeItemAtPath(paths.first(), [this, rest = paths.mid(1), completion](CloudError error) {
        if (error) {
            completion(std::move(error));
            return;
        }
        removeItemsAtPaths(rest, completion);
    });
}

void CDECloudFileSystem::performInitialPreparation(Completion completion)
{
    completion(std::nullopt);
}

void CDECloudFileSystem::repairEnsembleDirectory(const QString&, Completion completion)
{
    completion(std::nullopt);
}

void CDECloudFileSystem::uploadLocalFiles(const QStringList& localPaths, const QStringList& paths,
                                          Completion completion)
{
    // Pairs are matched by index, so ["a","b"] against ["x"] is refused before the first upload
    // starts.
    if (localPaths.size() != paths.size()) {
        completion(notOffered("uploads of unequal lists"));
        return;
    }
    // Reaching the end of both lists together ends the chain without error.
    if (paths.isEmpty()) {
        completion(std::nullopt);
        return;
    }
    uploadLocalFile(localPaths.first(), paths.first(),
                    [this, locals = localPaths.mid(1), rest = paths.mid(1), completion](CloudError error) {
                        if (error) {
                            completion(std::move(error));
                            return;
                        }
                        uploadLocalFiles(locals, rest, completion);
                    });
}

void CDECloudFileSystem::downloadFromPaths(const QStringList& paths, const QStringList& localPaths,
                                           Completion completion)
{
    if (localPaths.size() != paths.size()) {
        completion(notOffered("downloads of unequal lists"));
        return;
    }
    if (paths.isEmpty()) {
        completion(std::nullopt);
        return;
    }
    // Each step downloads the head pair and recurses on the two tails, stopping at the first
    // failed download.
    downloadFromPath(paths.first(), localPaths.first(),
                     [this, rest = paths.mid(1), locals = localPaths.mid(1), completion](CloudError error) {
                         if (error) {
                             completion(std::move(error));
                             return;
                         }
                         downloadFromPaths(rest, locals, completion);
                     });
}

} // namespace quillfold
