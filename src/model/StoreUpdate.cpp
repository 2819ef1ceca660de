/*
 * Performs the one-time data update that follows a layout migration, on the Store's single
 * context, which must already be open. model5To6Update is the entry: it runs only when settings
 * record an incompatible store or the UpdatePendingKey row remains in Metadata. It runs the older
 * 2-to-3 and 4-to-5 fills, assigns fixed and content-derived identities, rebuilds services and
 * tags, moves legacy favicons and separates colliding uuids. Save failures are counted rather than
 * returned, the first kept for Store::setUpContents.
 */
#include "StoreUpdate.h"

#include "Entities.h"
#include "FaviconImage.h"
#include "Queries.h"
#include "SmartBox.h"
#include "SqlPredicate.h"
#include "Store.h"

#include "base/Clock.h"
#include "base/Log.h"
#include "base/Paths.h"
#include "base/Settings.h"
#include "base/Text.h"

#include <QCoreApplication>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {

// Only these four kinds carry a content hash; any other object gives none, and deDupeEntity leaves
// its uuid as it is.
std::optional<quint64> propertyHashOf(ManagedObject* object)
{
    if (auto* box = objectCast<Box>(object))
        return box->propertyHash();
    if (auto* bookmark = objectCast<Bookmark>(object))
        return bookmark->propertyHash();
    if (auto* icon = objectCast<BookmarkIcon>(object))
        return icon->propertyHash();
    if (auto* record = objectCast<ServiceRecord>(object))
        return record->propertyHash();
    return std::nullopt;
}

// An empty text fetches every object of the entity; otherwise the text is parsed with its %@
// arguments, and value() relies on it parsing. A fetch error is logged with the operation's name
// and yields an empty list, so the caller's loop does nothing.
QList<ManagedObject*> fetchAll(ObjectContext& context, const QString& entity, const QString& text = {},
                               const QVariantList& args = {}, const char* operation = "")
{
    FetchRequest request = FetchRequest::forEntity(entity);
    if (!text.isEmpty())
        request.predicate = predicate::Predicate::parse(text, args).value();
    auto result = context.executeFetchRequest(request);
    if (!result) {
        logLine(format(u"Error: %@ (%@)"_s, result.error().debugDescription(), QString::fromLatin1(operation)));
        return {};
    }
    return *result;
}

} // namespace

StoreUpdate::StoreUpdate(Store& store, ProgressReporter* progress) : m_store(store), m_progress(progress) {}

void StoreUpdate::countFailure(const Error& error)
{
    ++m_errors;
    if (!m_firstError)
        m_firstError = error;
}

// A failed save is logged and counted, not returned, so the update goes on with its next step.
void StoreUpdate::saveCounting()
{
    ObjectContext* context = m_store.managedObjectContext();
    const Status s = context->save();
    if (!s) {
        logLine(format(u"Fatal error: %@"_s, s.error().debugDescription()));
        countFailure(s.error());
    }
}

void StoreUpdate::model2To3Update()
{
    ObjectContext& context = *m_store.managedObjectContext();
    Queries q(context);
    Inbox* inbox = q.fetchInbox();
    // An inbox that already has a creation date marks this step as done, as does a store with no
    // inbox at all.
    if (!inbox || inbox->dateCreated().isValid())
        return;
    context.disableUndo();
    logLine(u"Updating database 2 > 3"_s);
    const QDateTime now = Clock::currentDateTime();
    // Nodes without a uuid get one shared timestamp for creation and modification and a fresh
    // uuid; bookmarks below only get a modification date.
    for (ManagedObject* o : fetchAll(context, u"BaseNode"_s, u"uuid == %@"_s, {QVariant()}, "model2To3Update")) {
        o->setValue(u"dateCreated"_s, now);
        o->setValue(u"dateModified"_s, now);
        o->setValue(u"uuid"_s, newUUIDString());
    }
    for (ManagedObject* o : fetchAll(context, u"Bookmark"_s, u"uuid == %@"_s, {QVariant()}, "model2To3Update")) {
        o->setValue(u"dateModified"_s, now);
        o->setValue(u"uuid"_s, newUUIDString());
    }
    context.enableUndo();
    const Status s = context.save();
    if (!s)
        countFailure(s.error());
    logLine(format(u"Database 2 > 3 updated (%@)"_s, s ? QVariant() : QVariant(s.error().debugDescription())));
}

