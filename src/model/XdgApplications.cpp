/*
 * Finds the .desktop file of the default handler of a URL scheme by the freedesktop rules: it
 * lists the mimeapps files in priority order from the config and data directories, reads the entry
 * for x-scheme-handler/<scheme> from each, and returns the first listed desktop id that exists as
 * a file under a data directory.
 */
#include "XdgApplications.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTextStream>

using namespace Qt::StringLiterals;

namespace quillfold::xdg {

namespace {

// Empty or unset gives the fallback; empty segments, as in "/a::/b", are dropped.
QStringList dirsFromEnv(const char* name, const QStringList& fallback)
{
    const QString value = qEnvironmentVariable(name);
    if (value.isEmpty())
        return fallback;
    return value.split(u':', Qt::SkipEmptyParts);
}

// The desktop ids listed for a MIME type in the [Default Applications] group of one file.
QStringList defaultsInFile(const QString& path, const QString& mimeType)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QTextStream in(&file);
    bool inDefaults = false;
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        // Every section header switches the state, so only lines inside [Default Applications] are
        // read.
        if (line.startsWith(u'[')) {
            inDefaults = line == u"[Default Applications]"_s;
            continue;
        }
        if (!inDefaults)
            continue;
        const qsizetype eq = line.indexOf(u'=');
        // The first line whose key equals the MIME type wins; its value splits on ';'.
        if (eq < 0 || line.left(eq).trimmed() != mimeType)
            continue;
        return line.mid(eq + 1).split(u';', Qt::SkipEmptyParts);
    }
    return {};
}

// A desktop id "a-b.desktop" may live at applications/a/b.desktop too.
QString findDesktopFile(const QString& id, const QStringList& dataDirs)
{
    for (const QString& dir : dataDirs) {
        const QString direct = dir + u"/applications/"_s + id;
        if (QFileInfo(direct).isFile())
            return direct;
        // Every '-' becomes a directory separator: "org-app.desktop" is also looked for at
        // applications/org/app.desktop.
        QString nested = id;
        nested.replace(u'-', u'/');
        const QString path = dir + u"/applications/"_s + nested;
        if (QFileInfo(path).isFile())
            return path;
    }
    return {};
}

} // namespace

QString defaultApplicationForScheme(const QString& scheme)
{
    if (scheme.isEmpty())
        return {};
    const QString mimeType = u"x-scheme-handler/"_s + scheme.toLower();
    const QString home = QDir::homePath();
    const QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME", home + u"/.config"_s);
    const QString dataHome = qEnvironmentVariable("XDG_DATA_HOME", home + u"/.local/share"_s);
    const QStringList configDirs = dirsFromEnv("XDG_CONFIG_DIRS", {u"/etc/xdg"_s});
    const QStringList dataDirs = QStringList{dataHome} + dirsFromEnv("XDG_DATA_DIRS", {u"/usr/local/share"_s, u"/usr/share"_s});

    QStringList lists;
    // Only the first listed desktop counts, lowercased: "GNOME:Unity" gives "gnome".
    const QString desktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(u':').value(0).toLower();
    for (const QString& dir : QStringList{configHome} + configDirs) {
        if (!desktop.isEmpty())
            lists << dir + u'/' + desktop + u"-mimeapps.list"_s;
        lists << dir + u"/mimeapps.list"_s;
    }
    for (const QString& dir : dataDirs) {
        lists << dir + u"/applications/mimeapps.list"_s;
        lists << dir + u"/applications/defaults.list"_s;
    }
    // An id that is not installed falls through to the next id, then to the next file.
    for (const QString& list : lists) {
        for (const QString& id : defaultsInFile(list, mimeType)) {
            const QString path = findDesktopFile(id.trimmed(), dataDirs);
            if (!path.isEmpty())
                return path;
        }
    }
    return {};
}

} // namespace quillfold::xdg
