/*
 * Manages starting the program at login through freedesktop autostart entries. The current entry
 * runs a helper whose path loginHelperBundleURL() derives from the program's location, and
 * runLoginHelper() is that helper's job: it maps its own path back to the program and launches it.
 * The old_ functions handle entries that start the program directly, which startAtLogin() and
 * switchToLoginHelperIfRequired() replace with the helper's. Entries are read by a small [Desktop
 * Entry] parser and matched by the canonical path of their Exec program.
 */
#include "KLLoginItem.h"

#include "SingleInstance.h"
#include "base/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

namespace quillfold {

namespace {

const QString HelperName = QStringLiteral("quillfold-helper");
const QString ProgramName = QStringLiteral("quillfold");
// Where the helper lies relative to the program: installed, and in a build tree.
const QString InstalledHelperFolder = QStringLiteral("/libexec/quillfold/");
const QString InstalledProgramFolder = QStringLiteral("/bin/");
const QString BuiltHelperFolder = QStringLiteral("/src/helper/");
const QString BuiltProgramFolder = QStringLiteral("/src/ui/");

// A desktop entry's [Desktop Entry] keys.
QHash<QString, QString> readEntry(const QString& path)
{
    // Only keys of the [Desktop Entry] group count; lines before any group, comments and lines
    // with nothing before '=' are skipped, and a repeated key keeps its last value. A missing file
    // gives an empty hash.
    QHash<QString, QString> keys;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return keys;
    bool inMainGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(u'[')) {
            inMainGroup = line == u"[Desktop Entry]";
            continue;
        }
        const int equals = line.indexOf(u'=');
        if (inMainGroup && equals > 0 && !line.startsWith(u'#'))
            keys.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }
    return keys;
}

// The program an Exec line starts: its first argument, unquoted.
QString execProgram(const QString& exec)
{
    QString program;
    bool quoted = false;
    // Leading blanks are skipped and the first unquoted blank ends the program; quotes toggle, and
    // inside them a backslash takes the next character as it is. Example: "/opt/my app/q" -x,
    // quotes included, yields /opt/my app/q.
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec.at(i);
        if (c == u'"') {
            quoted = !quoted;
        } else if (c == u'\\' && quoted && i + 1 < exec.size()) {
            program += exec.at(++i);
        } else if (c.isSpace() && !quoted) {
            if (!program.isEmpty())
                break;
        } else {
            program += c;
        }
    }
    return program;
}

QString quoteExecArgument(const QString& argument)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    // Arguments with none of the reserved characters go in as they are, e.g.
    // /usr/libexec/quillfold/quillfold-helper.
    if (std::none_of(argument.begin(), argument.end(), [](QChar c) { return reserved.contains(c); }))
        return argument;
    QString quoted = argument;
    // Inside the double quotes, backslash, quote, backtick and dollar get a backslash. With the
    // doubling after it, /opt/my app/h becomes "/opt/my app/h", and a\b becomes "a\\\\b" with four
    // backslashes.
    quoted.replace(u'\\', QStringLiteral("\\\\"))
        .replace(u'"', QStringLiteral("\\\""))
        .replace(u'`', QStringLiteral("\\`"))
        .replace(u'$', QStringLiteral("\\$"));
    // The entry's own escape rules double the backslashes once more.
    quoted.replace(u'\\', QStringLiteral("\\\\"));
    return u'"' + quoted + u'"';
}

// An empty hash, as from a missing or unreadable file, counts as disabled, as does
// X-GNOME-Autostart-enabled=false.
bool isEnabledEntry(const QHash<QString, QString>& keys)
{
    // Hidden=true is how a user (or a desktop's settings) deletes a system-wide entry.
    return !keys.isEmpty() && keys.value(QStringLiteral("Hidden")) != u"true" &&
           keys.value(QStringLiteral("X-GNOME-Autostart-enabled")) != u"false";
}

bool writeEntry(const QString& path, const QString& text, QString* error)
{
    // The autostart folder may not exist yet.
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        *error = QStringLiteral("cannot create %1").arg(QFileInfo(path).absolutePath());
        return false;
    }
    // QSaveFile writes to a temporary file and replaces the entry only on commit(), so a failed
    // write leaves any old entry whole.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text) || file.write(text.toUtf8()) < 0 ||
        !file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

QString canonical(const QString& path)
{
    const QString resolved = QFileInfo(path).canonicalFilePath();
    // canonicalFilePath() is empty for a path that does not exist, so such paths compare by their
    // absolute form.
    return resolved.isEmpty() ? QFileInfo(path).absoluteFilePath() : resolved;
}

// Programs in a sandbox (Flatpak) cannot edit the user's autostart folder.
bool isSandboxed()
{
    return QFile::exists(QStringLiteral("/.flatpak-info"));
}

} // namespace

