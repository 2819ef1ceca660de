// Typing a word into the main window's search field on a store of N bookmarks (default
// 100,000), with All Bookmarks shown: for each category, the longest keystroke, the time
// from the last keystroke to the filtered list with its first rows loaded (the pause
// before the search included), the search alone, and the same query's keys in the
// sqlite3 shell on the same file (the floor); then the peak memory.
//   search_bench [N]   (runs offscreen)
#include "BenchSupport.h"
#include "StoreGenerator.h"

#include "app/AppDelegate.h"
#include "base/Paths.h"
#include "base/Settings.h"
#include "model/Queries.h"
#include "model/Store.h"
#include "ui/BookmarkListModel.h"
#include "ui/DesktopUi.h"
#include "ui/MainWindow.h"

#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace quillfold;
using namespace quillfold::bench;

int main(int argc, char** argv)
{
    // An offscreen platform lets the bench run without a display unless the caller chose a
    // platform; it has to be set before QApplication exists.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int count = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 100000;

    QTemporaryDir temp;
    Settings settings(temp.filePath(u"Quillfold.conf"_s));
    settings.registerDefaultsFromFile(QStringLiteral(QUILLFOLD_RESOURCES_DIR "/defaults.plist"));
    settings.setBool(u"LoadFavicons"_s, false);
    Settings::setStandard(&settings);
    setApplicationSupportDirectory(temp.filePath(u"data"_s));
    {
        // The store is generated and saved in its own block, so this Store is destroyed before the
        // AppDelegate opens the same data folder.
        Store store;
        store.setUpContents();
        generateBookmarks(*store.managedObjectContext(), count);
        if (!store.managedObjectContext()->save()) {
            std::fprintf(stderr, "save failed\n");
            return 1;
        }
    }
    // Read here so the store generation's peak is kept apart; the final reading covers the whole
    // process, since a peak never falls.
    const double peakBefore = peakMemoryMiB();

    DesktopUi ui;
    AppDelegate delegate(ui, AppDelegate::LaunchState{true, true});
    delegate.setRegistersOnSessionBus(false);
    delegate.setInstallsDesktopEntry(false);
    // No context means the delegate's store failed to open.
    if (!delegate.store().managedObjectContext())
        return 1;
    Stopwatch startWatch;
    MainWindow window(delegate);
    window.loadSourceList();
    window.selectBox(Queries(*delegate.store().managedObjectContext()).fetchAllBookmarksBox());
    window.showMainWindow();
    // Lets the window lay itself out and fill its list before the time is taken.
    QApplication::processEvents();
    report(u"window showing All Bookmarks"_s, startWatch.seconds(), "s");
    report(u"listed"_s, window.listModel()->rowCount(), "rows");

    BookmarkListModel* model = window.listModel();
    QLineEdit* field = window.searchField();
    const QString term = u"lomi"_s;
    const QString like = u"'%"_s + term + u"%'"_s;
    const QString tagged =
        u"EXISTS (SELECT 1 FROM Bookmark_tags j JOIN Tag t ON t.id = j.member WHERE j.owner = b.id AND t.string LIKE %1)"_s
            .arg(like);
    const QStringList floors = {
        u"b.title LIKE %1 OR b.note LIKE %1 OR b.smartURLString LIKE %1 OR "_s.arg(like) + tagged,
        u"b.title LIKE %1"_s.arg(like),
        u"b.note LIKE %1"_s.arg(like),
        u"b.smartURLString LIKE %1"_s.arg(like),
        tagged,
    };
    for (int category = 0; category <= 4; ++category) {
        // For each category: the category is set, the field cleared and focused, so the key clicks
        // reach it and the search starts from an empty term.
        window.setSearchCategoryAction(category);
        window.searchFieldCancelButtonClicked();
        field->setFocus();
        double longestKey = 0;
        for (const QChar c : term) {
            Stopwatch key;
            // Times one key event: its delivery and whatever the field does synchronously in
            // response.
            QTest::keyClicks(field, QString(c));
            longestKey = std::max(longestKey, key.seconds());
        }
        Stopwatch typed;
        QEventLoop wait;
        // Waits for the model reset that the delayed search produces. The connection is removed
        // afterwards, so resets in later categories cannot quit this finished loop.
        const auto done = QObject::connect(model, &QAbstractItemModel::modelReset, &wait, &QEventLoop::quit);
        wait.exec();
        QObject::disconnect(done);
        // Reading row 0 makes the model load the first row, as a view showing it would.
        model->index(0).data(); // the first rows as the view shows them
        QApplication::processEvents();
        const double toList = typed.seconds();
        const qint64 rows = model->rowCount();

        double alone = 1e9;
        // Calls the search directly three times and keeps the fastest, so no pause is included.
        for (int run = 0; run < 3; ++run) {
            Stopwatch watch;
            window.searchAction();
            model->index(0).data();
            alone = std::min(alone, watch.seconds());
        }
        const QString name = u"category %1 \"%2\""_s.arg(category).arg(term);
        report(name + u" longest keystroke"_s, longestKey, "s");
        report(name + u" last keystroke to list (pause of %1 ms included)"_s.arg(MainWindow::SearchDelayMs),
               toList, "s");
        report(name + u" search alone"_s, alone, "s");
        // The floor selects only ids, in title order, with the same match as this category.
        report(name + u" sqlite3 shell"_s,
               shellFloor(localStoreURL(), u"SELECT b.id FROM Bookmark b WHERE "_s + floors.at(category) +
                                               u" ORDER BY b.title"_s),
               "s");
        report(name + u" rows"_s, rows, "rows");
    }
    report(u"peak memory (store generation)"_s, peakBefore, "MiB");
    // Covers the whole process: generation, window and all searches.
    report(u"peak memory"_s, peakMemoryMiB(), "MiB");
    Settings::setStandard(nullptr);
    return 0;
}
