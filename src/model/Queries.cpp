/*
 * Builds fetch requests from predicate format strings for the bookmark model's entities and runs
 * them through the object context in m_context. Each public query goes the same way: request()
 * parses the predicate, one of objects(), first(), count() or distinct() runs it, and a failure is
 * logged under the given operation name and turned into std::nullopt, nullptr or a fallback count.
 * The typed results then come from castAll, objectCast or objectsCast. fetchDuplicateBookmarks is
 * the one query that reads the store with its own SQL and then asks the context for faults of the
 * keys it found.
 */
#include "Queries.h"

#include "base/Log.h"
#include "base/Text.h"

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {

// Writes one log line with the error text followed by the operation name in parentheses, so every
// failed query names its caller.
void logError(const QString& error, const char* operation)
{
    logLine(format(u"Error: %@ (%@)"_s, error, QString::fromLatin1(operation)));
}

// Gives the absoluteString() form of each URL; the queries compare this form with the
// smartURLString attribute.
QVariantList absoluteStrings(const QList<QUrl>& urls)
{
    QVariantList list;
    for (const QUrl& url : urls)
        list << absoluteString(url);
    return list;
}

// Gives the fully encoded form of each URL; the queries compare this form with the url attribute.
QVariantList urlStrings(const QList<QUrl>& urls)
{
    QVariantList list;
    for (const QUrl& url : urls)
        list << url.toString(QUrl::FullyEncoded);
    return list;
}

// Turns the values of a distinct() result back into URLs, one for each value and in the same
// order.
QList<QUrl> toUrls(const QVariantList& values)
{
    QList<QUrl> urls;
    for (const QVariant& v : values)
        urls << v.toUrl();
    return urls;
}

QStringList toStrings(const QVariantList& values)
{
    QStringList strings;
    for (const QVariant& v : values)
        strings << v.toString();
    return strings;
}

} // namespace

// With an empty format no predicate is set, so the request matches every object of the entity
// (and, when subentities is true, of its subentities). The args fill the format's %@ placeholders
// in order.
FetchRequest Queries::request(const QString& entity, const QString& format, const QVariantList& args, bool subentities)
{
    FetchRequest r = FetchRequest::forEntity(entity);
    r.includesSubentities = subentities;
    if (!format.isEmpty()) {
        auto parsed = predicate::Predicate::parse(format, args);
        Q_ASSERT_X(parsed.ok(), "Queries", qPrintable(format));
        // A format that fails to parse stops debug builds at the assertion. Where assertions are
        // compiled out, it falls back to a predicate that matches nothing, so the query answers
        // empty instead of returning every row.
        r.predicate = parsed ? parsed.value() : predicate::Predicate::falsePredicate();
    }
    return r;
}

// std::nullopt means the fetch failed and was logged. An empty list means it ran and matched
// nothing.
std::optional<QList<ManagedObject*>> Queries::objects(const FetchRequest& r, const char* operation)
{
    auto result = m_context.executeFetchRequest(r);
    if (!result) {
        logError(result.error().debugDescription(), operation);
        return std::nullopt;
    }
    return result.value();
}

// Takes the request by value, so the fetchLimit of 1 applies only to this copy. A failed fetch and
// a fetch with no match both give nullptr.
ManagedObject* Queries::first(FetchRequest r, const char* operation)
{
    r.fetchLimit = 1;
    auto result = objects(r, operation);
    return result && !result->isEmpty() ? result->first() : nullptr;
}

// The caller picks what a failure returns. Totals pass CountError so that callers can tell a
// failure from zero, while the lookups by URL, name or string pass 0.
qint64 Queries::count(const FetchRequest& r, const char* operation, qint64 onError)
{
    auto result = m_context.countForFetchRequest(r);
    if (!result) {
        logError(result.error().debugDescription(), operation);
        return onError;
    }
    return *result;
}

// Asks the context for the distinct values of one key, which loads no objects. std::nullopt means
// the fetch failed and was logged.
std::optional<QVariantList> Queries::distinct(const FetchRequest& r, const QString& key, const char* operation)
{
    auto result = m_context.distinctValues(r, key);
    if (!result) {
        logError(result.error().debugDescription(), operation);
        return std::nullopt;
    }
    return result.value();
}

// ---------------------------------------------------------------- boxes and groups

Box* Queries::fetchAnyBoxWithIdentifier(const QString& identifier)
{
    return objectCast<Box>(first(request(u"Box"_s, u"identifier == %@"_s, {identifier}), "fetchAnyBoxWithIdentifier:"));
}

