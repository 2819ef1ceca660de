// Times the queries a user waits for on a store of N bookmarks (default 100,000): a smart
// box's count, the text search in each category, a two-tag search and the duplicate search,
// each next to the same query typed into the sqlite3 shell on the same file (the floor),
// and reports how many objects each loaded against how many it returned.
//   query_bench [N] [--store DIR]   (DIR: a data folder made by store_bench --keep)
#include "BenchSupport.h"
#include "StoreGenerator.h"

#include "base/Paths.h"
#include "base/Settings.h"
#include "model/Queries.h"
#include "model/Store.h"
#include "smart/SearchFilters.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

using namespace Qt::StringLiterals;
using namespace quillfold;
using namespace quillfold::bench;

namespace {

struct Measured
{
    double seconds = 1e9;
    qint64 loaded = 0;
    qint64 returned = 0;
};

// Best of three, each in a fresh context so nothing is cached between runs.
Measured measure(const std::function<qint64(ObjectContext&)>& query)
{
    Measured m;
    for (int run = 0; run < 3; ++run) {
        Store store;
        ObjectContext& context = *store.managedObjectContext();
        const qint64 before = context.loadedObjectCount();
        Stopwatch watch;
        m.returned = query(context);
        m.seconds = std::min(m.seconds, watch.seconds());
        m.loaded = context.loadedObjectCount() - before;
    }
    return m;
}

QString g_only;

bool selected(const QString& name)
{
    return g_only.isEmpty() || name.contains(g_only);
}

void row(const QString& name, const Measured& m, double floor)
{
    report(name + u" (ours)"_s, m.seconds, "s");
    report(name + u" (sqlite3 shell)"_s, floor, "s");
    report(name + u" ratio"_s, floor > 0 ? m.seconds / floor : 0, "x");
    std::printf("%s: loaded %lld objects, returned %lld\n", qPrintable(name), qlonglong(m.loaded),
                qlonglong(m.returned));
}

// Measures one query and its floor, unless --only left it out.
void runQuery(const QString& name, const std::function<qint64(ObjectContext&)>& query,
              const QString& database, const QString& floorSql)
{
    if (!selected(name))
        return;
    const Measured m = measure(query);
    row(name, m, shellFloor(database, floorSql));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString storeDir;
    if (const qsizetype i = args.indexOf(u"--store"_s); i >= 0 && i + 1 < args.size()) {
        storeDir = args.at(i + 1);
        args.remove(i, 2);
    }
    if (const qsizetype i = args.indexOf(u"--only"_s); i >= 0 && i + 1 < args.size()) {
        g_only = args.at(i + 1);
        args.remove(i, 2);
    }
    const int count = args.isEmpty() ? 100000 : args.first().toInt();

    QTemporaryDir temp;
    Settings settings(temp.filePath(u"Quillfold.conf"_s));
    settings.registerDefaultsFromFile(QStringLiteral(QUILLFOLD_RESOURCES_DIR "/defaults.plist"));
    settings.setBool(u"LoadFavicons"_s, false);
    Settings::setStandard(&settings);
    const QString dataDir = storeDir.isEmpty() ? temp.filePath(u"data"_s) : storeDir;
    setApplicationSupportDirectory(dataDir);
    if (storeDir.isEmpty()) {
        Store store;
        store.setUpContents();
        generateBookmarks(*store.managedObjectContext(), count);
        if (!store.managedObjectContext()->save()) {
            std::fprintf(stderr, "save failed\n");
            return 1;
        }
    }
    const QString db = localStoreURL();
    const int bookmarkCode = ManagedObjectModel::current().entity(u"Bookmark"_s)->code;
    Q_UNUSED(bookmarkCode);

    // Counting a smart box.
    runQuery(
        u"count smart box Untagged"_s,
        [](ObjectContext& c) { return Queries(c).fetchSortedSmartBoxes()->last()->bookmarksCount(); }, db,
        u"SELECT count(*) FROM Bookmark b WHERE NOT EXISTS "
        "(SELECT 1 FROM Bookmark_tags j WHERE j.owner = b.id)"_s);

    // The text search, every category, for a syllable pair that occurs in a few percent.
    const QString term = u"lomi"_s;
    const QString like = u"'%"_s + term + u"%'"_s;
    const QStringList floors = {
        u"SELECT * FROM Bookmark b WHERE b.title LIKE %1 OR b.note LIKE %1 OR b.smartURLString LIKE %1 OR "
        "EXISTS (SELECT 1 FROM Bookmark_tags j JOIN Tag t ON t.id = j.member WHERE j.owner = b.id AND "
        "t.string LIKE %1) "
        "ORDER BY b.title"_s.arg(like),
        u"SELECT * FROM Bookmark WHERE title LIKE %1 ORDER BY title"_s.arg(like),
        u"SELECT * FROM Bookmark WHERE note LIKE %1 ORDER BY title"_s.arg(like),
        u"SELECT * FROM Bookmark WHERE smartURLString LIKE %1 ORDER BY title"_s.arg(like),
        u"SELECT * FROM Bookmark b WHERE EXISTS (SELECT 1 FROM Bookmark_tags j JOIN Tag t ON t.id = j.member "
        "WHERE j.owner = b.id AND t.string LIKE %1) ORDER BY b.title"_s.arg(like),
    };
    for (int category = 0; category <= 4; ++category) {
        runQuery(
            u"text search category %1 \"%2\""_s.arg(category).arg(term),
            [&](ObjectContext& c) {
                Box* all = Queries(c).fetchAllBookmarksBox();
                return qint64(filteredBookmarks(c, all, searchPredicate(category, term))->size());
            },
            db, floors.at(category));
    }

    // Two tags, all of them.
    QString tagA, tagB;
    {
        Store store;
        const auto tags = Queries(*store.managedObjectContext()).fetchDistinctSortedTagStrings();
        tagA = tags->value(0);
        tagB = tags->value(1);
    }
    runQuery(
        u"two-tag search"_s,
        [&](ObjectContext& c) {
            Box* all = Queries(c).fetchAllBookmarksBox();
            return qint64(filteredBookmarks(c, all, tagSearch({tagA, tagB}, 0).predicate)->size());
        },
        db,
        u"SELECT * FROM Bookmark b WHERE EXISTS (SELECT 1 FROM Bookmark_tags j JOIN Tag t ON t.id = "
        "j.member WHERE j.owner = b.id AND t.string = '%1') OR EXISTS (SELECT 1 FROM Bookmark_tags j "
        "JOIN Tag t ON t.id = j.member WHERE j.owner = b.id AND t.string = '%2') ORDER BY b.title"_s.arg(
            tagA, tagB));

    // Duplicates.
    runQuery(
        u"duplicate search"_s,
        [](ObjectContext& c) {
            QList<Bookmark*> found = deDupe(c);
            for (Bookmark* b : found)
                b->title(); // the list shows them: load them
            return qint64(found.size());
        },
        db,
        u"SELECT * FROM Bookmark WHERE smartURLString IN (SELECT smartURLString FROM Bookmark GROUP BY "
        "smartURLString HAVING count(*) > 1)"_s);
    Settings::setStandard(nullptr);
    return 0;
}
