#pragma once

#include "base/Error.h"
#include "sharing/SharerConnection.h"

#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkRequest;

namespace quillfold {

class Bookmark;
class SharedServices;

// Posted when a batch ran out of requests; user info "sentObjects" holds one list of
// bookmark uuids per accepted request.
inline constexpr char16_t SharerDidFinishSuccessfully[] = u"kSharerDidFinishSuccessfully";

// How a batch ended.
struct BatchOutcome
{
    // One entry per accepted request: the uuids it carried.
    QList<QStringList> sentObjects;
    // The error shown to the user: a rejection (the batch still reported what was
    // accepted before it) or a transport failure (nothing reported).
    std::optional<Error> error;
    // Whether kSharerDidFinishSuccessfully was posted; not after a transport failure.
    bool notified = false;

    qsizetype sentCount() const;
};

// "Sent 2 bookmarks to Instapaper.": the user notification at the end of a batch.
QString sentNotificationTitle(qsizetype count, const QString& sharerTitle);

// One outside service that bookmarks can be handed to. An HTTP sharer turns a list of
// bookmarks into a queue of requests and runs them one at a time; the first request
// the service rejects, or a transport failure, ends the batch.
class Sharer : public QObject, public SharerConnectionDelegate
{
    Q_OBJECT
public:
    // Called once with the outcome of an account check: success, or the error to show
    // (none when the service gave an answer without a message).
    using Completion = std::function<void(bool success, const std::optional<Error>& error)>;

    explicit Sharer(SharedServices& services);
    ~Sharer() override;

    virtual QString title() const = 0;
    virtual QString identifier() const = 0;
    // The built-in image's name; empty when the sharer has none.
    virtual QString iconName() const { return {}; }

    // Kept in the settings under identifier + "UserName".
    QString userName() const;
    void setUserName(const QString& name);
    // Kept in the keychain under (identifier, user name); none without a user name,
    // without an item, or when the keychain cannot be reached.
    std::optional<QString> password() const;
    // Stores the password for the current user name; an absent one clears an existing
    // item's password and cannot create an item. Answers whether it was stored.
    bool setPassword(const std::optional<QString>& password);

    virtual bool isValidAccount() const { return true; }
    virtual bool shouldAutoSubmit() const { return false; }
    virtual void setShouldAutoSubmit(bool) {}

    // Tests the account; the base class fails at once, without an error.
    virtual void authenticate(const Completion& completion);
    // Starts sending the bookmarks; answers whether requests remain queued after the
    // first one started. The base class sends nothing.
    virtual bool send(const QList<Bookmark*>& bookmarks);

    // A batch is running: a request in flight or queued.
    bool isRunning() const { return m_running; }
    qsizetype queuedCount() const { return qsizetype(m_queue.size()); }
    const QList<QStringList>& sentObjects() const { return m_sentObjects; }

    // Form and query values: "&amp;" read as "&", escaped as URLs allow, then every "&"
    // escaped too.
    static QString encode(const QString& text);
    // A URL as a value: everything but ASCII letters, digits and - _ . ~ escaped.
    static QString encodeURL(const QUrl& url);

signals:
    void batchStarted(quillfold::Sharer* sharer);
    void batchEnded(quillfold::Sharer* sharer, const quillfold::BatchOutcome& outcome);

protected:
    SharedServices& services() const { return m_services; }
    QNetworkAccessManager* network() const;
    // The service's base address from the setting `baseKey`, followed by `path`.
    static QString endpoint(const QString& baseKey, const QString& path);
    // Distinct bookmarks in list order.
    static QList<Bookmark*> distinct(const QList<Bookmark*>& bookmarks);

    std::unique_ptr<SharerConnection> makeConnection(const QUrl& url, const std::optional<QString>& params,
                                                     const QString& method);
    // Starts a batch: sentObjects is reset, unless a batch is still running, whose queue
    // then takes the new requests and whose report covers both.
    void beginBatch();
    void enqueue(std::unique_ptr<SharerConnection> connection);
    std::unique_ptr<SharerConnection> dequeue();
    // Starts the next queued request (true), or ends the batch and posts
    // kSharerDidFinishSuccessfully (false). While a request is in flight, it leaves the
    // queue to that request's chain.
    bool connectNext();

    // The three outcomes of an answer.
    void accept(SharerConnection* connection);
    void reject(SharerConnection* connection, const Error& error);
    void skip(SharerConnection* connection);
    void sharerConnectionDidFail(SharerConnection* connection, const Error& error) override;

    // A one-off GET (account checks): the answer's status, or a transport error.
    struct Answer
    {
        int statusCode = 0;
        std::optional<Error> transportError;
    };
    void get(const QNetworkRequest& request, const QStringList& secrets,
             std::function<void(const Answer&)> done);

private:
    void releaseCurrent();
    void endBatch(bool notified);

    SharedServices& m_services;
    std::deque<std::unique_ptr<SharerConnection>> m_queue;
    std::unique_ptr<SharerConnection> m_current;
    QList<QStringList> m_sentObjects;
    std::optional<Error> m_batchError;
    bool m_running = false;
};

} // namespace quillfold
