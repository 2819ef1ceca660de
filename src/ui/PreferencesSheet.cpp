/*
 * Builds the preferences dialog as tabs of controls, each bound to a settings key. Each control
 * reads its value from Settings when built and writes it back, flushed to disk, as soon as the
 * user changes it. Check boxes and pop-ups go through addCheckBox and addPopup, which record their
 * key so checkBoxForKey and popupForKey can find them again. Check box and background changes also
 * pass through applyToWindow, which updates the top-level window of the dialog's parent. The sync
 * tab exists only when the app has a sync manager, so the position of later tabs depends on it.
 * The shortcut tab turns the recorded keys into a hot key dictionary and posts a notification, and
 * the login switch reads and writes the login item for m_applicationPath.
 */
#include "PreferencesSheet.h"

#include "SyncPreferencesTab.h"
#include "app/AppDelegate.h"
#include "app/platform/KLLoginItem.h"
#include "app/platform/PTKeyCombo.h"
#include "base/Log.h"
#include "base/NotificationCenter.h"
#include "base/Settings.h"
#include "model/Entities.h"
#include "model/Queries.h"
#include "model/Store.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {

// Holds the index of the last selected tab. The constructor clamps it on restore, because the
// number of tabs depends on whether sync is available.
const QString TabIndexKey = u"CurrentPrefsTabIndex"_s;
// Stores an index into backgroundImages(), not a file name.
const QString BackgroundKey = u"MainWindowBackground"_s;
const QString ShortcutKey = u"ShowMainWindowShortcut"_s;
// Dynamic property name under which addCheckBox stores each box's settings key; checkBoxForKey
// reads it back.
const char* const KeyProperty = "settingsKey";

// Writes one value and flushes at once, so each control change is on disk before the next event is
// handled.
void store(const QString& key, const QVariant& value)
{
    Settings& settings = Settings::standard();
    settings.setValue(key, value);
    // Other processes (the command line, the helper) read the file.
    settings.sync();
}

// The program counts as installed when it lies under an install prefix; run from a
// build folder, start at login still works but points at that folder.
bool isInstalledProgram(const QString& path)
{
    // The home prefix is built at call time. For a home of "/home/u", "/home/u/.local/bin/app"
    // matches, while a build folder such as "/home/u/src/build/app" matches no prefix.
    const QString home = QDir::homePath();
    for (const QString& prefix :
         QStringList{u"/usr/"_s, u"/usr/local/"_s, u"/opt/"_s, home + u"/.local/"_s}) {
        // This is a plain string prefix test. Because every prefix ends in a slash, "/optical/app"
        // does not match "/opt/", but "/opt/app/bin/app" does.
        if (path.startsWith(prefix))
            return true;
    }
    return false;
}

} // namespace

// m_applicationPath starts as the running executable; setApplicationPath can replace it later.
PreferencesSheet::PreferencesSheet(AppDelegate& app, QWidget* window)
    : QDialog(window), m_app(app), m_applicationPath(QCoreApplication::applicationFilePath())
{
    setWindowTitle(tr("Preferences"));
    setWindowModality(Qt::WindowModal);
    m_tabs = new QTabWidget(this);
    m_tabs->addTab(buildGeneralTab(), tr("General"));
    m_tabs->addTab(buildAppearanceTab(), tr("Appearance"));
    // Without a sync manager there is no Sync tab, so the Shortcut tab moves from index 3 to index
    // 2.
    if (EnsemblesSyncManager* manager = m_app.syncManager()) {
        m_syncTab = new SyncPreferencesTab(*manager, m_tabs);
        m_syncTab->setObjectName(u"sync"_s);
        m_tabs->addTab(m_syncTab, tr("Sync"));
    }
    m_tabs->addTab(buildShortcutTab(), tr("Shortcut"));

    // Close maps to reject, and there is no apply step, because every control has already stored
    // its value.
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_tabs);
    layout->addWidget(buttons);

    // Example: a stored 3 from a run with sync, read in a run without it (three tabs), falls back
    // to 0. A negative value also gives 0.
    const qint64 stored = Settings::standard().integerForKey(TabIndexKey);
    m_tabs->setCurrentIndex(stored < 0 || stored >= m_tabs->count() ? 0 : int(stored));
    // Called by hand because the signal is not connected yet. It stores the index, rebuilds the
    // background menu if the Appearance tab is shown, and sizes the dialog.
    tabSelected(m_tabs->currentIndex());
    connect(m_tabs, &QTabWidget::currentChanged, this, &PreferencesSheet::tabSelected);
}

