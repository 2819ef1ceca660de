/*
 * Stores account passwords in the desktop keychain through QtKeychain. Each KeychainSecretStore
 * call builds a read, write or delete job and hands it to runJob. runJob spins a local event loop
 * until the job finishes or the timeout fires, and folds the job's error into done, not found or
 * failed. GenericKeychainItem works on any SecretStore: find() reads the bytes and decodes them as
 * UTF-8, add() writes a new item, and setPassword() rewrites it. Each of these keeps the password
 * in memory.
 */
#include "Keychain.h"

#include "base/Log.h"
#include "base/Text.h"

#include <QEventLoop>
#include <QStringDecoder>
#include <QTimer>

#include <functional>

#include <qt6keychain/keychain.h>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {

// Not found is kept apart from failure so that remove() can treat a missing item as already
// removed.
enum class JobResult
{
    Done,
    NotFound,
    Failed
};

// Runs a QtKeychain job to its end or until the timeout. A job that did not finish is left
// to delete itself when it does: deleting it early would leave the backend's pending
// callback with a dangling job.
JobResult runJob(QKeychain::Job* job, int timeoutMs, const std::function<void(QKeychain::Job*)>& onDone = {})
{
    // No caller deletes the job; it frees itself once it has finished.
    job->setAutoDelete(true);
    // Never fall back to a plain-text settings file.
    job->setInsecureFallback(false);
    QEventLoop loop;
    std::optional<JobResult> result;
    // The handler reads the job's error and runs onDone while the job is still alive, so any
    // result must be copied out there.
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job* finished) {
        switch (finished->error()) {
        case QKeychain::NoError:
            result = JobResult::Done;
            break;
        case QKeychain::EntryNotFound:
            result = JobResult::NotFound;
            break;
        default:
            result = JobResult::Failed;
            break;
        }
        if (onDone)
            onDone(finished);
        loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    job->start();
    // The loop runs only if start() has not already reported the result; ExcludeUserInputEvents
    // keeps clicks and keys from being handled while the caller waits.
    if (!result)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (!result) {
        // Cut the handler off so that a late finish cannot write to result or quit a loop that is
        // gone once this function returns.
        QObject::disconnect(job, nullptr, &loop, nullptr);
        // Rounds up to whole seconds: 5000 ms reports 5 and 5001 ms reports 6.
        logLine(format(u"The keychain did not answer within %d seconds"_s, (timeoutMs + 999) / 1000));
        return JobResult::Failed;
    }
    return *result;
}

} // namespace

std::optional<QByteArray> KeychainSecretStore::read(const QString& service, const QString& account)
{
    auto* job = new QKeychain::ReadPasswordJob(service);
    job->setKey(account);
    QByteArray data;
    // Copies the data out while the job still exists, since it deletes itself afterwards.
    const auto keep = [&data](QKeychain::Job* j) {
        if (j->error() == QKeychain::NoError)
            data = static_cast<QKeychain::ReadPasswordJob*>(j)->binaryData();
    };
    if (runJob(job, m_timeoutMs, keep) != JobResult::Done)
        return std::nullopt;
    return data;
}

bool KeychainSecretStore::write(const QString& service, const QString& account, const QByteArray& data)
{
    auto* job = new QKeychain::WritePasswordJob(service);
    job->setKey(account);
    // Stored as text, so that the item holds the UTF-8 bytes themselves and other tools
    // show the password as it is.
    job->setTextData(QString::fromUtf8(data));
    return runJob(job, m_timeoutMs) == JobResult::Done;
}

bool KeychainSecretStore::remove(const QString& service, const QString& account)
{
    auto* job = new QKeychain::DeletePasswordJob(service);
    job->setKey(account);
    // A missing item counts as removed; only a store failure answers false.
    return runJob(job, m_timeoutMs) != JobResult::Failed;
}

GenericKeychainItem::GenericKeychainItem(SecretStore& store, QString service, QString username,
                                         QString password)
    : m_store(store), m_service(std::move(service)), m_username(std::move(username)),
      m_password(std::move(password))
{
}

std::unique_ptr<GenericKeychainItem> GenericKeychainItem::find(SecretStore& store, const QString& service,
                                                               const QString& username)
{
    if (service.isEmpty() || username.isEmpty())
        return nullptr;
    const std::optional<QByteArray> data = store.read(service, username);
    if (!data)
        return nullptr;
    // Stateless decoding with an error check makes invalid UTF-8 yield no item rather than a
    // string carrying replacement characters.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString password = decoder.decode(*data);
    if (decoder.hasError())
        return nullptr;
    // A null decode result becomes an empty string, so a found item's password is never null; this
    // matches add(), where null means absent.
    if (password.isNull())
        password = u""_s;
    return std::unique_ptr<GenericKeychainItem>(new GenericKeychainItem(store, service, username, password));
}

std::unique_ptr<GenericKeychainItem> GenericKeychainItem::add(SecretStore& store, const QString& service,
                                                              const QString& username,
                                                              const QString& password)
{
    if (service.isEmpty() || username.isEmpty() || password.isNull())
        return nullptr;
    if (!store.write(service, username, password.toUtf8()))
        return nullptr;
    return std::unique_ptr<GenericKeychainItem>(new GenericKeychainItem(store, service, username, password));
}

bool GenericKeychainItem::setPassword(const QString& password)
{
    // The new value is compared with the held one, not with the store's, so repeating the current
    // password costs no write.
    if (password == m_password)
        return true;
    m_password = password;
    return m_store.write(m_service, m_username, password.toUtf8());
}

} // namespace quillfold