void StoreUpdate::model4To5Update()
{
    ObjectContext& context = *m_store.managedObjectContext();
    Inbox* inbox = Queries(context).fetchInbox();
    if (!inbox || inbox->bookmarksSubTitle().isValid())
        return;
    logLine(u"Updating database 4 > 5"_s);
    context.disableUndo();
    // Each box still lacking a subtitle setting takes the former global preference.
    const qint64 subTitle = Settings::standard().integerForKey(u"BookmarksSubTitle"_s);
    for (ManagedObject* o :
         fetchAll(context, u"Box"_s, u"bookmarksSubTitle == %@"_s, {QVariant()}, "model4To5Update"))
        o->setValue(u"bookmarksSubTitle"_s, subTitle);
    context.enableUndo();
    const Status s = context.save();
    if (!s)
        countFailure(s.error());
    logLine(format(u"Database 4 > 5 updated (%@)"_s, s ? QVariant() : QVariant(s.error().debugDescription())));
}

bool StoreUpdate::moveLegacyFavicon(Bookmark* bookmark)
{
    // Needs a bookmark that has an icon record, which callers create first. Returns true only when
    // the legacy bytes were moved and cleared.
    const QByteArray legacy = bookmark->value(u"favicon"_s).toByteArray();
    if (legacy.isEmpty())
        return false;
    // Bytes that form no image stay where they are: nothing is lost by waiting.
    const QByteArray scaled = normalizedFaviconImage(legacy, 16, 16);
    // Bytes that normalizedFaviconImage cannot turn into a 16 by 16 image stay in the bookmark.
    if (scaled.isEmpty())
        return false;
    bookmark->icon()->setImage(scaled);
    bookmark->setValue(u"favicon"_s, QVariant());
    return true;
}

