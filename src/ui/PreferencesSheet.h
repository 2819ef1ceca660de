#pragma once

#include <QDialog>
#include <QVariantMap>

class QCheckBox;
class QComboBox;
class QKeySequenceEdit;
class QTabWidget;

namespace quillfold {

class AppDelegate;
class SyncPreferencesTab;

// The preferences: a window-modal sheet on the main window whose tabs write every change
// to the settings at once, so nothing waits for a restart or for the sheet to close.
class PreferencesSheet : public QDialog
{
    Q_OBJECT
public:
    PreferencesSheet(AppDelegate& app, QWidget* window);

    // The main window's background images, by "MainWindowBackground" index.
    static const QStringList& backgroundImages();
    // The image of an index: a negative one gives the first, one past the end the last.
    static QString backgroundImage(qint64 index);
    // The image of the stored index.
    static QString backgroundImage();

    void buildBackgroundColorMenu();
    void backgroundImageSelected(int index);
    // Stores the recorded combination and tells the hot key to re-register.
    void shortcutRecorderKeyComboDidChange(const QVariantMap& shortcut);
    // The program that start at login starts; this program's executable unless set.
    void setApplicationPath(const QString& path);
    bool openAtLogin() const;
    void setOpenAtLogin(bool enabled);
    void selectSyncTabViewItem();
    void reloadAllFaviconsAction();

    QTabWidget* tabView() const { return m_tabs; }
    QComboBox* backgroundPopup() const { return m_backgrounds; }
    QKeySequenceEdit* shortcutRecorder() const { return m_recorder; }
    QCheckBox* openAtLoginSwitch() const { return m_login; }
    SyncPreferencesTab* syncTab() const { return m_syncTab; }
    // The check box bound to a boolean settings key; none for other keys.
    QCheckBox* checkBoxForKey(const QString& key) const;
    // The pop-up bound to an integer settings key (its items' data are the values).
    QComboBox* popupForKey(const QString& key) const;

private:
    QWidget* buildGeneralTab();
    QWidget* buildAppearanceTab();
    QWidget* buildShortcutTab();
    QCheckBox* addCheckBox(QWidget* parent, const QString& key, const QString& title);
    QComboBox* addPopup(QWidget* parent, const QString& key, const QList<std::pair<QString, int>>& items);
    void tabSelected(int index);
    void applyToWindow(const QString& key);

    AppDelegate& m_app;
    QString m_applicationPath;
    QTabWidget* m_tabs = nullptr;
    QComboBox* m_backgrounds = nullptr;
    QKeySequenceEdit* m_recorder = nullptr;
    QCheckBox* m_login = nullptr;
    SyncPreferencesTab* m_syncTab = nullptr;
    QList<QCheckBox*> m_checkBoxes;
};

} // namespace quillfold
