/*
 * Checks the entities' own rules: defaults set on insert, the orders a box sorts its bookmarks in,
 * subtitles chosen by code, tags set from strings, box icons by colour, favicon downloads started
 * by URL changes, fixed identities, property fingerprints, content score, the preferred
 * application read from XDG files, and the image resources. The fixture opens a context and
 * inserts one unsaved box; bookmark() adds bookmarks to it with an optional label and manual sort
 * index, and titlesSortedBy sets the box's sort key and direction before reading its sorted
 * bookmarks. Settings and the clock are set before inserts whose rules read them.
 */
#include "ModelTestSupport.h"

#include "base/Clock.h"
#include "base/Log.h"
#include "base/Text.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>

using namespace Qt::StringLiterals;
using namespace quillfold;
using namespace quillfold::test;

namespace {

// Fixture for entity rules; m_box is unsaved and undo stays on, so inserts in a test are undoable.
class EntitiesTest : public ModelTest
{
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        m_context = openContext();
        m_box = m_context->insert<Box>();
    }

    // A label of 0 is skipped rather than set, so unlabelled bookmarks never call setLabel;
    // sortIndex goes through the generic key setter.
    Bookmark* bookmark(const QString& title, int label = 0, qint64 sortIndex = 0)
    {
        auto* b = m_context->insert<Bookmark>();
        b->setTitle(title);
        b->setBox(m_box);
        if (label)
            b->setLabel(label);
        b->setValue(u"sortIndex"_s, sortIndex);
        return b;
    }

    // Leaves the box with the given key and direction set, so each call changes state for later
    // calls.
    QStringList titlesSortedBy(int key, bool ascending)
    {
        m_box->setBookmarksSortKey(key);
        m_box->setBookmarksSortAscending(ascending);
        QStringList titles;
        for (Bookmark* b : m_box->sortedBookmarks())
            titles << b->title();
        return titles;
    }

    std::unique_ptr<ObjectContext> m_context;
    Box* m_box = nullptr;
};

TEST_F(EntitiesTest, InsertRulesFillDefaults)
{
    settings().setInteger(u"DefaultBoxColor"_s, 3);
    settings().setInteger(u"DefaultSmartBoxColor"_s, 4);
    settings().setInteger(u"BookmarksSubTitle"_s, 5);
    const QDateTime now(QDate(2026, 3, 31), QTime(15, 30), QTimeZone::utc());
    // The clock is fixed so creation and modification dates equal now exactly.
    ScopedClock clock(now);

    auto* box = m_context->insert<Box>();
    EXPECT_EQ(box->name(), u"New Box"_s);
    EXPECT_EQ(box->boxColor(), 3);
    // Colour 3 from the setting maps to CubeC, in line with the colour mapping tested in BoxIcons.
    EXPECT_EQ(box->icon(), u"CubeC"_s);
    EXPECT_EQ(box->bookmarksSortKey(), 1);
    EXPECT_TRUE(box->bookmarksSortAscending());
    EXPECT_EQ(box->bookmarksSubTitle().toInt(), 5);
    EXPECT_TRUE(box->isEditable());
    EXPECT_EQ(box->dateCreated(), now);
    EXPECT_EQ(box->dateModified(), now);
    EXPECT_EQ(box->uuid().size(), 36);

    auto* smart = m_context->insert<SmartBox>();
    EXPECT_EQ(smart->boxColor(), 4);
    EXPECT_EQ(smart->predicateFormat(), u"TRUEPREDICATE"_s);
    EXPECT_TRUE(smart->isObserving());

    auto* shared = m_context->insert<SharedBox>();
    // A shared box takes colour 7 and sort key 2 whatever the settings say.
    EXPECT_EQ(shared->boxColor(), 7);
    EXPECT_EQ(shared->bookmarksSortKey(), 2);

    auto* inbox = m_context->insert<Inbox>();
    EXPECT_EQ(inbox->uuid(), FixedIdentity::Inbox);
    EXPECT_FALSE(inbox->isEditable());
    EXPECT_FALSE(inbox->bookmarksSortAscending());

    auto* group = m_context->insert<Group>();
    EXPECT_FALSE(group->isEditable());
    EXPECT_FALSE(group->isSelectable());
    EXPECT_TRUE(group->isGroupRowStyle());

    Bookmark* b = bookmark(u"x"_s);
    EXPECT_TRUE(b->icon());
    EXPECT_EQ(b->icon()->bookmark(), b);
    EXPECT_FALSE(b->icon()->hasSiteIcon());
    // The smart creation date is the insert time with its time part dropped.
    EXPECT_EQ(b->smartDateCreated(), dateWithoutTime(now));
    // The insert rules register nothing to undo but the insertions.
    m_context->processPendingChanges();
    // Undoing the insert removes both the bookmark and the icon its insert rule created.
    m_context->undo();
    EXPECT_TRUE(b->isDeleted());
    EXPECT_TRUE(b->icon() == nullptr || b->icon()->isDeleted());
}

