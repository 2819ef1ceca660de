#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace quillfold {

// Per-(service, account) secrets that persist across runs and are protected by the
// user's login. Every operation answers within a bounded time; a store that cannot be
// reached behaves as one that holds nothing and accepts nothing.
class SecretStore
{
public:
    virtual ~SecretStore() = default;
    // The secret's bytes; none when there is no such item or the store failed.
    virtual std::optional<QByteArray> read(const QString& service, const QString& account) = 0;
    // Creates or replaces the item; false when the store refused.
    virtual bool write(const QString& service, const QString& account, const QByteArray& data) = 0;
    virtual bool remove(const QString& service, const QString& account) = 0;
};

// The freedesktop Secret Service (GNOME Keyring, KWallet) through QtKeychain: the item's
// service is `service`, its user `account`, and the data is stored as text.
class KeychainSecretStore final : public SecretStore
{
public:
    // How long one call waits for the keychain. A keyring that shows an unlock prompt
    // nobody answers would otherwise hold the caller for good.
    explicit KeychainSecretStore(int timeoutMs = 5000) : m_timeoutMs(timeoutMs) {}

    std::optional<QByteArray> read(const QString& service, const QString& account) override;
    bool write(const QString& service, const QString& account, const QByteArray& data) override;
    bool remove(const QString& service, const QString& account) override;

private:
    int m_timeoutMs;
};

// One generic password item: found by service and user name, or added. Holds the
// password it read or wrote.
class GenericKeychainItem
{
public:
    // None when either argument is empty, there is no such item, its data is not UTF-8
    // text, or the store failed.
    static std::unique_ptr<GenericKeychainItem> find(SecretStore& store, const QString& service,
                                                     const QString& username);
    // None when an argument is absent (an empty password is a value) or the store refused.
    static std::unique_ptr<GenericKeychainItem> add(SecretStore& store, const QString& service,
                                                    const QString& username, const QString& password);

    QString serviceName() const { return m_service; }
    QString username() const { return m_username; }
    QString password() const { return m_password; }
    // Writes only when the value differs from the one held. The held value changes even
    // when the store refuses; answers whether the store took it.
    bool setPassword(const QString& password);

private:
    GenericKeychainItem(SecretStore& store, QString service, QString username, QString password);

    SecretStore& m_store;
    QString m_service;
    QString m_username;
    QString m_password;
};

} // namespace quillfold
