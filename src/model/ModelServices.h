#pragma once

#include <QString>

namespace quillfold {

class Bookmark;

// Downloads site icons for bookmarks; the icons library provides the real one.
class FaviconDownloader
{
public:
    virtual ~FaviconDownloader() = default;
    // Starts a download for the bookmark; answers whether the job was accepted.
    virtual bool downloadFavicon(Bookmark* bookmark) = 0;
    virtual void cancelDownloads(const QString& bookmarkUUID) = 0;
};

// What the model asks of the sharing services (automatic submission per sharer).
class SharingRegistry
{
public:
    virtual ~SharingRegistry() = default;
    virtual bool hasSharer(const QString& identifier) const = 0;
    virtual QString sharerTitle(const QString& identifier) const = 0;
    virtual void setSharerAutoSubmit(const QString& identifier, bool on) = 0;
};

} // namespace quillfold
