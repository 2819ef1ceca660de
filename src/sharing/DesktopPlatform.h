#pragma once

#include "sharing/Platform.h"

namespace quillfold {

// The desktop program's hooks: QDesktopServices for links, the system clipboard.
// Both need a QGuiApplication.
class DesktopUrlOpener final : public UrlOpener
{
public:
    bool openUrl(const QUrl& url) override;
};

class DesktopClipboardWriter final : public ClipboardWriter
{
public:
    bool writeUrl(const QUrl& url) override;
};

} // namespace quillfold
