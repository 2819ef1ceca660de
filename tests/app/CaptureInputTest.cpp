/*
 * Tests how dropped or pasted data becomes a batch of links, and how the desktop entry and
 * URL-scheme handler are written. The first test runs a table of QMimeData fillings through
 * urlsFromPasteboard, checking which format is used when several are present and that titles come
 * back only when every link has one. The second points the XDG data and config directories at a
 * temporary directory, then checks ensureUserEntry's result for a fresh, unchanged and moved
 * program, and checks that the scheme handler is claimed only when mimeapps.list names none.
 */
#include "../model/ModelTestSupport.h"

#include "app/DesktopEntry.h"
#include "app/Pasteboard.h"
#include "base/Log.h"
#include "base/Text.h"

#include <QFile>
#include <QMimeData>
#include <QTemporaryDir>

using namespace Qt::StringLiterals;
using namespace quillfold;

namespace {

// Renders each URL through absoluteString so expectations can be written as plain strings.
QStringList texts(const QList<QUrl>& urls)
{
    QStringList list;
    for (const QUrl& u : urls)
        list << absoluteString(u);
    return list;
}

void writeFile(const QString& path, const QByteArray& text)
{
    QFile f(path);
    // An ASSERT inside a helper returns only from the helper; the calling test carries on.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
}

// What each drop format gives: the links and, when every link has one, the titles.
TEST(UrlsFromPasteboard, EachFormat)
{
    QTemporaryDir dir;
    const QString linkFile = dir.filePath(u"Example Site.desktop"_s);
    // A Link entry whose URL and Name are expected back as the link and its title.
    writeFile(linkFile, "[Desktop Entry]\nType=Link\nName=Example Site\nURL=https://example.org/site\n");
    const QString appFile = dir.filePath(u"editor.desktop"_s);
    // An Application entry carries no URL and is expected to yield no batch.
    writeFile(appFile, "[Desktop Entry]\nType=Application\nName=Editor\nExec=editor\n");

    struct Case
    {
        const char* name;
        std::function<void(QMimeData&)> fill;
        QStringList urls;
        QStringList titles;
    };
    // The application's own MIME type, filled below with a JSON pair of arrays: URLs first, then
    // titles.
    const QString own = QString::fromUtf16(UrlsWithTitlesMimeType);
    const QList<Case> cases = {
        {"our own list with titles",
         [&](QMimeData& d) {
             d.setData(own, R"([["https://a.example/","https://b.example/"],["A","B"]])");
             // Plain text is set alongside to show it is ignored when the application's own format
             // is present.
             d.setText(u"https://ignored.example/"_s);
         },
         {u"https://a.example/"_s, u"https://b.example/"_s},
         {u"A"_s, u"B"_s}},
        {"uri list",
         [](QMimeData& d) {
             d.setUrls({QUrl(u"https://a.example/"_s), QUrl(u"https://b.example/x"_s)});
         },
         {u"https://a.example/"_s, u"https://b.example/x"_s},
         {}},
        {"one link with the browser's title",
         [](QMimeData& d) {
             d.setUrls({QUrl(u"https://a.example/"_s)});
             // text/x-moz-url is given as UTF-16 here, URL on one line and title on the next;
             // size() * 2 gives the byte length, so these 25 characters become 50 bytes.
             QString moz = u"https://a.example/\nPage A"_s;
             d.setData(u"text/x-moz-url"_s,
                       QByteArray(reinterpret_cast<const char*>(moz.utf16()), moz.size() * 2));
         },
         {u"https://a.example/"_s},
         {u"Page A"_s}},
        {"x-moz-url alone",
         [](QMimeData& d) { d.setData(u"text/x-moz-url"_s, "https://a.example/\nA\nhttps://b.example/\nB"); },
         {u"https://a.example/"_s, u"https://b.example/"_s},
         {u"A"_s, u"B"_s}},
        {"plain text, invalid lines dropped",
         [](QMimeData& d) { d.setText(u"https://a.example/\nnot a link\nmailto:me@example.org\n"_s); },
         {u"https://a.example/"_s},
         {}},
        {"a .desktop link file from the file manager",
         [&](QMimeData& d) { d.setUrls({QUrl::fromLocalFile(linkFile)}); },
         {u"https://example.org/site"_s},
         {u"Example Site"_s}},
        {"a file that is no link", [&](QMimeData& d) { d.setUrls({QUrl::fromLocalFile(appFile)}); }, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QMimeData data;
        c.fill(data);
        LogCapture log;
        const auto batch = urlsFromPasteboard(&data);
        // An empty expectation means no batch at all, not an empty batch.
        if (c.urls.isEmpty()) {
            EXPECT_FALSE(batch.has_value());
            continue;
        }
        ASSERT_TRUE(batch.has_value());
        EXPECT_EQ(texts(batch->urls), c.urls);
        // Titles are expected empty whenever some link lacks one, as in the uri-list and
        // plain-text cases.
        EXPECT_EQ(batch->titles, c.titles);
    }
}

TEST(DesktopEntry, WritesItsEntryAndClaimsOnlyAnUnclaimedScheme)
{
    QTemporaryDir dir;
    // The XDG variables are saved and later restored, so the entry and mimeapps.list are written
    // inside the temporary directory.
    const QByteArray savedData = qgetenv("XDG_DATA_HOME"), savedConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_DATA_HOME", dir.filePath(u"data"_s).toUtf8());
    qputenv("XDG_CONFIG_HOME", dir.filePath(u"config"_s).toUtf8());

    // The space in the path checks that executableOfEntry reads back the exact program path that
    // was written.
    const QString program = dir.filePath(u"my build/quillfold"_s);
    EXPECT_TRUE(DesktopEntry::ensureUserEntry(program));
    EXPECT_EQ(DesktopEntry::executableOfEntry(DesktopEntry::userEntryPath()), program);
    // ensureUserEntry returns true only when it wrote something: the same program again gives
    // false, a moved program gives true.
    EXPECT_FALSE(DesktopEntry::ensureUserEntry(program)); // up to date
    EXPECT_TRUE(DesktopEntry::ensureUserEntry(dir.filePath(u"other/quillfold"_s)));

    // Another handler set by the user stays.
    QDir().mkpath(dir.filePath(u"config"_s));
    writeFile(dir.filePath(u"config/mimeapps.list"_s),
              "[Added Associations]\ntext/html=browser.desktop;\n\n[Default Applications]\n"
              "x-scheme-handler/quillfold-app=other.desktop;\n");
    EXPECT_EQ(DesktopEntry::defaultSchemeHandler(), u"other.desktop"_s);
    // A default already set to another handler is left in place and the call returns false.
    EXPECT_FALSE(DesktopEntry::registerSchemeHandlerIfUnset());
    // None set: ours, with the other groups kept.
    writeFile(dir.filePath(u"config/mimeapps.list"_s), "[Added Associations]\ntext/html=browser.desktop;\n");
    EXPECT_TRUE(DesktopEntry::registerSchemeHandlerIfUnset());
    EXPECT_EQ(DesktopEntry::defaultSchemeHandler(), u"quillfold.desktop"_s);
    QFile list(dir.filePath(u"config/mimeapps.list"_s));
    ASSERT_TRUE(list.open(QIODevice::ReadOnly));
    // Writing our default keeps the file's other groups, shown by the text/html association
    // surviving.
    EXPECT_TRUE(list.readAll().contains("text/html=browser.desktop;"));

    qputenv("XDG_DATA_HOME", savedData);
    qputenv("XDG_CONFIG_HOME", savedConfig);
}

} // namespace
