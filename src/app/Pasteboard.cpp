/*
 * Reads links from drag or clipboard MIME data. urlsFromPasteboard tries the program's own JSON
 * list, then URL lists, then text/x-moz-url, then plain text, and returns the first source that
 * yields links. Local files in a URL list are read as .desktop link files instead. Invalid entries
 * are logged and skipped rather than failing the whole batch.
 */
#include "Pasteboard.h"

#include "base/Log.h"
#include "base/NotificationCenter.h"
#include "base/Text.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMimeData>
#include <QSet>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {

const QString UriList = u"text/uri-list"_s;
const QString MozUrl = u"text/x-moz-url"_s;
const QString PlainText = u"text/plain"_s;

QString tr(const char* text)
{
    return QCoreApplication::translate("Capture", text);
}

std::optional<QUrl> convertLogged(const QString& text)
{
    // The text is trimmed before parsing; a failure is logged with the untrimmed text.
    auto url = urlFromString(text.trimmed());
    if (!url)
        logLine(formatString(u"Invalid URL: %@"_s, {text}));
    return url;
}

// text/x-moz-url: lines alternating URL and title (UTF-16 from Firefox, UTF-8 from others).
QString decodeMozUrl(const QByteArray& bytes)
{
    // UTF-16 is assumed for an even length with a zero second byte (as "h" then zero) or a
    // little-endian byte-order mark; the mark is removed.
    if (bytes.size() >= 2 && bytes.size() % 2 == 0 && (bytes.at(1) == 0 || bytes.startsWith("\xff\xfe")))
        return QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData()), bytes.size() / 2)
            .remove(QChar(0xfeff));
    return QString::fromUtf8(bytes);
}

std::optional<LinkBatch> fromOwnList(const QByteArray& bytes)
{
    // Expects [[urls], [titles]]; anything else gives nullopt. Invalid URLs are dropped but every
    // title is kept, so the counts can differ, and then hasTitles ignores the titles.
    const QJsonArray lists = QJsonDocument::fromJson(bytes).array();
    if (lists.size() != 2 || !lists.at(0).isArray() || !lists.at(1).isArray())
        return std::nullopt;
    LinkBatch batch;
    for (const QJsonValue& v : lists.at(0).toArray()) {
        if (auto url = convertLogged(v.toString()))
            batch.urls << *url;
    }
    for (const QJsonValue& v : lists.at(1).toArray())
        batch.titles << v.toString();
    return batch;
}

std::optional<LinkBatch> fromPlainText(const QString& text)
{
    LinkBatch batch;
    // One URL per line; blank lines, unparsable text and URLs failing validateURL are skipped, and
    // no URL at all gives nullopt.
    for (const QString& line : text.split(u'\n', Qt::SkipEmptyParts)) {
        if (line.trimmed().isEmpty())
            continue;
        auto url = convertLogged(line);
        if (!url)
            continue;
        if (!validateURL(*url)) {
            logLine(formatString(u"Invalid URL: %@\nScheme: %@, Host: %@, Path: %@"_s,
                                 {absoluteString(*url), url->scheme(), url->host(), url->path()}));
            continue;
        }
        batch.urls << *url;
    }
    if (batch.urls.isEmpty())
        return std::nullopt;
    return batch;
}

std::optional<LinkBatch> fromFiles(const QMimeData* data, const QList<QUrl>& files)
{
    LinkBatch batch;
    QSet<QString> seen;
    bool everyFile = true;
    for (const QUrl& file : files) {
        // Each file must be a link .desktop file, and only the first file for a URL counts.
        // Example: three link files, two of them for one URL, give two links and the notice "3
        // Bookmarks dropped. 1 duplicates removed."
        const auto link = readLinkFile(file.toLocalFile());
        if (!link) {
            everyFile = false;
            continue;
        }
        if (seen.contains(absoluteString(link->first)))
            continue;
        seen.insert(absoluteString(link->first));
        batch.urls << link->first;
        batch.titles << link->second;
    }
    // When some file was not a link file, web URLs from the drop's text fill in, titled by their
    // address.
    if (!everyFile && data->hasText()) {
        if (auto text = fromPlainText(data->text())) {
            for (const QUrl& url : text->urls) {
                if (seen.contains(absoluteString(url)) || url.isLocalFile())
                    continue;
                seen.insert(absoluteString(url));
                batch.urls << url;
                batch.titles << LinkCapture::urlStringForTitle(url);
            }
        }
    }
    const qsizetype items = files.size();
    if (batch.urls.size() != items) {
        logLine(
            formatString(u"%lu items dropped, %lu duplicates removed"_s, {items, items - batch.urls.size()}));
        notifyWithTitle(formatString(tr("%lu Bookmarks dropped. %lu duplicates removed."),
                                     {items, items - batch.urls.size()}),
                        {}, u"Duplicates Found"_s);
    }
    if (batch.urls.isEmpty())
        return std::nullopt;
    if (batch.titles.size() != batch.urls.size())
        batch.titles.clear();
    return batch;
}

} // namespace

