#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <optional>

class QIODevice;

namespace quillfold {

// XML property lists: dict -> QVariantMap, array -> QVariantList, string -> QString,
// integer -> qlonglong, real -> double, true/false -> bool, date -> QDateTime (UTC),
// data -> QByteArray.
struct PropertyListResult
{
    QVariant value;
    QString error; // empty on success
    bool ok() const { return error.isEmpty(); }
};

PropertyListResult readPropertyList(const QByteArray& xml);
PropertyListResult readPropertyListFile(const QString& path);
QByteArray writePropertyList(const QVariant& value);

} // namespace quillfold
