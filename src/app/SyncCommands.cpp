/*
 * Runs the user's sync through the manager and turns the sync's activity notifications into a
 * window title. A retryable failure starts the single-shot retry timer, whose timeout goes back
 * through syncAction(), so each retry checks again that no other sync work is running. The
 * notification center's begin, progress and end notifications each set the title, and an ending
 * starts the title-return timer, which puts the bare program name back unless a new activity stops
 * it first.
 */
#include "SyncCommands.h"

#include "base/Log.h"
#include "base/NotificationCenter.h"
#include "base/Paths.h"
#include "base/Text.h"
#include "model/ObjectContext.h"
#include "model/Store.h"
#include "sync/EnsemblesSyncManager.h"
#include "sync/SyncErrors.h"

#include <QCoreApplication>
#include <QPointer>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {

QString appName()
{
    return QString::fromUtf16(ApplicationName);
}

} // namespace

SyncCommands::SyncCommands(EnsemblesSyncManager& manager, ObjectContext& context, ErrorPresenter* presenter,
                           QObject* parent)
    : QObject(parent), m_manager(manager), m_context(context), m_presenter(presenter), m_title(appName())
{
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &SyncCommands::syncAction);
    m_titleReturn.setSingleShot(true);
    m_titleReturn.setInterval(TitleReturnMs);
    connect(&m_titleReturn, &QTimer::timeout, this, [this] { setTitle(appName()); });

    NotificationCenter& center = NotificationCenter::defaultCenter();
    // The activity code and progress fraction come from the notification's info map; a missing key
    // reads as 0.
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
}

void SyncCommands::syncAction()
{
    if (!m_manager.canSynchronize())
        return;
    if (m_manager.isLeeching()) {
        logLine(u"Already leeching!"_s);
        return;
    }
    if (m_manager.isDeleeching()) {
        logLine(u"Already deleeching!"_s);
        return;
    }
    if (m_manager.isSyncing()) {
        logLine(u"Already syncing!"_s);
        return;
    }
    // Unsaved edits are saved first so that the sync includes them.
    if (m_context.hasChanges())
        m_context.save();
    syncNow(true);
}

void SyncCommands::syncNow(bool retry)
{
    // The completion may run after this object is gone, and the guard makes it do nothing then; a
    // sync without error needs no action.
    QPointer<SyncCommands> self(this);
    m_manager.synchronizeWithCompletion([self, retry](std::optional<Error> error) {
        if (!self || !error)
            return;
        if (isRetryableSyncError(*error)) {
            if (retry) {
                logLine(formatString(u"Sync failed, will retry in 60 seconds (%ld)"_s, {error->code}));
                // The timer's timeout calls syncAction(), which syncs with retry again, so retries
                // go on for as long as the error stays retryable.
                self->m_retry.start(self->m_retryDelayMs);
            }
            return;
        }
        // Nothing is shown when the manager has no user-facing error for this one or no presenter
        // was given.
        const std::optional<Error> user = self->m_manager.localizedErrorForEnsemblesError(*error);
        if (user && self->m_presenter)
            self->m_presenter->displayError(*user);
    });
}

void SyncCommands::setTitle(const QString& title)
{
    // An equal title emits nothing, so repeated progress notifications with the same text do not
    // signal the window again.
    if (title == m_title)
        return;
    m_title = title;
    emit windowTitleChanged(title);
}

void SyncCommands::activityBegan(int code)
{
    // A new activity cancels a pending return to the bare name, which would otherwise overwrite
    // its status.
    m_titleReturn.stop();
    switch (code) {
    case 100:
        setTitle(formatString(tr("%@ : Preparing sync"), {appName()}));
        break;
    case 300:
        setTitle(formatString(tr("%@ : Initiating sync"), {appName()}));
        emit listSortingSuspended(true);
        break;
    case 200:
        break;
    default:
        setTitle(appName());
        break;
    }
}

void SyncCommands::activityProgressed(int code, double fraction)
{
    const bool detail = m_detail && m_detail();
    // Two decimals: a fraction of 0.4567 reads as "45.67".
    const QString percent = QString::number(fraction * 100.0, 'f', 2);
    switch (code) {
    case 100:
        setTitle(detail ? formatString(tr("%@ : Transferring data… (%@)"), {appName(), percent})
                        : formatString(tr("%@ : Transferring data…"), {appName()}));
        break;
    case 300:
        setTitle(detail ? formatString(tr("%@ : Syncing… (%@)"), {appName(), percent})
                        : formatString(tr("%@ : Syncing…"), {appName()}));
        break;
    case 200:
        break;
    default:
        setTitle(appName());
        break;
    }
}

void SyncCommands::activityEnded(int code)
{
    if (code == 100) {
        setTitle(formatString(tr("%@ : Data transferred"), {appName()}));
    } else if (code == 300) {
        setTitle(formatString(tr("%@ : Synced"), {appName()}));
        // The end of code 300 lifts the sorting suspension set when it began, saves any changes
        // left in the context and asks every view to refresh.
        emit listSortingSuspended(false);
        if (m_context.hasChanges())
            m_context.save();
        NotificationCenter::defaultCenter().post(kRefreshAllViewsNotification, this);
    }
    // Started for every code, so any status falls back to the program's name after the interval.
    m_titleReturn.start();
}

} // namespace quillfold
