#pragma once

#include <QString>

namespace quillfold {

// The program's own .desktop entry in the user's data folder, so that a program started
// from its build tree (or unpacked anywhere) handles its "quillfold-app:" links.
class DesktopEntry
{
public:
    // $XDG_DATA_HOME/applications/quillfold.desktop
    static QString userEntryPath();
    static QString fileName() { return QStringLiteral("quillfold.desktop"); }
    static QString schemeMimeType() { return QStringLiteral("x-scheme-handler/quillfold-app"); }

    // The entry's text for the program at executablePath.
    static QString entryText(const QString& executablePath);
    // The executable the entry at path starts (its Exec line's program); empty when none.
    static QString executableOfEntry(const QString& path);

    // Writes the user entry when it is missing or starts another executable; answers
    // whether it wrote one.
    static bool ensureUserEntry(const QString& executablePath);
    // The handler set for the scheme in the user's mimeapps.list files; empty when none.
    static QString defaultSchemeHandler();
    // Makes our entry the scheme's handler unless another one is set; answers whether it did.
    static bool registerSchemeHandlerIfUnset();

    // Both, as the program does at start.
    static void install(const QString& executablePath);
};

} // namespace quillfold
