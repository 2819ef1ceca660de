#include "SyncErrors.h"

namespace quillfold {

Error syncError(int code, const QString& description, const QVariantMap& userInfo)
{
    Error e;
    e.domain = QString::fromUtf16(CDEErrorDomain);
    e.code = code;
    e.description = description;
    e.userInfo = userInfo;
    return e;
}

bool isSyncError(const Error& error, int code)
{
    return error.domain == QString::fromUtf16(CDEErrorDomain) && error.code == code;
}

bool isRetryableSyncError(const Error& error)
{
    if (error.domain != QString::fromUtf16(CDEErrorDomain))
        return false;
    switch (error.code) {
    case 101:
    case 106:
    case 200:
    case 201:
    case 207:
    case 210:
        return true;
    default:
        return false;
    }
}

} // namespace quillfold