// Precondition: parent must already have a layout, because the box is added through
// parent->layout(). Each build*Tab creates its QVBoxLayout before calling this. The key is
// captured by value, so the lambda stays valid after the caller's string is gone.
QCheckBox* PreferencesSheet::addCheckBox(QWidget* parent, const QString& key, const QString& title)
{
    auto* box = new QCheckBox(title, parent);
    box->setProperty(KeyProperty, key);
    box->setChecked(Settings::standard().boolForKey(key));
    connect(box, &QCheckBox::toggled, this, [this, key](bool on) {
        store(key, on);
        // applyToWindow acts only on AlwaysOnTop and the background key; for other keys the new
        // value is only stored.
        applyToWindow(key);
    });
    // Recorded so that checkBoxForKey can search the boxes linearly.
    m_checkBoxes << box;
    parent->layout()->addWidget(box);
    return box;
}

// Returns the first box whose property matches the key, or nullptr. Boxes not made by addCheckBox,
// such as the login switch, carry no key and are never found.
QCheckBox* PreferencesSheet::checkBoxForKey(const QString& key) const
{
    for (QCheckBox* box : m_checkBoxes) {
        if (box->property(KeyProperty).toString() == key)
            return box;
    }
    return nullptr;
}

// The key becomes the object name, which popupForKey looks up. The popup is not placed in a
// layout; the caller adds it to a form row.
QComboBox* PreferencesSheet::addPopup(QWidget* parent, const QString& key,
                                      const QList<std::pair<QString, int>>& items)
{
    auto* popup = new QComboBox(parent);
    popup->setObjectName(key);
    const qint64 stored = Settings::standard().integerForKey(key);
    for (const auto& [title, value] : items) {
        popup->addItem(title, value);
        // Matches the stored value against item data, not the row. If no item matches, the first
        // item added stays current. For example, a stored SearchCategory of 7 shows "Everything",
        // but 7 stays in the settings until the user picks an item.
        if (value == stored)
            popup->setCurrentIndex(popup->count() - 1);
    }
    // activated fires only on user choice, so the setCurrentIndex calls above do not write back.
    // The stored value is the item's int data, not its row.
    connect(popup, &QComboBox::activated, this, [popup, key](int row) { store(key, popup->itemData(row)); });
    return popup;
}

QComboBox* PreferencesSheet::popupForKey(const QString& key) const
{
    // findChild searches all descendants, so each pop-up key must be unique among the dialog's
    // combo boxes.
    return findChild<QComboBox*>(key);
}

