/*
 * Stores typed user settings in an INI file, with registered in-memory defaults underneath. Each
 * key gets a type from a fixed table, or from its name suffix. Values are turned into readable
 * text on the way in (storageForm) and converted back on the way out (convertSettingValue). A
 * stored value that fails to convert is logged once per key, and the default is used instead.
 * Every change is written immediately through writeThrough, which keeps the previous file aside
 * and restores it if the new file proves incomplete, then replays the unsaved changes into a fresh
 * QSettings. One mutex guards the QSettings object, the defaults and the bookkeeping sets.
 */
#include "Settings.h"

#include "Log.h"
#include "PropertyList.h"
#include "Text.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QStandardPaths>

#include <atomic>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace quillfold {

// Keys absent from this table fall through to the suffix rules in settingType.
const QList<SettingDescription>& knownSettings()
{
    using T = SettingType;
    static const QList<SettingDescription> table = {
        {u"LoadFavicons"_s, T::Bool},
        {u"MaxConcurrentConnectionsCount"_s, T::Integer},
        {u"ShowNotifications"_s, T::Bool},
        {u"CheckForDuplicates"_s, T::Bool},
        {u"UseSpotlight"_s, T::Bool},
        {u"UseRelativeDates"_s, T::Bool},
        {u"DefaultBoxColor"_s, T::Integer},
        {u"DefaultSmartBoxColor"_s, T::Integer},
        {u"BookmarksSubTitle"_s, T::Integer},
        {u"SmallViews"_s, T::Bool},
        {u"MainWindowBackground"_s, T::Integer},
        {u"AlwaysOnTop"_s, T::Bool},
        {u"HideOnDeactivate"_s, T::Bool},
        {u"ShowOnAllSpaces"_s, T::Bool},
        {u"SnappyWindow"_s, T::Bool},
        {u"AutoFocusSearchField"_s, T::Bool},
        {u"AlwaysSearchInAllBookmarks"_s, T::Bool},
        {u"SearchCategory"_s, T::Integer},
        {u"MultipleTagSearchOperator"_s, T::Integer},
        {u"CurrentViewTag"_s, T::Integer},
        {u"CurrentBookmarksSubViewTag"_s, T::Integer},
        {u"BookmarksSubViewVisible"_s, T::Bool},
        {u"MaxBookmarksToOpenAtOnce"_s, T::Integer},
        {u"OpenBookmarksAlertSuppress"_s, T::Bool},
        {u"DeleteBoxesAlertSuppress"_s, T::Bool},
        {u"DeleteBookmarksAlertSuppress"_s, T::Bool},
        {u"ShowMainWindowShortcut"_s, T::Dictionary},
        {u"SecurityScopedBookmarks"_s, T::Data},
        {u"InstapaperAutoSubmit"_s, T::Bool},
        {u"ReadItLaterAutoSubmit"_s, T::Bool},
        {u"PinboardAutoSubmit"_s, T::Bool},
        {u"InstapaperSubmitNote"_s, T::Bool},
        {u"ReadItLaterSubmitTags"_s, T::Bool},
        {u"PinboardSubmitNote"_s, T::Bool},
        {u"PinboardSubmitTags"_s, T::Bool},
        {u"instapaperUserName"_s, T::String},
        {u"readitlaterUserName"_s, T::String},
        {u"pinboardUserName"_s, T::String},
        {u"CurrentPrefsTabIndex"_s, T::Integer},
        {u"PrefsSelectedService"_s, T::Integer},
        {u"CloudSyncServiceID"_s, T::Integer},
        {u"CloudSyncLastAttemptServiceIDPrefsKey"_s, T::Integer},
        {u"CloudLastSyncDate"_s, T::Date},
        {u"CloudNextSyncDate"_s, T::Date},
        {u"CloudSyncTimeInterval"_s, T::Double},
        {u"CloudLastError"_s, T::String},
        {u"CloudFolderPath"_s, T::String},
        {u"PersistentStoreIsCompatible"_s, T::Bool},
        {u"PersistentStoreSuccessfullyUpdated"_s, T::Bool},
        {u"FirstLaunchDate"_s, T::Date},
        {u"FaviconServiceBaseURL"_s, T::String},
        {u"InstapaperBaseURL"_s, T::String},
        {u"PocketBaseURL"_s, T::String},
        {u"PinboardBaseURL"_s, T::String},
        {u"ShortenerBaseURL"_s, T::String},
    };
    return table;
}

