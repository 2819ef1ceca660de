#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace quillfold {

// What a "quillfold-app:" link asks for: add one link to the Inbox, or open the add
// window for it (mode=1).
struct UrlSchemeRequest
{
    QUrl url;
    QString title;
    bool modifyAndAdd = false;
};

// The scheme's prefix, and the bare scheme link the login helper opens to start the program.
inline constexpr char16_t UrlSchemePrefix[] = u"quillfold-app:url=";
inline constexpr char16_t UrlSchemeName[] = u"quillfold-app";

// Arguments longer than this are refused before any decoding: a bookmarklet's link is a
// few kilobytes at most, and a huge one is a mistake or an attack on the log and the store.
inline constexpr qsizetype MaxUrlSchemeArgumentLength = 64 * 1024;

// Reads "quillfold-app:url=ADDRESS[&title=TITLE[&mode=1]]" (address and title
// percent-encoded UTF-8). Nothing when the text does not hold a usable link; the reason
// was logged, and the caller beeps.
std::optional<UrlSchemeRequest> parseUrlSchemeArgument(const QString& text);

// Strict percent-decoding: nothing when an escape is malformed ("%zz", a trailing "%")
// or the decoded bytes are not UTF-8.
std::optional<QString> percentDecodeStrict(QStringView text);

} // namespace quillfold