Box* Queries::fetchAnyBoxWithUUID(const QString& uuid)
{
    return objectCast<Box>(first(request(u"Box"_s, u"uuid == %@"_s, {uuid}), "fetchAnyBoxWithUUID:"));
}

Service* Queries::fetchServiceWithIdentifier(const QString& identifier)
{
    return objectCast<Service>(
        first(request(u"Service"_s, u"identifier == %@"_s, {identifier}), "fetchServiceWithIdentifier:"));
}

// Returns the existing Service for this identifier when there is one, and otherwise inserts a new
// one. An empty identifier gives nullptr and creates nothing.
Service* Queries::newServiceWithIdentifier(const QString& identifier)
{
    if (identifier.isEmpty())
        return nullptr;
    if (Service* existing = objectCast<Service>(
            first(request(u"Service"_s, u"identifier == %@"_s, {identifier}), "newServiceWithIdentifier:")))
        return existing;
    // The new object stays unsaved until the context saves. Because the context's fetches merge
    // unsaved changes of the entity's table, a second call with the same identifier before the
    // save should find this object.
    auto* service = m_context.insert<Service>();
    service->setValue(u"identifier"_s, identifier);
    return service;
}

std::optional<QList<Box*>> Queries::fetchAnyBoxesModifiedSince(const QDateTime& date)
{
    return castAll<Box>(objects(request(u"Box"_s, u"dateModified > %@"_s, {date}), "fetchAnyBoxesModifiedSince:"));
}

std::optional<QList<Box*>> Queries::fetchAnyBoxes()
{
    return castAll<Box>(objects(request(u"Box"_s), "fetchAnyBoxes"));
}

std::optional<QList<Box*>> Queries::fetchAllEditableBoxes()
{
    return castAll<Box>(objects(request(u"Box"_s, u"isEditable == YES"_s), "fetchAllEditableBoxes"));
}

Inbox* Queries::fetchInbox()
{
    return objectCast<Inbox>(first(request(u"Inbox"_s), "fetchInbox"));
}

// Boxes minus smart boxes. For example, 12 boxes of which 3 are smart gives 9. If either count
// fails, the result is CountError and not a difference.
qint64 Queries::totalBoxesCount()
{
    const qint64 all = count(request(u"Box"_s), "totalBoxesCount", CountError);
    if (all == CountError)
        return CountError;
    const qint64 smart = totalSmartBoxesCount();
    if (smart == CountError)
        return CountError;
    return all - smart;
}

// Passing false leaves subentities out, so only objects of exactly entityName with this name are
// counted. A failure counts as 0.
qint64 Queries::countOfBoxesEntities(const QString& entityName, const QString& name)
{
    return count(request(entityName, u"name == %@"_s, {name}, false), "countOfBoxesEntities:named:", 0);
}

Group* Queries::fetchBoxesGroup()
{
    return objectCast<Group>(
        first(request(u"Group"_s, u"identifier == %@"_s, {FixedIdentity::BoxesGroup}), "fetchBoxesGroup"));
}

Group* Queries::fetchDeprecatedBoxesGroup()
{
    return objectCast<Group>(first(request(u"Group"_s, u"identifier == %@"_s, {FixedIdentity::DeprecatedBoxesGroup}),
                                   "fetchDeprecatedBoxesGroup"));
}

// The predicate follows the parent relationship to its identifier, so only boxes directly under
// the fixed boxes group match. The sort is on sortIndex.
std::optional<QList<Box*>> Queries::fetchSortedBoxes()
{
    FetchRequest r = request(u"Box"_s, u"parent.identifier == %@"_s, {FixedIdentity::BoxesGroup});
    r.sortDescriptors = {{u"sortIndex"_s, true, SortDescriptor::Comparison::Default}};
    return castAll<Box>(objects(r, "fetchSortedBoxes"));
}

std::optional<QList<Box*>> Queries::fetchBoxesNamed(const QString& name)
{
    return castAll<Box>(objects(request(u"Box"_s, u"name == %@"_s, {name}, false), "fetchBoxesNamed:"));
}

AllBookmarksBox* Queries::fetchAllBookmarksBox()
{
    return objectCast<AllBookmarksBox>(first(request(u"AllBookmarksBox"_s), "fetchAllBookmarksBox"));
}

// Passing false leaves subentities out, and isEditable == NO narrows the match further, so only a
// plain SmartBox with this fixed identifier is returned.
SmartBox* Queries::fetchDeprecatedAllBookmarksBox()
{
    return objectCast<SmartBox>(first(request(u"SmartBox"_s, u"identifier == %@ AND isEditable == NO"_s,
                                              {FixedIdentity::DeprecatedAllBookmarks}, false),
                                      "fetchDeprecatedAllBookmarksBox"));
}

