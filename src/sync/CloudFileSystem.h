#pragma once

#include "base/Error.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace quillfold {

struct CDECloudFile
{
    QString name;
    QString path;
    qint64 size = 0;
};

struct CDECloudDirectory
{
    QString name;
    QString path;
    QList<std::variant<CDECloudFile, CDECloudDirectory>> contents;
};

using CDECloudItem = std::variant<CDECloudFile, CDECloudDirectory>;
using CloudError = std::optional<Error>;

// The storage the engine moves its files through. Paths are relative to the file
// system's own root and use "/". Every operation completes once, with an error or
// none; a completion may run before the call returns or later on the main thread.
class CDECloudFileSystem
{
public:
    using Completion = std::function<void(CloudError)>;
    using ExistsCompletion = std::function<void(bool exists, bool isDirectory, CloudError)>;
    using ListCompletion = std::function<void(std::optional<QList<CDECloudItem>>, CloudError)>;
    using IdentityCompletion = std::function<void(std::optional<QString>, CloudError)>;

    // The optional operations; offers() says which a file system has.
    enum class Operation
    {
        DirectoryExistsAtPath,
        RemoveItemsAtPaths,
        PerformInitialPreparation,
        RepairEnsembleDirectory,
        FileUploadMaximumBatchSize,
        UploadLocalFiles,
        FileDownloadMaximumBatchSize,
        DownloadFromPaths,
    };

    virtual ~CDECloudFileSystem() = default;

    virtual void connect(Completion completion) = 0;
    virtual bool isConnected() const = 0;
    // Who the storage belongs to; none when it has no notion of a user.
    virtual void fetchUserIdentityWithCompletion(IdentityCompletion completion) = 0;
    virtual void fileExistsAtPath(const QString& path, ExistsCompletion completion) = 0;
    virtual void contentsOfDirectoryAtPath(const QString& path, ListCompletion completion) = 0;
    virtual void createDirectoryAtPath(const QString& path, Completion completion) = 0;
    virtual void removeItemAtPath(const QString& path, Completion completion) = 0;
    virtual void uploadLocalFile(const QString& localPath, const QString& path, Completion completion) = 0;
    virtual void downloadFromPath(const QString& path, const QString& localPath, Completion completion) = 0;

    virtual bool offers(Operation) const { return false; }
    virtual void directoryExistsAtPath(const QString& path, ExistsCompletion completion);
    virtual void removeItemsAtPaths(const QStringList& paths, Completion completion);
    virtual void performInitialPreparation(Completion completion);
    virtual void repairEnsembleDirectory(const QString& path, Completion completion);
    virtual int fileUploadMaximumBatchSize() const { return 1; }
    virtual void uploadLocalFiles(const QStringList& localPaths, const QStringList& paths,
                                  Completion completion);
    virtual int fileDownloadMaximumBatchSize() const { return 1; }
    virtual void downloadFromPaths(const QStringList& paths, const QStringList& localPaths,
                                   Completion completion);

    // A wrapper (the zip file system) answers the file system it wraps.
    virtual CDECloudFileSystem* wrappedFileSystem() const { return nullptr; }
};

} // namespace quillfold
