/*
 * Drives the real MainWindow and AppDelegate over a real store, offscreen, covering the source
 * list, the paged bookmark list, selection restore, drops, the add panel and sheet, the search
 * field and the preferences sheet. SetUp points XDG_CONFIG_HOME at the test folder, installs a
 * recording hot key backend and turns off the session bus and desktop entry before the app starts.
 * Helpers insert objects straight into the context; the window sees them after
 * processPendingChanges or a save, and a second Store stands in for another process, picked up by
 * storeWatcher()->poll(). SearchFieldTest adds a fixed set of bookmarks for the search cases.
 */
#include "../app/AppTestSupport.h"

#include "app/Pasteboard.h"
#include "app/StoreWatcher.h"
#include "app/platform/KLLoginItem.h"
#include "base/Log.h"
#include "base/Settings.h"
#include "base/Text.h"
#include "model/SmartBox.h"
#include "ui/AddBookmarkSheet.h"
#include "ui/BookmarkListModel.h"
#include "ui/DesktopUi.h"
#include "ui/MainWindow.h"
#include "ui/ModifyAndAddWindowController.h"
#include "ui/PreferencesSheet.h"
#include "ui/SourceListModel.h"
#include "ui/SyncMenu.h"
#include "ui/SyncPreferencesTab.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeySequenceEdit>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <QTreeView>

using namespace Qt::StringLiterals;
using namespace quillfold;
using namespace quillfold::test;

namespace {

// The real window over a real store, offscreen.
class MainWindowTest : public ModelTest
{
protected:
    // The order matters: the config folder is set before the app is built, the hot key center is
    // handed over before awakeFromNib, the window is attached to the controller before
    // awakeFromNib runs, and the source list is loaded after it. m_context is read last, from the
    // store the app opened.
    void SetUp() override
    {
        ModelTest::SetUp();
        // The previous value is kept so TearDown can restore it for later tests in the same
        // process.
        m_savedConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", m_dir.filePath(u"config"_s).toUtf8());
        m_center = std::make_unique<PTHotKeyCenter>(std::make_unique<RecordingHotKeyBackend>());
        m_app = std::make_unique<AppDelegate>(m_ui, AppDelegate::LaunchState{true, true});
        m_app->setHotKeyCenter(m_center.get());
        m_app->setRegistersOnSessionBus(false);
        m_app->setInstallsDesktopEntry(false);
        ASSERT_TRUE(m_app->store().managedObjectContext());
        m_window = std::make_unique<MainWindow>(*m_app);
        m_app->windowController().setView(m_window.get());
        ASSERT_TRUE(m_app->awakeFromNib());
        m_window->loadSourceList();
        m_context = m_app->store().managedObjectContext();
    }
    // The source list as the user sees it: groups unindented, their rows indented.
    QStringList sourceRows()
    {
        // Only two levels are walked: group rows, then each group's rows prefixed with two spaces,
        // matching the expectations below.
        QStringList rows;
        SourceListModel* model = m_window->sourceListModel();
        for (int g = 0; g < model->rowCount(); ++g) {
            const QModelIndex group = model->index(g, 0);
            rows << group.data().toString();
            for (int r = 0; r < model->rowCount(group); ++r)
                rows << u"  "_s + model->index(r, 0, group).data().toString();
        }
        return rows;
    }
    Box* addBox(const QString& name, qint64 sortIndex)
    {
        // Not saved; callers save or call processPendingChanges before the window sees the box.
        // sortIndex orders boxes within the Boxes group.
        auto* box = m_context->insert<Box>();
        box->setName(name);
        box->setParent(Queries(*m_context).fetchBoxesGroup());
        box->setSortIndex(sortIndex);
        return box;
    }
    Bookmark* addBookmark(Box* box, const QString& title)
    {
        auto* b = m_context->insert<Bookmark>();
        b->setBox(box);
        b->setUrl(QUrl(u"https://example.org/"_s + title));
        b->setTitle(title);
        return b;
    }
    // Clicks a row of the source list, as the user selects a box.
    void clickSource(const BaseNode* node)
    {
        // The row is scrolled into view first so its visual rectangle lies inside the viewport
        // where the click lands. The ASSERT returns only from this helper.
        QTreeView* view = m_window->sourceListView();
        const QModelIndex index = m_window->sourceListModel()->indexOf(node);
        ASSERT_TRUE(index.isValid());
        view->scrollTo(index);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(index).center());
    }
    void TearDown() override
    {
        // The window was built over the app, so it goes first; the environment is restored only
        // after both are gone.
        m_window.reset();
        m_app.reset();
        qputenv("XDG_CONFIG_HOME", m_savedConfig);
        ModelTest::TearDown();
    }
    QStringList listedTitles()
    {
        // Titles in the model's row order, read through the display role.
        QStringList titles;
        BookmarkListModel* model = m_window->listModel();
        for (int row = 0; row < model->rowCount(); ++row)
            titles << model->index(row).data().toString();
        return titles;
    }
    void addLinks(const QStringList& urls)
    {
        // Links go through the window controller's inbox path, not straight into the context.
        LinkBatch batch;
        for (const QString& u : urls)
            batch.urls << QUrl(u);
        m_app->windowController().addURLsToInbox(batch);
    }

