#pragma once

#include <QString>

#include <functional>

namespace quillfold {

// Writes one diagnostic line to syslog and stderr. Messages carry no level:
// the program's diagnostics are plain lines whose texts other code and tests rely on.
void logLine(const QString& message);

// Whether lines also go to stderr (on by default). A command-line tool turns it off so
// that its own output stays readable; syslog still gets every line.
void setLogToStderr(bool on);

// Redirects log lines to a callback for as long as it lives (tests check exact texts).
// Captures nest; the innermost one receives the lines. Lines still go to stderr
// unless `silent` is set.
class LogCapture
{
public:
    explicit LogCapture(bool silent = true);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const;
    bool contains(const QString& exactLine) const;
    bool containsSubstring(const QString& part) const;
    void clear();

    struct Private;

private:
    Private* d;
};

} // namespace quillfold