QString KLLoginItem::autostartDirectory()
{
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // As the XDG base directory rules require, an empty or relative XDG_CONFIG_HOME is ignored in
    // favour of ~/.config.
    if (config.isEmpty() || !QDir::isAbsolutePath(config))
        config = QDir::homePath() + u"/.config";
    return config + u"/autostart";
}

QString KLLoginItem::helperEntryPath()
{
    return autostartDirectory() + u'/' + HelperName + u".desktop";
}

QString KLLoginItem::oldEntryFileName()
{
    return QStringLiteral("org.quillfold.Quillfold.desktop");
}

QString KLLoginItem::loginHelperBundleURL(const QString& applicationPath)
{
    const QString program = QFileInfo(applicationPath).absoluteFilePath();
    const QString folder = QFileInfo(program).absolutePath() + u'/';
    // Example: /usr/bin/quillfold gives /usr/libexec/quillfold/quillfold-helper, and
    // /opt/build/src/ui/quillfold gives /opt/build/src/helper/quillfold-helper.
    if (folder.endsWith(BuiltProgramFolder))
        return folder.chopped(BuiltProgramFolder.size()) + BuiltHelperFolder + HelperName;
    if (folder.endsWith(InstalledProgramFolder))
        return folder.chopped(InstalledProgramFolder.size()) + InstalledHelperFolder + HelperName;
    // A program copied somewhere on its own: a helper beside it.
    return folder + HelperName;
}

QString KLLoginItem::loginHelperBundleIdentifier(const QString& applicationPath)
{
    const QString helper = loginHelperBundleURL(applicationPath);
    const QFileInfo info(helper);
    // Only an existing executable helper yields its name; the empty result makes startAtLogin()
    // leave the entry alone.
    if (!info.isFile() || !info.isExecutable()) {
        logLine(QStringLiteral("Helper at: \"%1\" doesn't exist!").arg(helper));
        return {};
    }
    return HelperName;
}

bool KLLoginItem::isInstalled(const QString& applicationPath)
{
    const auto keys = readEntry(helperEntryPath());
    if (!isEnabledEntry(keys))
        return false;
    // Installed means an enabled helper entry whose Exec program resolves to the same file as the
    // helper this program would use.
    return canonical(execProgram(keys.value(QStringLiteral("Exec")))) ==
           canonical(loginHelperBundleURL(applicationPath));
}

bool KLLoginItem::startAtLogin(const QString& applicationPath, bool enabled)
{
    // Entries that start the program directly are removed first, so it is not started twice at
    // login; inside a sandbox the folder cannot be edited, so the user is asked to remove them.
    if (old_isInstalled(applicationPath)) {
        if (!isSandboxed()) {
            logLine(QStringLiteral("Removing previously installed login item"));
            old_startAtLogin(applicationPath, false);
        } else {
            logLine(QStringLiteral("Please remove the previously installed login item from your desktop's "
                                   "\"Startup Applications\" settings"));
        }
    }
    const QString identifier = loginHelperBundleIdentifier(applicationPath);
    bool succeeded = false;
    if (identifier.isEmpty()) {
        logLine(QStringLiteral("Cannot find bundle id for login helper."));
    } else {
        QString error;
        if (enabled) {
            const QString text = QStringLiteral("[Desktop Entry]\n"
                                                "Type=Application\n"
                                                "Name=Quillfold Login Helper\n"
                                                "Comment=Starts Quillfold when you log in\n"
                                                "Exec=%1\n"
                                                "Icon=quillfold\n"
                                                "Terminal=false\n"
                                                "NoDisplay=true\n"
                                                "X-GNOME-Autostart-enabled=true\n")
                                     .arg(quoteExecArgument(loginHelperBundleURL(applicationPath)));
            succeeded = writeEntry(helperEntryPath(), text, &error);
        } else {
            // Disabling succeeds when there is no entry to remove.
            succeeded = !QFile::exists(helperEntryPath()) || QFile::remove(helperEntryPath());
            if (!succeeded)
                error = QStringLiteral("cannot remove %1").arg(helperEntryPath());
        }
        if (!succeeded)
            logLine(QStringLiteral("Changing the login helper's autostart entry failed: %1").arg(error));
    }
    logLine(QStringLiteral("Automatic startup is %1 for %2 (%3)")
                .arg(enabled ? QStringLiteral("enabled") : QStringLiteral("disabled"), applicationPath,
                     identifier));
    // False also when no helper was found, whichever way enabled asked.
    return succeeded;
}

bool KLLoginItem::switchToLoginHelperIfRequired(const QString& applicationPath)
{
    if (!old_isInstalled(applicationPath))
        return false;
    logLine(QStringLiteral("Old school login item found"));
    // Writing the helper's entry also removes the old entries, through startAtLogin()'s first
    // step; the answer is true whenever an old entry was found.
    startAtLogin(applicationPath, true);
    return true;
}