    // Declared before m_app and passed to it by reference, so it is destroyed after the app.
    // m_center likewise outlives the app that holds its pointer.
    RecordingUi m_ui;
    std::unique_ptr<PTHotKeyCenter> m_center;
    std::unique_ptr<AppDelegate> m_app;
    std::unique_ptr<MainWindow> m_window;
    ObjectContext* m_context = nullptr;
    QByteArray m_savedConfig;
};

TEST_F(MainWindowTest, ListsTheInboxAndFollowsChangesAndRevealsABookmark)
{
    // A fresh store holds one welcome bookmark. The 450 zero-padded addresses run from 000 to 449,
    // so the list must show 451 rows, including the first and last, with no row loaded twice
    // across pages.
    EXPECT_EQ(listedTitles(), QStringList{u"Welcome to Quillfold"_s});
    // More rows than one page of loaded bookmarks.
    QStringList urls;
    for (int i = 0; i < 450; ++i)
        urls << u"https://example.org/%1"_s.arg(i, 3, 10, QChar(u'0'));
    addLinks(urls);
    QCoreApplication::processEvents();
    EXPECT_EQ(m_window->listModel()->rowCount(), 451);
    QStringList titles = listedTitles();
    EXPECT_TRUE(titles.contains(u"example.org/000"_s));
    EXPECT_TRUE(titles.contains(u"example.org/449"_s));
    EXPECT_EQ(titles.removeDuplicates(), 0);

    // A notification's click: the window shows and the bookmark's row is selected.
    Bookmark* target = Queries(*m_context).fetchBookmarkWithURL(QUrl(u"https://example.org/321"_s));
    ASSERT_TRUE(target);
    // The notification payload carries the bookmark's uuid under "bookmark_UUID"; an unknown uuid
    // is refused with false.
    EXPECT_TRUE(m_app->handleNotificationClick({{u"bookmark_UUID"_s, target->uuid()}}));
    EXPECT_TRUE(m_window->isMainWindowVisible());
    EXPECT_EQ(m_window->selectedBookmarkUUID(), target->uuid());
    EXPECT_FALSE(m_app->handleNotificationClick({{u"bookmark_UUID"_s, u"no-such-uuid"_s}}));

    // Deleted elsewhere in the program: the row goes.
    m_context->deleteObject(target);
    m_context->processPendingChanges();
    EXPECT_EQ(m_window->listModel()->rowCount(), 450);
    EXPECT_FALSE(listedTitles().contains(u"example.org/321"_s));
}

TEST_F(MainWindowTest, TheSourceListShowsTheBoxesAndSelectingOneListsItsBookmarks)
{
    // Two bookmarks in Work make the count column read 2, and Inbox is the default selection.
    Box* work = addBox(u"Work"_s, 1);
    addBookmark(work, u"Report"_s);
    addBookmark(work, u"Slides"_s);
    ASSERT_TRUE(m_app->store().saveAction().ok());
    EXPECT_EQ(sourceRows(),
              (QStringList{u"Boxes"_s, u"  Inbox"_s, u"  Work"_s, u"Smart Boxes"_s, u"  All Bookmarks"_s,
                           u"  Added Today"_s, u"  Visited Today"_s, u"  Untagged"_s}));
    SourceListModel* sources = m_window->sourceListModel();
    // Group rows are headers; boxes show their counts.
    EXPECT_FALSE(sources->flags(sources->index(0, 0)).testFlag(Qt::ItemIsSelectable));
    EXPECT_EQ(sources->indexOf(work, SourceListModel::CountColumn).data().toLongLong(), 2);
    EXPECT_EQ(m_window->selectedBox(), Queries(*m_context).fetchInbox());

    m_window->showMainWindow();
    clickSource(work);
    EXPECT_EQ(m_window->selectedBox(), work);
    QStringList titles = listedTitles();
    titles.sort();
    EXPECT_EQ(titles, (QStringList{u"Report"_s, u"Slides"_s}));
    // All Bookmarks through the same paged list, over every box.
    AllBookmarksBox* all = Queries(*m_context).fetchAllBookmarksBox();
    clickSource(all);
    EXPECT_EQ(m_window->listModel()->box(), all);
    titles = listedTitles();
    titles.sort();
    EXPECT_EQ(titles, (QStringList{u"Report"_s, u"Slides"_s, u"Welcome to Quillfold"_s}));

    // Revealing a bookmark switches the source to its box.
    Bookmark* slides = Queries(*m_context).fetchBookmarkWithURL(QUrl(u"https://example.org/Slides"_s));
    m_app->windowController().revealBookmark(slides);
    EXPECT_EQ(m_window->selectedBox(), work);
    EXPECT_EQ(m_window->selectedBookmarkUUID(), slides->uuid());

    // A box added above the selection: the list is rebuilt, the selection stays on Work,
    // and a new bookmark raises the count.
    addBox(u"Archive"_s, 1);
    work->setSortIndex(2);
    addBookmark(work, u"Notes"_s);
    m_context->processPendingChanges();
    EXPECT_EQ(sourceRows().mid(0, 4), (QStringList{u"Boxes"_s, u"  Inbox"_s, u"  Archive"_s, u"  Work"_s}));
    EXPECT_EQ(m_window->selectedBox(), work);
    EXPECT_EQ(m_window->listModel()->rowCount(), 3);
    EXPECT_EQ(sources->indexOf(work, SourceListModel::CountColumn).data().toLongLong(), 3);

    // The selected box deleted: back to the Inbox.
    m_context->deleteObject(work);
    m_context->processPendingChanges();
    EXPECT_FALSE(sourceRows().contains(u"  Work"_s));
    EXPECT_EQ(m_window->selectedBox(), Queries(*m_context).fetchInbox());
    EXPECT_EQ(listedTitles(), QStringList{u"Welcome to Quillfold"_s});
}

