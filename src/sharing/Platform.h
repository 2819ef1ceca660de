#pragma once

#include <QUrl>

namespace quillfold {

// Opens a URL with the user's default handler ("mailto:" links in the mail program).
class UrlOpener
{
public:
    virtual ~UrlOpener() = default;
    // Whether a handler took the URL.
    virtual bool openUrl(const QUrl& url) = 0;
};

// Replaces the clipboard's contents with one URL.
class ClipboardWriter
{
public:
    virtual ~ClipboardWriter() = default;
    // Whether the clipboard now holds the URL.
    virtual bool writeUrl(const QUrl& url) = 0;
};

// Hands the URL to xdg-open; for programs without a GUI application object, where
// QDesktopServices cannot run.
class XdgUrlOpener final : public UrlOpener
{
public:
    bool openUrl(const QUrl& url) override;
};

} // namespace quillfold
