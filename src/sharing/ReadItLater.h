#pragma once

#include "sharing/Sharer.h"

namespace quillfold {

// Pocket: the whole batch in one request whose form values carry JSON-like lists.
// Pocket's own service has closed; any service speaking the same protocol can be set
// as "PocketBaseURL".
class ReadItLater final : public Sharer
{
    Q_OBJECT
public:
    using Sharer::Sharer;

    // The application's key at the service.
    static constexpr char ApiKey[] = "q41k8M27W6902Hs513BE427rtnw3J816";

    QString title() const override { return QStringLiteral("Pocket"); }
    QString identifier() const override { return QStringLiteral("readitlater"); }
    QString iconName() const override { return QStringLiteral("pocket"); }
    bool isValidAccount() const override;
    bool shouldAutoSubmit() const override;
    void setShouldAutoSubmit(bool on) override;
    void authenticate(const Completion& completion) override;
    bool send(const QList<Bookmark*>& bookmarks) override;

protected:
    void sharerConnectionDidFinish(SharerConnection* connection) override;
};

} // namespace quillfold