TEST_F(MainWindowTest, TheSelectedBoxIsRestoredAtTheNextStart)
{
    Box* work = addBox(u"Work"_s, 1);
    addBookmark(work, u"Report"_s);
    ASSERT_TRUE(m_app->store().saveAction().ok());
    m_window->sourceListModel()->reload();
    ASSERT_TRUE(m_window->selectBox(work));
    const QString workUUID = work->uuid();

    // The view is detached before the old window is replaced, so the controller never points at a
    // window being destroyed. Loading the source list restores the stored selection.
    auto restart = [this] {
        m_app->windowController().setView(nullptr);
        m_window = std::make_unique<MainWindow>(*m_app);
        m_app->windowController().setView(m_window.get());
        m_window->loadSourceList();
    };
    restart();
    ASSERT_TRUE(m_window->selectedBox());
    EXPECT_EQ(m_window->selectedBox()->uuid(), workUUID);
    EXPECT_EQ(listedTitles(), QStringList{u"Report"_s});
    // A box added above it meanwhile (by a sync, say) moves it down a row: still Work.
    addBox(u"Archive"_s, 1);
    Queries(*m_context).fetchBoxesNamed(u"Work"_s)->first()->setSortIndex(2);
    ASSERT_TRUE(m_app->store().saveAction().ok());
    restart();
    ASSERT_TRUE(m_window->selectedBox());
    EXPECT_EQ(m_window->selectedBox()->uuid(), workUUID);

    // What was archived, and what a damaged or stale value gives.
    const QString key = MainWindow::sourceListSelectionKey();
    // At this point the Boxes rows are Inbox, Archive, Work, and the Smart Boxes rows are All
    // Bookmarks, Added Today, Visited Today, Untagged. So [0,1] is Archive, yet the matching uuid
    // selects Work; [1,2] with an unknown uuid selects Visited Today; unreadable, group-only or
    // out-of-range values fall back to Inbox.
    const struct
    {
        QByteArray archived;
        QString expected;
    } cases[] = {
        // The uuid wins over a path that now points at the box added above it.
        {R"({"indexPath":[0,1],"uuid":")" + workUUID.toUtf8() + R"("})", u"Work"_s},
        {R"({"indexPath":[1,2],"uuid":"gone"})", u"Visited Today"_s}, // the path when the uuid is gone
        {"not json", u"Inbox"_s},
        {R"({"indexPath":[0]})", u"Inbox"_s},   // a group is not a box
        {R"({"indexPath":[7,7]})", u"Inbox"_s}, // past the end
    };
    for (const auto& c : cases) {
        settings().setValue(key, c.archived);
        restart();
        ASSERT_TRUE(m_window->selectedBox()) << c.archived.constData();
        EXPECT_EQ(m_window->selectedBox()->name(), c.expected) << c.archived.constData();
    }
}

// The command line adds a box and a bookmark while the program runs.
TEST_F(MainWindowTest, TheSourceListFollowsChangesOfAnotherProcess)
{
    {
        // The other store is scoped so it is saved and closed before the watcher polls; poll must
        // report the change.
        Store other;
        ObjectContext* c = other.managedObjectContext();
        ASSERT_TRUE(c);
        auto* box = c->insert<Box>();
        box->setName(u"From the CLI"_s);
        box->setParent(Queries(*c).fetchBoxesGroup());
        box->setSortIndex(1);
        auto* b = c->insert<Bookmark>();
        b->setBox(box);
        b->setUrl(QUrl(u"https://example.org/cli"_s));
        b->setTitle(u"CLI link"_s);
        ASSERT_TRUE(c->save().ok());
    }
    ASSERT_TRUE(m_app->storeWatcher()->poll());
    ASSERT_TRUE(sourceRows().contains(u"  From the CLI"_s));
    // Row 1 under the Boxes group, just after Inbox, is the box saved with sortIndex 1.
    Box* box = m_window->sourceListModel()->boxAt(
        m_window->sourceListModel()->index(1, 0, m_window->sourceListModel()->index(0, 0)));
    ASSERT_TRUE(box);
    ASSERT_TRUE(m_window->selectBox(box));
    EXPECT_EQ(listedTitles(), QStringList{u"CLI link"_s});
}

