/*
 * Builds errors of the engine's domain, classifies them, and rewrites them into translated text
 * for the user. syncError stamps the domain and code on an Error. isSyncError,
 * isRetryableSyncError and localizedSyncError each compare the domain first, so an error from
 * another domain never matches a code here. localizedSyncError picks a description and an optional
 * recovery suggestion for each code, and keeps the engine's own text as the failure reason.
 */
#include "SyncErrors.h"

#include <QCoreApplication>

using namespace Qt::StringLiterals;

namespace quillfold {

Error syncError(int code, const QString& description, const QVariantMap& userInfo)
{
    Error e;
    // The domain string is rebuilt from the same UTF-16 constant that the checks below compare
    // against, so errors match by value.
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
    // A foreign error whose number happens to equal one of these codes is still not retryable.
    if (error.domain != QString::fromUtf16(CDEErrorDomain))
        return false;
    // Refusals such as 211 and 212 are left out on purpose, because retrying them unchanged
    // reaches the same delegate answer or the same deletion count again.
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

Error localizedSyncError(const Error& error)
{
    // Foreign errors come back untouched and untranslated, with their own description.
    if (error.domain != QString::fromUtf16(CDEErrorDomain))
        return error;
    // Every text is looked up under the "EnsemblesSyncManager" translation context, so the
    // translations must be filed under that context.
    auto tr = [](const char* text) { return QCoreApplication::translate("EnsemblesSyncManager", text); };
    // This suggestion is shared by the transient codes 106, 200, 201 and 210.
    const QString later = tr("Retry a bit later.");
    QString description, suggestion;
    switch (error.code) {
    case 101:
        description = tr("The operation was cancelled.");
        break;
    case 102:
        return error;
    case 103:
        description = tr("A request for an invalid state transition was made.");
        break;
    case 104:
        description = tr("An unexpected internal exception was raised and caught.");
        break;
    case 105:
        description = tr("An attempt to write a file failed.");
        break;
    case 106:
        description =
            tr("Accessing a file with a coordinator timed out. Often because iCloud is still downloading.");
        suggestion = later;
        break;
    case 107:
        description = tr("An attempt to access a file failed.");
        break;
    case 200:
    case 201:
        description = tr("Some change sets are missing. Usually temporarily missing data.");
        suggestion = later;
        break;
    case 202:
        description = tr("User changed cloud identity. This forces a deleech.");
        break;
    case 203:
        description = tr("Some left over, incomplete data has been found. Probably due to a crash.");
        break;
    case 204:
        description =
            tr("A model version exists in the cloud that is unknown. Merge will succeed again after update "
               "that includes the new version.");
        break;
    case 205:
        description = tr("%1 is no longer registered in the cloud. Usually due to cloud data removal.")
                          .arg(u"Quillfold"_s);
        suggestion = tr("Please reconnect to the sync service.");
        break;
    case 206:
        description = tr("A save to the persistent store occurred during leech. This is not allowed.");
        break;
    case 207:
        description = tr("A save to the persistent store occurred during merge.");
        suggestion = tr("You can simply retry the merge.");
        break;
    case 208:
        description = tr("No snapshot of existing cloud files exists. This is a bug in the framework.");
        break;
    case 209:
        description = tr("There is no persistent store at the path.");
        suggestion = tr("Ensure a store exists and try again.");
        break;
    case 210:
        description = tr("Files used to store large NSData attributes are missing. Usually temporary.");
        suggestion = later;
        break;
    case 211:
        description =
            tr("The changes from the cloud were not saved because they would delete the Inbox, a group or "
               "the All Bookmarks box.");
        break;
    // For example, userInfo {count: 60, total: 200, titles: ["A", "B"]} gives "This sync would
    // delete 60 of your 200 bookmarks, among them “A”, “B”." A missing count or total prints as 0.
    case 212: {
        const QStringList titles = error.userInfo.value(u"titles"_s).toStringList();
        description = tr("This sync would delete %1 of your %2 bookmarks")
                          .arg(error.userInfo.value(u"count"_s).toLongLong())
                          .arg(error.userInfo.value(u"total"_s).toLongLong());
        if (!titles.isEmpty())
            description += tr(", among them “%1”").arg(titles.join(u"”, “"_s));
        description += u'.';
        suggestion = tr("Nothing was deleted. Accept the deletions to apply them.");
        break;
    }
    case 1000:
        description = tr("A generic networking error occurred.");
        break;
    case 1001:
        description = tr("An error from a server was received.");
        break;
    case 1002:
        description = tr("The cloud file system could not connect.");
        break;
    case 1003:
        description = tr("The user failed to authenticate.");
        break;
    case 2000:
        description = tr("A sync data reset occurred.");
        break;
    // Any unlisted code of this domain, including -1, gets the generic text.
    default:
        description = tr("An unknown error occurred.");
        break;
    }
    // The copy keeps the domain, code and userInfo. The suggestion is replaced even when it is
    // empty, so a code without a suggestion clears any earlier one.
    Error out = error;
    out.failureReason = error.description;
    out.description = description;
    out.recoverySuggestion = suggestion;
    return out;
}

} // namespace quillfold
