/*
 * Implements the stored entities of the bookmark model on top of ManagedObject: source-list nodes
 * (groups, boxes, the inbox, shared boxes), bookmarks, tags, favicon records and sharing services.
 * Each class reads and writes its attributes and relations by key through the ManagedObject value
 * and relation calls. Each fills its defaults in awakeFromInsert, and subclasses chain these by
 * calling their base first and then overriding. Lifecycle hooks keep in-memory state (icons,
 * caches, favicon download flags, service auto-submit) in step with fetch, fault, undo and
 * deletion. The propertyHash values XOR stable per-field hashes, so they don't depend on relation
 * order.
 */
#include "Entities.h"

#include "ObjectContext.h"
#include "SmartBox.h"
#include "XdgApplications.h"

#include "base/Clock.h"
#include "base/Log.h"
#include "base/Settings.h"
#include "base/Text.h"

#include <QCollator>
#include <QCoreApplication>
#include <QFileInfo>
#include <QLocale>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("Model", text);
}

Settings& settings()
{
    return Settings::standard();
}

} // namespace

QString ImageName::cube(int color)
{
    // Colors 2 to 8 pick the letters B to H: color 2 gives 'A' + 1, "CubeB", and color 8 gives 'A'
    // + 7, "CubeH". Any other value, 0 and 1 included, falls back to "CubeA".
    if (color >= 2 && color <= 8)
        return u"Cube"_s + QChar(u'A' + (color - 1));
    return u"CubeA"_s;
}

// ---------------------------------------------------------------- BaseNode

BaseNode* BaseNode::parent() const
{
    return static_cast<BaseNode*>(toOne(u"parent"_s));
}

void BaseNode::setParent(BaseNode* parent)
{
    setToOne(u"parent"_s, parent);
}

QList<BaseNode*> BaseNode::children() const
{
    return objectsCast<BaseNode>(toMany(u"children"_s));
}

QVariant BaseNode::value(const QString& key) const
{
    // The uuid key is routed through uuid(), which Group and Inbox override, so key-based readers
    // see the same identity as direct callers.
    if (key == u"uuid"_s)
        return uuid();
    return ManagedObject::value(key);
}

void BaseNode::setValue(const QString& key, const QVariant& value)
{
    // The all-bookmarks box keeps its fixed identity whatever is written.
    if (key == u"uuid"_s && entityName() == u"AllBookmarksBox"_s)
        return;
    ManagedObject::setValue(key, value);
}

QString BaseNode::uuid() const
{
    return primitiveValue(u"uuid"_s).toString();
}

void BaseNode::awakeFromInsert()
{
    // Each default is filled only when absent, so values set before insertion survive.
    if (primitiveValue(u"uuid"_s).toString().isEmpty())
        setPrimitiveValue(u"uuid"_s, newUUIDString());
    if (!primitiveValue(u"dateCreated"_s).toDateTime().isValid())
        setPrimitiveValue(u"dateCreated"_s, Clock::currentDateTimeUtc());
    // Copies dateCreated, so a new node starts with its modification date equal to its creation
    // date.
    if (!primitiveValue(u"dateModified"_s).toDateTime().isValid())
        setPrimitiveValue(u"dateModified"_s, primitiveValue(u"dateCreated"_s));
}

void BaseNode::awakeFromFetch()
{
    // Stored names of nodes that ask for localization are replaced by their translation each time
    // they are loaded.
    localizeNameIfRequired();
}

void BaseNode::didTurnIntoFault()
{
    // The icon is only an in-memory image name; Box and its subclasses recompute it in their awake
    // hooks.
    m_icon.clear();
}

void BaseNode::localizeNameIfRequired()
{
    if (!shouldLocalizeName())
        return;
    const QString current = primitiveValue(u"name"_s).toString();
    if (current.isEmpty())
        return;
    // The stored name itself is the translation key in the "Model" context. With no translation,
    // translate returns it unchanged and nothing is written, so a fetch does not mark the node
    // changed.
    const QByteArray key = current.toUtf8();
    const QString localized = QCoreApplication::translate("Model", key.constData());
    if (localized != current)
        setPrimitiveValue(u"name"_s, localized);
}