TEST_F(MainWindowTest, DropsOnTheWindow)
{
    m_window->showMainWindow();
    QMimeData data;
    // The text/x-moz-url format carries the address on the first line and the title on the second;
    // the drop adds it under that title.
    data.setData(u"text/x-moz-url"_s, "https://example.org/dropped\nDropped Page");
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton,
                          Qt::NoModifier);
    QApplication::sendEvent(m_window.get(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    // Copy is chosen out of the offered copy and link actions.
    EXPECT_EQ(enter.dropAction(), Qt::CopyAction);
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(m_window.get(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    QCoreApplication::processEvents();
    EXPECT_TRUE(listedTitles().contains(u"Dropped Page"_s));
    // Nothing readable: refused.
    QMimeData image;
    // Only image data, with nothing the window can read as a link, so the drag enter is refused.
    image.setData(u"image/png"_s, "png");
    QDragEnterEvent refused(QPoint(10, 10), Qt::CopyAction, &image, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(m_window.get(), &refused);
    EXPECT_FALSE(refused.isAccepted());
}

TEST_F(MainWindowTest, TheAddWindowStoresTitleNoteTagsAndBox)
{
    // A tag to offer and a second box to choose.
    Bookmark* welcome = Queries(*m_context).fetchBookmarkWithURL(QUrl(u"https://quillfold.org/"_s));
    // Tagging the welcome bookmark gives the tags pop-up exactly one tag to offer, and the new
    // Work box gives a second box to choose.
    welcome->setTagStrings({u"reading"_s});
    auto* box = m_context->insert<Box>();
    box->setName(u"Work"_s);
    box->setParent(Queries(*m_context).fetchBoxesGroup());
    ASSERT_TRUE(m_app->store().saveAction().ok());

    m_app->windowController().modifyAndAddURL(QUrl(u"https://example.org/panel"_s), u"Panel"_s);
    ModifyAndAddWindowController* panel = m_window->modifyAndAddWindow();
    ASSERT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->titleField()->text(), u"Panel"_s);
    // The tags pop-up: a header, then the tags; inserting twice keeps one.
    const QList<QAction*> items = panel->tagsPopUp()->menu()->actions();
    // A disabled header followed by the single tag. Triggering it twice leaves one token, so tags
    // are not duplicated.
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0]->text(), u"Insert Tag:"_s);
    EXPECT_FALSE(items[0]->isEnabled());
    items[1]->trigger();
    items[1]->trigger();
    EXPECT_EQ(panel->tokens(), QStringList{u"reading"_s});
    // Completion skips tags already entered: "reading, rea" offers nothing, while "new, rea"
    // offers "reading".
    panel->tagsField()->setText(u"reading, rea"_s);
    EXPECT_TRUE(panel->completionsForCurrentToken().isEmpty()); // "reading" is taken already
    panel->tagsField()->setText(u"new, rea"_s);
    EXPECT_EQ(panel->completionsForCurrentToken(), QStringList{u"reading"_s});

    // A box made meanwhile appears in the pop-up.
    auto* later = m_context->insert<Box>();
    later->setName(u"Later"_s);
    later->setParent(Queries(*m_context).fetchBoxesGroup());
    m_context->processPendingChanges();
    EXPECT_GE(panel->boxesPopUp()->findText(u"Later"_s), 0);

    const int work = panel->boxesPopUp()->findText(u"Work"_s);
    ASSERT_GE(work, 0);
    panel->boxesPopUp()->setCurrentIndex(work);
    // boxSelected is called directly, as a user's choice would run it.
    panel->boxSelected(work);
    panel->noteField()->setPlainText(u"line one\nline two"_s);
    panel->tagsField()->setText(u"new, reading"_s);
    panel->add();
    EXPECT_FALSE(panel->isVisible());
    Bookmark* added = Queries(*m_context).fetchBookmarkWithURL(QUrl(u"https://example.org/panel"_s));
    ASSERT_TRUE(added);
    EXPECT_EQ(added->title(), u"Panel"_s);
    // The two-line note is stored with its line break turned into a space. hasChanges being false
    // shows that add saved the context.
    EXPECT_EQ(added->note(), u"line one line two"_s);
    EXPECT_EQ(added->box(), box);
    QStringList tags;
    for (Tag* t : added->tags())
        tags << t->string();
    tags.sort();
    EXPECT_EQ(tags, (QStringList{u"new"_s, u"reading"_s}));
    EXPECT_FALSE(m_context->hasChanges());
    // The choice is kept for the next link.
    m_app->windowController().modifyAndAddURL(QUrl(u"https://example.org/next"_s), u"Next"_s);
    // The box chosen last is preselected for the next link; cancel closes the panel without adding
    // anything.
    EXPECT_EQ(panel->boxesPopUp()->currentText(), u"Work"_s);
    panel->cancel();
    EXPECT_FALSE(Queries(*m_context).fetchBookmarkWithURL(QUrl(u"https://example.org/next"_s)));
}

TEST_F(MainWindowTest, TheAddSheetNormalisesTheAddress)
{
    EXPECT_EQ(AddBookmarkSheet::normalizedURLText(u"example.org/path"_s), u"http://example.org/path"_s);
    EXPECT_EQ(AddBookmarkSheet::normalizedURLText(u"  https://example.org/ "_s), u"https://example.org/"_s);
    AddBookmarkSheet sheet(m_app->store(), nullptr);
    sheet.urlField()->setText(u"example.org/sheet"_s);
    // With no title given, the bookmark is called "New Bookmark" and goes to the Inbox.
    sheet.accept();
    Bookmark* added = Queries(*m_context).fetchBookmarkWithURL(QUrl(u"http://example.org/sheet"_s));
    ASSERT_TRUE(added);
    EXPECT_EQ(added->title(), u"New Bookmark"_s);
    EXPECT_EQ(added->box(), Queries(*m_context).fetchInbox());
}

} // namespace