qint64 Queries::totalSmartBoxesCount()
{
    return count(request(u"SmartBox"_s), "totalSmartBoxesCount", CountError);
}

Group* Queries::fetchSmartBoxesGroup()
{
    return objectCast<Group>(
        first(request(u"Group"_s, u"identifier == %@"_s, {FixedIdentity::SmartBoxesGroup}), "fetchSmartBoxesGroup"));
}

Group* Queries::fetchDeprecatedSmartBoxesGroup()
{
    return objectCast<Group>(first(request(u"Group"_s, u"identifier == %@"_s,
                                           {FixedIdentity::DeprecatedSmartBoxesGroup}),
                                   "fetchDeprecatedSmartBoxesGroup"));
}

std::optional<QList<Box*>> Queries::fetchSortedSmartBoxes()
{
    FetchRequest r = request(u"Box"_s, u"parent.identifier == %@"_s, {FixedIdentity::SmartBoxesGroup});
    r.sortDescriptors = {{u"sortIndex"_s, true, SortDescriptor::Comparison::Default}};
    return castAll<Box>(objects(r, "fetchSortedSmartBoxes"));
}

qint64 Queries::totalSharedBoxesCount()
{
    return count(request(u"SharedBox"_s), "totalSharedBoxesCount", CountError);
}

Group* Queries::fetchSharedBoxesGroup()
{
    return objectCast<Group>(first(request(u"Group"_s, u"identifier == %@"_s, {FixedIdentity::SharedBoxesGroup}),
                                   "fetchSharedBoxesGroup"));
}

std::optional<QList<Box*>> Queries::fetchSortedSharedBoxes()
{
    FetchRequest r = request(u"Box"_s, u"parent.identifier == %@"_s, {FixedIdentity::SharedBoxesGroup});
    r.sortDescriptors = {{u"sortIndex"_s, true, SortDescriptor::Comparison::Default}};
    return castAll<Box>(objects(r, "fetchSortedSharedBoxes"));
}

// ---------------------------------------------------------------- bookmarks

std::optional<QList<Bookmark*>> Queries::fetchBookmarksModifiedSince(const QDateTime& date)
{
    return castAll<Bookmark>(
        objects(request(u"Bookmark"_s, u"dateModified > %@"_s, {date}), "fetchBookmarksModifiedSince:"));
}

// Compares the url attribute with the fully encoded URL string. A failure counts as 0.
qint64 Queries::_countForBookmarksWithURL(const QUrl& url)
{
    return count(request(u"Bookmark"_s, u"url == %@"_s, {url.toString(QUrl::FullyEncoded)}),
                 "_countForBookmarksWithURL:", 0);
}

// Compares smartURLString with absoluteString(url), unlike the variant above, which uses the
// encoded url column.
qint64 Queries::countForBookmarksWithURL(const QUrl& url)
{
    return count(request(u"Bookmark"_s, u"smartURLString == %@"_s, {absoluteString(url)}),
                 "countForBookmarksWithURL:", 0);
}

Bookmark* Queries::_fetchBookmarkWithURL(const QUrl& url)
{
    return objectCast<Bookmark>(
        first(request(u"Bookmark"_s, u"url == %@"_s, {url.toString(QUrl::FullyEncoded)}), "_fetchBookmarkWithURL:"));
}

Bookmark* Queries::fetchBookmarkWithURL(const QUrl& url)
{
    return objectCast<Bookmark>(
        first(request(u"Bookmark"_s, u"smartURLString == %@"_s, {absoluteString(url)}), "fetchBookmarkWithURL:"));
}

std::optional<QList<Bookmark*>> Queries::_allBookmarksWithURL(const QUrl& url)
{
    FetchRequest r = request(u"Bookmark"_s, u"url == %@"_s, {url.toString(QUrl::FullyEncoded)});
    r.sortDescriptors = {{u"dateCreated"_s, false, SortDescriptor::Comparison::Default}};
    return castAll<Bookmark>(objects(r, "_allBookmarksWithURL:"));
}

std::optional<QList<Bookmark*>> Queries::allBookmarksWithURL(const QUrl& url)
{
    FetchRequest r = request(u"Bookmark"_s, u"smartURLString == %@"_s, {absoluteString(url)});
    r.sortDescriptors = {{u"dateCreated"_s, false, SortDescriptor::Comparison::Default}};
    return castAll<Bookmark>(objects(r, "allBookmarksWithURL:"));
}

