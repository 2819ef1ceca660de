#pragma once

#include "sharing/Sharer.h"

namespace quillfold {

// Opens a new message in the user's mail program through a "mailto:" link.
class EMail final : public Sharer
{
    Q_OBJECT
public:
    using Sharer::Sharer;

    QString title() const override { return QStringLiteral("Email"); }
    QString identifier() const override { return QStringLiteral("email"); }
    // Whether the mail handler took the link.
    bool send(const QList<Bookmark*>& bookmarks) override;

    // One bookmark: its title as subject and its URL as body; more: an empty subject
    // and one "title:" line, the URL and an empty line per bookmark.
    static QUrl mailtoLink(const QList<Bookmark*>& bookmarks);
};

} // namespace quillfold