// The table is checked first, then the name suffix. A key ending in "Selection" is Data, and one
// ending in "UserName" is String. Anything else is Any and passes through unconverted.
SettingType settingType(const QString& key)
{
    static const QHash<QString, SettingType> byKey = [] {
        QHash<QString, SettingType> map;
        for (const auto& d : knownSettings())
            map.insert(d.key, d.type);
        return map;
    }();
    const auto it = byKey.constFind(key);
    if (it != byKey.cend())
        return *it;
    if (key.endsWith(u"Selection"_s))
        return SettingType::Data;
    if (key.endsWith(u"UserName"_s))
        return SettingType::String;
    return SettingType::Any;
}

// Returns nullopt for an invalid input or for text that does not parse as the type. A value
// already of the target type mostly passes through as is.
std::optional<QVariant> convertSettingValue(const QVariant& raw, SettingType type)
{
    if (!raw.isValid())
        return std::nullopt;
    const bool isText = raw.typeId() == QMetaType::QString || raw.typeId() == QMetaType::QByteArray;
    const QString text = raw.toString().trimmed();
    switch (type) {
    case SettingType::Bool: {
        if (raw.typeId() == QMetaType::Bool)
            return raw;
        // Non-text numbers convert by being nonzero, so 2 gives true. Text must be one of the
        // words below, so the string "2" is rejected.
        if (!isText && raw.canConvert<qlonglong>())
            return QVariant(raw.toLongLong() != 0);
        const QString t = text.toLower();
        if (t == u"yes"_s || t == u"true"_s || t == u"1"_s)
            return QVariant(true);
        if (t == u"no"_s || t == u"false"_s || t == u"0"_s)
            return QVariant(false);
        return std::nullopt;
    }
    case SettingType::Integer: {
        if (raw.typeId() == QMetaType::Bool)
            return QVariant(qlonglong(raw.toBool()));
        bool ok = false;
        qlonglong n = text.toLongLong(&ok);
        if (!ok) {
            // Accept whole floating-point numbers ("3.0") but nothing else.
            const double d = text.toDouble(&ok);
            // "3.0" gives 3, but "3.5" fails because qlonglong(3.5) is 3, which differs from 3.5.
            if (!ok || d != double(qlonglong(d)))
                return std::nullopt;
            n = qlonglong(d);
        }
        return QVariant(n);
    }
    case SettingType::Double: {
        bool ok = false;
        const double d = text.toDouble(&ok);
        if (!ok)
            return std::nullopt;
        return QVariant(d);
    }
    case SettingType::String:
        // Lists and maps have no single text form, so they are rejected rather than turned into an
        // empty string.
        if (raw.typeId() == QMetaType::QVariantList || raw.typeId() == QMetaType::QVariantMap)
            return std::nullopt;
        return QVariant(raw.toString());
    case SettingType::Date: {
        if (raw.typeId() == QMetaType::QDateTime)
            return raw.toDateTime().isValid() ? std::optional<QVariant>(raw) : std::nullopt;
        // Text must be ISO 8601. storageForm writes dates in this form, with milliseconds.
        QDateTime date = QDateTime::fromString(text, Qt::ISODateWithMs);
        if (!date.isValid())
            return std::nullopt;
        return QVariant(date);
    }
    case SettingType::Data:
        if (raw.typeId() == QMetaType::QByteArray)
            return raw;
        // A string becomes its UTF-8 bytes; any other type is rejected.
        if (raw.typeId() == QMetaType::QString)
            return QVariant(raw.toString().toUtf8());
        return std::nullopt;
    case SettingType::Dictionary: {
        if (raw.typeId() == QMetaType::QVariantMap)
            return raw;
        QJsonParseError error;
        // Text must be a JSON object. A JSON array, or text that is not JSON, yields nullopt.
        const QJsonDocument doc = QJsonDocument::fromJson(raw.toString().toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject())
            return std::nullopt;
        return QVariant(doc.object().toVariantMap());
    }
    case SettingType::Any:
        return raw;
    }
    return std::nullopt;
}

