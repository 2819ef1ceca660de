#include "Platform.h"

#include <QProcess>

namespace quillfold {

bool XdgUrlOpener::openUrl(const QUrl& url)
{
    return QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromUtf8(url.toEncoded())});
}

} // namespace quillfold