// Depth-first, with each child listed before its own descendants; only children not marked isLeaf
// are descended into. Children A and B, where A is not a leaf and has child C, yield A, C, B.
QList<BaseNode*> BaseNode::descendants() const
{
    QList<BaseNode*> result;
    for (BaseNode* child : children()) {
        result << child;
        if (!child->isLeaf())
            result += child->descendants();
    }
    return result;
}

void Group::awakeFromInsert()
{
    // Base defaults come first; the group flags then apply: groups start expanded, can't be
    // selected or edited, and draw as group rows.
    BaseNode::awakeFromInsert();
    setPrimitiveValue(u"isExpanded"_s, true);
    setPrimitiveValue(u"isSelectable"_s, false);
    setPrimitiveValue(u"isEditable"_s, false);
    setPrimitiveValue(u"isGroupRowStyle"_s, true);
}

// ---------------------------------------------------------------- Box

QList<Bookmark*> Box::bookmarks() const
{
    return objectsCast<Bookmark>(toMany(u"bookmarks"_s));
}

qint64 Box::bookmarksCount() const
{
    return toManyCount(u"bookmarks"_s);
}

QList<Bookmark*> Box::sortedBookmarks() const
{
    // Sorting happens in memory over fetchedBookmarks(), which subclasses may override. It uses
    // the same descriptors as bookmarksFetchRequest().
    QList<ManagedObject*> objects;
    for (Bookmark* b : fetchedBookmarks())
        objects << b;
    sortObjects(objects, sortDescriptors());
    return objectsCast<Bookmark>(objects);
}

FetchRequest Box::bookmarksFetchRequest() const
{
    FetchRequest request = FetchRequest::forEntity(u"Bookmark"_s);
    // Matches on uuid(), so for an Inbox the fixed identity is what the query compares against.
    request.predicate = predicate::Predicate::parse(u"box.uuid == %@", {uuid()}).value();
    request.sortDescriptors = sortDescriptors();
    return request;
}

QList<Service*> Box::services() const
{
    return objectsCast<Service>(toMany(u"services"_s));
}

void Box::setBoxColor(int color)
{
    setValue(u"boxColor"_s, color);
    m_icon = iconName();
}

QList<SortDescriptor> Box::sortDescriptors() const
{
    return sortDescriptorsFor(bookmarksSortKey(), bookmarksSortAscending());
}

QList<SortDescriptor> Box::sortDescriptorsFor(int sortKey, bool ascending)
{
    using C = SortDescriptor::Comparison;
    // Keys 1 to 7 choose the order; any other key, 0 included, sorts by sortIndex ascending and
    // ignores the direction. Key 5 puts tagged bookmarks (tagged 1) before untagged ones before
    // comparing tag strings. Key 7 does the same with labelled and then orders titles against the
    // chosen direction, so key 7 ascending gives labelled first, label rising, then title falling.
    switch (sortKey) {
    case 1: return {{u"title"_s, ascending, C::Natural}};
    case 2: return {{u"dateCreated"_s, ascending, C::Default}};
    case 3: return {{u"dateLastVisited"_s, ascending, C::Default}};
    case 4: return {{u"visits"_s, ascending, C::Default}};
    case 5: return {{u"tagged"_s, false, C::Default}, {u"sortedTagsAsString"_s, ascending, C::Natural}};
    case 6: return {{u"smartURLString"_s, ascending, C::CaseInsensitive}};
    case 7:
        return {{u"labelled"_s, false, C::Default},
                {u"label"_s, ascending, C::Default},
                {u"title"_s, !ascending, C::Natural}};
    default: return {{u"sortIndex"_s, true, C::Default}};
    }
}

