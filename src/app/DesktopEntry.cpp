/*
 * Installs the program as the handler of its own URL scheme on freedesktop desktops.
 * ensureUserEntry writes a .desktop file into the user's applications folder when none exists or
 * its Exec starts another executable. registerSchemeHandlerIfUnset then names that file in the
 * user's mimeapps.list, but only when no handler is set there yet. Both read the key files line by
 * line with small group-aware scanners, every write goes through one atomic helper, and install
 * runs the two in that order.
 */
#include "DesktopEntry.h"

#include "base/Log.h"
#include "base/Text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {

const QString DefaultGroup = u"[Default Applications]"_s;

QString mimeAppsPath()
{
    // $XDG_CONFIG_HOME/mimeapps.list: it is read first and is the only copy ever written.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + u"/mimeapps.list"_s;
}

QString dataMimeAppsPath()
{
    // The copy under the data folder is only read, as a fallback, by defaultSchemeHandler.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           u"/applications/mimeapps.list"_s;
}

// Quoting of the Exec key: arguments with blanks or reserved characters in double quotes.
QString quotedExec(const QString& path)
{
    static const QString reserved = u" \t\n\"'\\><~|&;$*?#()`"_s;
    // Quotes are needed when any character of the path is reserved; a plain path such as
    // /usr/bin/quillfold goes in unchanged.
    bool needsQuotes = false;
    for (QChar c : path)
        needsQuotes = needsQuotes || reserved.contains(c);
    if (!needsQuotes)
        return path;
    // Inside quotes a backslash becomes four and a quote, backtick or dollar gets two before it,
    // because the Exec value is unescaped once as a string and once as a quoted argument. Example:
    // /opt/my app/q becomes the quoted "/opt/my app/q".
    QString escaped = path;
    escaped.replace(u'\\', u"\\\\\\\\"_s)
        .replace(u'"', u"\\\\\""_s)
        .replace(u'`', u"\\\\`"_s)
        .replace(u'$', u"\\\\$"_s);
    return u'"' + escaped + u'"';
}

QString unquotedExecProgram(const QString& exec)
{
    QString text = exec.trimmed();
    // An unquoted value ends its program at the first space, so "quillfold %u" gives quillfold.
    if (!text.startsWith(u'"'))
        return text.section(u' ', 0, 0);
    QString program;
    // Reads from after the opening quote up to the closing one; a doubled backslash stands for the
    // character after it, so an escaped quote does not end the program. Example: "/opt/my app/q"
    // %u gives /opt/my app/q.
    for (qsizetype i = 1; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'\\' && i + 2 < text.size() && text.at(i + 1) == u'\\') {
            program += text.at(i + 2);
            i += 2;
        } else if (c == u'"') {
            break;
        } else {
            program += c;
        }
    }
    return program;
}

QStringList readLines(const QString& path)
{
    QFile file(path);
    // A missing or unreadable file reads as no lines, just like an empty one.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(u'\n');
}

QString handlerIn(const QString& path)
{
    bool inGroup = false;
    const QString key = DesktopEntry::schemeMimeType() + u'=';
    // Only the first key in [Default Applications] counts, and only the first desktop file of its
    // list, e.g. "...=other.desktop;quillfold.desktop;" gives other.desktop.
    for (const QString& raw : readLines(path)) {
        const QString line = raw.trimmed();
        if (line.startsWith(u'['))
            inGroup = line == DefaultGroup;
        else if (inGroup && line.startsWith(key))
            return line.mid(key.size()).section(u';', 0, 0).trimmed();
    }
    return {};
}

bool writeText(const QString& path, const QString& text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QSaveFile renames its temporary file only on commit, so a failed write leaves the old file
    // intact; the failure is logged.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit()) {
        logLine(formatString(u"Can not write \"%@\": %@"_s, {path, file.errorString()}));
        return false;
    }
    return true;
}

} // namespace

QString DesktopEntry::userEntryPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + u"/applications/"_s +
           fileName();
}

