/*
 * Parses the program's URL-scheme argument into a link request and logs why any argument is
 * refused. The text is length-checked, then split on '&' into positional components; address and
 * title are strictly percent-decoded, and the address must also be free of control characters and
 * pass urlFromString() and validateURL(). Offending text goes through quoted() so log lines stay
 * short.
 */
#include "UrlScheme.h"

#include "base/Log.h"
#include "base/Text.h"

#include <QStringConverter>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {

// Log lines quote the offending text; a huge argument must not flood the log.
QString quoted(QStringView text)
{
    // Longer text is cut: 500 characters log as the first 200 followed by "… (500 characters)".
    constexpr qsizetype Limit = 200;
    if (text.size() <= Limit)
        return text.toString();
    return text.left(Limit).toString() + u"… (%1 characters)"_s.arg(text.size());
}

int hexValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    // -1 marks a character that is not a hex digit, which the decoder takes as a malformed escape.
    return -1;
}

bool hasControlCharacters(const QString& text)
{
    for (QChar c : text) {
        // Covers the C0 controls below U+0020 and DEL (U+007F).
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

} // namespace

std::optional<QString> percentDecodeStrict(QStringView text)
{
    QByteArray bytes;
    bytes.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c != u'%') {
            bytes += QStringView(&c, 1).toUtf8();
            continue;
        }
        // An escape needs two more characters: in "a%4" the '%' sits at 1, and 1 + 2 reaches the
        // size 3, so the text is refused.
        if (i + 2 >= text.size())
            return std::nullopt;
        const int high = hexValue(text.at(i + 1));
        const int low = hexValue(text.at(i + 2));
        if (high < 0 || low < 0)
            return std::nullopt;
        // Bytes are collected raw, so a multi-byte UTF-8 character spread over several escapes,
        // such as "%C3%A9", is joined before decoding.
        bytes += char(high * 16 + low);
        i += 2;
    }
    auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString decoded = decoder.decode(bytes);
    // Bytes that are not valid UTF-8, such as a lone "%FF", make the whole text fail.
    if (decoder.hasError())
        return std::nullopt;
    return decoded;
}

std::optional<UrlSchemeRequest> parseUrlSchemeArgument(const QString& text)
{
    if (text.size() > MaxUrlSchemeArgumentLength) {
        logLine(formatString(u"Link of %ld characters refused (at most %ld): %@"_s,
                             {text.size(), MaxUrlSchemeArgumentLength, quoted(text)}));
        return std::nullopt;
    }
    // Components go by position: the address first, the title second, the mode third; a literal
    // '&' in the address would split it, so it must come as %26.
    const QStringList components = text.split(u'&');
    if (components.isEmpty() || components.first().isEmpty()) {
        logLine(formatString(u"Separating URL components: \"%@\" failed."_s, {quoted(text)}));
        return std::nullopt;
    }
    const QString first = components.first();
    const QString prefix = QString::fromUtf16(UrlSchemePrefix);
    if (!first.startsWith(prefix) || first.size() == prefix.size()) {
        logLine(formatString(u"Can't find URL in string: %@"_s, {quoted(first)}));
        return std::nullopt;
    }
    const QStringView encoded = QStringView(first).mid(prefix.size());
    const std::optional<QString> address = percentDecodeStrict(encoded);
    if (!address || address->isEmpty()) {
        logLine(formatString(u"Invalid decoded URL: %@"_s, {quoted(encoded)}));
        return std::nullopt;
    }
    // A line break or other control character inside an address is never part of a
    // real link; lenient conversion would quietly drop it and store a different address.
    std::optional<QUrl> url;
    if (!hasControlCharacters(*address))
        url = urlFromString(*address);
    if (!url || !validateURL(*url)) {
        logLine(formatString(u"Can not create url from address: %@"_s, {quoted(*address)}));
        return std::nullopt;
    }

    UrlSchemeRequest request;
    request.url = *url;
    // The decoded address serves as the title unless a usable title follows.
    request.title = *address;
    if (components.size() > 1) {
        const QString& second = components.at(1);
        static const QString titleKey = u"title="_s;
        if (second.startsWith(titleKey) && second.size() > titleKey.size()) {
            const QStringView encodedTitle = QStringView(second).mid(titleKey.size());
            const std::optional<QString> title = percentDecodeStrict(encodedTitle);
            // A title that does not decode keeps the address as title: the link itself is good.
            if (title && !title->trimmed().isEmpty())
                request.title = QString(*title).replace(u'\r', u' ').replace(u'\n', u' ');
            else if (!title)
                logLine(formatString(u"Invalid decoded title: %@"_s, {quoted(encodedTitle)}));
        }
    }
    if (components.size() > 2) {
        const QString& third = components.at(2);
        static const QString modeKey = u"mode="_s;
        if (third.startsWith(modeKey)) {
            bool ok = false;
            const int mode = QStringView(third).mid(modeKey.size()).toInt(&ok);
            // Only a number equal to 1 asks for the add window; any other value, or one that does
            // not parse, keeps the plain add.
            request.modifyAndAdd = ok && mode == 1;
        }
    }
    return request;
}

} // namespace quillfold