Service* Box::addServiceForSharer(const QString& identifier, const QString& title)
{
    // Returns null without a context or with an empty identifier. A Service with this identifier
    // is looked up across the whole context, not just this box, so an existing one is moved here
    // and renamed. A failed fetch is logged and treated as not found, so a new service is
    // inserted.
    ObjectContext* context = managedObjectContext();
    if (!context || identifier.isEmpty())
        return nullptr;
    Service* service = nullptr;
    FetchRequest request = FetchRequest::forEntity(u"Service"_s);
    request.predicate = predicate::Predicate::parse(u"identifier == %@", {identifier}).value();
    request.fetchLimit = 1;
    auto found = context->executeFetchRequest(request);
    if (!found)
        logLine(format(u"Error: %@ (%@)"_s, found.error().description, u"newServiceWithIdentifier:"_s));
    else if (!found->isEmpty())
        service = static_cast<Service*>(found->first());
    if (!service) {
        service = context->insert<Service>();
        service->setValue(u"identifier"_s, identifier);
    }
    service->setBox(this);
    service->setValue(u"name"_s, title);
    return service;
}

void Box::removeServicesForSharer(const QString& identifier)
{
    // Deletes every service with the identifier, not only the first.
    for (Service* s : services()) {
        if (s->identifier() == identifier)
            s->deleteObject();
    }
}

Service* Box::serviceWithIdentifier(const QString& identifier) const
{
    for (Service* s : services()) {
        if (s->identifier() == identifier)
            return s;
    }
    return nullptr;
}

void Box::setServicesShouldAutoSubmit(bool on)
{
    ObjectContext* context = managedObjectContext();
    SharingRegistry* registry = context ? context->sharingRegistry() : nullptr;
    if (!registry)
        return;
    // Only services whose identifier the registry knows are switched. Without a context or a
    // registry this does nothing.
    for (Service* s : services()) {
        if (registry->hasSharer(s->identifier()))
            registry->setSharerAutoSubmit(s->identifier(), on);
    }
}

// Per-bookmark fingerprint of the title, URL string, sorted tags and note, combined with XOR so
// the order of combination doesn't matter. The title's hash has its halves swapped, so the same
// text in the title and in another field does not cancel out.
static quint64 bookmarkContentHash(const Bookmark* b)
{
    return swapHalves(stableHash(b->title().isNull() ? QString() : b->title())) ^ stableHash(b->value(u"smartURLString"_s).toString()) ^
           stableHash(b->sortedTagsAsString()) ^ stableHash(b->value(u"note"_s).toString());
}

quint64 Box::propertyHash() const
{
    const QList<Bookmark*> all = bookmarks();
    // Seeded with the bookmark count, then XORed with each bookmark's content hash, so relation
    // order doesn't matter. The box's name and the parent's uuid (an empty string when there is
    // none) are folded in last, so renaming or moving the box changes the hash too.
    quint64 hash = quint64(all.size());
    for (const Bookmark* b : all)
        hash ^= bookmarkContentHash(b);
    BaseNode* p = parent();
    hash ^= swapHalves(stableHash(name())) ^ stableHash(p ? p->uuid() : QString());
    return hash;
}

void Box::awakeFromInsert()
{
    BaseNode::awakeFromInsert();
    // Boxes are leaves of the source-list tree, so descendants() stops at them. New boxes sort by
    // title (key 1) ascending, and their color and subtitle come from the settings.
    setPrimitiveValue(u"isLeaf"_s, true);
    setPrimitiveValue(u"name"_s, tr("New Box"));
    setPrimitiveValue(u"bookmarksSortKey"_s, 1);
    setPrimitiveValue(u"bookmarksSortAscending"_s, true);
    const int color = int(settings().integerForKey(u"DefaultBoxColor"_s));
    setPrimitiveValue(u"boxColor"_s, color);
    // Set from the color directly, giving the same name iconName() would compute.
    m_icon = iconForColor(color);
    setPrimitiveValue(u"bookmarksSubTitle"_s, settings().integerForKey(u"BookmarksSubTitle"_s));
}

void Box::awakeFromFetch()
{
    BaseNode::awakeFromFetch();
    // Icons are not stored, so each fetch recomputes the icon from the box color.
    m_icon = iconName();
}

void Box::awakeFromSnapshotEvents(SnapshotEvent event)
{
    BaseNode::awakeFromSnapshotEvents(event);
    m_icon = iconName();
    // Undoing a deletion turns auto-submit back on, reversing what prepareForDeletion switched
    // off.
    if (event == SnapshotEvent::UndoDeletion)
        setServicesShouldAutoSubmit(true);
}

