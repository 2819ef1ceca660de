#pragma once

#include "sharing/Sharer.h"

namespace quillfold {

// Pinboard: one GET per bookmark through the service's version 1 interface, the
// account sent as an HTTP Basic authorisation.
class Pinboard final : public Sharer
{
    Q_OBJECT
public:
    using Sharer::Sharer;

    QString title() const override { return QStringLiteral("Pinboard"); }
    QString identifier() const override { return QStringLiteral("pinboard"); }
    QString iconName() const override { return QStringLiteral("pinboard"); }
    bool isValidAccount() const override;
    bool shouldAutoSubmit() const override;
    void setShouldAutoSubmit(bool on) override;
    void authenticate(const Completion& completion) override;
    bool send(const QList<Bookmark*>& bookmarks) override;

    // The password escaped for a URL's user-info part: encode() and then "/" and "@".
    QString encodePasswordForPinboard() const;

protected:
    void sharerConnectionDidFinish(SharerConnection* connection) override;

private:
    QByteArray authorization(const QString& password) const;
};

} // namespace quillfold
