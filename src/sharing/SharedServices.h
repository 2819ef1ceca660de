#pragma once

#include "base/Error.h"
#include "model/ModelServices.h"
#include "sharing/Sharer.h"

#include <QList>
#include <QObject>

#include <functional>
#include <memory>
#include <vector>

class QNetworkAccessManager;

namespace quillfold {

class ClipboardWriter;
class ErrorPresenter;
class ObjectContext;
class SecretStore;
class UrlOpener;
class UrlShortener;

// The registry of sharers, in menu order: Instapaper, Pocket, Pinboard, Email. It also
// holds what they share: the network access, the keychain, the platform hooks, where
// errors are shown, and the state of running batches.
class SharedServices : public QObject, public SharingRegistry
{
    Q_OBJECT
public:
    // Programs use sharedInstance(); a test may build a registry of its own.
    explicit SharedServices(QObject* parent = nullptr);
    ~SharedServices() override;

    // Created on first use (on the main thread) and kept until exit.
    static SharedServices& sharedInstance();

    QList<Sharer*> sharers() const;
    Sharer* sharerWithIdentifier(const QString& identifier) const;
    UrlShortener& urlShortener() { return *m_shortener; }

    // SharingRegistry: automatic submission for the model.
    bool hasSharer(const QString& identifier) const override;
    QString sharerTitle(const QString& identifier) const override;
    void setSharerAutoSubmit(const QString& identifier, bool on) override;
    // Each service in turn whose sharer exists and submits automatically gets the whole
    // list.
    void sendBookmarksToServices(const QList<Bookmark*>& bookmarks, const QList<Service*>& services) override;

    // Makes this registry the one the context's boxes talk to.
    void install(ObjectContext& context);

    QNetworkAccessManager* network();
    SecretStore& secretStore();
    // Not owned; nullptr restores the Secret Service.
    void setSecretStore(SecretStore* store);
    // Not owned; the default opener hands links to xdg-open.
    UrlOpener* urlOpener() const { return m_urlOpener; }
    void setUrlOpener(UrlOpener* opener);
    // Not owned; none by default (copying then fails).
    ClipboardWriter* clipboard() const { return m_clipboard; }
    void setClipboard(ClipboardWriter* clipboard) { m_clipboard = clipboard; }
    // Not owned; without one, errors are only logged.
    void setErrorPresenter(ErrorPresenter* presenter) { m_presenter = presenter; }
    void presentError(const QString& operation, const Error& error);
    // Runs when a batch reported its sent bookmarks, before the user is told (the
    // program saves its store there).
    void setSaveAction(std::function<void()> save) { m_save = std::move(save); }

    // No sharer is running a batch.
    bool isIdle() const;
    // Turns the event loop until every running batch has ended. Each request gives up
    // after a minute, so this returns.
    void waitUntilIdle();

signals:
    void batchStarted(quillfold::Sharer* sharer);
    void batchEnded(quillfold::Sharer* sharer, const quillfold::BatchOutcome& outcome);
    // The last running batch ended.
    void allBatchesEnded();

private:
    void onBatchEnded(Sharer* sharer, const BatchOutcome& outcome);

    std::vector<std::unique_ptr<Sharer>> m_sharers;
    std::unique_ptr<QNetworkAccessManager> m_network;
    std::unique_ptr<SecretStore> m_keychain;
    SecretStore* m_secretStore = nullptr;
    std::unique_ptr<UrlOpener> m_defaultOpener;
    UrlOpener* m_urlOpener = nullptr;
    ClipboardWriter* m_clipboard = nullptr;
    ErrorPresenter* m_presenter = nullptr;
    std::function<void()> m_save;
    std::unique_ptr<UrlShortener> m_shortener;
};

// Records how the batches of a registry end from its construction on, for a program
// that waits for its batches and then prints what became of them.
class BatchRecorder : public QObject
{
    Q_OBJECT
public:
    struct Entry
    {
        Sharer* sharer;
        BatchOutcome outcome;
        // "Sent 2 bookmarks to Instapaper."; empty after a transport failure.
        QString message() const;
    };

    explicit BatchRecorder(SharedServices& services);
    const QList<Entry>& entries() const { return m_entries; }
    // Some batch ended with an error (a rejection or a transport failure).
    bool anyError() const;

private:
    QList<Entry> m_entries;
};

} // namespace quillfold