void Box::prepareForDeletion()
{
    BaseNode::prepareForDeletion();
    setServicesShouldAutoSubmit(false);
}

void Inbox::awakeFromInsert()
{
    // Runs the Box defaults first and then overrides them. The inbox sorts by creation date (key
    // 2) newest first, uses the fixed identity as both uuid and identifier, comes first in the
    // list and is not editable.
    Box::awakeFromInsert();
    setPrimitiveValue(u"name"_s, tr("Inbox"));
    setPrimitiveValue(u"bookmarksSortKey"_s, 2);
    setPrimitiveValue(u"bookmarksSortAscending"_s, false);
    setPrimitiveValue(u"uuid"_s, FixedIdentity::Inbox);
    setPrimitiveValue(u"identifier"_s, FixedIdentity::Inbox);
    setPrimitiveValue(u"sortIndex"_s, 0);
    setPrimitiveValue(u"isEditable"_s, false);
    m_icon = ImageName::Inbox;
}

void Inbox::awakeFromFetch()
{
    Box::awakeFromFetch();
    // Replaces the color icon that Box::awakeFromFetch just set.
    m_icon = ImageName::Inbox;
}

Service* SharedBox::sharer() const
{
    const QList<Service*> all = services();
    // The first service, or null when there is none; with several services, relation order
    // decides.
    return all.isEmpty() ? nullptr : all.first();
}

void SharedBox::awakeFromInsert()
{
    Box::awakeFromInsert();
    setPrimitiveValue(u"name"_s, tr("New Shared Box"));
    setPrimitiveValue(u"bookmarksSortKey"_s, 2);
    setPrimitiveValue(u"bookmarksSortAscending"_s, false);
    // Shared boxes get color 7, hence the "CubeG" icon, whatever the DefaultBoxColor setting says.
    setPrimitiveValue(u"boxColor"_s, 7);
    m_icon = iconForColor(7);
}

// ---------------------------------------------------------------- Bookmark

Box* Bookmark::box() const
{
    return static_cast<Box*>(toOne(u"box"_s));
}

void Bookmark::setBox(Box* box)
{
    setToOne(u"box"_s, box);
}

BookmarkIcon* Bookmark::icon() const
{
    return static_cast<BookmarkIcon*>(toOne(u"icon"_s));
}

void Bookmark::setIcon(BookmarkIcon* icon)
{
    setToOne(u"icon"_s, icon);
}

QList<Tag*> Bookmark::tags() const
{
    return objectsCast<Tag>(toMany(u"tags"_s));
}

void Bookmark::setTitle(const QString& title)
{
    setValue(u"title"_s, title);
    // Drops the cached menu title so it is rebuilt from the new title.
    m_truncatedMenuTitle.clear();
}

void Bookmark::setUrl(const QUrl& url)
{
    const QString previous = smartURLString();
    // An empty URL sets both url and smartURLString to null values. The favicon is requested only
    // when the absolute string actually changes, so setting the same URL again starts no download.
    const QString absolute = url.isEmpty() ? QString() : absoluteString(url);
    setValue(u"url"_s, url.isEmpty() ? QVariant() : QVariant(url));
    setValue(u"smartURLString"_s, absolute.isEmpty() ? QVariant() : QVariant(absolute));
    if (absolute != previous)
        fetchFavicon();
}

void Bookmark::setDateCreated(const QDateTime& date)
{
    setValue(u"dateCreated"_s, date);
    // The smart date is derived with dateWithoutTime and kept in step with every write of the full
    // date.
    setValue(u"smartDateCreated"_s, dateWithoutTime(date));
}

void Bookmark::setDateLastVisited(const QDateTime& date)
{
    setValue(u"dateLastVisited"_s, date);
    setValue(u"smartDateLastVisited"_s, dateWithoutTime(date));
}

void Bookmark::incrementVisits()
{
    // Bumps the count and stamps the visit with the current time. It goes through
    // setDateLastVisited so that the smart date follows.
    setValue(u"visits"_s, qulonglong(visits() + 1));
    setDateLastVisited(Clock::currentDateTime());
}

