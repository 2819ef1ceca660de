#pragma once

#include "CloudFileSystem.h"

namespace quillfold {

// A local folder that the user's own sync client replicates. Every file is written
// under a hidden temporary name in its target folder and renamed into place once
// complete and flushed, so another client never sees half a file under a real name.
class CloudFolderFileSystem : public CDECloudFileSystem
{
public:
    explicit CloudFolderFileSystem(QString rootPath);

    QString rootPath() const { return m_root; }

    void connect(Completion completion) override;
    bool isConnected() const override;
    void fetchUserIdentityWithCompletion(IdentityCompletion completion) override;
    void fileExistsAtPath(const QString& path, ExistsCompletion completion) override;
    void contentsOfDirectoryAtPath(const QString& path, ListCompletion completion) override;
    void createDirectoryAtPath(const QString& path, Completion completion) override;
    void removeItemAtPath(const QString& path, Completion completion) override;
    void uploadLocalFile(const QString& localPath, const QString& path, Completion completion) override;
    void downloadFromPath(const QString& path, const QString& localPath, Completion completion) override;

    bool offers(Operation op) const override;
    void directoryExistsAtPath(const QString& path, ExistsCompletion completion) override;

    // Copies a file to dest through a temporary name in dest's folder and a rename.
    static CloudError copyAtomically(const QString& source, const QString& dest);

private:
    QString absolute(const QString& path) const;
    QString m_root;
};

} // namespace quillfold
