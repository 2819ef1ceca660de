#include "sharing/Keychain.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QTextStream>

#include <gtest/gtest.h>

namespace {

// A second process for the keychain tests:
//   --keychain-child set SERVICE ACCOUNT   (password on stdin) prints "stored" or "failed"
//   --keychain-child get SERVICE ACCOUNT   prints "found HASH" or "none"
// Only a hash of a password is printed, so that no output carries one.
int keychainChild(const QStringList& args)
{
    QTextStream out(stdout);
    quillfold::KeychainSecretStore store;
    if (args.size() != 3)
        return 2;
    if (args[0] == QStringLiteral("set")) {
        QFile in;
        if (!in.open(stdin, QIODevice::ReadOnly))
            return 2;
        const QString password = QString::fromUtf8(in.readAll());
        const bool ok = quillfold::GenericKeychainItem::add(store, args[1], args[2], password) != nullptr;
        out << (ok ? "stored" : "failed") << Qt::endl;
        return 0;
    }
    auto item = quillfold::GenericKeychainItem::find(store, args[1], args[2]);
    if (item)
        out << "found "
            << QCryptographicHash::hash(item->password().toUtf8(), QCryptographicHash::Sha256).toHex()
            << Qt::endl;
    else
        out << "none" << Qt::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() > 1 && args[1] == QStringLiteral("--keychain-child"))
        return keychainChild(args.mid(2));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