namespace {

// The search field as the user drives it: typing, then the pause before the search runs.
class SearchFieldTest : public MainWindowTest
{
protected:
    void SetUp() override
    {
        MainWindowTest::SetUp();
        // Three Inbox bookmarks plus one in Work. Recipes matches "report" only through its
        // upper-case note, Holiday through its tags and address, and Board report is tagged
        // "reporting" but sits outside the Inbox.
        Box* inbox = Queries(*m_context).fetchInbox();
        Bookmark* a = addBookmark(inbox, u"Quarterly report"_s);
        a->setUrl(QUrl(u"https://example.org/q3"_s));
        a->setNote(u"numbers for the board"_s);
        Bookmark* b = addBookmark(inbox, u"Holiday"_s);
        b->setUrl(QUrl(u"https://travel.example.com/beach"_s));
        b->setTagStrings({u"summer"_s, u"family"_s});
        Bookmark* c = addBookmark(inbox, u"Recipes"_s);
        c->setNote(u"Grandma's REPORT card"_s);
        m_work = addBox(u"Work"_s, 1);
        addBookmark(m_work, u"Board report"_s)->setTagStrings({u"reporting"_s});
        ASSERT_TRUE(m_app->store().saveAction().ok());
        m_window->showMainWindow();
    }
    // Types into the field and waits for the list to settle.
    QStringList search(const QString& text)
    {
        // Selecting all and one Backspace clears the old text before typing. The wait of
        // SearchDelayMs plus 50 ms lets the delayed search run.
        QLineEdit* field = m_window->searchField();
        field->setFocus();
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
        QTest::qWait(MainWindow::SearchDelayMs + 50);
        QStringList titles = listedTitles();
        titles.sort();
        return titles;
    }
    // The category is the position of its action in the search category menu.
    void chooseCategory(int category) { m_window->searchCategoryMenu()->actions().at(category)->trigger(); }
    Box* m_work = nullptr;
};

TEST_F(SearchFieldTest, EachCategoryFindsWhatItShouldAndTheChoiceIsKept)
{
    EXPECT_EQ(m_window->searchField()->placeholderText(), u"Title, Note, URL, Tag (Ctrl+F)"_s);
    struct Case
    {
        int category;
        QString text;
        QStringList titles;
    };
    // Category 0 searches title, note, address and tag in any case; 1 title only; 2 note only; 3
    // address only; 4 tags only, where "UMM" matches "summer". Board report never appears because
    // only the Inbox is searched here.
    const QList<Case> cases = {
        {0, u"report"_s, {u"Quarterly report"_s, u"Recipes"_s}}, // title or note, any case
        {0, u"FAMILY"_s, {u"Holiday"_s}},                        // a tag
        {0, u"travel.example"_s, {u"Holiday"_s}},                // the address
        {1, u"report"_s, {u"Quarterly report"_s}},
        {2, u"report"_s, {u"Recipes"_s}},
        {2, u"holiday"_s, {}},
        {3, u"beach"_s, {u"Holiday"_s}},
        {3, u"report"_s, {}},
        {4, u"UMM"_s, {u"Holiday"_s}},
        {4, u"report"_s, {}},
    };
    for (const Case& c : cases) {
        chooseCategory(c.category);
        EXPECT_EQ(search(c.text), c.titles) << c.category << " " << c.text.toStdString();
    }
    // Switching the category searches again at once.
    EXPECT_EQ(search(u"report"_s), QStringList{});
    chooseCategory(1);
    EXPECT_EQ(listedTitles(), QStringList{u"Quarterly report"_s});
    EXPECT_EQ(m_window->searchField()->placeholderText(), u"Title (Ctrl+F)"_s);

    // The category survives a restart; the search text does not.
    EXPECT_EQ(Settings::standard().integerForKey(u"SearchCategory"_s), 1);
    m_window = std::make_unique<MainWindow>(*m_app);
    m_app->windowController().setView(m_window.get());
    m_window->loadSourceList();
    EXPECT_EQ(m_window->searchCategory(), 1);
    EXPECT_TRUE(m_window->searchField()->text().isEmpty());
    EXPECT_EQ(listedTitles().size(), 4);
}

TEST_F(SearchFieldTest, SearchesTheBoxOrAllBookmarksAndEscapeGoesBack)
{
    // Searching starts inside Work, so only its own bookmark can match.
    clickSource(m_work);
    // Within the selected box only.
    EXPECT_EQ(search(u"report"_s), QStringList{u"Board report"_s});
    EXPECT_EQ(m_window->selectedBox(), m_work);
    QTest::keyClick(m_window->searchField(), Qt::Key_Escape);
    EXPECT_TRUE(m_window->searchField()->text().isEmpty());
    EXPECT_EQ(listedTitles(), QStringList{u"Board report"_s});

    // Over everything: the list moves to All Bookmarks, and Escape returns to Work.
    m_window->searchCategoryMenu()->actions().last()->trigger();
    EXPECT_TRUE(Settings::standard().boolForKey(u"AlwaysSearchInAllBookmarks"_s));
    EXPECT_EQ(search(u"report"_s), (QStringList{u"Board report"_s, u"Quarterly report"_s, u"Recipes"_s}));
    EXPECT_EQ(m_window->selectedBox(), Queries(*m_context).fetchAllBookmarksBox());
    EXPECT_EQ(search(u"board"_s), (QStringList{u"Board report"_s, u"Quarterly report"_s}));
    // Escape clears the field, returns to the box selected before the search and moves the focus
    // to the list.
    QTest::keyClick(m_window->searchField(), Qt::Key_Escape);
    EXPECT_TRUE(m_window->searchField()->text().isEmpty());
    EXPECT_EQ(m_window->selectedBox(), m_work);
    EXPECT_EQ(listedTitles(), QStringList{u"Board report"_s});
    EXPECT_TRUE(m_window->listView()->hasFocus());

    // Ctrl+F puts the focus back in the field.
    QTest::keyClick(m_window->listView(), Qt::Key_F, Qt::ControlModifier);
    EXPECT_TRUE(m_window->searchField()->hasFocus());
}

TEST_F(SearchFieldTest, TheFilteredListFollowsTheStore)
{
    // While filtered, live edits are followed: Annual report is added because it matches,
    // Unrelated is left out, and Recipes drops out once its note is cleared.
    ASSERT_EQ(search(u"report"_s), (QStringList{u"Quarterly report"_s, u"Recipes"_s}));
    Box* inbox = Queries(*m_context).fetchInbox();
    addBookmark(inbox, u"Annual report"_s);
    addBookmark(inbox, u"Unrelated"_s);
    Queries(*m_context).fetchBookmarkWithURL(QUrl(u"https://example.org/Recipes"_s))->setNote({});
    m_context->processPendingChanges();
    QStringList titles = listedTitles();
    titles.sort();
    EXPECT_EQ(titles, (QStringList{u"Annual report"_s, u"Quarterly report"_s}));
    // Saved elsewhere: another process adds a match.
    ASSERT_TRUE(m_app->store().saveAction().ok());
    {
        Store other;
        ObjectContext* c = other.managedObjectContext();
        ASSERT_TRUE(c);
        auto* b = c->insert<Bookmark>();
        b->setBox(Queries(*c).fetchInbox());
        b->setUrl(QUrl(u"https://example.org/cli"_s));
        b->setTitle(u"Report from the CLI"_s);
        ASSERT_TRUE(c->save().ok());
    }
    ASSERT_TRUE(m_app->storeWatcher()->poll());
    titles = listedTitles();
    titles.sort();
    EXPECT_EQ(titles, (QStringList{u"Annual report"_s, u"Quarterly report"_s, u"Report from the CLI"_s}));
    EXPECT_EQ(m_window->searchField()->text(), u"report"_s);
}

TEST_F(SearchFieldTest, TheHotKeyFocusesTheFieldWhenAsked)
{
    // hotKeyAction toggles the window: the first call shows it, the second hides it, the third
    // shows it again. AutoFocusSearchField decides whether showing moves the focus to the search
    // field; processEvents lets the focus change happen.
    m_window->listView()->setFocus();
    m_window->hideMainWindow();
    Settings::standard().setBool(u"AutoFocusSearchField"_s, false);
    m_app->windowController().hotKeyAction();
    ASSERT_TRUE(m_window->isMainWindowVisible());
    QApplication::processEvents();
    EXPECT_FALSE(m_window->focusWidget() == m_window->searchField());
    m_app->windowController().hotKeyAction();
    EXPECT_FALSE(m_window->isMainWindowVisible());
    Settings::standard().setBool(u"AutoFocusSearchField"_s, true);
    m_app->windowController().hotKeyAction();
    QApplication::processEvents();
    EXPECT_TRUE(m_window->focusWidget() == m_window->searchField());
}

// The sheet opens on the stored tab, or on the first when the index names none; the
// background pop-up shows the stored image, clamped to the twelve there are.
TEST_F(MainWindowTest, PreferencesOpenOnTheStoredTabAndShowTheStoredBackground)
{
    QAction* open = m_window->findChild<QAction*>(u"openPreferencesAction"_s);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->shortcut(), QKeySequence(u"Ctrl+,"_s));

