#pragma once

#include "LinkCapture.h"

#include <QStringList>

#include <optional>

class QMimeData;

namespace quillfold {

// Our own list of links with titles: a JSON array of two arrays, [[urls], [titles]].
inline constexpr char16_t UrlsWithTitlesMimeType[] = u"application/x-quillfold-urls-with-titles";

// The drop and paste types links are read from, in the order they are tried.
QStringList readablePasteboardTypes();
// Whether the data offers any of them.
bool canReadLinks(const QMimeData* data);

// The links a drop or paste carries: our own list with titles, then the URL list
// (text/uri-list; files among them are read as .desktop link files), a browser's URL with
// title (text/x-moz-url), and plain text. Nothing when none of them holds a link.
std::optional<LinkBatch> urlsFromPasteboard(const QMimeData* data);

// A .desktop file of Type=Link: its URL and its Name. Nothing (the reason logged) when the
// file is not one.
std::optional<std::pair<QUrl, QString>> readLinkFile(const QString& path);

} // namespace quillfold
