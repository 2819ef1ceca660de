/*
 * Polls SQLite's data_version on a timer and, when it moves away from the value last seen, first
 * lets the context drop its unchanged objects and then emits storeChangedElsewhere(). start()
 * records the baseline before the timer runs, so only later changes count.
 */
#include "StoreWatcher.h"

#include "base/Log.h"
#include "model/ObjectContext.h"

using namespace Qt::StringLiterals;

namespace quillfold {

StoreWatcher::StoreWatcher(ObjectContext& context, QObject* parent) : QObject(parent), m_context(context)
{
    connect(&m_timer, &QTimer::timeout, this, &StoreWatcher::poll);
}

void StoreWatcher::start(int intervalMs)
{
    m_lastVersion = dataVersion();
    m_timer.start(intervalMs);
}

qint64 StoreWatcher::dataVersion()
{
    if (!m_context.isOpen())
        return -1;
    const auto value = m_context.database().scalar(u"PRAGMA data_version"_s);
    // -1 means no reading (a closed store or no row), and poll() never takes it for a change.
    return value ? value->toLongLong() : -1;
}

bool StoreWatcher::poll()
{
    // A save of our own still being written in the background must end first: the
    // connection is busy until then.
    if (m_context.database().hasBackgroundWork())
        return false;
    const qint64 version = dataVersion();
    if (version < 0 || version == m_lastVersion)
        return false;
    // When start() got no reading, the first good one only becomes the baseline and reports
    // nothing.
    const bool first = m_lastVersion < 0;
    m_lastVersion = version;
    if (first)
        return false;
    logLine(u"The store was changed by another program; reloading."_s);
    m_context.releaseUnchangedObjects();
    emit storeChangedElsewhere();
    return true;
}

} // namespace quillfold
