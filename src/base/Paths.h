#pragma once

#include <QString>

namespace quillfold {

// The executable's name as the program shows it and names its files after.
inline constexpr char16_t ApplicationName[] = u"Quillfold";

// $XDG_DATA_HOME/Quillfold (normally ~/.local/share/Quillfold); the temporary folder
// plus "Quillfold" when no data location is available. Not created here.
QString applicationSupportDirectory();
// Uses another folder as the data directory (the command line's --data-dir); an empty
// text goes back to the standard one.
void setApplicationSupportDirectory(const QString& path);

// The store file: "quillfold.db" inside the data directory.
QString localStoreURL();

// $XDG_CACHE_HOME/Quillfold/Metadata (the per-bookmark search records).
QString externalRecordsDirectory();

// Registers the bundled default settings with the standard settings store.
bool registerStandardDefaults();

} // namespace quillfold