QString DesktopEntry::entryText(const QString& executablePath)
{
    // %1 is filled twice with the quoted executable; %u is the field code through which the
    // launcher passes one clicked URL.
    return u"[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quillfold\n"
           "GenericName=Bookmark Manager\n"
           "Comment=Collect, tag and find your web links\n"
           "Exec=%1 %u\n"
           "Icon=quillfold\n"
           "Terminal=false\n"
           "Categories=Network;Utility;\n"
           "MimeType=x-scheme-handler/quillfold-app;\n"
           "StartupNotify=false\n"
           "Actions=Toggle;\n"
           "\n"
           "[Desktop Action Toggle]\n"
           "Name=Show or Hide the Window\n"
           "Exec=%1 --toggle\n"_s.arg(quotedExec(executablePath));
}

QString DesktopEntry::executableOfEntry(const QString& path)
{
    // Only the [Desktop Entry] group counts, so the Toggle action's own Exec line is skipped.
    bool inEntry = false;
    for (const QString& raw : readLines(path)) {
        const QString line = raw.trimmed();
        if (line.startsWith(u'['))
            inEntry = line == u"[Desktop Entry]"_s;
        else if (inEntry && line.startsWith(u"Exec="_s))
            return unquotedExecProgram(line.mid(5));
    }
    return {};
}

bool DesktopEntry::ensureUserEntry(const QString& executablePath)
{
    const QString path = userEntryPath();
    // Absolute paths are compared, so an entry for this executable is left alone, while a missing
    // file or an entry for a moved program is rewritten.
    if (QFileInfo::exists(path) &&
        QFileInfo(executableOfEntry(path)).absoluteFilePath() == QFileInfo(executablePath).absoluteFilePath())
        return false;
    if (!writeText(path, entryText(executablePath)))
        return false;
    logLine(formatString(u"Wrote the desktop entry \"%@\" for \"%@\""_s, {path, executablePath}));
    // Desktops that read the MIME cache learn of the scheme now rather than at next login.
    const QString tool = QStandardPaths::findExecutable(u"update-desktop-database"_s);
    // The tool is optional and started detached; its outcome does not change the answer.
    if (!tool.isEmpty())
        QProcess::startDetached(tool, {QFileInfo(path).absolutePath()});
    return true;
}

QString DesktopEntry::defaultSchemeHandler()
{
    // The config copy is read before the data copy; the first non-empty handler wins.
    for (const QString& path : {mimeAppsPath(), dataMimeAppsPath()}) {
        const QString handler = handlerIn(path);
        if (!handler.isEmpty())
            return handler;
    }
    return {};
}

bool DesktopEntry::registerSchemeHandlerIfUnset()
{
    // A handler already set, even another program's, is kept.
    if (!defaultSchemeHandler().isEmpty())
        return false;
    const QString path = mimeAppsPath();
    QStringList lines = readLines(path);
    // Trailing blank lines are dropped so repeated edits do not pile up empty lines.
    while (!lines.isEmpty() && lines.last().trimmed().isEmpty())
        lines.removeLast();
    const QString entry = schemeMimeType() + u'=' + fileName() + u';';
    const qsizetype group = lines.indexOf(DefaultGroup);
    // Without the group it is appended after a blank line; with it, the entry goes right after the
    // header. Example: a missing file becomes "[Default Applications]" and
    // "x-scheme-handler/quillfold-app=quillfold.desktop;".
    if (group < 0) {
        if (!lines.isEmpty())
            lines << QString();
        lines << DefaultGroup << entry;
    } else {
        lines.insert(group + 1, entry);
    }
    if (!writeText(path, lines.join(u'\n') + u'\n'))
        return false;
    logLine(
        formatString(u"Registered \"%@\" for %@ links"_s, {fileName(), QString::fromUtf8("quillfold-app:")}));
    return true;
}

void DesktopEntry::install(const QString& executablePath)
{
    // The entry is written before the handler is registered; both answers are ignored.
    ensureUserEntry(executablePath);
    registerSchemeHandlerIfUnset();
}

} // namespace quillfold
