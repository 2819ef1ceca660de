#pragma once

#include <QColor>
#include <QDialog>
#include <QWidget>

#include <functional>

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace quillfold {

class EnsemblesSyncManager;

// The sync tab of the preferences: the service, the cloud folder, the interval of
// scheduled syncs, "Sync Now", and what the last sync did or why it failed.
class SyncPreferencesTab : public QWidget
{
    Q_OBJECT
public:
    // The interval pop-up's items, in seconds (0: only on request).
    static const QList<int>& syncIntervals();

    explicit SyncPreferencesTab(EnsemblesSyncManager& manager, QWidget* parent = nullptr);

    // How a folder is chosen; a file dialog unless a test hands in another. An empty
    // answer is a cancel.
    void setFolderChooser(std::function<QString(const QString& current)> chooser)
    {
        m_chooseFolder = std::move(chooser);
    }

    // The actions of the controls.
    void changeSyncServiceAction(int serviceId);
    void chooseFolderAction();
    void changeSyncTimeInterval(int seconds);
    void syncAction();

    QString statusText() const;
    QColor statusColor() const { return m_statusColor; }
    bool canSynchonize() const { return m_canSynchronize; }
    bool isAnimating() const { return m_animating; }
    int selectedServiceId() const;
    QComboBox* serviceSelector() const { return m_service; }
    QComboBox* intervalPopup() const { return m_interval; }
    QPushButton* syncButton() const { return m_syncButton; }
    QLineEdit* folderField() const { return m_folder; }

    static QColor darkGreen() { return QColor(0, 100, 0); }

private:
    void showSelectedService();
    void showInterval();
    void setStatus(const QString& text, const QColor& color);
    void setCanSynchronize(bool can);
    void setAnimating(bool on);
    void activityBegan(int code);
    void activityProgressed(int code, double fraction);
    void activityEnded(int code);
    void syncFailed(const QVariantMap& info);

    EnsemblesSyncManager& m_manager;
    std::function<QString(const QString&)> m_chooseFolder;
    QComboBox* m_service = nullptr;
    QLineEdit* m_folder = nullptr;
    QPushButton* m_chooseButton = nullptr;
    QComboBox* m_interval = nullptr;
    QPushButton* m_syncButton = nullptr;
    QLabel* m_status = nullptr;
    QProgressBar* m_progress = nullptr;
    QColor m_statusColor = Qt::black;
    bool m_canSynchronize = false;
    bool m_animating = false;
};

// The sync tab alone in a dialog, where it can be shown without the rest of the preferences.
class SyncPreferencesDialog : public QDialog
{
    Q_OBJECT
public:
    explicit SyncPreferencesDialog(EnsemblesSyncManager& manager, QWidget* parent = nullptr);
    SyncPreferencesTab* tab() const { return m_tab; }

private:
    SyncPreferencesTab* m_tab;
};

} // namespace quillfold
