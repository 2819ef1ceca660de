/*
 * Test doubles for the application layer that stand in for the widget side, the main window and
 * the system hot-key service, recording each call so tests can inspect it afterwards. RecordingUi
 * answers quit questions and tray installation with settable results (quitAnyway, hasTray) and
 * logs every notification window it builds. RecordingView tracks visibility, show counts and the
 * selected bookmark's uuid. RecordingHotKeyBackend keeps registrations in a map keyed by id and
 * holds on to the installed event handler, so a test can fire key events by hand.
 */
#pragma once

#include "../model/ModelTestSupport.h"

#include "app/AppDelegate.h"
#include "app/platform/PTHotKeyCenter.h"
#include "base/Log.h"

#include <QList>
#include <QPoint>

namespace quillfold::test {

// The widgets' side, recorded.
class RecordingUi : public ApplicationUi
{
public:
    // Notification window handed back to the caller; it reports a fixed height of 50 and owns the
    // QObject it returns, so that object lives as long as the window.
    struct Window : NotificationWindow
    {
        QString title, description;
        QVariantMap userInfo;
        NotificationWindowPlacement placement;
        QObject obj;
        int height() const override { return 50; }
        QObject* object() override { return &obj; }
    };

    void showInformationalAlert(const QString& message, const QString& informative) override
    {
        // Message and informative text are joined with '|' so each alert can be compared as one
        // string.
        alerts << message + u'|' + informative;
    }
    bool askQuitAnyway(const Store::AlertTexts&) override
    {
        ++quitAlerts;
        // Counts every quit question and answers with quitAnyway, which is true unless a test
        // changes it.
        return quitAnyway;
    }
    bool presentError(const Error& error) override
    {
        errors << error.description;
        // Records only the description and always returns false.
        return false;
    }
    void beep() override { ++beeps; }
    // Tray installation succeeds only while hasTray is set, letting a test take the no-tray path.
    bool installStatusItem(StatusItemView&) override { return hasTray; }
    void removeStatusItem() override { ++statusItemRemovals; }
    void setStartUpHelpVisible(bool visible, QPoint) override { bubbleShows << visible; }
    std::unique_ptr<NotificationWindow>
    makeNotificationWindow(const QString& title, const QString& description, const QVariantMap& userInfo,
                           const NotificationWindowPlacement& placement) override
    {
        auto w = std::make_unique<Window>();
        w->title = title;
        w->description = description;
        w->userInfo = userInfo;
        w->placement = placement;
        // A copy is kept in windows because the returned window belongs to the caller and may
        // already be destroyed when the test checks.
        windows << Shown{title, description, userInfo, placement};
        return w;
    }

    struct Shown
    {
        QString title, description;
        QVariantMap userInfo;
        NotificationWindowPlacement placement;
    };
    QStringList alerts, errors;
    QList<bool> bubbleShows;
    int beeps = 0;
    int quitAlerts = 0;
    int statusItemRemovals = 0;
    bool quitAnyway = true;
    bool hasTray = true;
    QList<Shown> windows;
};

// The main window, recorded.
class RecordingView : public MainWindowView
{
public:
    bool isMainWindowVisible() const override { return visible; }
    void showMainWindow() override
    {
        visible = true;
        ++shows;
    }
    void hideMainWindow() override { visible = false; }
    // A null bookmark clears the selection to an empty string.
    void selectBookmark(Bookmark* bookmark) override { selected = bookmark ? bookmark->uuid() : QString(); }
    void showPanelForURL(const QUrl& url, const QString& title) override
    {
        panels << url.toString() + u'|' + title;
    }

    bool visible = false;
    int shows = 0;
    QString selected;
    QStringList panels;
};

// Grabs nothing; remembers what was registered.
class RecordingHotKeyBackend : public HotKeyBackend
{
public:
    bool isAvailable() const override { return true; }
    QString unavailableReason() const override { return {}; }
    bool registerHotKey(const PTKeyCombo& combo, quint32 id, QString*) override
    {
        // A later registration under the same id replaces the earlier combination.
        registered[id] = combo;
        return true;
    }
    void unregisterHotKey(quint32 id) override { registered.remove(id); }
    // Kept so a test can call the handler directly to simulate key events.
    void installEventHandler(EventHandler handler) override { this->handler = std::move(handler); }
    QHash<quint32, PTKeyCombo> registered;
    EventHandler handler;
};

} // namespace quillfold::test