namespace {

// The INI text form of a value: readable, and read back by convertSettingValue.
QVariant storageForm(const QVariant& value, SettingType type)
{
    // Bools are stored as the words true/false, which the Bool conversion reads back. Data, String
    // and Any fall to the default case and reach QSettings unchanged.
    switch (type) {
    case SettingType::Bool:
        return value.toBool() ? u"true"_s : u"false"_s;
    case SettingType::Date:
        return value.toDateTime().toUTC().toString(Qt::ISODateWithMs);
    case SettingType::Dictionary:
        return QString::fromUtf8(
            QJsonDocument(QJsonObject::fromVariantMap(value.toMap())).toJson(QJsonDocument::Compact));
    case SettingType::Integer:
        return QString::number(value.toLongLong());
    case SettingType::Double:
        return QString::number(value.toDouble(), 'g', 17);
    default:
        return value;
    }
}

// When set, standard() returns this object instead of the built-in instance. The caller keeps
// ownership.
std::atomic<Settings*> s_override{nullptr};

} // namespace

// writeThrough may replace m_settings after a failed write, so no pointer to it may be kept
// elsewhere.
Settings::Settings(const QString& iniPath)
    : m_settings(std::make_unique<QSettings>(iniPath, QSettings::IniFormat))
{
}

Settings::~Settings() = default;

QString Settings::standardPath()
{
    QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (config.isEmpty())
        config = QDir::tempPath();
    return config + u"/Quillfold/Quillfold.conf"_s;
}

// The override is checked on every call, so setStandard affects later lookups. The built-in
// instance is created only when first needed.
Settings& Settings::standard()
{
    if (Settings* s = s_override.load())
        return *s;
    static Settings instance(standardPath());
    return instance;
}

void Settings::setStandard(Settings* settings)
{
    s_override.store(settings);
}

// Defaults live only in memory and are never written to the file. A later registration replaces an
// earlier value for the same key.
void Settings::registerDefaults(const QVariantMap& defaults)
{
    QMutexLocker lock(&m_mutex);
    for (auto it = defaults.cbegin(); it != defaults.cend(); ++it)
        m_defaults.insert(it.key(), it.value());
}

bool Settings::registerDefaultsFromFile(const QString& plistPath)
{
    const PropertyListResult result = readPropertyListFile(plistPath);
    if (!result.ok() || result.value.typeId() != QMetaType::QVariantMap) {
        // When the file parses but its root is not a dict, the reason logged is "not a
        // dictionary".
        logLine(formatString(u"Could not read default settings from %@ (%@)"_s,
                             {plistPath, result.ok() ? u"not a dictionary"_s : result.error}));
        return false;
    }
    registerDefaults(result.value.toMap());
    return true;
}

QVariantMap Settings::registeredDefaults() const
{
    QMutexLocker lock(&m_mutex);
    return m_defaults;
}

// Returns nullopt both when the key is absent and when its text does not convert, so objectForKey
// falls back to the default in either case.
std::optional<QVariant> Settings::storedValue(const QString& key) const
{
    // Caller holds m_mutex.
    const QVariant raw = m_settings->value(key);
    if (!raw.isValid())
        return std::nullopt;
    const auto converted = convertSettingValue(raw, settingType(key));
    // A bad value is logged only once per key, until setValue clears the mark.
    if (!converted && !m_reportedBadKeys.contains(key)) {
        m_reportedBadKeys.insert(key);
        logLine(formatString(u"Ignoring invalid value of setting %@: %@"_s, {key, raw.toString()}));
    }
    return converted;
}

