/*
 * Implements the link opener and clipboard hooks with Qt's desktop services and the application
 * clipboard.
 */
#include "DesktopPlatform.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMimeData>

namespace quillfold {

bool DesktopUrlOpener::openUrl(const QUrl& url)
{
    return QDesktopServices::openUrl(url);
}

bool DesktopClipboardWriter::writeUrl(const QUrl& url)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return false;
    clipboard->clear();
    auto* data = new QMimeData;
    data->setUrls({url});
    data->setText(url.toString(QUrl::FullyEncoded));
    // The clipboard takes ownership of the QMimeData.
    clipboard->setMimeData(data);
    const QMimeData* now = clipboard->mimeData();
    // Success is judged by reading back the first URL, so data the clipboard rejected or changed
    // reports false.
    return now && now->urls().value(0) == url;
}

} // namespace quillfold