// Title order compares case-insensitively and numbers by value, so "item 2" comes before "Item
// 10".
TEST_F(EntitiesTest, SortOrders)
{
    bookmark(u"Item 10"_s, 2, 3);
    bookmark(u"item 2"_s, 0, 1);
    bookmark(u"Apple"_s, 2, 2);
    bookmark(u"Zebra"_s, 1, 0);

    EXPECT_EQ(titlesSortedBy(1, true), (QStringList{u"Apple"_s, u"item 2"_s, u"Item 10"_s, u"Zebra"_s}));
    EXPECT_EQ(titlesSortedBy(1, false), (QStringList{u"Zebra"_s, u"Item 10"_s, u"item 2"_s, u"Apple"_s}));
    // Manual order ignores the direction, for 0 and for unknown keys.
    for (int key : {0, 9}) {
        // Order follows sortIndex: Zebra 0, item 2 1, Apple 2, Item 10 3.
        EXPECT_EQ(titlesSortedBy(key, false), (QStringList{u"Zebra"_s, u"item 2"_s, u"Apple"_s, u"Item 10"_s}))
            << key;
    }
    // Labelled first, labels ascending, equal labels by title descending.
    EXPECT_EQ(titlesSortedBy(7, true), (QStringList{u"Zebra"_s, u"Item 10"_s, u"Apple"_s, u"item 2"_s}));
}

// Sort key 5 orders by tags; the untagged bookmark stays last in both directions.
TEST_F(EntitiesTest, SortByTagsPutsTaggedFirst)
{
    bookmark(u"none"_s);
    bookmark(u"beta"_s)->setTagStrings({u"b"_s});
    bookmark(u"alpha"_s)->setTagStrings({u"a10"_s, u"A2"_s});
    EXPECT_EQ(titlesSortedBy(5, true), (QStringList{u"alpha"_s, u"beta"_s, u"none"_s}));
    EXPECT_EQ(titlesSortedBy(5, false), (QStringList{u"beta"_s, u"alpha"_s, u"none"_s}));
}

TEST_F(EntitiesTest, SubTitles)
{
    // Relative dates are off so date subtitles are fixed strings.
    settings().setBool(u"UseRelativeDates"_s, false);
    Bookmark* b = bookmark(u"t"_s);
    b->setUrl(QUrl(u"https://example.com/a"_s));
    b->setNote(u"a note"_s);
    struct Case
    {
        int code;
        QString expected;
    };
    // Code 2 with no tags gives an empty string, the unknown 4711 a null string, while 0 and 42
    // both fall back to the note.
    const Case untagged[] = {
        {1, u"https://example.com/a"_s}, {2, u""_s},          {4, u"Last Visited: never"_s},
        {5, u"Visits: 0"_s},             {4711, QString()},   {0, u"a note"_s},
        {42, u"a note"_s},
    };
    for (const Case& c : untagged)
        EXPECT_EQ(b->subTitle(c.code), c.expected) << c.code;
    b->setTagStrings({u"zeta"_s, u"Alpha"_s, u"beta"_s});
    // Tags are listed sorted case-insensitively, so Alpha precedes beta.
    EXPECT_EQ(b->subTitle(2), u"Tags: Alpha, beta, zeta"_s);
    EXPECT_EQ(b->sortedTagsAsString(), u"Alpha,beta,zeta"_s);
    EXPECT_TRUE(b->subTitle(3).startsWith(u"Created: "_s));
    b->incrementVisits();
    EXPECT_EQ(b->subTitle(5), u"Visits: 1"_s);
    EXPECT_NE(b->subTitle(4), u"Last Visited: never"_s);
}

