#pragma once

#include "FakeCloud.h"
#include "base/Paths.h"
#include "base/Settings.h"
#include "model/Entities.h"
#include "model/ObjectContext.h"
#include "model/Queries.h"
#include "model/Store.h"
#include "sync/SyncEnsemble.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace quillfold::test {

// One machine: its own data folder and store, an ensemble over a view of the shared
// cloud, and the edits a user makes.
class Device
{
public:
    Device(const QString& dataDir, std::shared_ptr<CloudStorage> storage);
    // Over another file system (a real cloud folder).
    Device(const QString& dataDir, std::shared_ptr<CDECloudFileSystem> fileSystem);
    ~Device();

    ObjectContext& context() { return *m_context; }
    CDEPersistentStoreEnsemble& ensemble() { return *m_ensemble; }
    FakeCloud& cloud() { return *m_cloud; }
    QString dataDir() const { return m_dir; }

    std::optional<Error> leech();
    std::optional<Error> merge(const MergeOptions& options = {});

    // Edits, each saved as the program saves them.
    QString addBookmark(const QString& title, const QString& url = {}, const QString& boxUuid = {});
    void retitle(const QString& uuid, const QString& title);
    void setTags(const QString& uuid, const QStringList& words);
    void deleteBookmark(const QString& uuid);
    void moveBookmark(const QString& uuid, const QString& boxUuid);
    QString addBox(const QString& name);
    void deleteBox(const QString& uuid);
    void save();

    Bookmark* bookmark(const QString& uuid);
    Box* box(const QString& uuid);
    QStringList bookmarkUuids();
    QStringList boxUuids(); // ordinary boxes only

    // Everything that syncs, per global id: each register's value with its clock and
    // writer (live objects), or the liveness clock of a gone one. Equal dumps mean equal
    // collections and clocks.
    QMap<QString, QString> dump();
    // The visible collection alone: bookmark title, address, box name, tags.
    QStringList visible();

private:
    void open(const QString& dataDir);
    QString m_dir;
    std::unique_ptr<Store> m_store;
    ObjectContext* m_context = nullptr;
    std::shared_ptr<FakeCloud> m_cloud;
    std::unique_ptr<CDEPersistentStoreEnsemble> m_ensemble;
};

// Settings with the bundled defaults and a temporary folder for every device.
class SyncTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;
    std::unique_ptr<Device> makeDevice(const QString& name);
    QString path(const QString& name) const { return m_dir.filePath(name); }

    QTemporaryDir m_dir;
    std::unique_ptr<Settings> m_settings;
    std::shared_ptr<CloudStorage> m_storage = std::make_shared<CloudStorage>();
};

std::string describe(const std::optional<Error>& error);
// Every device shows the same collection with the same clocks; differences are listed
// per object.
void expectConverged(const QList<Device*>& devices);

} // namespace quillfold::test
