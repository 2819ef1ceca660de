#pragma once

#include "sharing/Sharer.h"

namespace quillfold {

// Instapaper: one form-encoded request per bookmark, at most 151 per batch.
class Instapaper final : public Sharer
{
    Q_OBJECT
public:
    using Sharer::Sharer;

    QString title() const override { return QStringLiteral("Instapaper"); }
    QString identifier() const override { return QStringLiteral("instapaper"); }
    QString iconName() const override { return QStringLiteral("instapaper"); }
    // A password is optional for this service.
    bool isValidAccount() const override;
    bool shouldAutoSubmit() const override;
    void setShouldAutoSubmit(bool on) override;
    void authenticate(const Completion& completion) override;
    bool send(const QList<Bookmark*>& bookmarks) override;

protected:
    void sharerConnectionDidFinish(SharerConnection* connection) override;
};

} // namespace quillfold