int Bookmark::tagged() const
{
    // An int of 0 or 1 rather than the tag count, so sort key 5 groups bookmarks only by whether
    // they have tags.
    return toManyCount(u"tags"_s) > 0 ? 1 : 0;
}

QStringList Bookmark::sortedTagStrings() const
{
    QStringList strings;
    for (Tag* t : tags())
        strings << t->string();
    // Case-insensitive and in the locale's order, so the same tags give the same string whatever
    // their relation order.
    std::sort(strings.begin(), strings.end(),
              [](const QString& a, const QString& b) { return localizedCaseInsensitiveCompare(a, b) < 0; });
    return strings;
}

QString Bookmark::sortedTagsAsString() const
{
    // No tags is the empty string, not an absent one: fingerprints tell the two apart.
    const QString joined = sortedTagStrings().join(u',');
    return joined.isNull() ? u""_s : joined;
}

void Bookmark::setTagStrings(const QStringList& strings)
{
    // Works in three steps: unlink the tags no longer wanted, drop from the wanted set those
    // already linked, then link the rest. Linking reuses a Tag with the same string from the
    // context or inserts a new one. Unlinked tags are not deleted here; Tag::willSave removes tags
    // left without bookmarks. Example: with {a, b} linked, strings [b, c, c, ""] unlink a, keep b,
    // link c once and skip the empty string.
    QSet<QString> wanted(strings.cbegin(), strings.cend());
    QSet<QString> current;
    const QList<Tag*> existing = tags();
    for (Tag* t : existing)
        current.insert(t->string());
    const QSet<QString> stale = current - wanted;
    if (!stale.isEmpty()) {
        for (Tag* t : existing) {
            if (stale.contains(t->string()))
                removeFromMany(u"tags"_s, t);
        }
    }
    for (Tag* t : tags())
        wanted.remove(t->string());
    ObjectContext* context = managedObjectContext();
    // Stable order, so that new tags are made in the order given.
    for (const QString& s : strings) {
        // Empty strings never become tags. Each string is handled once, because it leaves wanted
        // on the next line, and strings already linked were removed from wanted above.
        if (s.isEmpty() || !wanted.contains(s))
            continue;
        wanted.remove(s);
        FetchRequest request = FetchRequest::forEntity(u"Tag"_s);
        request.predicate = predicate::Predicate::parse(u"string == %@", {s}).value();
        request.fetchLimit = 1;
        auto found = context->executeFetchRequest(request);
        // A failed fetch is logged and only that tag is skipped; the remaining strings are still
        // processed.
        if (!found) {
            logLine(format(u"%@"_s, found.error().debugDescription()));
            continue;
        }
        Tag* tag = found->isEmpty() ? nullptr : static_cast<Tag*>(found->first());
        if (!tag) {
            tag = context->insert<Tag>();
            tag->setString(s);
        }
        addToMany(u"tags"_s, tag);
    }
}

QString Bookmark::subTitle(int code) const
{
    // Code 1 shows the URL, 2 the tags, 3 the creation date, 4 the last visit and 5 the visit
    // count. Code 4711 gives a null string and any other code gives the note. Example: tags b and
    // a give "Tags: a, b", before translation.
    switch (code) {
    case 1:
        return smartURLString();
    case 2: {
        const QStringList strings = sortedTagStrings();
        // No tags yields an empty line instead of a bare "Tags:" label.
        if (strings.isEmpty())
            return u""_s;
        return formatString(tr("Tags: %@"), {strings.join(u", "_s)});
    }
    case 3: {
        const QDateTime d = dateCreated();
        return formatString(tr("Created: %@"), {d.isValid() ? formattedStringFromDate(d) : tr("N/A")});
    }
    case 4: {
        const QDateTime d = dateLastVisited();
        return formatString(tr("Last Visited: %@"), {d.isValid() ? formattedStringFromDate(d) : tr("never")});
    }
    case 5:
        return formatString(tr("Visits: %lu"), {qulonglong(visits())});
    case 4711:
        return {};
    default:
        return note();
    }
}