std::optional<QList<Bookmark*>> Queries::_fetchBookmarksWithURLs(const QList<QUrl>& urls)
{
    return castAll<Bookmark>(
        objects(request(u"Bookmark"_s, u"url IN %@"_s, {QVariant(urlStrings(urls))}), "_fetchBookmarksWithURLs:"));
}

// An empty list returns std::nullopt without querying, the same answer a failed fetch gives. The
// variant above it runs the query even for an empty list.
std::optional<QList<Bookmark*>> Queries::fetchBookmarksWithURLs(const QList<QUrl>& urls)
{
    if (urls.isEmpty())
        return std::nullopt;
    return castAll<Bookmark>(objects(request(u"Bookmark"_s, u"smartURLString IN %@"_s, {QVariant(absoluteStrings(urls))}),
                                     "fetchBookmarksWithURLs:"));
}

std::optional<QList<QUrl>> Queries::_distinctArrayOfDuplicateURLsForURLs(const QList<QUrl>& urls)
{
    auto values = distinct(request(u"Bookmark"_s, u"url IN %@"_s, {QVariant(urlStrings(urls))}), u"url"_s,
                           "_distinctArrayOfDuplicateURLsForURLs:");
    if (!values)
        return std::nullopt;
    return toUrls(*values);
}

// Matching is done on smartURLString, but the values returned are the bookmarks' stored url
// values, so they need not equal the URLs passed in. An empty input gives std::nullopt.
std::optional<QList<QUrl>> Queries::distinctArrayOfDuplicateURLsForURLs(const QList<QUrl>& urls)
{
    if (urls.isEmpty())
        return std::nullopt;
    auto values = distinct(request(u"Bookmark"_s, u"smartURLString IN %@"_s, {QVariant(absoluteStrings(urls))}),
                           u"url"_s, "distinctArrayOfDuplicateURLsForURLs:");
    if (!values)
        return std::nullopt;
    return toUrls(*values);
}

// One entry per distinct url value across all bookmarks, with no objects loaded.
std::optional<QList<QUrl>> Queries::distinctArrayOfURLs()
{
    auto values = distinct(request(u"Bookmark"_s), u"url"_s, "distinctArrayOfURLs");
    if (!values)
        return std::nullopt;
    return toUrls(*values);
}

qint64 Queries::totalBookmarksCount()
{
    return count(request(u"Bookmark"_s), "totalBookmarksCount", CountError);
}

std::optional<QList<Bookmark*>> Queries::fetchAllBookmarks()
{
    FetchRequest r = request(u"Bookmark"_s);
    r.batchSize = 500;
    return castAll<Bookmark>(objects(r, "fetchAllBookmarks"));
}

std::optional<QList<Bookmark*>> Queries::fetchAllBookmarksSortedByDescriptors(const QList<SortDescriptor>& sort)
{
    FetchRequest r = request(u"Bookmark"_s);
    r.sortDescriptors = sort;
    return castAll<Bookmark>(objects(r, "fetchAllBookmarksSortedByDescriptors:"));
}

std::optional<QList<Bookmark*>> Queries::fetchBookmarksWithUUIDs(const QStringList& uuids)
{
    return castAll<Bookmark>(objects(request(u"Bookmark"_s, u"uuid IN %@"_s, {QVariant(uuids)}),
                                     "fetchBookmarksWithUUIDs:"));
}

Bookmark* Queries::fetchBookmarkWithUUID(const QString& uuid)
{
    return objectCast<Bookmark>(first(request(u"Bookmark"_s, u"uuid == %@"_s, {uuid}), "fetchBookmarkWithUUID:"));
}

qint64 Queries::countBookmarksWithUUID(const QString& uuid)
{
    return count(request(u"Bookmark"_s, u"uuid == %@"_s, {uuid}), "countBookmarksWithUUID:", CountError);
}

