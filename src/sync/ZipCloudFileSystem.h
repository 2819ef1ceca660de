#pragma once

#include "CloudFileSystem.h"

#include <memory>

namespace quillfold {

// Wraps another cloud file system and stores every uploaded file P as a one-entry zip
// archive named P.cdezip. The engine sees plain names; reads try the zipped name first
// and fall back to the plain one, so files an unwrapped file system left still read.
class CDEZipCloudFileSystem : public CDECloudFileSystem
{
public:
    // The extension added to every file in the cloud.
    static constexpr char16_t ZipExtension[] = u"cdezip";

    explicit CDEZipCloudFileSystem(std::shared_ptr<CDECloudFileSystem> cloudFileSystem);
    ~CDEZipCloudFileSystem() override;
    CDEZipCloudFileSystem(const CDEZipCloudFileSystem&) = delete;
    CDEZipCloudFileSystem& operator=(const CDEZipCloudFileSystem&) = delete;

    CDECloudFileSystem* cloudFileSystem() const { return m_fs.get(); }
    CDECloudFileSystem* wrappedFileSystem() const override { return m_fs.get(); }
    QString tempDirPath() const { return m_tempDir; }

    void connect(Completion completion) override;
    bool isConnected() const override;
    void fetchUserIdentityWithCompletion(IdentityCompletion completion) override;
    void fileExistsAtPath(const QString& path, ExistsCompletion completion) override;
    void contentsOfDirectoryAtPath(const QString& path, ListCompletion completion) override;
    void createDirectoryAtPath(const QString& path, Completion completion) override;
    void removeItemAtPath(const QString& path, Completion completion) override;
    void uploadLocalFile(const QString& localPath, const QString& path, Completion completion) override;
    void downloadFromPath(const QString& path, const QString& localPath, Completion completion) override;

    // The optional operations are offered exactly when the wrapped file system offers them.
    bool offers(Operation op) const override;
    void directoryExistsAtPath(const QString& path, ExistsCompletion completion) override;
    void removeItemsAtPaths(const QStringList& paths, Completion completion) override;
    void performInitialPreparation(Completion completion) override;
    void repairEnsembleDirectory(const QString& path, Completion completion) override;
    int fileUploadMaximumBatchSize() const override;
    void uploadLocalFiles(const QStringList& localPaths, const QStringList& paths,
                          Completion completion) override;
    int fileDownloadMaximumBatchSize() const override;
    void downloadFromPaths(const QStringList& paths, const QStringList& localPaths,
                           Completion completion) override;

    static QString zippedPath(const QString& path);

private:
    // A fresh name in the temporary folder; one per archive in flight.
    QString tempFilePath() const;

    std::shared_ptr<CDECloudFileSystem> m_fs;
    QString m_tempDir;
};

} // namespace quillfold
