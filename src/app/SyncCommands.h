#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

namespace quillfold {

class EnsemblesSyncManager;
class ErrorPresenter;
class ObjectContext;

inline const QString kRefreshAllViewsNotification = QStringLiteral("kRefreshAllViewsNotification");

// The main window's sync commands and the sync status its title shows, apart from the
// window: the window forwards its menu items here and shows windowTitle().
class SyncCommands : public QObject
{
    Q_OBJECT
public:
    static constexpr int RetryDelayMs = 60000;
    // After a sync ends, the title returns to the program's name this much later.
    static constexpr int TitleReturnMs = 5000;

    SyncCommands(EnsemblesSyncManager& manager, ObjectContext& context, ErrorPresenter* presenter,
                 QObject* parent = nullptr);

    // The user's sync command: syncs with retries unless a sync is running already.
    void syncAction();
    // Syncs; with `retry`, a transient failure is tried again after RetryDelayMs, and
    // without, it is ignored. Any other failure is shown.
    void syncNow(bool retry);

    QString windowTitle() const { return m_title; }
    // Whether the progress figure shows (the Alt key held, in the window).
    void setDetailCheck(std::function<bool()> check) { m_detail = std::move(check); }
    void setRetryDelayMs(int ms) { m_retryDelayMs = ms; }
    void setTitleReturnMs(int ms) { m_titleReturn.setInterval(ms); }
    bool isRetryPending() const { return m_retry.isActive(); }

signals:
    void windowTitleChanged(const QString& title);
    // The bookmark list keeps its order while a merge runs, and sorts again after it.
    void listSortingSuspended(bool suspended);

private:
    void activityBegan(int code);
    void activityProgressed(int code, double fraction);
    void activityEnded(int code);
    void setTitle(const QString& title);

    EnsemblesSyncManager& m_manager;
    ObjectContext& m_context;
    ErrorPresenter* m_presenter;
    std::function<bool()> m_detail;
    QString m_title;
    QTimer m_retry;
    QTimer m_titleReturn;
    int m_retryDelayMs = RetryDelayMs;
};

} // namespace quillfold
