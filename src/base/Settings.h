#pragma once

#include <QDateTime>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>

class QSettings;

namespace quillfold {

enum class SettingType { Bool, Integer, Double, String, Date, Data, Dictionary, Any };

struct SettingDescription
{
    QString key;
    SettingType type;
};

// Every key the program reads or writes, with the type it is stored as.
const QList<SettingDescription>& knownSettings();
// The type of a key; keys ending in "Selection" hold archived view selections (data);
// per-service user names end in "UserName" (string); anything else unknown is Any.
SettingType settingType(const QString& key);

// The user's settings: an INI file under the XDG config folder, over a layer of
// registered defaults. A key without a stored value reads as its registered default,
// and without one as NO, 0 or none. A stored value that does not read as the key's type
// is ignored (logged once) so that a damaged file never changes behaviour or crashes.
class Settings
{
public:
    // A settings store backed by the given INI file.
    explicit Settings(const QString& iniPath);
    ~Settings();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // The user's settings ($XDG_CONFIG_HOME/Quillfold/Quillfold.conf), created on first use.
    static Settings& standard();
    // Points standard() at another store (not owned) until reset with nullptr; for tests
    // and for programs that take their settings file from the command line.
    static void setStandard(Settings* settings);
    static QString standardPath();

    void registerDefaults(const QVariantMap& defaults);
    // Reads a flat property-list dictionary of defaults; a missing or unreadable file
    // registers nothing and answers false.
    bool registerDefaultsFromFile(const QString& plistPath);
    QVariantMap registeredDefaults() const;

    // The stored value converted to the key's type, else the default, else invalid.
    QVariant objectForKey(const QString& key) const;
    bool hasStoredValue(const QString& key) const;

    bool boolForKey(const QString& key) const;
    qint64 integerForKey(const QString& key) const;
    double doubleForKey(const QString& key) const;
    QString stringForKey(const QString& key) const;
    QDateTime dateForKey(const QString& key) const;
    QByteArray dataForKey(const QString& key) const;
    QVariantMap dictionaryForKey(const QString& key) const;

    void setValue(const QString& key, const QVariant& value);
    void setBool(const QString& key, bool value) { setValue(key, value); }
    void setInteger(const QString& key, qint64 value) { setValue(key, value); }
    void removeObjectForKey(const QString& key);

    // Reads a user-typed value by the key's type ("YES", "true", "1" for booleans...).
    // Answers false when the text does not fit the type.
    bool setValueFromString(const QString& key, const QString& text);
    // A value as the command line shows it (booleans as YES or NO).
    static QString displayString(const QVariant& value, SettingType type);

    // Writes pending changes to disk and picks up changes made by other processes; false
    // when the file could not be written (the changes stay pending for the next sync).
    bool sync();
    QString fileName() const;

private:
    std::optional<QVariant> storedValue(const QString& key) const;
    // Writes the file; false when it could not be written whole (the old one then stays,
    // and the changes stay for the next write).
    bool writeThrough();

    mutable QMutex m_mutex;
    std::unique_ptr<QSettings> m_settings;
    QVariantMap m_defaults;
    mutable QSet<QString> m_reportedBadKeys;
    // Changes not yet known to be on disk (none: the key was removed).
    QHash<QString, std::optional<QVariant>> m_unwritten;
};

// Converts a raw value to a setting type; nullopt when it does not fit.
std::optional<QVariant> convertSettingValue(const QVariant& raw, SettingType type);

} // namespace quillfold
