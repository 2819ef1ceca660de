#pragma once

#include <QList>
#include <QString>

namespace quillfold {

class Bookmark;
class Service;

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
    // Hands bookmarks just added to a box to the sharers bound to it (by the box's
    // Service records); each sharer sends them when its automatic submission is on.
    virtual void sendBookmarksToServices(const QList<Bookmark*>& bookmarks, const QList<Service*>& services) = 0;
};

} // namespace quillfold