void StoreUpdate::model5To6Update()
{
    Settings& settings = Settings::standard();
    ObjectContext& context = *m_store.managedObjectContext();
    // The migration marks the store until the update has been saved whole: an update that
    // failed or was cut short runs again at the next start, although the file's header
    // already reads as current by then.
    const auto marked = context.database().scalar(
        u"SELECT count(*) FROM Metadata WHERE key = '%1'"_s.arg(QString::fromUtf16(UpdatePendingKey)));
    const bool unfinished = marked && marked->toInt() > 0;
    // A current store returns here unless an earlier run left the marker; a failed count query
    // reads as no marker.
    if (settings.boolForKey(u"PersistentStoreIsCompatible"_s) && !unfinished)
        return;
    Queries q(context);
    // Reset so the count and first error describe this run only; the two older steps below count
    // into the same totals.
    m_errors = 0;
    m_firstError.reset();
    model2To3Update();
    model4To5Update();

    logLine(format(u"Updating database 5 > 6 (%hhd)"_s, 0));
    context.disableUndo();
    const QDateTime started = Clock::currentDateTime();

    // Fixed identities.
    if (Group* boxes = q.fetchDeprecatedBoxesGroup(); boxes && boxes->identifier() != FixedIdentity::BoxesGroup) {
        boxes->setUuid(FixedIdentity::BoxesGroup);
        boxes->setIdentifier(FixedIdentity::BoxesGroup);
    }
    if (Group* smart = q.fetchDeprecatedSmartBoxesGroup();
        smart && smart->identifier() != FixedIdentity::SmartBoxesGroup) {
        smart->setUuid(FixedIdentity::SmartBoxesGroup);
        smart->setIdentifier(FixedIdentity::SmartBoxesGroup);
    }
    if (SmartBox* old = q.fetchDeprecatedAllBookmarksBox()) {
        // The old box's settings are read before deleteObject, then copied onto a new
        // AllBookmarksBox under the same parent.
        const int color = old->boxColor();
        const int sortKey = old->bookmarksSortKey();
        const bool ascending = old->bookmarksSortAscending();
        const QVariant subTitle = old->bookmarksSubTitle();
        BaseNode* parent = old->parent();
        old->deleteObject();
        auto* all = context.insert<AllBookmarksBox>();
        all->setBoxColor(color);
        all->setBookmarksSortKey(sortKey);
        all->setBookmarksSortAscending(ascending);
        all->setValue(u"bookmarksSubTitle"_s, subTitle);
        all->setParent(parent);
    }
    if (Inbox* inbox = q.fetchInbox(); inbox && inbox->identifier() != FixedIdentity::Inbox) {
        inbox->setValue(u"uuid"_s, FixedIdentity::Inbox);
        inbox->setIdentifier(FixedIdentity::Inbox);
    }

    // Content identities of editable boxes, and one Service record per sharer.
    for (Box* box : q.fetchAllEditableBoxes().value_or(QList<Box*>()))
        box->setUuid(box->propertyHashString());
    // Collapses each box's services to one per identifier: services A, A and B give the
    // identifiers A and B, all three links are removed and two new services linked. An identifier
    // for which newServiceWithIdentifier gives null is dropped.
    for (Box* box : q.fetchAnyBoxes().value_or(QList<Box*>())) {
        const QList<Service*> services = box->services();
        if (services.isEmpty())
            continue;
        QStringList identifiers;
        for (Service* s : services) {
            if (!identifiers.contains(s->identifier()))
                identifiers << s->identifier();
        }
        for (Service* s : services)
            box->removeFromMany(u"services"_s, s);
        for (const QString& identifier : identifiers) {
            if (Service* s = q.newServiceWithIdentifier(identifier))
                box->addToMany(u"services"_s, s);
        }
    }
    saveCounting();

    const QList<Bookmark*> bookmarks = q.fetchAllBookmarks().value_or(QList<Bookmark*>());
    const qint64 tagCount = q.totalTagsCount();
    // Progress shows only with a reporter and 200 bookmarks or more, or more than 200 tags: 150
    // bookmarks with 250 tags shows it, with 150 as maximum. A failed tag count never turns it on.
    const bool showProgress = m_progress && (bookmarks.size() >= 200 || (tagCount > 200 && tagCount != Queries::CountError));
    if (showProgress)
        m_progress->begin(QString::fromUtf16(ApplicationName),
                          QCoreApplication::translate("StoreUpdate", "Updating database…"), bookmarks.size());

    // Tags made by this update, by word (a tag with dateLastUsed comes from an update).
    QHash<QString, Tag*> newTags;
    // Tags with dateLastUsed set were made by an earlier run of this update, so a rerun after an
    // interruption reuses them instead of making a second tag per word.
    for (ManagedObject* o :
         fetchAll(context, u"Tag"_s, u"dateLastUsed != %@"_s, {QVariant()}, "model5To6Update"))
        newTags.insert(static_cast<Tag*>(o)->string(), static_cast<Tag*>(o));

    qint64 position = 0;
    for (Bookmark* bookmark : bookmarks) {
        // A missing icon record is created before moveLegacyFavicon needs it, and the icon's uuid
        // is hashed only after it is linked.
        bookmark->setUuid(bookmark->propertyHashString());
        if (!bookmark->icon()) {
            auto* icon = context.insert<BookmarkIcon>();
            bookmark->setIcon(icon);
            icon->setValue(u"uuid"_s, icon->propertyHashString());
        }
        moveLegacyFavicon(bookmark);
        for (ManagedObject* record : bookmark->toMany(u"serviceRecords"_s))
            record->setValue(u"uuid"_s, static_cast<ServiceRecord*>(record)->propertyHashString());

        // Maps each old tag to this update's tag of the same exact word, dropping empty words and
        // repeats: two old tags both reading "news" become one link to one new tag.
        QList<ManagedObject*> rebuilt;
        for (Tag* old : bookmark->tags()) {
            const QString word = old->string();
            Tag* tag = newTags.value(word);
            if (!tag && !word.isEmpty()) {
                tag = context.insert<Tag>();
                tag->setString(word);
                tag->setValue(u"dateLastUsed"_s, started);
                newTags.insert(word, tag);
            }
            if (tag && !rebuilt.contains(tag))
                rebuilt << tag;
        }
        bookmark->setToMany(u"tags"_s, rebuilt);
        if (showProgress)
            m_progress->setValue(++position);
    }
    if (showProgress) {
        m_progress->setValue(bookmarks.size());
        m_progress->setText(QCoreApplication::translate("StoreUpdate", "Cleaning Up…"));
    }
    // Saved before separating collisions, because deDupeEntity looks only at saved data.
    saveCounting();

    for (const EntityDescription* entity : context.model().entities()) {
        if (!entity->abstract)
            deDupeEntity(entity->name);
    }

    if (showProgress)
        m_progress->end();
    context.enableUndo();
    saveCounting();
    // The marker goes only when no save of this run failed, the two older steps included;
    // otherwise the whole update runs again at the next start.
    if (m_errors == 0) {
        if (Status s = context.database().exec(
                u"DELETE FROM Metadata WHERE key = '%1'"_s.arg(QString::fromUtf16(UpdatePendingKey)));
            !s)
            countFailure(s.error());
    }
    // The layout version that the next start reads from the file's header must be the new
    // one even after an unclean exit: while it sits in the write-ahead log, the next start
    // would copy and update the store again and rewrite its identities.
    auto checkpoint = context.database().scalar(u"PRAGMA wal_checkpoint(TRUNCATE)"_s);
    if (!checkpoint || checkpoint->toInt() != 0)
        logLine(format(u"Error: %@ (%@)"_s,
                       checkpoint ? u"the write-ahead log is busy"_s : checkpoint.error().debugDescription(),
                       u"model5To6Update"_s));
    logLine(format(u"Database 5 > 6 updated (%ld)"_s, m_errors));
    settings.setBool(u"PersistentStoreSuccessfullyUpdated"_s, m_errors == 0);
    settings.sync();
}

