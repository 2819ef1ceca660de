#pragma once

#include <QString>
#include <QStringList>

namespace quillfold {

// Starting the program at login. The registration is an XDG autostart entry for the
// login helper (quillfold-helper), which starts the program unless it already runs;
// an autostart entry for the program itself is what earlier versions wrote (the older
// list) and is migrated away from. Every operation takes the program's executable path.
class KLLoginItem
{
public:
    // The helper beside the program: PREFIX/bin/quillfold has it at
    // PREFIX/libexec/quillfold/quillfold-helper, and a build tree at src/helper/quillfold-helper.
    static QString loginHelperBundleURL(const QString& applicationPath);
    // The helper's identifier ("quillfold-helper", which names its autostart entry); empty,
    // with the log line "Helper at: \"%@\" doesn't exist!", when no helper is there.
    static QString loginHelperBundleIdentifier(const QString& applicationPath);

    // Whether the helper's autostart entry is there and enabled.
    static bool isInstalled(const QString& applicationPath);
    // Writes or removes the helper's autostart entry (moving off an older entry first).
    static bool startAtLogin(const QString& applicationPath, bool enabled);
    // At start-up: an older entry for the program itself becomes the helper's entry.
    static bool switchToLoginHelperIfRequired(const QString& applicationPath);

    // The programs the user's autostart entries start.
    static QStringList installedItems();
    static bool old_isInstalled(const QString& applicationPath);
    static bool old_startAtLogin(const QString& applicationPath, bool enabled);

    // $XDG_CONFIG_HOME/autostart.
    static QString autostartDirectory();
    static QString helperEntryPath();
    // The older entry's file name.
    static QString oldEntryFileName();
};

// The login helper's path rule, the other way round: the program that the helper at
// helperPath starts. Empty with `logLine` set to the failure's log line when the helper
// does not lie where an installed or built helper does.
QString applicationPathForLoginHelper(const QString& helperPath, QString* logLine);

// The login helper's one pass: find the program, start it unless it runs, and answer the
// exit status (always 0: the helper never fails its login session).
int runLoginHelper(const QString& helperPath);

} // namespace quillfold
