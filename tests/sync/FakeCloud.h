#pragma once

#include "sync/CloudFileSystem.h"

#include <QMap>
#include <QSet>

#include <functional>
#include <memory>
#include <random>

namespace quillfold::test {

// What the cloud holds, shared by every device's view of it. A file in `partial` is
// one another client is still copying: listed and readable, but only its first bytes.
struct CloudStorage
{
    QMap<QString, QByteArray> files;
    QSet<QString> dirs;
    QMap<QString, std::pair<QByteArray, qsizetype>> partial; // full bytes, visible length
    std::optional<QString> identity;
    // Lets every partial copy complete.
    void finishCopies();
};

// A cloud file system double: each call can fail before or after it acts, answer later,
// store only part of an upload (listed with its short size until finishCopies), and list
// in a shuffled order.
class FakeCloud : public CDECloudFileSystem
{
public:
    enum class Fault
    {
        None,
        Fail,
        FailAfter,
        Delay,
        Truncate
    };
    using FaultPlan = std::function<Fault(const QString& operation, const QString& path)>;

    explicit FakeCloud(std::shared_ptr<CloudStorage> storage) : m_storage(std::move(storage)) {}

    void setFaults(FaultPlan plan) { m_faults = std::move(plan); }
    void setShuffle(unsigned seed)
    {
        m_shuffle = true;
        m_rng.seed(seed);
    }
    void setBatchSize(int n) { m_batch = n; }
    CloudStorage& storage() { return *m_storage; }

    int calls = 0;
    int listings = 0;
    int uploads = 0;
    int downloads = 0;
    qint64 bytesUploaded = 0;
    qint64 bytesDownloaded = 0;
    void resetCounters() { calls = listings = uploads = downloads = 0, bytesUploaded = bytesDownloaded = 0; }

    void connect(Completion completion) override;
    bool isConnected() const override { return true; }
    void fetchUserIdentityWithCompletion(IdentityCompletion completion) override;
    void fileExistsAtPath(const QString& path, ExistsCompletion completion) override;
    void contentsOfDirectoryAtPath(const QString& path, ListCompletion completion) override;
    void createDirectoryAtPath(const QString& path, Completion completion) override;
    void removeItemAtPath(const QString& path, Completion completion) override;
    void uploadLocalFile(const QString& localPath, const QString& path, Completion completion) override;
    void downloadFromPath(const QString& path, const QString& localPath, Completion completion) override;
    bool offers(Operation op) const override
    {
        return m_batch > 1 &&
               (op == Operation::DownloadFromPaths || op == Operation::FileDownloadMaximumBatchSize);
    }
    int fileDownloadMaximumBatchSize() const override { return m_batch; }

private:
    // Runs act unless the plan says otherwise, then completes as the plan says.
    void run(const QString& op, const QString& path, const std::function<CloudError(Fault)>& act,
             const std::function<void(CloudError)>& complete);

    std::shared_ptr<CloudStorage> m_storage;
    FaultPlan m_faults;
    bool m_shuffle = false;
    std::mt19937 m_rng;
    int m_batch = 1;
};

} // namespace quillfold::test