QWidget* PreferencesSheet::buildGeneralTab()
{
    auto* tab = new QWidget;
    tab->setObjectName(u"general"_s);
    auto* layout = new QVBoxLayout(tab);
    addCheckBox(tab, u"ShowNotifications"_s, tr("Show notifications"));
    addCheckBox(tab, u"CheckForDuplicates"_s, tr("Skip links that are already stored"));
    addCheckBox(tab, u"UseRelativeDates"_s, tr("Show dates relative to today"));
    addCheckBox(tab, u"HideOnDeactivate"_s, tr("Hide the window when another program is activated"));
    addCheckBox(tab, u"ShowOnAllSpaces"_s, tr("Show the window on all desktops"));
    addCheckBox(tab, u"SnappyWindow"_s, tr("Snap the window back under the tray icon"));
    addCheckBox(tab, u"AutoFocusSearchField"_s, tr("Focus the search field when the window is shown"));
    addCheckBox(tab, u"AlwaysSearchInAllBookmarks"_s, tr("Always search in all bookmarks"));
    // Pop-ups sit in a form layout between the check boxes, so each gets a label column.
    auto* search = new QFormLayout;
    search->addRow(tr("Search in:"), addPopup(tab, u"SearchCategory"_s,
                                              {{tr("Everything"), 0},
                                               {tr("Titles"), 1},
                                               {tr("Notes"), 2},
                                               {tr("Addresses"), 3},
                                               {tr("Tags"), 4}}));
    search->addRow(tr("Several tags match:"), addPopup(tab, u"MultipleTagSearchOperator"_s,
                                                       {{tr("Any of them"), 0}, {tr("All of them"), 1}}));
    layout->addLayout(search);
    addCheckBox(tab, u"OpenBookmarksAlertSuppress"_s, tr("Open many bookmarks without asking"));
    addCheckBox(tab, u"DeleteBoxesAlertSuppress"_s, tr("Delete boxes without asking"));
    addCheckBox(tab, u"DeleteBookmarksAlertSuppress"_s, tr("Delete bookmarks without asking"));

    auto* form = new QFormLayout;
    auto* openCount = new QSpinBox(tab);
    openCount->setObjectName(u"MaxBookmarksToOpenAtOnce"_s);
    openCount->setRange(1, 1000);
    // The stored value is clamped into the spin box range before display, e.g. 0 shows as 1 and
    // 5000 as 1000. It is written back only when the value changes.
    openCount->setValue(
        int(std::clamp<qint64>(Settings::standard().integerForKey(u"MaxBookmarksToOpenAtOnce"_s), 1, 1000)));
    // Connected after setValue, so opening the tab does not store the clamped value. Typing stores
    // each intermediate value as it changes.
    connect(openCount, &QSpinBox::valueChanged, this, [](int n) { store(u"MaxBookmarksToOpenAtOnce"_s, n); });
    form->addRow(tr("Ask before opening more bookmarks than:"), openCount);
    QList<std::pair<QString, int>> colors;
    // Eight entries whose data runs from 1 to 8; the same list feeds both colour pop-ups.
    for (int color = 1; color <= 8; ++color)
        colors.append({tr("Colour %1").arg(color), color});
    form->addRow(tr("Colour of a new box:"), addPopup(tab, u"DefaultBoxColor"_s, colors));
    form->addRow(tr("Colour of a new smart box:"), addPopup(tab, u"DefaultSmartBoxColor"_s, colors));
    form->addRow(tr("Subtitle of a new box:"), addPopup(tab, u"BookmarksSubTitle"_s,
                                                        {{tr("Note"), 0},
                                                         {tr("Address"), 1},
                                                         {tr("Tags"), 2},
                                                         {tr("Date created"), 3},
                                                         {tr("Date last visited"), 4},
                                                         {tr("Visits"), 5},
                                                         {tr("None"), 4711}}));
    // The item data listed above are stored as they are, so the stored subtitle value is the
    // number beside each title.
    layout->addLayout(form);

    addCheckBox(tab, u"LoadFavicons"_s, tr("Load favicons"));
    // Refetches every bookmark's favicon whether or not LoadFavicons is checked.
    auto* reload = new QPushButton(tr("Reload All Favicons"), tab);
    reload->setObjectName(u"reloadAllFavicons"_s);
    connect(reload, &QPushButton::clicked, this, &PreferencesSheet::reloadAllFaviconsAction);
    layout->addWidget(reload);
    layout->addStretch();
    return tab;
}

QWidget* PreferencesSheet::buildAppearanceTab()
{
    auto* tab = new QWidget;
    tab->setObjectName(u"appearance"_s);
    auto* layout = new QVBoxLayout(tab);
    auto* form = new QFormLayout;
    m_backgrounds = new QComboBox(tab);
    connect(m_backgrounds, &QComboBox::activated, this,
            [this](int row) { backgroundImageSelected(m_backgrounds->itemData(row).toInt()); });
    form->addRow(tr("Background:"), m_backgrounds);
    layout->addLayout(form);
    addCheckBox(tab, u"SmallViews"_s, tr("Small rows"));
    addCheckBox(tab, u"AlwaysOnTop"_s, tr("Keep the window above other windows"));
    layout->addStretch();
    // Filled here and again each time the Appearance tab is selected, so it shows a value that was
    // stored elsewhere in the meantime.
    buildBackgroundColorMenu();
    return tab;
}

