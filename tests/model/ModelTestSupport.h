#pragma once

#include "base/Paths.h"
#include "base/Settings.h"
#include "model/Entities.h"
#include "model/ObjectContext.h"
#include "model/Queries.h"
#include "model/SmartBox.h"
#include "model/Store.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace quillfold::test {

// A private data directory and settings file for one test, with the bundled defaults.
class ModelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_settings = std::make_unique<Settings>(m_dir.filePath(QStringLiteral("Quillfold.conf")));
        m_settings->registerDefaultsFromFile(QStringLiteral(QUILLFOLD_RESOURCES_DIR "/defaults.plist"));
        // No network from model tests.
        m_settings->setBool(QStringLiteral("LoadFavicons"), false);
        Settings::setStandard(m_settings.get());
        setApplicationSupportDirectory(dataDir());
    }
    void TearDown() override
    {
        setApplicationSupportDirectory({});
        Settings::setStandard(nullptr);
    }

    QString dataDir() const { return m_dir.filePath(QStringLiteral("data")); }
    QString storePath() const { return dataDir() + QStringLiteral("/quillfold.db"); }
    Settings& settings() { return *m_settings; }

    // A context on a fresh store file in the data directory.
    std::unique_ptr<ObjectContext> openContext(const QString& path = {})
    {
        QDir().mkpath(dataDir());
        auto context = std::make_unique<ObjectContext>();
        const Status s = context->open(path.isEmpty() ? storePath() : path);
        EXPECT_TRUE(s.ok()) << (s ? std::string() : s.error().debugDescription().toStdString());
        return context;
    }

    QTemporaryDir m_dir;
    std::unique_ptr<Settings> m_settings;
};

// Records what the model asked of the favicon downloader.
class RecordingDownloader : public FaviconDownloader
{
public:
    bool downloadFavicon(Bookmark* bookmark) override
    {
        requested << bookmark->uuid();
        return accept;
    }
    void cancelDownloads(const QString& uuid) override { cancelled << uuid; }
    QStringList requested, cancelled;
    bool accept = true;
};

// Builds a store file of an older layout (2 to 5) holding a small collection: deprecated
// group identifiers, an old all-bookmarks box, three bookmarks (two of them alike) and
// tags whose words repeat across tag rows.
void createLayoutFixture(const QString& path, int version);

} // namespace quillfold::test
