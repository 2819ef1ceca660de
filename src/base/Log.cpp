/*
 * Sends diagnostic lines to syslog or to the innermost live LogCapture, with an optional copy on
 * stderr. One process-wide mutex guards the capture stack and each capture's lines. A capture
 * pushes itself on construction and removes itself on destruction, so lines go to the most
 * recently created capture that still exists.
 */
#include "Log.h"

#include <QMutex>
#include <QStringList>

#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <vector>

namespace quillfold {

// Per-capture state, touched only while logMutex is held.
struct LogCapture::Private
{
    QStringList lines;
    bool silent = true;
};

namespace {

// Function-local statics are built on first use, so logging from another static initializer still
// finds them ready.
QMutex& logMutex()
{
    static QMutex mutex;
    return mutex;
}

std::vector<LogCapture::Private*>& captures()
{
    static std::vector<LogCapture::Private*> stack;
    return stack;
}

std::atomic<bool> s_toStderr{true};

// The static initializer runs openlog exactly once, even when several threads log at the same
// time.
void openSyslogOnce()
{
    static const bool opened = [] {
        openlog("quillfold", LOG_PID, LOG_USER);
        return true;
    }();
    (void)opened;
}

} // namespace

void logLine(const QString& message)
{
    // Multi-line messages stay one record in syslog; stderr gets them as written.
    const QByteArray utf8 = message.toUtf8();
    QMutexLocker lock(&logMutex());
    bool toStderr = s_toStderr.load();
    // While a capture exists, the line goes to it instead of syslog. Only its silent flag decides
    // stderr, which overrides setLogToStderr.
    if (!captures().empty()) {
        auto* capture = captures().back();
        capture->lines.append(message);
        toStderr = !capture->silent;
    } else {
        openSyslogOnce();
        syslog(LOG_NOTICE, "%s", utf8.constData());
    }
    if (toStderr) {
        std::fwrite(utf8.constData(), 1, size_t(utf8.size()), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
}

void setLogToStderr(bool on)
{
    s_toStderr.store(on);
}

LogCapture::LogCapture(bool silent) : d(new Private)
{
    d->silent = silent;
    QMutexLocker lock(&logMutex());
    captures().push_back(d);
}

LogCapture::~LogCapture()
{
    {
        QMutexLocker lock(&logMutex());
        auto& stack = captures();
        // The capture is erased by pointer, so destroying captures out of order leaves the other
        // captures in place.
        std::erase(stack, d);
    }
    delete d;
}

QStringList LogCapture::lines() const
{
    QMutexLocker lock(&logMutex());
    return d->lines;
}

bool LogCapture::contains(const QString& exactLine) const
{
    return lines().contains(exactLine);
}

bool LogCapture::containsSubstring(const QString& part) const
{
    for (const QString& line : lines()) {
        if (line.contains(part))
            return true;
    }
    return false;
}

void LogCapture::clear()
{
    QMutexLocker lock(&logMutex());
    d->lines.clear();
}

} // namespace quillfold