QString Bookmark::formattedStringFromDate(const QDateTime& date)
{
    if (!date.isValid())
        return {};
    // Formats in local time with the default locale. With UseRelativeDates on, today and yesterday
    // (compared by local calendar date) read as "Today, <time>" and "Yesterday, <time>". Otherwise
    // the long date is followed by the short time, and an invalid date gives an empty string.
    const QLocale locale;
    const QDateTime local = date.toLocalTime();
    const QString time = locale.toString(local.time(), QLocale::ShortFormat);
    if (settings().boolForKey(u"UseRelativeDates"_s)) {
        const QDate today = Clock::currentDateTime().toLocalTime().date();
        if (local.date() == today)
            return tr("Today") + u", "_s + time;
        if (local.date() == today.addDays(-1))
            return tr("Yesterday") + u", "_s + time;
    }
    return locale.toString(local.date(), QLocale::LongFormat) + u", "_s + time;
}

double Bookmark::contentScore() const
{
    // A title and a URL count 1 each, each note character 0.01, each tag 0.5 and each visit 0.1.
    // Example: a title, a URL, a 150-character note, 2 tags and 10 visits give 1 + 1 + 1.5 + 1 + 1
    // = 5.5.
    double score = 0;
    if (!title().isEmpty())
        score += 1;
    if (!smartURLString().isEmpty())
        score += 1;
    score += 0.01 * note().size();
    score += 0.5 * double(toManyCount(u"tags"_s));
    score += 0.1 * double(visits());
    return score;
}

quint64 Bookmark::propertyHash() const
{
    Box* b = box();
    // Includes the box's uuid, so moving a bookmark to another box changes its hash.
    return bookmarkContentHash(this) ^ stableHash(b ? b->uuid() : QString());
}

QVariantMap Bookmark::dictionaryRepresentation() const
{
    // The fixed list of exported attributes; uuid, box and tags are not in it.
    static const QStringList keys = {u"title"_s,         u"url"_s,           u"note"_s,
                                     u"visits"_s,        u"dateCreated"_s,   u"dateLastVisited"_s,
                                     u"dateModified"_s,  u"preferredAppData"_s, u"favicon"_s,
                                     u"rating"_s,        u"label"_s,         u"smartURLString"_s,
                                     u"smartDateCreated"_s, u"smartDateLastVisited"_s};
    QVariantMap map;
    for (const QString& key : keys)
        map.insert(key, value(key));
    return map;
}

void Bookmark::setPreferredApplicationURL(const QString& desktopFile)
{
    // An empty path clears the preference. A path that isn't an existing file ending in .desktop
    // is logged and leaves the stored value unchanged. An accepted path is stored as the absolute
    // path in UTF-8.
    if (desktopFile.isEmpty()) {
        setValue(u"preferredAppData"_s, QVariant());
        return;
    }
    const QFileInfo info(desktopFile);
    if (!info.isFile() || !desktopFile.endsWith(u".desktop"_s)) {
        logLine(format(u"Error creating bookmark: %@ for \"%@\""_s, u"not an application entry"_s, desktopFile));
        return;
    }
    setValue(u"preferredAppData"_s, info.absoluteFilePath().toUtf8());
}

QString Bookmark::preferredApplicationURL() const
{
    const QByteArray stored = value(u"preferredAppData"_s).toByteArray();
    // A stored entry counts only while its file still exists. Otherwise, or when nothing is
    // stored, the default handler of the URL's scheme is used, and an empty URL gives an empty
    // string.
    if (!stored.isEmpty()) {
        const QString path = QString::fromUtf8(stored);
        if (QFileInfo(path).isFile())
            return path;
    }
    const QUrl link = url();
    if (link.isEmpty())
        return {};
    return xdg::defaultApplicationForScheme(link.scheme());
}

void Bookmark::fetchFavicon()
{
    // The cheap questions first: without a downloader (the command line's imports) there
    // is nothing to ask the settings.
    ObjectContext* context = managedObjectContext();
    FaviconDownloader* downloader = context ? context->faviconDownloader() : nullptr;
    // The isLoading check stops a second request for the same bookmark. The "http" prefix admits
    // both http and https.
    if (!downloader || isLoading() || !url().scheme().startsWith(u"http"_s))
        return;
    if (!settings().boolForKey(u"LoadFavicons"_s))
        return;
    const bool accepted = downloader && downloader->downloadFavicon(this);
    if (accepted) {
        // Download bookkeeping is never part of the user's undo step.
        context->suspendUndoRegistration();
        setValue(u"isLoading"_s, true);
        context->resumeUndoRegistration();
    }
}