QVariant Settings::objectForKey(const QString& key) const
{
    QMutexLocker lock(&m_mutex);
    if (auto stored = storedValue(key))
        return *stored;
    const QVariant def = m_defaults.value(key);
    if (!def.isValid())
        return {};
    // Defaults come from a property list, so they pass through the same conversion. A default that
    // does not convert reads as invalid.
    return convertSettingValue(def, settingType(key)).value_or(QVariant());
}

bool Settings::hasStoredValue(const QString& key) const
{
    QMutexLocker lock(&m_mutex);
    return storedValue(key).has_value();
}

bool Settings::boolForKey(const QString& key) const
{
    const QVariant v = objectForKey(key);
    // A missing or unconvertible value reads as false here. The integer and double getters use 0
    // the same way.
    return convertSettingValue(v, SettingType::Bool).value_or(false).toBool();
}

qint64 Settings::integerForKey(const QString& key) const
{
    const QVariant v = objectForKey(key);
    return convertSettingValue(v, SettingType::Integer).value_or(0).toLongLong();
}

double Settings::doubleForKey(const QString& key) const
{
    const QVariant v = objectForKey(key);
    return convertSettingValue(v, SettingType::Double).value_or(0.0).toDouble();
}

QString Settings::stringForKey(const QString& key) const
{
    const QVariant v = objectForKey(key);
    // No conversion is applied, so a key of any type reads as its text form.
    return v.isValid() ? v.toString() : QString();
}

QDateTime Settings::dateForKey(const QString& key) const
{
    const QVariant v = objectForKey(key);
    return convertSettingValue(v, SettingType::Date).value_or(QVariant()).toDateTime();
}

QByteArray Settings::dataForKey(const QString& key) const
{
    // Taken without conversion. For text values this gives the text's bytes.
    return objectForKey(key).toByteArray();
}

QVariantMap Settings::dictionaryForKey(const QString& key) const
{
    const QVariant v = objectForKey(key);
    return convertSettingValue(v, SettingType::Dictionary).value_or(QVariant()).toMap();
}

void Settings::setValue(const QString& key, const QVariant& value)
{
    // An invalid or null value removes the key, so setValue(key, QVariant()) behaves like
    // removeObjectForKey.
    if (!value.isValid() || value.isNull()) {
        removeObjectForKey(key);
        return;
    }
    QMutexLocker lock(&m_mutex);
    // A new value earns a fresh report if it also turns out unreadable.
    m_reportedBadKeys.remove(key);
    const QVariant stored = storageForm(value, settingType(key));
    // Recorded so that the change can be replayed into a new QSettings if the write fails.
    m_unwritten.insert(key, stored);
    m_settings->setValue(key, stored);
    // Another process (the command line, the next start) must see the value at once.
    writeThrough();
}

void Settings::removeObjectForKey(const QString& key)
{
    QMutexLocker lock(&m_mutex);
    // nullopt in m_unwritten marks a removal to replay.
    m_unwritten.insert(key, std::nullopt);
    m_settings->remove(key);
    writeThrough();
}

namespace {

// Whether an INI file as QSettings writes it holds every key (as allKeys() names them,
// "group/key") and ends with a whole line.
bool iniFileHolds(const QString& path, const QStringList& keys)
{
    QFile file(path);
    // A file that cannot be opened counts as holding only an empty key list.
    if (!file.open(QIODevice::ReadOnly))
        return keys.isEmpty();
    const QByteArray data = file.readAll();
    // A file cut off mid-line lacks the final newline.
    if (!data.isEmpty() && !data.endsWith('\n'))
        return false;
    QSet<QString> present;
    QString group;
    for (const QByteArray& raw : data.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('[') && line.endsWith(']')) {
            group = QString::fromUtf8(line.mid(1, line.size() - 2));
            // QSettings writes top-level keys under [General], and allKeys names those keys
            // without a group.
            if (group == u"General"_s)
                group.clear();
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        // Lines without '=', or starting with it, are not entries.
        if (equals <= 0)
            continue;
        const QString key = QString::fromUtf8(line.left(equals)).trimmed();
        // For example, a line "Path=x" after "[Cloud]" records "Cloud/Path".
        present.insert(group.isEmpty() ? key : group + u'/' + key);
    }
    for (const QString& key : keys) {
        if (!present.contains(key))
            return false;
    }
    return true;
}

} // namespace