    struct Case
    {
        qint64 tabIndex, background;
        QString tab, image;
    };
    // Tab 99 and -1 name no tab, so General opens. Backgrounds 40 and -3 clamp to the last and
    // first of the twelve images, and 5 selects gray-dark on the Appearance tab.
    const Case cases[] = {
        {99, 40, u"general"_s, u"back-yellow.png"_s},
        {-1, -3, u"general"_s, u"back-blue.png"_s},
        {1, 5, u"appearance"_s, u"back-gray-dark.png"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tabIndex);
        m_settings->setInteger(u"CurrentPrefsTabIndex"_s, c.tabIndex);
        m_settings->setInteger(u"MainWindowBackground"_s, c.background);
        PreferencesSheet sheet(*m_app, m_window.get());
        EXPECT_EQ(sheet.windowModality(), Qt::WindowModal);
        EXPECT_EQ(sheet.tabView()->currentWidget()->objectName(), c.tab);
        EXPECT_EQ(PreferencesSheet::backgroundImage(), c.image);
        QComboBox* popup = sheet.backgroundPopup();
        EXPECT_EQ(popup->count(), 12);
        EXPECT_EQ(popup->currentData(Qt::ToolTipRole).toString(), c.image);
        // The tab shown is remembered.
        EXPECT_EQ(m_settings->integerForKey(u"CurrentPrefsTabIndex"_s), sheet.tabView()->currentIndex());
    }

