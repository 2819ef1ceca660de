/*
 * Implements the cloud file system on an ordinary local folder. Every relative path is joined to
 * the cleaned root, and each operation runs synchronously, calling its completion before it
 * returns. Uploads and downloads both go through copyAtomically, which writes a hidden temporary
 * beside the target, syncs it to disk and renames it into place. Being connected means only that
 * the root is a directory, and the folder has no user identity. Of the optional operations only
 * the directory check is offered; the others fall back to the base class.
 */
#include "CloudFolderFileSystem.h"

#include "SyncErrors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace quillfold {

CloudFolderFileSystem::CloudFolderFileSystem(QString rootPath) : m_root(QDir::cleanPath(std::move(rootPath)))
{
}

QString CloudFolderFileSystem::absolute(const QString& path) const
{
    // Leading slashes are stripped, so "/changes/x" and "changes/x" both map to root +
    // "/changes/x". An empty or all-slash path means the root itself.
    QString relative = path;
    while (relative.startsWith(u'/'))
        relative.remove(0, 1);
    return relative.isEmpty() ? m_root : m_root + u'/' + relative;
}

bool CloudFolderFileSystem::isConnected() const
{
    // Checked on every call, so a root that disappears later makes this false again.
    return QFileInfo(m_root).isDir();
}

void CloudFolderFileSystem::connect(Completion completion)
{
    if (isConnected())
        completion(std::nullopt);
    else
        completion(
            syncError(CDEErrorCodeConnectionError, u"The cloud folder %1 does not exist."_s.arg(m_root)));
}

void CloudFolderFileSystem::fetchUserIdentityWithCompletion(IdentityCompletion completion)
{
    // A folder has no user of its own.
    completion(std::nullopt, std::nullopt);
}

void CloudFolderFileSystem::fileExistsAtPath(const QString& path, ExistsCompletion completion)
{
    const QFileInfo info(absolute(path));
    // Never fails: a missing path reports exists false with no error.
    completion(info.exists(), info.isDir(), std::nullopt);
}

bool CloudFolderFileSystem::offers(Operation op) const
{
    return op == Operation::DirectoryExistsAtPath;
}

void CloudFolderFileSystem::directoryExistsAtPath(const QString& path, ExistsCompletion completion)
{
    const QFileInfo info(absolute(path));
    // Both flags come from isDir, so a plain file at the path reads as not existing.
    completion(info.isDir(), info.isDir(), std::nullopt);
}

void CloudFolderFileSystem::contentsOfDirectoryAtPath(const QString& path, ListCompletion completion)
{
    const QString dirPath = absolute(path);
    QDir dir(dirPath);
    if (!dir.exists()) {
        completion(std::nullopt,
                   syncError(CDEErrorCodeFileAccessFailed, u"The folder %1 does not exist."_s.arg(dirPath)));
        return;
    }
    QList<CDECloudItem> items;
    // Trailing slashes are dropped so item paths keep the request's relative form: listing
    // "changes/" yields "changes/name".
    QString base = path;
    while (base.endsWith(u'/'))
        base.chop(1);
    // Hidden names are files still being written (ours and other clients').
    for (const QFileInfo& info :
         dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString itemPath = base.isEmpty() ? info.fileName() : base + u'/' + info.fileName();
        // The listing goes one level deep, in name order. Subdirectories come back with empty
        // contents.
        if (info.isDir())
            items << CDECloudDirectory{info.fileName(), itemPath, {}};
        else
            items << CDECloudFile{info.fileName(), itemPath, info.size()};
    }
    completion(std::move(items), std::nullopt);
}

void CloudFolderFileSystem::createDirectoryAtPath(const QString& path, Completion completion)
{
    // mkpath also creates missing parents, and it succeeds when the folder already exists.
    if (QDir().mkpath(absolute(path)))
        completion(std::nullopt);
    else
        completion(syncError(CDEErrorCodeFailedToWriteFile,
                             u"Could not create the folder %1."_s.arg(absolute(path))));
}

void CloudFolderFileSystem::removeItemAtPath(const QString& path, Completion completion)
{
    const QString target = absolute(path);
    const QFileInfo info(target);
    bool removed = false;
    // A dangling symbolic link has exists false, but the isSymLink test still removes it. A path
    // with nothing at it leaves removed false and reports an error.
    if (info.isDir())
        removed = QDir(target).removeRecursively();
    else if (info.exists() || info.isSymLink())
        removed = QFile::remove(target);
    if (removed)
        completion(std::nullopt);
    else
        completion(syncError(CDEErrorCodeFileAccessFailed, u"Could not remove %1."_s.arg(target)));
}

CloudError CloudFolderFileSystem::copyAtomically(const QString& source, const QString& dest)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return syncError(CDEErrorCodeFileAccessFailed,
                         u"Could not read %1: %2"_s.arg(source, in.errorString()));
    const QFileInfo destInfo(dest);
    // The temporary sits in dest's own folder, so the rename stays on one file system. Its leading
    // dot keeps it out of listings here. Eight characters of a fresh UUID keep concurrent copies
    // apart, e.g. dest "x/abc" becomes "x/.abc.1a2b3c4d.tmp".
    const QString temp = destInfo.absolutePath() + u"/."_s + destInfo.fileName() + u'.' +
                         QUuid::createUuid().toString(QUuid::WithoutBraces).left(8) + u".tmp"_s;
    QFile out(temp);
    if (!out.open(QIODevice::WriteOnly))
        return syncError(CDEErrorCodeFailedToWriteFile,
                         u"Could not write %1: %2"_s.arg(temp, out.errorString()));
    QByteArray buffer;
    bool ok = true;
    while (ok && !in.atEnd()) {
        // Copies in 1 MiB chunks; a short write ends the loop and fails the copy.
        buffer = in.read(1 << 20);
        ok = out.write(buffer) == buffer.size();
    }
    // The bytes reach the disk before the name does: a crash leaves a hidden temporary
    // file, never a real name with half a file behind it.
    ok = ok && out.flush() && ::fsync(out.handle()) == 0;
    out.close();
    if (ok) {
        // QFile::rename does not replace an existing file, so the old dest is removed first,
        // leaving dest briefly absent.
        QFile::remove(dest);
        ok = QFile::rename(temp, dest);
    }
    if (!ok) {
        // On any failure the temporary is deleted so no stray hidden file is left behind.
        QFile::remove(temp);
        return syncError(CDEErrorCodeFailedToWriteFile, u"Could not write %1."_s.arg(dest));
    }
    return std::nullopt;
}

void CloudFolderFileSystem::uploadLocalFile(const QString& localPath, const QString& path,
                                            Completion completion)
{
    completion(copyAtomically(localPath, absolute(path)));
}

void CloudFolderFileSystem::downloadFromPath(const QString& path, const QString& localPath,
                                             Completion completion)
{
    // A missing source, or a directory, is reported before anything is opened, and the message
    // names the relative path.
    if (!QFileInfo(absolute(path)).isFile()) {
        completion(syncError(CDEErrorCodeFileAccessFailed, u"%1 is not in the cloud folder."_s.arg(path)));
        return;
    }
    completion(copyAtomically(absolute(path), localPath));
}

} // namespace quillfold