TEST_F(EntitiesTest, SetTagStrings)
{
    Bookmark* b = bookmark(u"t"_s);
    // Tag strings are case-sensitive, so Work and work are two tags, and the empty string is
    // dropped.
    b->setTagStrings({u"Work"_s, u"work"_s, u""_s});
    ASSERT_TRUE(m_context->save().ok());
    EXPECT_EQ(b->tags().size(), 2);
    EXPECT_EQ(Queries(*m_context).totalTagsCount(), 2);

    m_context->processPendingChanges();
    // The same set in another order changes nothing.
    b->setTagStrings({u"work"_s, u"Work"_s});
    EXPECT_FALSE(b->hasChanges());

    // Another bookmark reuses the stored tag.
    Bookmark* other = bookmark(u"u"_s);
    other->setTagStrings({u"Work"_s});
    ASSERT_TRUE(m_context->save().ok());
    EXPECT_EQ(Queries(*m_context).totalTagsCount(), 2);

    b->setTagStrings({});
    ASSERT_TRUE(m_context->save().ok());
    EXPECT_TRUE(b->tags().isEmpty());
    EXPECT_EQ(b->tagged(), 0);
    // "work" lost its last bookmark and went; "Work" stays with the other one.
    EXPECT_EQ(*Queries(*m_context).fetchDistinctTagStrings(), QStringList{u"Work"_s});
}

// Colours 0 and 1 both give CubeA, and 12, beyond the cubes, falls back to CubeA; an inbox ignores
// its colour.
TEST_F(EntitiesTest, BoxIcons)
{
    struct Case
    {
        int color;
        QString icon;
    };
    for (const Case& c : {Case{0, u"CubeA"_s}, Case{1, u"CubeA"_s}, Case{2, u"CubeB"_s}, Case{8, u"CubeH"_s},
                          Case{12, u"CubeA"_s}}) {
        m_box->setBoxColor(c.color);
        EXPECT_EQ(m_box->icon(), c.icon) << c.color;
    }
    auto* inbox = m_context->insert<Inbox>();
    inbox->setBoxColor(5);
    EXPECT_EQ(inbox->icon(), u"Inbox"_s);
}

// Only an http or https URL that differs from the current one starts a download, and only while
// LoadFavicons is on; deleting a loading bookmark cancels by its UUID.
TEST_F(EntitiesTest, UrlSetterStartsIconDownloadsOnlyForNewHttpAddresses)
{
    RecordingDownloader downloader;
    m_context->setFaviconDownloader(&downloader);
    settings().setBool(u"LoadFavicons"_s, true);
    Bookmark* b = bookmark(u"x"_s);
    b->setUrl(QUrl(u"https://example.com/page"_s));
    EXPECT_EQ(downloader.requested.size(), 1);
    EXPECT_TRUE(b->isLoading());
    EXPECT_EQ(b->smartURLString(), u"https://example.com/page"_s);

    b->faviconDidLoad(QByteArray("PNG"));
    EXPECT_FALSE(b->isLoading());
    EXPECT_TRUE(b->icon()->hasSiteIcon());
    b->setUrl(QUrl(u"https://example.com/page"_s));
    // Setting the same URL again starts no second download.
    EXPECT_EQ(downloader.requested.size(), 1);

    for (const QString& url : {u"file:///home/me/notes.txt"_s, u"ftp://example.com/file"_s}) {
        b->setUrl(QUrl(url));
        EXPECT_EQ(downloader.requested.size(), 1) << url.toStdString();
    }
    settings().setBool(u"LoadFavicons"_s, false);
    b->setUrl(QUrl(u"https://other.example/"_s));
    EXPECT_EQ(downloader.requested.size(), 1);

    // A deleted bookmark's running download is cancelled.
    settings().setBool(u"LoadFavicons"_s, true);
    b->setUrl(QUrl(u"https://third.example/"_s));
    ASSERT_TRUE(b->isLoading());
    b->deleteObject();
    EXPECT_EQ(downloader.cancelled, QStringList{b->uuid()});
}

