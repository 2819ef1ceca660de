#pragma once

#include <QString>

namespace quillfold::xdg {

// The .desktop file of the default handler of a URL scheme ("x-scheme-handler/<scheme>")
// after the freedesktop MIME-applications rules; empty when none is set or installed.
QString defaultApplicationForScheme(const QString& scheme);

} // namespace quillfold::xdg
