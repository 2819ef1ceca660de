/*
 * Builds a mailto: link from bookmarks and hands it to the shared URL opener; send() answers false
 * for an empty list or when no opener is available.
 */
#include "EMail.h"

#include "base/Text.h"
#include "model/Entities.h"
#include "sharing/Platform.h"
#include "sharing/SharedServices.h"

using namespace Qt::StringLiterals;

namespace quillfold {

QUrl EMail::mailtoLink(const QList<Bookmark*>& bookmarks)
{
    QString subject, body;
    if (bookmarks.size() >= 2) {
        subject = u""_s;
        for (const Bookmark* b : bookmarks)
            body += format(u"%@%@%@%@"_s, encode(b->title()), encode(u":\n"_s), encodeURL(b->url()),
                           encode(u"\n\n"_s));
    } else if (!bookmarks.isEmpty()) {
        subject = encode(bookmarks.first()->title());
        body = encodeURL(bookmarks.first()->url());
    }
    // The parts are already encoded, so fromEncoded takes them as they are; an empty list gives an
    // empty subject and body.
    return QUrl::fromEncoded(format(u"mailto:?subject=%@&body=%@"_s, subject, body).toUtf8());
}

bool EMail::send(const QList<Bookmark*>& bookmarks)
{
    if (bookmarks.isEmpty())
        return false;
    UrlOpener* opener = services().urlOpener();
    return opener && opener->openUrl(mailtoLink(bookmarks));
}

} // namespace quillfold