TEST_F(EntitiesTest, IconUpdatesAreNeverUndoable)
{
    Bookmark* b = bookmark(u"x"_s);
    // Clearing the history first makes canUndo show that the icon update added no step.
    m_context->disableUndo();
    m_context->enableUndo();
    b->faviconDidLoad({});
    EXPECT_FALSE(m_context->canUndo());
    EXPECT_FALSE(b->icon()->hasSiteIcon());
}

// A tag's uuid reads as its string and a service's as its identifier, and the all-bookmarks box
// keeps its fixed UUID; writing uuid directly is ignored.
TEST_F(EntitiesTest, IdentitiesThatReadDifferently)
{
    auto* tag = m_context->insert<Tag>();
    tag->setString(u"news"_s);
    tag->setValue(u"uuid"_s, u"ignored"_s);
    EXPECT_EQ(tag->value(u"uuid"_s).toString(), u"news"_s);

    auto* service = m_context->insert<Service>();
    service->setValue(u"identifier"_s, u"pinboard"_s);
    service->setValue(u"uuid"_s, u"ignored"_s);
    EXPECT_EQ(service->value(u"uuid"_s).toString(), u"pinboard"_s);

    auto* all = m_context->insert<AllBookmarksBox>();
    all->setValue(u"uuid"_s, u"ignored"_s);
    EXPECT_EQ(all->uuid(), FixedIdentity::AllBookmarksBox);
    EXPECT_EQ(all->value(u"uuid"_s).toString(), FixedIdentity::AllBookmarksBox);
}

TEST_F(EntitiesTest, Fingerprints)
{
    auto* group = m_context->insert<Group>();
    group->setValue(u"identifier"_s, u"g"_s);
    auto makeSmart = [&] {
        auto* s = m_context->insert<SmartBox>();
        s->setName(u"Untagged"_s);
        s->setParent(group);
        s->setPredicate(predicate::Predicate::parse(u"tags.@count == 0").value());
        return s;
    };
    // Two separately inserted smart boxes with the same properties hash equal, so the hash depends
    // on properties, not on object identity.
    EXPECT_EQ(makeSmart()->propertyHash(), makeSmart()->propertyHash());

    Bookmark* b = bookmark(u"Title"_s);
    b->setUrl(QUrl(u"https://example.com/"_s));
    m_box->setValue(u"uuid"_s, u"BOX"_s);
    const quint64 before = b->propertyHash();
    b->setNote(u"n"_s);
    EXPECT_NE(b->propertyHash(), before);
    EXPECT_EQ(b->propertyHashString(), QString::number(b->propertyHash()));
    // Fixed across processes: the value is an identity in stored data.
    b->setNote({});
    // With an empty note the hash is the title's hash with halves swapped, XORed with the hashes
    // of the URL, the empty note and the box UUID BOX.
    EXPECT_EQ(b->propertyHash(), swapHalves(stableHash(u"Title"_s)) ^ stableHash(u"https://example.com/"_s) ^
                                     stableHash(u""_s) ^ stableHash(u"BOX"_s));
}

