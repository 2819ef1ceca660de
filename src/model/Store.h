#pragma once

#include "base/Error.h"
#include "model/ObjectContext.h"

#include <functional>
#include <memory>

namespace quillfold {

// Shows errors to the user; the desktop program uses a dialog, the command line stderr.
class ErrorPresenter
{
public:
    virtual ~ErrorPresenter() = default;
    // Answers whether the user resolved the error (a recovery option was taken).
    virtual bool displayError(const Error& error) = 0;
};

// Logs "operation\nerror" and hands the error to the presenter; no error does nothing.
bool displayError(ErrorPresenter* presenter, const QString& operation, const std::optional<Error>& error);

// The store's life: its file in the data directory, the copy taken before an upgrade,
// the one object context, the first-run contents, saving and the save at quit.
class Store
{
public:
    explicit Store(ErrorPresenter* presenter = nullptr);
    ~Store();

    // Copies the store aside when its layout is older than the model's, and records in
    // "PersistentStoreIsCompatible" whether it was current. Runs before the store opens.
    static void makeBackupOfDatabaseIfNeeded();
    static QString backupFileName(const QDateTime& when);

    // Opens the store on first use; none when it cannot be opened (the error was shown).
    ObjectContext* managedObjectContext();

    // After the context exists: first-run contents into an empty store, else the data
    // update that follows a migration. An error when either could not be saved (an update
    // that did not finish runs again at the next start).
    Status setUpContents();
    bool createDefaultContents(Error* error = nullptr);
    // Shows the data update's progress (stores of 200 bookmarks or more).
    void setUpdateProgress(class ProgressReporter* progress) { m_updateProgress = progress; }
    // While the sync engine is busy, saveAction() leaves the changes for a later save.
    void setSyncBusyCheck(std::function<bool()> busy) { m_syncBusy = std::move(busy); }

    Status saveAction();
    // What the latest saveAction() gave, for callers that save through others.
    const Status& lastSaveStatus() const { return m_lastSave; }

    enum class TerminateReply { Now, Cancel, AskQuitAnyway };
    // The save part of quitting. AskQuitAnyway: show quitAlertTexts(); "Quit anyway"
    // quits, "Cancel" keeps running.
    TerminateReply saveForTermination();
    struct AlertTexts
    {
        QString message, informativeText, quitButton, cancelButton;
    };
    static AlertTexts quitAlertTexts();

    static QString welcomeBookmarkUUID();

private:
    ErrorPresenter* m_presenter;
    std::unique_ptr<ObjectContext> m_context;
    bool m_openAttempted = false;
    class ProgressReporter* m_updateProgress = nullptr;
    std::function<bool()> m_syncBusy;
    Status m_lastSave;
};

} // namespace quillfold