// Bookmarks that share a smartURLString with at least one other bookmark, except the most recently
// modified of each such set, ordered by id. Ties on dateModified go to the larger id. For example,
// ids 4, 7 and 9 with the same smartURLString, where 9 was modified last, give 4 and 7. The SQL
// reads saved rows only, so unsaved changes in the context play no part.
std::optional<QList<Bookmark*>> Queries::fetchDuplicateBookmarks()
{
    // The Bookmark table holds bookmarks only, so the grouping can read its index alone.
    auto stmt = m_context.database().prepare(
        u"SELECT id FROM (SELECT id, row_number() OVER (PARTITION BY smartURLString "
        "ORDER BY dateModified DESC, id DESC) AS rank FROM Bookmark WHERE smartURLString IN "
        "(SELECT smartURLString FROM Bookmark GROUP BY smartURLString HAVING count(*) >= 2)) "
        "WHERE rank > 1 ORDER BY id"_s);
    if (!stmt) {
        logError(stmt.error().debugDescription(), "deDupeWithCompletion:");
        return std::nullopt;
    }
    QList<qint64> keys;
    // step() returns false both at the end of the rows and on an error. The ok() check below tells
    // the two apart, so a failure part-way through is not taken as a shorter list.
    while (stmt->step())
        keys << stmt->columnInt64(0);
    if (!stmt->ok()) {
        logError(m_context.database().lastError(), "deDupeWithCompletion:");
        return std::nullopt;
    }
    // The bookmarks come back as faults that load together, up to 1000 rows per query, and rows
    // deleted in the meantime are skipped when they load.
    return objectsCast<Bookmark>(m_context.objectsWithPrimaryKeys(u"Bookmark"_s, keys, 1000));
}

// ---------------------------------------------------------------- tags and icons

Tag* Queries::newTagWithString(const QString& string)
{
    // Returns the existing Tag with exactly this string, or inserts a new unsaved one. An empty
    // string gives nullptr.
    if (string.isEmpty())
        return nullptr;
    if (Tag* existing = objectCast<Tag>(first(request(u"Tag"_s, u"string == %@"_s, {string}), "newTagWithString:")))
        return existing;
    auto* tag = m_context.insert<Tag>();
    tag->setString(string);
    return tag;
}

std::optional<QList<Tag*>> Queries::fetchSortedTags()
{
    FetchRequest r = request(u"Tag"_s);
    r.sortDescriptors = {{u"string"_s, true, SortDescriptor::Comparison::CaseInsensitive}};
    return castAll<Tag>(objects(r, "fetchSortedTags"));
}

std::optional<QStringList> Queries::fetchDistinctTagStrings()
{
    auto values = distinct(request(u"Tag"_s), u"string"_s, "fetchDistinctTagStrings");
    if (!values)
        return std::nullopt;
    return toStrings(*values);
}

std::optional<QStringList> Queries::fetchDistinctSortedTagStrings()
{
    FetchRequest r = request(u"Tag"_s);
    r.sortDescriptors = {{u"string"_s, true, SortDescriptor::Comparison::CaseInsensitive}};
    auto values = distinct(r, u"string"_s, "fetchDistinctSortedTagStrings");
    if (!values)
        return std::nullopt;
    return toStrings(*values);
}

qint64 Queries::totalTagsCount()
{
    return count(request(u"Tag"_s), "totalTagsCount", CountError);
}

qint64 Queries::countForTagsMatchingString(const QString& string)
{
    return count(request(u"Tag"_s, u"string == %@"_s, {string}), "countForTagsMatchingString:", 0);
}

Tag* Queries::fetchTagMatchingString(const QString& string)
{
    return objectCast<Tag>(first(request(u"Tag"_s, u"string == %@"_s, {string}), "fetchTagMatchingString:"));
}

std::optional<QList<Tag*>> Queries::fetchAllTagsMatchingString(const QString& string)
{
    return castAll<Tag>(objects(request(u"Tag"_s, u"string == %@"_s, {string}), "fetchAllTagsMatchingString:"));
}

// Distinct tag strings that start with substring, ignoring case, sorted case-insensitively,
// without loading tag objects.
std::optional<QStringList> Queries::tagStringCompletionsForSubstring(const QString& substring,
                                                                      const QStringList& tokenFieldStrings)
{
    // Strings already in the token field are left out. When that list is empty, the simpler
    // predicate is used. For example, "re" with tokens {"read"} can offer "recipes" but not
    // "read".
    FetchRequest r = tokenFieldStrings.isEmpty()
                         ? request(u"Tag"_s, u"string beginswith[c] %@"_s, {substring})
                         : request(u"Tag"_s, u"NOT (string IN %@) AND string beginswith[c] %@"_s,
                                   {QVariant(tokenFieldStrings), substring});
    r.sortDescriptors = {{u"string"_s, true, SortDescriptor::Comparison::CaseInsensitive}};
    auto values = distinct(r, u"string"_s, "tagStringCompletionsForSubstring:tokenFieldStrings:");
    if (!values)
        return std::nullopt;
    return toStrings(*values);
}

// Counts every BookmarkIcon. CountError on failure, as with the other totals.
qint64 Queries::totalBookmarkIconCount()
{
    return count(request(u"BookmarkIcon"_s), "totalBookmarkIconCount", CountError);
}

} // namespace quillfold