    // The sync menu's command opens the same sheet on the sync tab, right after appearance.
    m_settings->setInteger(u"CurrentPrefsTabIndex"_s, 0);
    // The sync menu opens the window's own sheet on the sync tab at index 2 and stores that index.
    auto* menu = new SyncMenu(*m_window, *m_app);
    PreferencesSheet* opened = menu->openSyncPrefsAction();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened, m_window->preferencesSheet());
    EXPECT_EQ(opened->tabView()->currentWidget(), opened->syncTab());
    EXPECT_EQ(opened->tabView()->indexOf(opened->syncTab()), 2);
    EXPECT_EQ(m_settings->integerForKey(u"CurrentPrefsTabIndex"_s), 2);
    opened->close();

    // Choosing a background stores its index.
    PreferencesSheet sheet(*m_app, m_window.get());
    // Setting the index programmatically does not emit activated in Qt, so it is emitted by hand
    // to run the same handler a user's pick would run.
    sheet.backgroundPopup()->setCurrentIndex(8);
    emit sheet.backgroundPopup()->activated(8);
    EXPECT_EQ(m_settings->integerForKey(u"MainWindowBackground"_s), 8);
    EXPECT_EQ(PreferencesSheet::backgroundImage(), u"back-orange.png"_s);
}

// A check box writes its key to the settings file at once and the window follows it.
TEST_F(MainWindowTest, APreferenceIsWrittenAtOnceAndTakesEffect)
{
    m_window->showMainWindow();
    // A second open returns the sheet already showing rather than a new one.
    PreferencesSheet* sheet = m_window->openPreferencesAction();
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(m_window->openPreferencesAction(), sheet);

    QCheckBox* onTop = sheet->checkBoxForKey(u"AlwaysOnTop"_s);
    ASSERT_TRUE(onTop);
    onTop->click();
    // A separate Settings over the same file reads the value back, proving the click wrote it to
    // disk straight away. Changing window flags hides a Qt window, so the visibility check shows
    // the window was shown again.
    Settings onDisk(m_settings->fileName());
    EXPECT_TRUE(onDisk.boolForKey(u"AlwaysOnTop"_s));
    EXPECT_TRUE(m_window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(m_window->isVisible());
    onTop->click();
    EXPECT_FALSE(Settings(m_settings->fileName()).boolForKey(u"AlwaysOnTop"_s));
    EXPECT_FALSE(m_window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));

    QCheckBox* duplicates = sheet->checkBoxForKey(u"CheckForDuplicates"_s);
    ASSERT_TRUE(duplicates);
    const bool before = m_settings->boolForKey(u"CheckForDuplicates"_s);
    EXPECT_EQ(duplicates->isChecked(), before);
    duplicates->click();
    EXPECT_EQ(Settings(m_settings->fileName()).boolForKey(u"CheckForDuplicates"_s), !before);

    // A new box takes the subtitle chosen a moment ago.
    QComboBox* subtitle = sheet->popupForKey(u"BookmarksSubTitle"_s);
    ASSERT_TRUE(subtitle);
    // The entry whose data is 2 is chosen, and a box created afterwards takes 2 as its subtitle
    // setting.
    const int tags = subtitle->findData(2);
    subtitle->setCurrentIndex(tags);
    emit subtitle->activated(tags);
    EXPECT_EQ(m_settings->integerForKey(u"BookmarksSubTitle"_s), 2);
    EXPECT_EQ(addBox(u"Fresh"_s, 9)->bookmarksSubTitle().toInt(), 2);
}

