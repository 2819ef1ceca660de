#pragma once

#include <QJsonObject>
#include <QObject>
#include <QStringList>

#include <memory>
#include <optional>

class QLocalServer;
class QLocalSocket;
class QLockFile;

namespace quillfold {

// The answer the running program gives to one message; handlers fill it in while the
// message's signal is being emitted. It starts as {"ok": true}.
class SingleInstanceReply
{
public:
    void setValue(const QString& key, const QJsonValue& value) { m_object.insert(key, value); }
    void fail(const QString& error);
    const QJsonObject& object() const { return m_object; }

private:
    QJsonObject m_object{{QStringLiteral("ok"), true}};
};

// One running program per user. The first process takes a lock file in
// $XDG_RUNTIME_DIR (the temporary folder when that is unset) and listens on a local
// socket beside it; a later process finds the lock held, hands its request to the first
// over the socket and waits for the answer. A holder that died (even by SIGKILL) leaves
// a stale lock that the next start takes over at once.
//
// The protocol is one JSON object per line each way. Requests carry "kind":
//   {"kind":"url","url":"quillfold-app:url=..."}    a URL-scheme argument
//   {"kind":"reopen"}                               show the main window
//   {"kind":"toggle"}                               show or hide the main window
//   {"kind":"addURLs","urls":[...],"titles":[...]} answers {"ok":true,"count":N}
//   {"kind":"settingsChanged","key":"..."}          another process changed a setting
// Answers carry "ok" and, on failure, "error".
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    static constexpr int DefaultTimeoutMs = 2000;

    // `name` names the lock file and the socket ("quillfold" for the desktop program).
    explicit SingleInstance(const QString& name = QStringLiteral("quillfold"), QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock and starts listening. False when another live process holds the
    // lock, or when the lock or the socket could not be made (errorString() says which).
    bool acquire();
    bool isPrimary() const { return m_server != nullptr; }
    // Stops listening and gives the lock up (also done on destruction).
    void release();
    // Whether another process holds the lock right now; takes nothing.
    bool isRunningElsewhere() const;

    // The later process's side: sends one request and waits for its answer; nullopt when
    // no running program answered within the time (errorString() says why).
    std::optional<QJsonObject> sendMessage(const QJsonObject& message,
                                           int timeoutMs = DefaultTimeoutMs) const;
    bool sendURL(const QString& url, int timeoutMs = DefaultTimeoutMs) const;
    bool sendReopen(int timeoutMs = DefaultTimeoutMs) const;
    bool sendToggle(int timeoutMs = DefaultTimeoutMs) const;
    bool sendSettingsChanged(const QString& key, int timeoutMs = DefaultTimeoutMs) const;
    // How many bookmarks the running program made; nullopt when it did not answer.
    std::optional<int> sendAddURLs(const QStringList& urls, const QStringList& titles,
                                   int timeoutMs = DefaultTimeoutMs) const;

    QString lockFilePath() const;
    QString socketPath() const;
    QString errorString() const { return m_error; }

    // $XDG_RUNTIME_DIR, or the temporary folder when it is unset or not a folder.
    static QString runtimeDirectory();

signals:
    // Every request, before its own signal below; a handler may fill in the reply.
    void messageReceived(const QJsonObject& message, quillfold::SingleInstanceReply* reply);
    void urlReceived(const QString& url);
    void reopenRequested();
    void toggleRequested();
    // The handler sets "count" on the reply.
    void addURLsRequested(const QStringList& urls, const QStringList& titles,
                          quillfold::SingleInstanceReply* reply);
    void settingsChanged(const QString& key);

private:
    void acceptConnections();
    void readRequest(QLocalSocket* socket);
    QJsonObject dispatch(const QJsonObject& message);

    QString m_name;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer* m_server = nullptr;
    mutable QString m_error;
};

} // namespace quillfold
