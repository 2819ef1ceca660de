/*
 * Tests drive the sync preferences tab the way a user would: they pick combo box items, click the
 * sync button and post failure notifications. Each test runs against a real EnsemblesSyncManager
 * bound to a freshly opened test context. Checks cover both the manager's state and the tab's
 * status text, colour and controls. SetUp attaches the context to the manager and creates a cloud
 * folder. open() then builds the dialog and swaps the folder chooser for a stub that counts its
 * calls and returns m_chooserAnswer.
 */
#include "../model/ModelTestSupport.h"

#include "base/NotificationCenter.h"
#include "sync/EnsemblesSyncManager.h"
#include "sync/SyncErrors.h"
#include "ui/SyncPreferencesTab.h"

#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>

using namespace Qt::StringLiterals;
using namespace quillfold;
using namespace quillfold::test;

namespace {

class SyncPreferencesTabTest : public ModelTest
{
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        m_context = openContext();
        ASSERT_TRUE(m_context);
        // The manager gets its context before any test connects or syncs.
        m_manager.setManagedObjectContext(m_context.get());
        m_cloud = m_dir.filePath(u"cloud"_s);
        // The folder is created so the chooser answer and the CloudFolderPath setting both name a
        // real directory.
        QDir().mkpath(m_cloud);
    }
    void TearDown() override
    {
        // The dialog was built on m_manager, so it is dropped before the manager is reset.
        m_dialog.reset();
        m_manager.reset();
        ModelTest::TearDown();
    }
    SyncPreferencesTab& open()
    {
        m_dialog = std::make_unique<SyncPreferencesDialog>(m_manager);
        m_dialog->show();
        SyncPreferencesTab& tab = *m_dialog->tab();
        // With m_chooserAnswer still empty, this stub behaves like a cancelled chooser, as the
        // first test relies on.
        tab.setFolderChooser([this](const QString&) {
            ++m_chooserAsked;
            return m_chooserAnswer;
        });
        return tab;
    }
    // Emits activated for the index whose item data matches, just as a user pick would; findData
    // gives -1 when no item has that data.
    void choose(QComboBox* box, int data) { emit box->activated(box->findData(data)); }

    std::unique_ptr<ObjectContext> m_context;
    EnsemblesSyncManager m_manager;
    std::unique_ptr<SyncPreferencesDialog> m_dialog;
    QString m_cloud;
    QString m_chooserAnswer;
    int m_chooserAsked = 0;
};

TEST_F(SyncPreferencesTabTest, ChoosingTheCloudFolderAsksForAFolderConnectsAndSyncs)
{
    SyncPreferencesTab& tab = open();
    EXPECT_EQ(m_dialog->windowTitle(), u"Preferences"_s);
    EXPECT_EQ(tab.selectedServiceId(), 0);
    EXPECT_FALSE(tab.syncButton()->isEnabled());

    // A cancelled folder chooser leaves everything as it was.
    choose(tab.serviceSelector(), SyncServiceCloudFolder);
    EXPECT_EQ(m_chooserAsked, 1);
    EXPECT_EQ(tab.selectedServiceId(), 0);
    EXPECT_EQ(m_manager.connectedSyncServiceID(), 0);

    // Now the chooser returns a real folder, so the same pick connects the service and merges.
    m_chooserAnswer = m_cloud;
    choose(tab.serviceSelector(), SyncServiceCloudFolder);
    EXPECT_EQ(m_manager.connectedSyncServiceID(), SyncServiceCloudFolder);
    EXPECT_TRUE(m_manager.isLeeched());
    EXPECT_EQ(tab.selectedServiceId(), SyncServiceCloudFolder);
    EXPECT_EQ(tab.folderField()->text(), m_cloud);
    EXPECT_EQ(tab.statusText(), u"Synchronized."_s);
    EXPECT_EQ(tab.statusColor(), SyncPreferencesTab::darkGreen());
    EXPECT_TRUE(tab.syncButton()->isEnabled());
    EXPECT_FALSE(tab.isAnimating());

    // Sync Now runs a merge.
    const QDateTime before = m_manager.lastSyncDate();
    tab.syncButton()->click();
    EXPECT_GE(m_manager.lastSyncDate(), before);
    EXPECT_EQ(tab.statusText(), u"Synchronized."_s);

    choose(tab.serviceSelector(), SyncServiceNone);
    EXPECT_EQ(m_manager.connectedSyncServiceID(), 0);
    EXPECT_EQ(tab.selectedServiceId(), 0);
    EXPECT_EQ(tab.statusText(), u"Disconnected."_s);
    EXPECT_FALSE(tab.syncButton()->isEnabled());
}

TEST_F(SyncPreferencesTabTest, FailuresShowTheLastErrorBlackWhenTransientRedOtherwise)
{
    SyncPreferencesTab& tab = open();
    struct Row
    {
        int code;
        QColor color;
    };
    // Codes expected in black are treated as transient, and those in red are not; each code's
    // colour is checked after its own notification.
    const Row rows[] = {{106, Qt::black}, {101, Qt::black}, {207, Qt::black},
                        {1002, Qt::red},  {211, Qt::red},   {999, Qt::red}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        const Error user = *m_manager.localizedErrorForEnsemblesError(syncError(row.code));
        // Stores the description as the last error before posting the failure, which the reopen
        // check below depends on.
        settings().setValue(u"CloudLastError"_s, user.description);
        NotificationCenter::defaultCenter().post(kEnsemblesDidFailWithErrorNotification, &m_manager,
                                                 {{u"error"_s, QVariant::fromValue(user)}});
        EXPECT_EQ(tab.statusText(), user.description);
        EXPECT_EQ(tab.statusColor(), row.color);
    }
    // The last error greets the next opening too.
    m_dialog.reset();
    EXPECT_EQ(open().statusText(), m_manager.lastErrorLocalizedDescription());
}

TEST_F(SyncPreferencesTabTest, TheIntervalPopupPlansTheTimer)
{
    settings().setValue(u"CloudFolderPath"_s, m_cloud);
    ASSERT_TRUE(m_manager.connectToSyncService(SyncServiceCloudFolder));
    SyncPreferencesTab& tab = open();
    // With no interval chosen yet, the popup starts on 900 seconds.
    EXPECT_EQ(tab.intervalPopup()->currentData().toInt(), 900);
    // An interval of 0 turns periodic sync off, so no timer or next date remains.
    choose(tab.intervalPopup(), 0);
    EXPECT_EQ(settings().doubleForKey(u"CloudSyncTimeInterval"_s), 0);
    EXPECT_FALSE(m_manager.hasSyncTimer());
    EXPECT_FALSE(m_manager.nextSyncDate().isValid());
    const QDateTime now = QDateTime::currentDateTimeUtc();
    choose(tab.intervalPopup(), 3600);
    EXPECT_TRUE(m_manager.hasSyncTimer());
    // Since now was taken before the pick, the next date should land within a second before and
    // five after one hour.
    EXPECT_GE(m_manager.nextSyncDate(), now.addSecs(3599));
    EXPECT_LE(m_manager.nextSyncDate(), now.addSecs(3605));
}

} // namespace
