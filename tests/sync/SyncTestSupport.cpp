/*
 * Shared helpers for the sync tests. SyncTest gives each test a temporary folder with its own
 * settings installed as the standard ones. Device opens a store in a folder, builds the engine
 * over a FakeCloud on shared storage or over a given file system, and makes saved edits by uuid.
 * dump returns, for each synced global id, the current record with every property's value and
 * stamp, plus a gone entry for each clock row whose object no longer exists. visible returns what
 * a user would see. expectConverged compares both views across devices.
 */
#include "SyncTestSupport.h"

#include "model/Database.h"

#include <QRegularExpression>
#include <QUrl>

using namespace Qt::StringLiterals;

namespace quillfold::test {

std::string describe(const std::optional<Error>& error)
{
    return error ? error->debugDescription().toStdString() : std::string("no error");
}

void expectConverged(const QList<Device*>& devices)
{
    // The first device is the reference for all the others, so the list must not be empty.
    const auto first = devices.first()->dump();
    for (Device* d : devices.mid(1)) {
        EXPECT_EQ(devices.first()->visible(), d->visible());
        const auto other = d->dump();
        // The key union makes an entry present on only one side show up as a difference.
        QSet<QString> keys(first.keyBegin(), first.keyEnd());
        keys.unite(QSet<QString>(other.keyBegin(), other.keyEnd()));
        for (const QString& key : keys) {
            // Values are compared as space-separated parts, in order. On a mismatch, only the
            // parts missing from the other side are printed.
            const QStringList x = first.value(key).split(u' '), y = other.value(key).split(u' ');
            if (x == y)
                continue;
            // Only the registers that differ, to read the failure.
            QStringList a, b;
            for (const QString& t : x)
                if (!y.contains(t))
                    a << t;
            for (const QString& t : y)
                if (!x.contains(t))
                    b << t;
            ADD_FAILURE() << key.toStdString() << " differs: " << a.join(u' ').toStdString() << " | "
                          << b.join(u' ').toStdString();
        }
    }
}

void SyncTest::SetUp()
{
    // Settings live in the test's own folder, start from the shipped defaults with favicon loading
    // off, and are installed as the standard settings so the code under test reads them.
    ASSERT_TRUE(m_dir.isValid());
    m_settings = std::make_unique<Settings>(m_dir.filePath(u"Quillfold.conf"_s));
    m_settings->registerDefaultsFromFile(QStringLiteral(QUILLFOLD_RESOURCES_DIR "/defaults.plist"));
    m_settings->setBool(u"LoadFavicons"_s, false);
    Settings::setStandard(m_settings.get());
}

void SyncTest::TearDown()
{
    // Clears both global settings so the next test starts from nothing.
    setApplicationSupportDirectory({});
    Settings::setStandard(nullptr);
}

std::unique_ptr<Device> SyncTest::makeDevice(const QString& name)
{
    // Shares m_storage, so callers must set it before making devices that should meet in one
    // cloud.
    return std::make_unique<Device>(m_dir.filePath(name), m_storage);
}

Device::Device(const QString& dataDir, std::shared_ptr<CloudStorage> storage) : m_dir(dataDir)
{
    open(dataDir);
    // Only this constructor keeps a FakeCloud in m_cloud. The one taking a file system leaves
    // m_cloud unset.
    m_cloud = std::make_shared<FakeCloud>(std::move(storage));
    m_ensemble = std::make_unique<CDEPersistentStoreEnsemble>(u"MainStore"_s, *m_context, m_cloud);
}

Device::Device(const QString& dataDir, std::shared_ptr<CDECloudFileSystem> fileSystem) : m_dir(dataDir)
{
    open(dataDir);
    m_ensemble =
        std::make_unique<CDEPersistentStoreEnsemble>(u"MainStore"_s, *m_context, std::move(fileSystem));
}

void Device::open(const QString& dataDir)
{
    QDir().mkpath(dataDir);
    // The store finds its file through the data folder in force when it opens.
    setApplicationSupportDirectory(dataDir);
    m_store = std::make_unique<Store>();
    m_context = m_store->managedObjectContext();
    m_store->setUpContents();
    // Cleared so the next store opened does not inherit this folder.
    setApplicationSupportDirectory({});
}

Device::~Device()
{
    // The engine goes first, while the store and context it was built on still exist.
    m_ensemble.reset();
}

std::optional<Error> Device::leech()
{
    std::optional<Error> result;
    // The completion is expected to run before this returns, because result is read right after
    // the call.
    m_ensemble->leechPersistentStoreWithCompletion([&](std::optional<Error> e) { result = std::move(e); });
    return result;
}

std::optional<Error> Device::merge(const MergeOptions& options)
{
    std::optional<Error> result;
    m_ensemble->mergeWithOptions(options, [&](std::optional<Error> e) { result = std::move(e); });
    return result;
}

void Device::save()
{
    const Status s = m_context->save();
    // A failed save is recorded as a test failure with its description, but the test goes on.
    EXPECT_TRUE(s.ok()) << (s ? std::string() : s.error().debugDescription().toStdString());
}

Bookmark* Device::bookmark(const QString& uuid)
{
    return Queries(*m_context).fetchBookmarkWithUUID(uuid);
}

Box* Device::box(const QString& uuid)
{
    return Queries(*m_context).fetchAnyBoxWithUUID(uuid);
}

QString Device::addBookmark(const QString& title, const QString& url, const QString& boxUuid)
{
    auto* b = m_context->insert<Bookmark>();
    b->setTitle(title);
    b->setUrl(QUrl(url.isEmpty() ? u"https://example.org/"_s + title : url));
    b->setBox(boxUuid.isEmpty() ? Queries(*m_context).fetchInbox() : box(boxUuid));
    save();
    return b->uuid();
}

void Device::retitle(const QString& uuid, const QString& title)
{
    // An unknown uuid changes nothing, so random schedules can aim edits at bookmarks already
    // deleted.
    if (Bookmark* b = bookmark(uuid)) {
        b->setTitle(title);
        save();
    }
}

void Device::setTags(const QString& uuid, const QStringList& words)
{
    if (Bookmark* b = bookmark(uuid)) {
        b->setTagStrings(words);
        save();
    }
}

void Device::deleteBookmark(const QString& uuid)
{
    if (Bookmark* b = bookmark(uuid)) {
        m_context->deleteObject(b);
        save();
    }
}

void Device::moveBookmark(const QString& uuid, const QString& boxUuid)
{
    Bookmark* b = bookmark(uuid);
    Box* target = box(boxUuid);
    // Both the bookmark and the target box must be found, or nothing is moved.
    if (b && target) {
        b->setBox(target);
        save();
    }
}

QString Device::addBox(const QString& name)
{
    auto* box = m_context->insert<Box>();
    box->setName(name);
    // New boxes always hang under the boxes group.
    box->setParent(Queries(*m_context).fetchBoxesGroup());
    save();
    return box->uuid();
}

void Device::deleteBox(const QString& uuid)
{
    if (Box* b = box(uuid)) {
        m_context->deleteObject(b);
        save();
    }
}

QStringList Device::bookmarkUuids()
{
    QStringList list;
    // Ordering by uuid keeps the list stable, so a seed's picks by index choose the same bookmark
    // each run.
    auto st = m_context->database().prepare(u"SELECT uuid FROM Bookmark ORDER BY uuid"_s);
    while (st && st->step())
        list << st->columnText(0);
    return list;
}

QStringList Device::boxUuids()
{
    QStringList list;
    // BaseNode holds several kinds of node. The Box entity code keeps only plain boxes.
    const int code = m_context->model().entity(u"Box"_s)->code;
    auto st = m_context->database().prepare(u"SELECT uuid FROM BaseNode WHERE ent = ? ORDER BY uuid"_s);
    st->bind(1, code);
    while (st && st->step())
        list << st->columnText(0);
    return list;
}

QMap<QString, QString> Device::dump()
{
    QMap<QString, QString> out;
    SyncStore& store = m_ensemble->syncStore();
    Database& db = m_context->database();
    QSet<QString> live;
    // For each synced root entity, an object's global id is the root name, a slash, and either its
    // identifier or its uuid. Group, Inbox, AllBookmarksBox and Service rows use the identifier.
    // Roots with no identifier attribute select NULL in its place.
    for (const SyncedEntity& synced : syncedEntities()) {
        const EntityDescription* root = m_context->model().entity(synced.root);
        const QString idColumn = root->attribute(u"identifier"_s) ? u"identifier"_s : u"NULL"_s;
        auto st = db.prepare(u"SELECT ent, uuid, %1 FROM %2"_s.arg(idColumn, synced.root));
        QStringList gids;
        while (st->step()) {
            const EntityDescription* e = m_context->model().entityForCode(int(st->columnInt64(0)));
            const bool byId = e->name == u"Group"_s || e->name == u"Inbox"_s ||
                              e->name == u"AllBookmarksBox"_s || e->name == u"Service"_s;
            gids << synced.root + u'/' + (byId ? st->columnText(2) : st->columnText(1));
        }
        for (const QString& gid : gids) {
            live.insert(gid);
            auto clocks = store.clocksFor(gid);
            // Reads the current record under the object's clocks, or under empty clocks when none
            // are stored. Objects with no record are left out.
            auto record = store.currentRecord(gid, clocks && *clocks ? **clocks : Clocks());
            if (!record || !*record)
                continue;
            QStringList parts{(*record)->entity};
            for (const PropertyRecord& p : (*record)->properties) {
                QString value;
                // Integers are written in decimal, doubles with 17 significant digits so unequal
                // values never print alike, text as it is, and bytes as hex. Each part reads
                // name=value@clock/device.
                if (const auto* i = std::get_if<qint64>(&p.value))
                    value = QString::number(*i);
                else if (const auto* d = std::get_if<double>(&p.value))
                    value = QString::number(*d, 'g', 17);
                else if (const auto* t = std::get_if<QString>(&p.value))
                    value = *t;
                else if (const auto* b = std::get_if<QByteArray>(&p.value))
                    value = QString::fromLatin1(b->toHex());
                parts << u"%1=%2@%3/%4"_s.arg(p.name, value).arg(p.clock).arg(p.device);
            }
            out.insert(gid, parts.join(u' '));
        }
    }
    if (db.tableExists(u"sync_clock"_s)) {
        auto st = db.prepare(u"SELECT gid, c FROM sync_clock"_s);
        while (st->step()) {
            const QString gid = st->columnText(0);
            if (live.contains(gid))
                continue;
            // A clock row whose object is gone is shown by its first property stamp, with the
            // device index turned back into a device id.
            const Stamp alive = Clocks::decode(st->columnBlob(1)).property(0);
            out.insert(gid, u"gone@%1/%2"_s.arg(alive.clock).arg(store.deviceIdAt(alive.device)));
        }
    }
    return out;
}

QStringList Device::visible()
{
    QStringList lines;
    // One line per bookmark: title, url, box name and its tags sorted and joined by commas. The
    // left join keeps bookmarks with no box, and the lines are sorted so row order does not
    // matter.
    auto st = m_context->database().prepare(u"SELECT b.title, b.url, n.name, (SELECT group_concat(string, "
                                            u"',') FROM (SELECT t.string FROM Bookmark_tags j "
                                            u"JOIN Tag t ON t.id = j.member WHERE j.owner = b.id ORDER BY "
                                            u"t.string)) FROM Bookmark b LEFT JOIN BaseNode n "
                                            u"ON n.id = b.box_id"_s);
    while (st->step())
        lines << u"%1 | %2 | %3 | %4"_s.arg(st->columnText(0), st->columnText(1), st->columnText(2),
                                            st->columnText(3));
    lines.sort();
    return lines;
}

} // namespace quillfold::test