void Bookmark::faviconDidLoad(const QByteArray& image)
{
    ObjectContext* context = managedObjectContext();
    if (!context || isDeleted())
        return;
    // Pending changes are flushed before undo registration is suspended, so the user's earlier
    // edits stay undoable. They are flushed again before it resumes, so the icon and flag writes
    // land outside the undo stack.
    context->processPendingChanges();
    context->suspendUndoRegistration();
    BookmarkIcon* record = icon();
    // A bookmark normally gets its icon record in awakeFromInsert; if it is missing, one is
    // created here.
    if (!record) {
        logLine(u"No icon for bookmark. This could be an error!"_s);
        record = context->insert<BookmarkIcon>();
        setIcon(record);
    }
    // An empty download stores the built-in marker instead of an empty image.
    record->setImage(image.isEmpty() ? BookmarkIcon::BuiltInImage : image);
    setValue(u"isLoading"_s, false);
    context->processPendingChanges();
    context->resumeUndoRegistration();
}

void Bookmark::cancelDownloadOperation()
{
    ObjectContext* context = managedObjectContext();
    // Downloads are cancelled by the bookmark's uuid, and only while isLoading is set.
    if (context && context->faviconDownloader() && isLoading())
        context->faviconDownloader()->cancelDownloads(uuid());
}

void Bookmark::reactivateDownloadOperation()
{
    // Only a bookmark still marked as loading is retried, such as one fetched with the flag set or
    // one restored by undo. The flag is cleared first because fetchFavicon returns early while it
    // is set.
    if (!isLoading())
        return;
    setValue(u"isLoading"_s, false);
    fetchFavicon();
}

std::optional<QVariant> Bookmark::computedValue(const QString& key) const
{
    // Supplies values that aren't stored attributes: the keys that sort keys 5 and 7 use, and the
    // in-memory duplicate mark. Any other key returns nullopt.
    if (key == u"tagged"_s)
        return QVariant(tagged());
    if (key == u"labelled"_s)
        return QVariant(labelled());
    if (key == u"sortedTagsAsString"_s)
        return QVariant(sortedTagsAsString());
    if (key == u"duplicate"_s)
        return m_duplicate;
    return std::nullopt;
}

void Bookmark::awakeFromInsert()
{
    // Bookmark is not a BaseNode, so its defaults are filled here. Each is filled only when
    // absent, except the title, which is always set. A BookmarkIcon record is created up front so
    // that faviconDidLoad normally finds one.
    ManagedObject::awakeFromInsert();
    setPrimitiveValue(u"title"_s, tr("New Bookmark"));
    if (!toOne(u"icon"_s)) {
        auto* record = managedObjectContext()->insert<BookmarkIcon>();
        setToOne(u"icon"_s, record);
    }
    if (primitiveValue(u"uuid"_s).toString().isEmpty())
        setPrimitiveValue(u"uuid"_s, newUUIDString());
    if (!primitiveValue(u"dateCreated"_s).toDateTime().isValid()) {
        // In UTC, as dates read from the store are: the same instant without a time-zone
        // lookup each time it is written.
        const QDateTime now = Clock::currentDateTimeUtc();
        setPrimitiveValue(u"dateCreated"_s, now);
        setPrimitiveValue(u"smartDateCreated"_s, dateWithoutTime(now));
    }
    if (!primitiveValue(u"dateModified"_s).toDateTime().isValid())
        setPrimitiveValue(u"dateModified"_s, primitiveValue(u"dateCreated"_s));
}

void Bookmark::awakeFromFetch()
{
    ManagedObject::awakeFromFetch();
    // Resumes a favicon download whose flag was stored as still loading.
    reactivateDownloadOperation();
}

void Bookmark::awakeFromSnapshotEvents(SnapshotEvent event)
{
    ManagedObject::awakeFromSnapshotEvents(event);
    if (event == SnapshotEvent::UndoDeletion)
        reactivateDownloadOperation();
}