bool Settings::writeThrough()
{
    // Caller holds m_mutex. QSettings writes through QSaveFile, which on a full disk
    // replaces the file by one cut short (often empty) and reports no error: every setting
    // would be gone. The old file is kept aside until the new one proves whole.
    const QString path = m_settings->fileName();
    const QByteArray file = QFile::encodeName(path);
    const QByteArray kept = file + ".previous";
    ::unlink(kept.constData());
    const bool existed = ::access(file.constData(), F_OK) == 0;
    // The hard link keeps the old contents reachable under the second name after the new file is
    // renamed over the first.
    const bool keptOld = existed && ::link(file.constData(), kept.constData()) == 0;
    m_settings->sync();
    const bool written =
        m_settings->status() == QSettings::NoError && iniFileHolds(path, m_settings->allKeys());
    if (written) {
        m_unwritten.clear();
        if (keptOld)
            ::unlink(kept.constData());
        return true;
    }
    // The kept name still points to the old contents, so renaming it back restores them under the
    // real name.
    if (keptOld) {
        ::rename(kept.constData(), file.constData());
        // Left when the file was never replaced: both names are then one file, and
        // renaming one onto the other does nothing.
        ::unlink(kept.constData());
    } else if (!existed) {
        ::unlink(file.constData()); // a first file, cut short
    }
    // A failed write leaves QSettings in error for good and may have dropped the changes
    // it believed written: a new one on the same file starts clean, and the changes not
    // yet on disk are given to it again for the next write.
    m_settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
    // Stored values are replayed as they were stored, and removals are replayed as removals.
    for (auto it = m_unwritten.cbegin(); it != m_unwritten.cend(); ++it) {
        if (it.value())
            m_settings->setValue(it.key(), *it.value());
        else
            m_settings->remove(it.key());
    }
    // Logged on every failed write. setValue and removeObjectForKey ignore the false return.
    logLine(formatString(u"Could not write the settings file %@"_s, {path}));
    return false;
}

// Any-type keys are taken as strings, so an unknown key given "42" stores the text "42". A Bool
// key given "maybe" returns false and stores nothing.
bool Settings::setValueFromString(const QString& key, const QString& text)
{
    const SettingType type = settingType(key);
    const auto value = convertSettingValue(QVariant(text), type == SettingType::Any ? SettingType::String : type);
    if (!value)
        return false;
    setValue(key, *value);
    return true;
}

// Bools show as YES/NO, unlike the stored true/false. Dates show without milliseconds, and data
// shows as base64.
QString Settings::displayString(const QVariant& value, SettingType type)
{
    if (!value.isValid())
        return {};
    switch (type) {
    case SettingType::Bool:
        return value.toBool() ? u"YES"_s : u"NO"_s;
    case SettingType::Date:
        return value.toDateTime().toUTC().toString(Qt::ISODate);
    case SettingType::Dictionary:
        return QString::fromUtf8(
            QJsonDocument(QJsonObject::fromVariantMap(value.toMap())).toJson(QJsonDocument::Compact));
    case SettingType::Data:
        return QString::fromLatin1(value.toByteArray().toBase64());
    default:
        return value.toString();
    }
}

// Forces a write of the current state. Returns false when the file could not be made whole.
bool Settings::sync()
{
    QMutexLocker lock(&m_mutex);
    return writeThrough();
}

QString Settings::fileName() const
{
    // After a failed write replaces m_settings, the new object still names the same path.
    return m_settings->fileName();
}

} // namespace quillfold
