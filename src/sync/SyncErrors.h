#pragma once

#include "base/Error.h"

#include <QString>

namespace quillfold {

// The sync engine's error domain and codes. The sync manager turns them into the user's
// words; only the codes in isRetryableSyncError are worth trying again unchanged.
inline constexpr char16_t CDEErrorDomain[] = u"CDEErrorDomain";

enum CDEErrorCode : int
{
    CDEErrorCodeUnknown = -1,
    CDEErrorCodeCancelled = 101,
    CDEErrorCodeMultipleErrors = 102,
    CDEErrorCodeDisallowedStateChange = 103,
    CDEErrorCodeExceptionRaised = 104,
    CDEErrorCodeFailedToWriteFile = 105,
    CDEErrorCodeFileCoordinatorTimedOut = 106,
    CDEErrorCodeFileAccessFailed = 107,
    CDEErrorCodeDiscontinuousRevisions = 200,
    CDEErrorCodeMissingDependencies = 201,
    CDEErrorCodeCloudIdentityChanged = 202,
    CDEErrorCodeDataCorruptionDetected = 203,
    CDEErrorCodeUnknownModelVersion = 204,
    CDEErrorCodeStoreUnregistered = 205,
    CDEErrorCodeSaveOccurredDuringLeeching = 206,
    CDEErrorCodeSaveOccurredDuringMerge = 207,
    CDEErrorCodeMissingCloudSnapshot = 208,
    CDEErrorCodeMissingStore = 209,
    CDEErrorCodeMissingDataFiles = 210,
    // The delegate declined to save the merge (it would delete objects that must stay).
    CDEErrorCodeMergeRefused = 211,
    // The merge would delete many bookmarks; it is saved only when the caller accepts.
    CDEErrorCodeMassDeletion = 212,
    CDEErrorCodeNetworkError = 1000,
    CDEErrorCodeServerError = 1001,
    CDEErrorCodeConnectionError = 1002,
    CDEErrorCodeAuthenticationFailure = 1003,
    CDEErrorCodeSyncDataWasReset = 2000,
};

// An error of the engine's domain; the description is for logs, the manager supplies
// the user's words.
Error syncError(int code, const QString& description = {}, const QVariantMap& userInfo = {});
bool isSyncError(const Error& error, int code);
// Transient causes only: cancelled, timed out, missing or incomplete data, a save
// during the merge.
bool isRetryableSyncError(const Error& error);

// The user's words for an engine error (description and recovery suggestion), keeping
// its domain, code and details (the engine's own text becomes the failure reason).
// Errors of other domains, and several errors in one (102), come back unchanged.
Error localizedSyncError(const Error& error);

} // namespace quillfold