QStringList readablePasteboardTypes()
{
    // The own type comes first, in the order urlsFromPasteboard tries the formats.
    return {QString::fromUtf16(UrlsWithTitlesMimeType), UriList, MozUrl, PlainText};
}

bool canReadLinks(const QMimeData* data)
{
    if (!data)
        return false;
    for (const QString& type : readablePasteboardTypes()) {
        if (data->hasFormat(type))
            return true;
    }
    // Any URL list or text also counts, even without one of the listed types.
    return data->hasUrls() || data->hasText();
}

std::optional<std::pair<QUrl, QString>> readLinkFile(const QString& path)
{
    QFile file(path);
    if (!path.endsWith(u".desktop"_s) || !file.open(QIODevice::ReadOnly)) {
        logLine(formatString(u"Can not read content of \"%@\""_s, {path}));
        return std::nullopt;
    }
    // Only the main group counts; a link file has no actions, but stay exact.
    bool inEntry = false;
    QString type, urlText, name;
    while (!file.atEnd()) {
        // Lines are read up to 64 KiB each. Only keys in [Desktop Entry] count, comments and lines
        // without a key before '=' are skipped, and a repeated key keeps its last value.
        const QString line = QString::fromUtf8(file.readLine(64 * 1024)).trimmed();
        if (line.startsWith(u'[')) {
            inEntry = line == u"[Desktop Entry]"_s;
            continue;
        }
        if (!inEntry || line.startsWith(u'#'))
            continue;
        const qsizetype eq = line.indexOf(u'=');
        if (eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        // Keys match exactly, so localized keys such as Name[de] are not read.
        if (key == u"Type"_s)
            type = value;
        else if (key == u"URL"_s)
            urlText = value;
        else if (key == u"Name"_s)
            name = value;
    }
    if (type != u"Link"_s || urlText.isEmpty()) {
        logLine(formatString(u"Can not find a value for the key \"URL\" in file \"%@\""_s, {path}));
        return std::nullopt;
    }
    const auto url = urlFromString(urlText);
    if (!url || !validateURL(*url)) {
        logLine(formatString(u"Can not create a url from value \"%@\" in file \"%@\""_s, {urlText, path}));
        return std::nullopt;
    }
    if (name.isEmpty()) {
        logLine(
            formatString(u"Can not get resource value for NSURLLocalizedNameKey in file \"%@\""_s, {path}));
        // Without a Name, the file name minus its last suffix becomes the title: News.site.desktop
        // gives News.site.
        name = QFileInfo(path).completeBaseName();
    }
    return std::pair{*url, name};
}

std::optional<LinkBatch> urlsFromPasteboard(const QMimeData* data)
{
    if (!data)
        return std::nullopt;
    const QString ownType = QString::fromUtf16(UrlsWithTitlesMimeType);
    if (data->hasFormat(ownType)) {
        // A list that yields no URLs falls through to the other formats.
        if (auto batch = fromOwnList(data->data(ownType)); batch && !batch->urls.isEmpty())
            return batch;
    }
    if (data->hasUrls()) {
        const QList<QUrl> all = data->urls();
        QList<QUrl> files, links;
        for (const QUrl& url : all)
            (url.isLocalFile() ? files : links) << url;
        // Any local file sends the drop through fromFiles, and the web links of the same URL list
        // are not read from it.
        if (!files.isEmpty())
            return fromFiles(data, files);
        LinkBatch batch;
        for (const QUrl& url : links) {
            if (validateURL(url))
                batch.urls << url;
            else
                logLine(formatString(u"Invalid URL: %@"_s, {url.toString()}));
        }
        if (!batch.urls.isEmpty()) {
            // One link with the browser's title beside it.
            if (batch.urls.size() == 1 && data->hasFormat(MozUrl)) {
                const QStringList lines = decodeMozUrl(data->data(MozUrl)).split(u'\n');
                // Line two of text/x-moz-url is the title, used only when not blank.
                if (lines.size() >= 2 && !lines.at(1).trimmed().isEmpty())
                    batch.titles = {lines.at(1).trimmed()};
            }
            return batch;
        }
    }
    if (data->hasFormat(MozUrl)) {
        const QStringList lines = decodeMozUrl(data->data(MozUrl)).split(u'\n');
        LinkBatch batch;
        QStringList titles;
        for (qsizetype i = 0; i < lines.size(); i += 2) {
            const QString line = lines.at(i).trimmed();
            if (line.isEmpty())
                continue;
            auto url = convertLogged(line);
            if (!url || !validateURL(*url))
                continue;
            batch.urls << *url;
            titles << (i + 1 < lines.size() ? lines.at(i + 1).trimmed() : QString());
        }
        if (!batch.urls.isEmpty()) {
            if (!titles.contains(QString()))
                batch.titles = titles;
            return batch;
        }
    }
    // Plain text is tried last.
    if (data->hasText())
        return fromPlainText(data->text());
    return std::nullopt;
}

} // namespace quillfold