// Groups the saved objects of the entity by uuid and gives each member of a group of two or more a
// new one; null uuids never count as colliding.
void StoreUpdate::deDupeEntity(const QString& entityName)
{
    ObjectContext& context = *m_store.managedObjectContext();
    FetchRequest grouped = FetchRequest::forEntity(entityName);
    grouped.includesPendingChanges = false;
    // Sub-entities count: a plain box and a shared box of the same content got the same
    // identity, and the sync engine tells objects apart by identity alone.
    auto groups = context.groupedCounts(grouped, u"uuid"_s);
    if (!groups) {
        logLine(format(u"Error: %@ (%@)"_s, groups.error().debugDescription(), u"deDupeEntity:"_s));
        return;
    }
    QVariantList colliding;
    for (const auto& [uuid, count] : *groups) {
        if (count >= 2 && uuid.isValid())
            colliding << uuid;
    }
    if (colliding.isEmpty())
        return;
    FetchRequest request = FetchRequest::forEntity(entityName);
    request.includesPendingChanges = false;
    request.predicate = predicate::Predicate::parse(u"uuid IN (%@)", {QVariant(colliding)}).value();
    request.sortDescriptors = {{u"uuid"_s, true, SortDescriptor::Comparison::Default}};
    request.batchSize = 1000;
    auto objects = context.executeFetchRequest(request);
    if (!objects) {
        logLine(format(u"Error: %@ (%@)"_s, objects.error().debugDescription(), u"deDupeEntity:"_s));
        return;
    }
    // The new uuid is the content hash XOR a hash of the creation time in milliseconds, or of the
    // current time when dateCreated is missing or invalid: 0x0F and 0x03 give 0x0C, stored as the
    // decimal "12".
    for (ManagedObject* o : *objects) {
        const auto hash = propertyHashOf(o);
        if (!hash)
            continue;
        QDateTime date = o->entity()->attributeIndex(u"dateCreated"_s) >= 0
                             ? o->value(u"dateCreated"_s).toDateTime()
                             : Clock::currentDateTime();
        if (!date.isValid())
            date = Clock::currentDateTime();
        const quint64 dateHash = stableHash(QString::number(date.toMSecsSinceEpoch()));
        o->setValue(u"uuid"_s, QString::number(*hash ^ dateHash));
    }
}

// Moves the legacy favicons of every bookmark, creating a missing icon record first.
void StoreUpdate::optimizeFavicons()
{
    ObjectContext& context = *m_store.managedObjectContext();
    context.disableUndo();
    for (Bookmark* bookmark : Queries(context).fetchAllBookmarks().value_or(QList<Bookmark*>())) {
        if (!bookmark->icon()) {
            auto* icon = context.insert<BookmarkIcon>();
            bookmark->setIcon(icon);
        }
        moveLegacyFavicon(bookmark);
    }
    context.enableUndo();
    (void)context.save();
}

} // namespace quillfold
