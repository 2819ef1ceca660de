#pragma once

#include <QByteArray>

namespace quillfold::bench {

// What a generated bookmark file holds.
struct GeneratedBookmarkFile
{
    QByteArray html;
    qsizetype links = 0;   // A elements with an href, repeats and skipped schemes included
    qsizetype skipped = 0; // links with a scheme the import skips
    qsizetype repeats = 0; // links whose href text occurred before
    qsizetype distinctUsable() const { return links - skipped - repeats; }
};

// A Netscape bookmark file shaped like a browser's export, the same for the same
// arguments on every machine: nested folders, entities in titles, folder names and links,
// notes (some over several lines), tags, repeated links, long titles and URLs, schemes
// the import skips and others it keeps, and icon data attributes.
GeneratedBookmarkFile generateBookmarkFile(qsizetype links, unsigned seed = 20240229);

} // namespace quillfold::bench
