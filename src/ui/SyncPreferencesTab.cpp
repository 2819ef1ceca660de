/*
 * A widget for choosing the sync service, the cloud folder and the automatic sync interval, and
 * for showing sync progress. The user's choices call into EnsemblesSyncManager and write Settings.
 * Manager activity arrives as NotificationCenter notifications, which drive the status label, the
 * busy bar and the Sync Now button. Manager calls report through completion callbacks that hold a
 * QPointer to the tab and do nothing once the tab is gone. SyncPreferencesDialog wraps the same
 * tab in a standalone dialog.
 */
#include "SyncPreferencesTab.h"

#include "base/NotificationCenter.h"
#include "base/Settings.h"
#include "sync/EnsemblesSyncManager.h"
#include "sync/SyncErrors.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace quillfold {

const QList<int>& SyncPreferencesTab::syncIntervals()
{
    // Values are in seconds, with 0 for manual. The order must match the names list in the
    // constructor.
    static const QList<int> intervals{0, 300, 900, 1800, 3600, 4 * 3600, 86400};
    return intervals;
}

SyncPreferencesTab::SyncPreferencesTab(EnsemblesSyncManager& manager, QWidget* parent)
    : QWidget(parent), m_manager(manager)
{
    // Replaceable folder chooser; the default one returns an empty string when the dialog is
    // cancelled.
    m_chooseFolder = [this](const QString& current) {
        return QFileDialog::getExistingDirectory(this, tr("Choose the Cloud Folder"), current);
    };

    m_service = new QComboBox(this);
    m_service->addItem(tr("None"), int(SyncServiceNone));
    m_service->addItem(tr("Cloud Folder"), int(SyncServiceCloudFolder));

    m_folder = new QLineEdit(this);
    m_folder->setReadOnly(true);
    m_folder->setPlaceholderText(tr("No folder chosen"));
    m_chooseButton = new QPushButton(tr("Choose…"), this);
    auto* folderRow = new QHBoxLayout;
    folderRow->addWidget(m_folder, 1);
    folderRow->addWidget(m_chooseButton);

    m_interval = new QComboBox(this);
    const QStringList names{tr("Manually"),         tr("Every 5 minutes"), tr("Every 15 minutes"),
                            tr("Every 30 minutes"), tr("Every hour"),      tr("Every 4 hours"),
                            tr("Every day")};
    // Each name takes its interval in seconds as item data; names.value() returns an empty title
    // for an index past the name list.
    for (qsizetype i = 0; i < syncIntervals().size(); ++i)
        m_interval->addItem(names.value(i), syncIntervals()[i]);

    m_syncButton = new QPushButton(tr("Sync Now"), this);
    m_status = new QLabel(this);
    m_status->setWordWrap(true);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_progress = new QProgressBar(this);
    // A range of 0 to 0 turns the bar into a busy indicator with no fraction.
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setVisible(false);

    auto* form = new QFormLayout;
    form->addRow(tr("Sync with:"), m_service);
    form->addRow(tr("Folder:"), folderRow);
    form->addRow(tr("Sync:"), m_interval);
    auto* actions = new QHBoxLayout;
    actions->addWidget(m_syncButton);
    actions->addWidget(m_progress, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(actions);
    layout->addWidget(m_status);
    layout->addStretch(1);

    // Filled before the signals are connected; in any case, activated fires only on user choice.
    showSelectedService();
    showInterval();
    const QString lastError = m_manager.lastErrorLocalizedDescription();
    if (!lastError.isEmpty())
        setStatus(lastError, Qt::red);

    connect(m_service, &QComboBox::activated, this,
            [this](int index) { changeSyncServiceAction(m_service->itemData(index).toInt()); });
    connect(m_chooseButton, &QPushButton::clicked, this, &SyncPreferencesTab::chooseFolderAction);
    connect(m_interval, &QComboBox::activated, this,
            [this](int index) { changeSyncTimeInterval(m_interval->itemData(index).toInt()); });
    connect(m_syncButton, &QPushButton::clicked, this, &SyncPreferencesTab::syncAction);

    NotificationCenter& center = NotificationCenter::defaultCenter();
    // Each notification's activity value is converted with syncActivityCode before dispatch.
    center.observe(CDEPersistentStoreEnsembleDidBeginActivityNotification, this,
                   [this](const QObject*, const QVariantMap& info) {
                       activityBegan(syncActivityCode(info.value(CDEEnsembleActivityKey).toInt()));
                   });
    center.observe(CDEPersistentStoreEnsembleDidMakeProgressWithActivityNotification, this,
                   [this](const QObject*, const QVariantMap& info) {
                       activityProgressed(syncActivityCode(info.value(CDEEnsembleActivityKey).toInt()),
                                          info.value(CDEProgressFractionKey).toDouble());
                   });
    center.observe(CDEPersistentStoreEnsembleWillEndActivityNotification, this,
                   [this](const QObject*, const QVariantMap& info) {
                       activityEnded(syncActivityCode(info.value(CDEEnsembleActivityKey).toInt()));
                   });
    center.observe(kEnsemblesDidFailWithErrorNotification, this,
                   [this](const QObject*, const QVariantMap& info) { syncFailed(info); });
}

int SyncPreferencesTab::selectedServiceId() const
{
    return m_service->currentData().toInt();
}

QString SyncPreferencesTab::statusText() const
{
    return m_status->text();
}

void SyncPreferencesTab::showSelectedService()
{
    const int id = m_manager.lastUsedSyncServiceID();
    // An unknown service id falls back to row 0. Sync Now is enabled for any service other than
    // none.
    const int index = m_service->findData(id);
    m_service->setCurrentIndex(index >= 0 ? index : 0);
    m_folder->setText(Settings::standard().stringForKey(CloudFolderPathKey));
    setCanSynchronize(id != SyncServiceNone);
}

void SyncPreferencesTab::showInterval()
{
    const int seconds = int(m_manager.syncTimeInterval());
    int index = m_interval->findData(seconds);
    if (index < 0) {
        // A value set elsewhere (the command line) still shows.
        m_interval->addItem(tr("Every %n seconds", nullptr, seconds), seconds);
        index = m_interval->count() - 1;
    }
    m_interval->setCurrentIndex(index);
}

void SyncPreferencesTab::changeSyncServiceAction(int serviceId)
{
    // Choosing the already connected service only refreshes the display.
    if (serviceId == m_manager.connectedSyncServiceID()) {
        showSelectedService();
        return;
    }
    QPointer<SyncPreferencesTab> self(this);
    if (serviceId == SyncServiceNone) {
        // The None row is selected again whatever the disconnect reports.
        m_manager.disconnectFromSyncServiceWithCompletion([self](std::optional<Error>) {
            if (self)
                self->m_service->setCurrentIndex(self->m_service->findData(int(SyncServiceNone)));
        });
        return;
    }
    // Any other service id is ignored.
    if (serviceId != SyncServiceCloudFolder)
        return;
    // The cloud folder needs a folder before anything is attached.
    if (Settings::standard().stringForKey(CloudFolderPathKey).isEmpty()) {
        // With no folder stored yet, the user must pick one; cancelling restores the shown
        // service.
        const QString chosen = m_chooseFolder ? m_chooseFolder(QString()) : QString();
        if (chosen.isEmpty()) {
            showSelectedService();
            return;
        }
        Settings::standard().setValue(CloudFolderPathKey, chosen);
        Settings::standard().sync();
    }
    // Always disconnects first, then connects. The display is refreshed right after the connect
    // starts and again when it completes.
    m_manager.disconnectFromSyncServiceWithCompletion([self](std::optional<Error>) {
        if (!self)
            return;
        self->m_manager.connectToSyncService(SyncServiceCloudFolder, [self](std::optional<Error>) {
            if (self)
                self->showSelectedService();
        });
        if (self)
            self->showSelectedService();
    });
}

void SyncPreferencesTab::chooseFolderAction()
{
    const QString current = Settings::standard().stringForKey(CloudFolderPathKey);
    const QString chosen = m_chooseFolder ? m_chooseFolder(current) : QString();
    // Cancelling or choosing the same folder changes nothing.
    if (chosen.isEmpty() || chosen == current)
        return;
    Settings::standard().setValue(CloudFolderPathKey, chosen);
    Settings::standard().sync();
    m_folder->setText(chosen);
    // Another folder is another cloud: detach from the old one, attach to the new.
    if (m_manager.connectedSyncServiceID() == SyncServiceCloudFolder) {
        QPointer<SyncPreferencesTab> self(this);
        m_manager.disconnectFromSyncServiceWithCompletion([self](std::optional<Error>) {
            if (!self)
                return;
            self->m_manager.connectToSyncService(SyncServiceCloudFolder, [self](std::optional<Error>) {
                if (self)
                    self->showSelectedService();
            });
        });
    }
}

void SyncPreferencesTab::changeSyncTimeInterval(int seconds)
{
    // Stored as a double; the manager's own timer is updated below.
    Settings::standard().setValue(SyncTimeIntervalKey, double(seconds));
    Settings::standard().sync();
    const QDateTime last = m_manager.lastSyncDate();
    const QDateTime next = m_manager.nextSyncDate();
    // The last sync date is passed only for an automatic interval with a valid last date and a
    // next date not yet past; otherwise the timer is updated without it.
    if (seconds > 0 && last.isValid() && next.isValid() && next >= QDateTime::currentDateTimeUtc())
        m_manager.updateSyncTimerWithInterval(seconds, last);
    else
        m_manager.updateSyncTimerWithInterval(seconds);
}

void SyncPreferencesTab::syncAction()
{
    // Ignored while the manager is busy.
    if (!m_manager.isBusy())
        m_manager.synchronizeWithCompletion();
}

void SyncPreferencesTab::setStatus(const QString& text, const QColor& color)
{
    m_status->setText(text);
    // The colour is kept in a member as well as in the label's palette.
    m_statusColor = color;
    QPalette palette = m_status->palette();
    palette.setColor(QPalette::WindowText, color);
    m_status->setPalette(palette);
}

void SyncPreferencesTab::setCanSynchronize(bool can)
{
    m_canSynchronize = can;
    m_syncButton->setEnabled(can);
}

void SyncPreferencesTab::setAnimating(bool on)
{
    m_animating = on;
    m_progress->setVisible(on);
}

void SyncPreferencesTab::activityBegan(int code)
{
    setAnimating(true);
    setCanSynchronize(false);
    switch (code) {
    // Codes 100, 200 and 300 get their own message; any other code clears the text.
    case 100:
        setStatus(tr("Preparing synchronisation…"), Qt::black);
        break;
    case 200:
        setStatus(tr("Disconnecting from sync service…"), Qt::black);
        break;
    case 300:
        setStatus(tr("Initiating synchronisation…"), Qt::black);
        break;
    default:
        setStatus({}, Qt::black);
        break;
    }
}

void SyncPreferencesTab::activityProgressed(int code, double fraction)
{
    // Example: a fraction of 0.456 shows as "46".
    const QString percent = QString::number(fraction * 100.0, 'f', 0);
    // Shows the bar for progress that arrives without a begin notification. Codes other than 100,
    // 200 and 300 reach the default case, which hides it again.
    if (!m_animating && code != 0)
        setAnimating(true);
    switch (code) {
    case 100:
        setStatus(tr("Preparing synchronisation…\n(%1 %)").arg(percent), Qt::black);
        break;
    case 200:
        setStatus(tr("Disconnecting from sync service…\n(%1 %)").arg(percent), Qt::black);
        break;
    case 300:
        setStatus(tr("Synchronizing…\n(%1 %)").arg(percent), Qt::black);
        break;
    default:
        setAnimating(false);
        setStatus({}, Qt::black);
        break;
    }
}

void SyncPreferencesTab::activityEnded(int code)
{
    setAnimating(false);
    switch (code) {
    case 100:
        setStatus(tr("Data transferred."), darkGreen());
        // Only codes 100 and 300 enable Sync Now here; code 200 leaves it disabled.
        setCanSynchronize(true);
        break;
    case 200:
        setStatus(tr("Disconnected."), darkGreen());
        break;
    case 300:
        setStatus(tr("Synchronized."), darkGreen());
        setCanSynchronize(true);
        break;
    default:
        setStatus({}, darkGreen());
        // Processing pending changes leaves the controls as they were before it.
        setCanSynchronize(m_manager.lastUsedSyncServiceID() != SyncServiceNone);
        break;
    }
}

void SyncPreferencesTab::syncFailed(const QVariantMap& info)
{
    // Notifications without an error are ignored.
    if (!info.contains(u"error"_s))
        return;
    const Error error = info.value(u"error"_s).value<Error>();
    // Retryable errors show in black, others in red. If the manager has no text, the current text
    // stays and only its colour changes.
    const QColor color = isRetryableSyncError(error) ? QColor(Qt::black) : QColor(Qt::red);
    const QString text = m_manager.lastErrorLocalizedDescription();
    if (!text.isEmpty())
        setStatus(text, color);
    else
        setStatus(m_status->text(), color);
    // Re-enables Sync Now whenever a service is still selected.
    setCanSynchronize(m_manager.lastUsedSyncServiceID() != SyncServiceNone);
}

SyncPreferencesDialog::SyncPreferencesDialog(EnsemblesSyncManager& manager, QWidget* parent)
    : QDialog(parent), m_tab(new SyncPreferencesTab(manager, this))
{
    setWindowTitle(tr("Preferences"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_tab);
    layout->addWidget(buttons);
    resize(480, 260);
}

} // namespace quillfold