QWidget* PreferencesSheet::buildShortcutTab()
{
    auto* tab = new QWidget;
    tab->setObjectName(u"shortcut"_s);
    auto* layout = new QVBoxLayout(tab);
    auto* form = new QFormLayout;
    m_recorder = new QKeySequenceEdit(tab);
    // The recorder starts with the stored dictionary converted back to a key sequence.
    m_recorder->setKeySequence(
        keySequenceFromShortcutDictionary(Settings::standard().dictionaryForKey(ShortcutKey)));
    connect(m_recorder, &QKeySequenceEdit::editingFinished, this, [this] {
        // An empty sequence leaves the map empty, which removes the stored shortcut below.
        const QKeySequence sequence = m_recorder->keySequence();
        QVariantMap shortcut;
        if (!sequence.isEmpty()) {
            shortcut = shortcutDictionaryFromKeySequence(sequence);
            // A key without a modifier would swallow that key everywhere.
            if (shortcut.isEmpty() ||
                hotKeyModifiersFromFlags(shortcut.value(u"hotKeyFlags"_s).toUInt()) == 0) {
                // Reverts to the stored shortcut and stores nothing when the conversion gives an
                // empty map or the combination has no modifier.
                m_recorder->setKeySequence(
                    keySequenceFromShortcutDictionary(Settings::standard().dictionaryForKey(ShortcutKey)));
                return;
            }
        }
        // Only the first combination is a hot key.
        m_recorder->setKeySequence(QKeySequence(sequence[0]));
        shortcutRecorderKeyComboDidChange(shortcut);
    });
    auto* clear = new QPushButton(tr("Clear"), tab);
    clear->setObjectName(u"clearShortcut"_s);
    connect(clear, &QPushButton::clicked, this, [this] {
        // Clearing stores nothing under the key and still posts the change notification with an
        // empty map.
        m_recorder->clear();
        shortcutRecorderKeyComboDidChange({});
    });
    auto* row = new QHBoxLayout;
    row->addWidget(m_recorder, 1);
    row->addWidget(clear);
    form->addRow(tr("Show or hide the window:"), row);
    layout->addLayout(form);
    m_login = new QCheckBox(tr("Open at login"), tab);
    // Reflects the current login item rather than a settings key.
    m_login->setChecked(openAtLogin());
    // setOpenAtLogin rechecks the box with signals blocked, so this connection does not fire
    // again.
    connect(m_login, &QCheckBox::toggled, this, &PreferencesSheet::setOpenAtLogin);
    layout->addWidget(m_login);
    layout->addStretch();
    return tab;
}

const QStringList& PreferencesSheet::backgroundImages()
{
    // The list order defines the stored index, so reordering it changes which image an already
    // stored value names.
    static const QStringList images{
        u"back-blue.png"_s,       u"back-blue-light.png"_s, u"back-blue-dark.png"_s,  u"back-gray.png"_s,
        u"back-gray-light.png"_s, u"back-gray-dark.png"_s,  u"back-green-dark.png"_s, u"back-green.png"_s,
        u"back-orange.png"_s,     u"back-red.png"_s,        u"back-purple.png"_s,     u"back-yellow.png"_s,
    };
    return images;
}

QString PreferencesSheet::backgroundImage(qint64 index)
{
    const QStringList& images = backgroundImages();
    // Twelve images, so -3 gives "back-blue.png" and any index of 12 or more gives
    // "back-yellow.png".
    return images.at(int(std::clamp<qint64>(index, 0, images.size() - 1)));
}

QString PreferencesSheet::backgroundImage()
{
    return backgroundImage(Settings::standard().integerForKey(BackgroundKey));
}