QStringList KLLoginItem::installedItems()
{
    QStringList programs;
    const QDir folder(autostartDirectory());
    // Entries are read in name order; disabled ones and those without an Exec program are left
    // out, and the helper's own entry is included when enabled.
    for (const QString& name : folder.entryList({QStringLiteral("*.desktop")}, QDir::Files, QDir::Name)) {
        const auto keys = readEntry(folder.filePath(name));
        if (!isEnabledEntry(keys))
            continue;
        const QString program = execProgram(keys.value(QStringLiteral("Exec")));
        if (!program.isEmpty())
            programs.append(program);
    }
    return programs;
}

bool KLLoginItem::old_isInstalled(const QString& applicationPath)
{
    const QString program = canonical(applicationPath);
    const QStringList items = installedItems();
    return std::any_of(items.begin(), items.end(),
                       [&](const QString& item) { return canonical(item) == program; });
}

bool KLLoginItem::old_startAtLogin(const QString& applicationPath, bool enabled)
{
    const QString program = canonical(applicationPath);
    const QDir folder(autostartDirectory());
    if (enabled) {
        // An existing enabled entry for this program is kept instead of adding a second one.
        if (old_isInstalled(applicationPath))
            return true;
        QString error;
        const QString text =
            QStringLiteral("[Desktop Entry]\nType=Application\nName=Quillfold\nExec=%1\n"
                           "Icon=quillfold\nTerminal=false\nX-GNOME-Autostart-enabled=true\n")
                .arg(quoteExecArgument(applicationPath));
        return writeEntry(folder.filePath(oldEntryFileName()), text, &error);
    }
    bool removed = false;
    // Every entry whose Exec resolves to this program goes, enabled or not, except the helper's.
    for (const QString& name : folder.entryList({QStringLiteral("*.desktop")}, QDir::Files)) {
        if (name == HelperName + u".desktop")
            continue;
        const auto keys = readEntry(folder.filePath(name));
        // remove() runs before the ||, so every match is removed even after an earlier success;
        // the answer is whether any removal worked.
        if (canonical(execProgram(keys.value(QStringLiteral("Exec")))) == program)
            removed = QFile::remove(folder.filePath(name)) || removed;
    }
    return removed;
}

QString applicationPathForLoginHelper(const QString& helperPath, QString* line)
{
    if (helperPath.isEmpty()) {
        *line = QStringLiteral("Helper path not found (%1)").arg(helperPath);
        return {};
    }
    const QString path = QFileInfo(helperPath).absoluteFilePath();
    // The installed layout is tried before the build layout, and the last occurrence counts.
    // Example: /usr/libexec/quillfold/quillfold-helper gives prefix /usr and /usr/bin/quillfold.
    qsizetype at = path.lastIndexOf(InstalledHelperFolder);
    QString programFolder = InstalledProgramFolder;
    if (at < 0) {
        at = path.lastIndexOf(BuiltHelperFolder);
        programFolder = BuiltProgramFolder;
    }
    if (at < 0) {
        *line = QStringLiteral("LoginItems path not found (%1)").arg(path);
        return {};
    }
    const QString prefix = path.left(at);
    // A helper folder at the root, such as /libexec/quillfold/quillfold-helper, leaves an empty
    // prefix and is refused.
    if (prefix.isEmpty()) {
        *line = QStringLiteral("Path to main app not found (%1)").arg(path);
        return {};
    }
    return prefix + programFolder + ProgramName;
}

int runLoginHelper(const QString& helperPath)
{
    // Every outcome returns 0; failures show only in the log.
    logLine(QStringLiteral("quillfold-helper launched"));
    QString failure;
    const QString program = applicationPathForLoginHelper(helperPath, &failure);
    if (program.isEmpty()) {
        logLine(failure);
        return 0;
    }
    // When another copy is running, nothing is started.
    if (SingleInstance(ProgramName).isRunningElsewhere()) {
        logLine(QStringLiteral("\"%1\" is already running!").arg(QFileInfo(program).fileName()));
        return 0;
    }
    const QString home = QDir::homePath();
    // Started detached with the home folder as working directory, so it outlives the helper.
    if (QFileInfo(program).isExecutable() && QProcess::startDetached(program, {}, home))
        return 0;
    // Not where the helper expects it (a packager moved it): the one on the PATH.
    const QString onPath = QStandardPaths::findExecutable(ProgramName);
    const bool launched = !onPath.isEmpty() && QProcess::startDetached(onPath, {}, home);
    logLine(QStringLiteral("Fallback to main app path: %1 (launched: %2)")
                .arg(onPath.isEmpty() ? program : onPath)
                .arg(int(launched)));
    if (launched)
        return 0;
    // Last: the desktop starts whatever handles our own scheme.
    const bool opened =
        QProcess::startDetached(QStringLiteral("xdg-open"), {QStringLiteral("quillfold-app:")}, home);
    logLine(QStringLiteral("Fallback to URL (launched: %1)").arg(int(opened)));
    return 0;
}

} // namespace quillfold