// Recording a combination stores its key and flags and re-registers the hot key at once;
// clearing it unregisters the hot key.
TEST_F(MainWindowTest, TheShortcutRecorderReRegistersTheHotKey)
{
    // SetUp installed a RecordingHotKeyBackend, so the cast matches.
    auto* backend = static_cast<RecordingHotKeyBackend*>(m_center->backend());
    PreferencesSheet sheet(*m_app, m_window.get());
    QKeySequenceEdit* recorder = sheet.shortcutRecorder();
    recorder->setFocus();
    // Control+Shift+B is stored as key code 0x62 with the Control and Shift flags, and exactly one
    // matching combination is registered.
    QTest::keyClick(recorder, Qt::Key_B, Qt::ControlModifier | Qt::ShiftModifier);
    emit recorder->editingFinished();

    const QVariantMap stored = m_settings->dictionaryForKey(u"ShowMainWindowShortcut"_s);
    EXPECT_EQ(stored.value(u"hotKeyCode"_s).toInt(), 0x62);
    EXPECT_EQ(stored.value(u"hotKeyFlags"_s).toUInt(), HotKeyFlag::Control | HotKeyFlag::Shift);
    ASSERT_EQ(backend->registered.size(), 1);
    EXPECT_EQ(backend->registered.begin().value(),
              PTKeyCombo::keyComboWithKeyCode(0x62, HotKeyModifier::Control | HotKeyModifier::Shift));

    // A key without a modifier is refused and the stored combination stays.
    recorder->clear();
    QTest::keyClick(recorder, Qt::Key_C);
    emit recorder->editingFinished();
    EXPECT_EQ(m_settings->dictionaryForKey(u"ShowMainWindowShortcut"_s), stored);
    EXPECT_EQ(recorder->keySequence(), QKeySequence(u"Ctrl+Shift+B"_s));
    EXPECT_EQ(backend->registered.size(), 1);

    // The clear button empties the recorder, removes the stored dictionary and unregisters the hot
    // key.
    sheet.findChild<QPushButton*>(u"clearShortcut"_s)->click();
    EXPECT_TRUE(recorder->keySequence().isEmpty());
    EXPECT_TRUE(m_settings->dictionaryForKey(u"ShowMainWindowShortcut"_s).isEmpty());
    EXPECT_TRUE(backend->registered.isEmpty());
}

// The open-at-login switch writes and removes the login helper's autostart entry; a program
// outside an install prefix is told so in the log and registered all the same.
TEST_F(MainWindowTest, OpenAtLoginWritesAndRemovesTheAutostartEntry)
{
    // The program and helper are executable shell stubs under a fake prefix, so the sheet has real
    // files to register.
    const QString program = m_dir.filePath(u"prefix/bin/quillfold"_s);
    const QString helper = m_dir.filePath(u"prefix/libexec/quillfold/quillfold-helper"_s);
    for (const QString& path : {program, helper}) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n");
        file.close();
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
    }
    PreferencesSheet sheet(*m_app, m_window.get());
    sheet.setApplicationPath(program);
    QCheckBox* login = sheet.openAtLoginSwitch();
    EXPECT_FALSE(login->isChecked());

    // Although the program is outside an install prefix, switching on writes the helper's
    // autostart entry and only logs the folder message; switching off removes the entry.
    LogCapture log;
    login->click();
    EXPECT_TRUE(QFile::exists(KLLoginItem::helperEntryPath()));
    EXPECT_TRUE(sheet.openAtLogin());
    EXPECT_TRUE(login->isChecked());
    EXPECT_TRUE(
        log.contains(u"This option requires the app to be located in the \"Applications\" folder."_s));

    login->click();
    EXPECT_FALSE(QFile::exists(KLLoginItem::helperEntryPath()));
    EXPECT_FALSE(login->isChecked());
}

} // namespace
