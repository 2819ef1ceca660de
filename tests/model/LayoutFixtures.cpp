/*
 * Builds an SQLite store file in an older layout for the migration tests. It first creates the
 * current schema. It then drops each table and column that missingFor lists for the requested
 * version. Next it inserts a small collection with raw SQL that names only the columns still
 * present, so the insert helpers must use the same version thresholds as missingFor. Last it drops
 * the Metadata table and stamps the user version into the file header.
 */
#include "ModelTestSupport.h"

#include "model/Database.h"
#include "model/SqlPredicate.h"

#include <QFile>

using namespace Qt::StringLiterals;

namespace quillfold::test {

namespace {

// One table, or a set of its columns, to remove from the current schema.
struct Missing
{
    QString table;
    QStringList columns; // empty: the whole table is missing
};

// What each older layout lacked, relative to the current one.
QList<Missing> missingFor(int version)
{
    // These five entries apply to every version from 2 to 5, and lower versions add more below,
    // cumulatively. For version 3 the list is these five plus BaseNode.bookmarksSubTitle, the
    // ServiceRecord table and Service.lastSync. A table may appear more than once, and each entry
    // is applied in turn.
    QList<Missing> missing = {
        {u"BookmarkIcon"_s, {}},
        {u"Bookmark"_s, {u"icon_id"_s, u"dateLastSynced"_s, u"changes"_s, u"isLoading"_s, u"statusCode"_s}},
        {u"BaseNode"_s, {u"dateLastSynced"_s, u"changes"_s}},
        {u"Tag"_s, {u"dateLastUsed"_s, u"numUses"_s, u"uuid"_s}},
        {u"Service"_s, {u"uuid"_s}},
    };
    if (version < 5)
        missing << Missing{u"BaseNode"_s, {u"bookmarksSubTitle"_s}};
    if (version < 4) {
        missing << Missing{u"ServiceRecord"_s, {}};
        missing << Missing{u"Service"_s, {u"lastSync"_s}};
    }
    if (version < 3) {
        missing << Missing{u"BaseNode"_s, {u"uuid"_s, u"dateCreated"_s, u"dateModified"_s}};
        missing << Missing{u"Bookmark"_s, {u"uuid"_s, u"dateModified"_s}};
    }
    return missing;
}

// Prepares one statement, binds the values in order and runs it, reporting the SQL text and the
// database's last error on failure.
void exec(Database& db, const QString& sql, const QVariantList& bindings = {})
{
    auto stmt = db.prepare(sql);
    ASSERT_TRUE(stmt.ok()) << sql.toStdString() << ": " << db.lastError().toStdString();
    stmt->bindAll(bindings);
    ASSERT_TRUE(stmt->run().ok()) << sql.toStdString() << ": " << db.lastError().toStdString();
}

} // namespace

void createLayoutFixture(const QString& path, int version)
{
    QFile::remove(path);
    Database db;
    ASSERT_TRUE(db.open(path, Database::OpenMode::ReadWriteCreate).ok());
    // Migrating from version 0 on the empty file builds the full current schema, which the loop
    // below then trims.
    ASSERT_TRUE(createOrMigrateSchema(db, ManagedObjectModel::current(), 0).ok());
    for (const Missing& m : missingFor(version)) {
        if (m.columns.isEmpty()) {
            exec(db, u"DROP TABLE %1"_s.arg(m.table));
            continue;
        }
        for (const QString& column : m.columns) {
            // SQLite refuses to drop a column that an index uses, so any index named Table_column
            // goes first. IF EXISTS makes this a no-op for unindexed columns.
            exec(db, u"DROP INDEX IF EXISTS %1_%2"_s.arg(m.table, column));
            exec(db, u"ALTER TABLE %1 DROP COLUMN %2"_s.arg(m.table, column));
        }
    }
    const auto& model = ManagedObjectModel::current();
    // The ent column holds the numeric code that the current model assigns to each entity name.
    auto code = [&](const char* name) { return model.entity(QString::fromLatin1(name))->code; };
    // The uuid and the creation and modification dates exist only from layout 3 on, matching the
    // last block of missingFor.
    const bool hasIdentity = version >= 3;
    const double created = 1400000000.0; // a day in 2014
    auto node = [&](int id, const char* entity, const QString& name, const QString& identifier, QVariant parent,
                    bool editable, int sortIndex) {
        QString sql = u"INSERT INTO BaseNode (id, ent, name, identifier, parent_id, isEditable, sortIndex, isLeaf"_s;
        // An empty identifier is written as NULL, and isLeaf is 0 only for groups. A non-group at
        // version 5 binds 8 + 3 + 1 = 12 values.
        QVariantList values{id, code(entity), name, identifier.isEmpty() ? QVariant() : QVariant(identifier), parent,
                            editable ? 1 : 0, sortIndex, QString::fromLatin1(entity) == u"Group"_s ? 0 : 1};
        if (hasIdentity) {
            sql += u", uuid, dateCreated, dateModified"_s;
            values << QVariant(u"NODE-%1"_s.arg(id)) << created << created;
        }
        if (version >= 5 && QString::fromLatin1(entity) != u"Group"_s) {
            sql += u", bookmarksSubTitle"_s;
            values << 1;
        }
        // One placeholder per bound value, so a group at version 3 gets eleven.
        sql += u") VALUES ("_s + QStringList(values.size(), u"?"_s).join(u',') + u')';
        exec(db, sql, values);
    };
    // The two groups have no parent. The inbox and the Reading box sit under node 1, and the
    // all-bookmarks smart box sits under node 2.
    node(1, "Group", u"Boxes"_s, FixedIdentity::DeprecatedBoxesGroup, {}, false, 0);
    node(2, "Group", u"Smart Boxes"_s, FixedIdentity::DeprecatedSmartBoxesGroup, {}, false, 1);
    node(3, "Inbox", u"Inbox"_s, {}, 1, false, 0);
    node(4, "Box", u"Reading"_s, {}, 1, true, 1);
    node(5, "SmartBox", u"All Bookmarks"_s, FixedIdentity::DeprecatedAllBookmarks, 2, false, 0);
    exec(db, u"UPDATE BaseNode SET predicate = 'TRUEPREDICATE', boxColor = 3, bookmarksSortKey = 4 WHERE id = 5"_s);

    auto bookmark = [&](int id, const QString& title, const QString& url, int box, double date) {
        QString sql = u"INSERT INTO Bookmark (id, ent, title, url, smartURLString, box_id, dateCreated, smartDateCreated"_s;
        QVariantList values{id, code("Bookmark"), title, url, url, box, date, date};
        if (hasIdentity) {
            sql += u", uuid, dateModified"_s;
            values << QVariant(u"BM-%1"_s.arg(id)) << date;
        }
        sql += u") VALUES ("_s + QStringList(values.size(), u"?"_s).join(u',') + u')';
        exec(db, sql, values);
    };
    // Bookmarks 1 and 2 go to the inbox (node 3), and bookmark 3 goes to Reading (node 4).
    bookmark(1, u"Example"_s, u"https://example.com/"_s, 3, created);
    bookmark(2, u"Example"_s, u"https://example.com/"_s, 3, created + 60); // alike, a minute later
    bookmark(3, u"Qt"_s, u"https://www.qt.io/"_s, 4, created + 120);

    // Tag rows repeat the same word: older layouts made one tag row per use.
    exec(db, u"INSERT INTO Tag (id, ent, string) VALUES (1, ?, 'news'), (2, ?, 'news'), (3, ?, 'dev'), (4, ?, '')"_s,
         {code("Tag"), code("Tag"), code("Tag"), code("Tag")});
    // Bookmarks 1 and 2 each link to a separate 'news' row, and bookmark 3 links to 'dev' and to
    // the empty-string tag.
    exec(db, u"INSERT INTO Bookmark_tags (owner, member) VALUES (1, 1), (2, 2), (3, 3), (3, 4)"_s);
    exec(db, u"INSERT INTO Service (id, ent, name, identifier, box_id) VALUES (1, ?, 'Instapaper', 'instapaper', 4)"_s,
         {code("Service")});
    // The fixture's older layouts carry no Metadata table, so the copy the current schema created
    // is removed.
    exec(db, u"DROP TABLE Metadata"_s);
    // Set last, after every write, so the header reports the old version.
    ASSERT_TRUE(db.setUserVersion(version).ok());
}

} // namespace quillfold::test
