/*
 * Builds the user-facing and log texts of an Error, and creates errors that are logged the moment
 * they are made.
 */
#include "Error.h"

#include "Log.h"

using namespace Qt::StringLiterals;

namespace quillfold {

QString Error::message() const
{
    // Joins description and suggestion with one space, or returns whichever is set alone; both
    // empty gives an empty string.
    if (recoverySuggestion.isEmpty())
        return description;
    if (description.isEmpty())
        return recoverySuggestion;
    return description + u' ' + recoverySuggestion;
}

QString Error::debugDescription() const
{
    // Domain and code always appear, and each other field is added only when non-empty; code 3
    // with only a reason gives "Error Domain=… Code=3 Reason: …".
    QString text = u"Error Domain=%1 Code=%2"_s.arg(domain).arg(code);
    if (!description.isEmpty())
        text += u" \"%1\""_s.arg(description);
    if (!failureReason.isEmpty())
        text += u" Reason: %1"_s.arg(failureReason);
    if (!recoverySuggestion.isEmpty())
        text += u" Suggestion: %1"_s.arg(recoverySuggestion);
    return text;
}

Error makeError(const QString& reason, const QString& description, const QString& suggestion, int code)
{
    Error error;
    error.code = code;
    error.failureReason = reason;
    error.description = description;
    error.recoverySuggestion = suggestion;
    // Each error made here is logged once, in its debug form.
    logLine(error.debugDescription());
    return error;
}

} // namespace quillfold
