/*
 * Computes the program's data, store and cache locations, and lets a caller replace the data
 * directory at runtime. When set, the override is returned instead of the standard location. The
 * store path follows whichever data directory is current.
 */
#include "Paths.h"

#include "Settings.h"

#include <QDir>
#include <QMutex>
#include <QStandardPaths>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {
QMutex s_mutex;
QString s_supportOverride;
} // namespace

QString applicationSupportDirectory()
{
    {
        QMutexLocker lock(&s_mutex);
        if (!s_supportOverride.isEmpty())
            return s_supportOverride;
    }
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = QDir::tempPath();
    return QDir::cleanPath(base + u'/' + QString::fromUtf16(ApplicationName));
}

void setApplicationSupportDirectory(const QString& path)
{
    QMutexLocker lock(&s_mutex);
    // Stored as an absolute path, so a later change of working directory does not move it. For
    // example, "data" given from /tmp becomes /tmp/data.
    s_supportOverride = path.isEmpty() ? QString() : QDir(path).absolutePath();
}

QString localStoreURL()
{
    // With no override, this yields <data location>/Quillfold/quillfold.db.
    return applicationSupportDirectory() + u'/' + QString::fromUtf16(ApplicationName).toLower() + u".db"_s;
}

QString externalRecordsDirectory()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (base.isEmpty())
        base = QDir::tempPath();
    return QDir::cleanPath(base + u"/Quillfold/Metadata"_s);
}

bool registerStandardDefaults()
{
    return Settings::standard().registerDefaultsFromFile(u":/quillfold/defaults.plist"_s);
}

} // namespace quillfold