TEST_F(EntitiesTest, ContentScoreAndDictionary)
{
    Bookmark* b = bookmark(u"T"_s);
    b->setUrl(QUrl(u"https://example.com/"_s));
    b->setNote(u"0123456789"_s);
    b->setTagStrings({u"a"_s, u"b"_s});
    b->incrementVisits();
    EXPECT_DOUBLE_EQ(b->contentScore(), 1 + 1 + 0.1 + 1.0 + 0.1);
    const QVariantMap dict = b->dictionaryRepresentation();
    // The dictionary holds 14 keys, including favicon.
    EXPECT_EQ(dict.size(), 14);
    EXPECT_EQ(dict.value(u"title"_s).toString(), u"T"_s);
    EXPECT_TRUE(dict.contains(u"favicon"_s));
}

} // namespace

namespace {

// The preferred application falls back to the https scheme handler read from isolated XDG files;
// an explicit choice overrides it until cleared, and a missing file is logged and ignored.
TEST_F(EntitiesTest, PreferredApplicationFallsBackToTheSchemeHandler)
{
    QTemporaryDir xdg;
    const QString apps = xdg.filePath(u"data/applications"_s);
    QDir().mkpath(apps);
    QDir().mkpath(xdg.filePath(u"config"_s));
    auto write = [](const QString& path, const QByteArray& text) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    };
    write(apps + u"/web-browser.desktop"_s, "[Desktop Entry]\nType=Application\nName=Browser\nExec=browser %u\n");
    write(apps + u"/mail.desktop"_s, "[Desktop Entry]\nType=Application\nName=Mail\nExec=mail %u\n");
    // The default list names a missing entry before web-browser.desktop, and the added association
    // names mail; the expected result shows the missing entry is skipped and the default wins.
    write(xdg.filePath(u"config/mimeapps.list"_s),
          "[Added Associations]\nx-scheme-handler/https=mail.desktop;\n"
          "[Default Applications]\nx-scheme-handler/https=missing.desktop;web-browser.desktop;\n");
    // All four XDG variables point into the temporary directory so no system or user files take
    // part.
    qputenv("XDG_CONFIG_HOME", xdg.filePath(u"config"_s).toUtf8());
    qputenv("XDG_DATA_HOME", xdg.filePath(u"data"_s).toUtf8());
    qputenv("XDG_DATA_DIRS", xdg.filePath(u"none"_s).toUtf8());
    qputenv("XDG_CONFIG_DIRS", xdg.filePath(u"none"_s).toUtf8());

    Bookmark* b = bookmark(u"x"_s);
    // Without a URL there is no scheme to look up, so the result is empty.
    EXPECT_EQ(b->preferredApplicationURL(), QString());
    b->setUrl(QUrl(u"https://example.com/"_s));
    EXPECT_EQ(b->preferredApplicationURL(), apps + u"/web-browser.desktop"_s);

    b->setPreferredApplicationURL(apps + u"/mail.desktop"_s);
    EXPECT_EQ(b->preferredApplicationURL(), apps + u"/mail.desktop"_s);
    LogCapture log;
    b->setPreferredApplicationURL(xdg.filePath(u"nothing.desktop"_s));
    EXPECT_TRUE(log.containsSubstring(u"Error creating bookmark: "_s));
    // The failed setter logged an error and left the earlier choice in place.
    EXPECT_EQ(b->preferredApplicationURL(), apps + u"/mail.desktop"_s);
    b->setPreferredApplicationURL({});
    EXPECT_EQ(b->preferredApplicationURL(), apps + u"/web-browser.desktop"_s);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS"})
        qunsetenv(name);
}

// Each named image has an SVG file in the resources directory.
TEST_F(EntitiesTest, EveryNamedImageIsDrawn)
{
    QStringList names{ImageName::Inbox, ImageName::Favicon};
    for (int color = 0; color <= 9; ++color)
        names << ImageName::cube(color);
    names.removeDuplicates();
    // Duplicates are removed first so each file is opened once; the ten names left are all
    // checked.
    EXPECT_EQ(names.size(), 10);
    for (const QString& name : names) {
        QFile f(QStringLiteral(QUILLFOLD_RESOURCES_DIR "/images/") + name + u".svg"_s);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
        EXPECT_TRUE(f.readAll().contains("<svg xmlns=\"http://www.w3.org/2000/svg\"")) << name.toStdString();
    }
}

} // namespace