void PreferencesSheet::buildBackgroundColorMenu()
{
    // Read before clearing, so the current selection can be restored by file name.
    const QString current = backgroundImage();
    m_backgrounds->clear();
    const QStringList& images = backgroundImages();
    for (int i = 0; i < images.size(); ++i) {
        QString title = images.at(i);
        // For example, "back-blue-light.png" is titled "blue light"; the tooltip keeps the file
        // name.
        title.remove(u"back-"_s).remove(u".png"_s).replace(u'-', u' ');
        m_backgrounds->addItem(title, i);
        m_backgrounds->setItemData(i, images.at(i), Qt::ToolTipRole);
        // A stored index out of range is clamped by backgroundImage(), so the first or last row is
        // selected.
        if (images.at(i) == current)
            m_backgrounds->setCurrentIndex(i);
    }
}

void PreferencesSheet::backgroundImageSelected(int index)
{
    store(BackgroundKey, index);
    applyToWindow(BackgroundKey);
}

void PreferencesSheet::applyToWindow(const QString& key)
{
    // Acts on the top-level window of the parent given to the constructor; with no parent, nothing
    // happens.
    QWidget* window = parentWidget() ? parentWidget()->window() : nullptr;
    if (!window)
        return;
    if (key == u"AlwaysOnTop"_s) {
        // Captured before the flag change; the window is shown again only if it was visible
        // before.
        const bool visible = window->isVisible();
        window->setWindowFlag(Qt::WindowStaysOnTopHint, Settings::standard().boolForKey(key));
        // Changing a window flag hides the window.
        if (visible)
            window->show();
    } else if (key == BackgroundKey) {
        // Publishes the file name as a dynamic property on the window, for the window to read.
        window->setProperty("backgroundImage", backgroundImage());
    }
}

void PreferencesSheet::shortcutRecorderKeyComboDidChange(const QVariantMap& shortcut)
{
    // An empty map deletes the key instead of storing an empty dictionary.
    if (shortcut.isEmpty())
        Settings::standard().removeObjectForKey(ShortcutKey);
    else
        Settings::standard().setValue(ShortcutKey, shortcut);
    Settings::standard().sync();
    // Posted on every change, including clearing, with the sheet as sender and the map as the
    // info.
    NotificationCenter::defaultCenter().post(u"ShortcutRecorderKeyComboDidChangeNotification"_s, this,
                                             shortcut);
}

void PreferencesSheet::setApplicationPath(const QString& path)
{
    m_applicationPath = path;
    // Blocks toggled so that refreshing the switch does not call setOpenAtLogin and rewrite the
    // login item.
    const QSignalBlocker blocker(m_login);
    m_login->setChecked(openAtLogin());
}

bool PreferencesSheet::openAtLogin() const
{
    return KLLoginItem::isInstalled(m_applicationPath);
}

void PreferencesSheet::setOpenAtLogin(bool enabled)
{
    // Only logs; the login item is still written for a program outside the install prefixes.
    if (!isInstalledProgram(m_applicationPath))
        logLine(u"This option requires the app to be located in the \"Applications\" folder."_s);
    KLLoginItem::startAtLogin(m_applicationPath, enabled);
    const QSignalBlocker blocker(m_login);
    // Shows what the login item reports afterwards, so if the change did not take effect the box
    // flips back.
    m_login->setChecked(openAtLogin());
}

void PreferencesSheet::selectSyncTabViewItem()
{
    // Does nothing when there is no sync manager, because no sync tab was created.
    if (m_syncTab)
        m_tabs->setCurrentWidget(m_syncTab);
}

void PreferencesSheet::reloadAllFaviconsAction()
{
    ObjectContext* context = m_app.store().managedObjectContext();
    // Does nothing without a context or when the fetch yields no list.
    if (!context)
        return;
    if (const std::optional<QList<Bookmark*>> bookmarks = Queries(*context).fetchAllBookmarks()) {
        for (Bookmark* bookmark : *bookmarks)
            bookmark->fetchFavicon();
    }
}

void PreferencesSheet::tabSelected(int index)
{
    // The index is -1 when there is no current tab.
    if (index < 0)
        return;
    store(TabIndexKey, index);
    // Matched by object name because the Appearance tab's index is not fixed once the sync tab is
    // in play.
    if (m_tabs->widget(index)->objectName() == u"appearance"_s)
        buildBackgroundColorMenu();
    // Resizes to the newly shown tab's contents.
    adjustSize();
}

} // namespace quillfold