void Bookmark::didTurnIntoFault()
{
    ManagedObject::didTurnIntoFault();
    // Drops the in-memory caches so stale values don't outlive the fault.
    m_shortURL.clear();
    m_truncatedMenuTitle.clear();
}

void Bookmark::prepareForDeletion()
{
    ManagedObject::prepareForDeletion();
    // Stops an in-flight favicon download so it doesn't finish for a deleted bookmark.
    if (isLoading())
        cancelDownloadOperation();
}

// ---------------------------------------------------------------- Tag, icons, services

QList<Bookmark*> Tag::bookmarks() const
{
    return objectsCast<Bookmark>(toMany(u"bookmarks"_s));
}

QVariant Tag::value(const QString& key) const
{
    // A tag's identity is its word.
    if (key == u"uuid"_s)
        return ManagedObject::value(u"string"_s);
    return ManagedObject::value(key);
}

void Tag::setValue(const QString& key, const QVariant& value)
{
    // A tag's identity comes from its string, so writes to uuid are ignored.
    if (key == u"uuid"_s)
        return;
    ManagedObject::setValue(key, value);
}

void Tag::willSave()
{
    ManagedObject::willSave();
    // A tag left with no bookmarks deletes itself just before saving; this is how tags unlinked by
    // setTagStrings are removed.
    if (!isDeleted() && isToManyEmpty(u"bookmarks"_s))
        deleteObject();
}

const QByteArray BookmarkIcon::BuiltInImage = QByteArrayLiteral("quillfold:builtin/Favicon");

bool BookmarkIcon::hasSiteIcon() const
{
    const QByteArray data = image();
    // False for both an empty image and the built-in marker, so only a downloaded picture counts.
    return !data.isEmpty() && data != BuiltInImage;
}

Bookmark* BookmarkIcon::bookmark() const
{
    return static_cast<Bookmark*>(toOne(u"bookmark"_s));
}

quint64 BookmarkIcon::propertyHash() const
{
    Bookmark* b = bookmark();
    // Depends only on the owning bookmark's uuid, not on the image, so replacing the picture keeps
    // the same hash.
    return swapHalves(stableHash(u"BookmarkIcon"_s)) ^ stableHash(b ? b->uuid() : QString());
}

void BookmarkIcon::awakeFromInsert()
{
    ManagedObject::awakeFromInsert();
    if (primitiveValue(u"uuid"_s).toString().isEmpty())
        setPrimitiveValue(u"uuid"_s, newUUIDString());
    // New icons start as the built-in marker rather than as an empty image.
    if (primitiveValue(u"image"_s).toByteArray().isEmpty())
        setPrimitiveValue(u"image"_s, BuiltInImage);
}

Box* Service::box() const
{
    return static_cast<Box*>(toOne(u"box"_s));
}

void Service::setBox(Box* box)
{
    setToOne(u"box"_s, box);
}

QVariant Service::value(const QString& key) const
{
    // A service's identity is its sharer identifier, read through the uuid key; writes to uuid are
    // ignored below.
    if (key == u"uuid"_s)
        return ManagedObject::value(u"identifier"_s);
    return ManagedObject::value(key);
}

void Service::setValue(const QString& key, const QVariant& value)
{
    if (key == u"uuid"_s)
        return;
    ManagedObject::setValue(key, value);
}

Bookmark* ServiceRecord::bookmark() const
{
    return static_cast<Bookmark*>(toOne(u"bookmark"_s));
}

quint64 ServiceRecord::propertyHash() const
{
    Bookmark* b = bookmark();
    // The service identifier's hash has its halves swapped, so it doesn't cancel against an equal
    // record identifier.
    return swapHalves(stableHash(value(u"serviceIdentifier"_s).toString())) ^
           stableHash(value(u"identifier"_s).toString()) ^ stableHash(b ? b->uuid() : QString());
}

void ServiceRecord::awakeFromInsert()
{
    ManagedObject::awakeFromInsert();
    if (primitiveValue(u"uuid"_s).toString().isEmpty())
        setPrimitiveValue(u"uuid"_s, newUUIDString());
}

} // namespace quillfold
