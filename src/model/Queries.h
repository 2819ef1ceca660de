#pragma once

#include "model/Entities.h"
#include "model/ObjectContext.h"
#include "model/SmartBox.h"

#include <QUrl>

#include <limits>
#include <optional>

namespace quillfold {

// The named queries: every lookup of model objects goes through one of these, so the
// predicates, sort orders and limits live in one place. Store errors are logged as
// "Error: <error> (<operation>)"; object queries then answer none, counts 0 or
// CountError as each says.
class Queries
{
public:
    static constexpr qint64 CountError = std::numeric_limits<qint64>::max();

    explicit Queries(ObjectContext& context) : m_context(context) {}

    // Undo, deletion and addresses.
    void disableUndo() { m_context.disableUndo(); }
    void enableUndo() { m_context.enableUndo(); }
    void deleteObjects(const QSet<ManagedObject*>& objects) { m_context.deleteObjects(objects); }
    void deleteObjectsInArray(const QList<ManagedObject*>& objects) { m_context.deleteObjectsInArray(objects); }
    ManagedObject* objectWithURI(const QString& uri) { return m_context.objectWithURI(uri); }
    QList<ManagedObject*> objectsWithURIs(const QStringList& uris) { return m_context.objectsWithURIs(uris); }

    // Boxes and groups.
    Box* fetchAnyBoxWithIdentifier(const QString& identifier);
    Box* fetchAnyBoxWithUUID(const QString& uuid);
    Service* fetchServiceWithIdentifier(const QString& identifier);
    Service* newServiceWithIdentifier(const QString& identifier);
    std::optional<QList<Box*>> fetchAnyBoxesModifiedSince(const QDateTime& date);
    std::optional<QList<Box*>> fetchAnyBoxes();
    std::optional<QList<Box*>> fetchAllEditableBoxes();
    Inbox* fetchInbox();
    qint64 totalBoxesCount();
    qint64 countOfBoxesEntities(const QString& entityName, const QString& name);
    Group* fetchBoxesGroup();
    Group* fetchDeprecatedBoxesGroup();
    std::optional<QList<Box*>> fetchSortedBoxes();
    std::optional<QList<Box*>> fetchBoxesNamed(const QString& name);
    AllBookmarksBox* fetchAllBookmarksBox();
    SmartBox* fetchDeprecatedAllBookmarksBox();
    qint64 totalSmartBoxesCount();
    Group* fetchSmartBoxesGroup();
    Group* fetchDeprecatedSmartBoxesGroup();
    std::optional<QList<Box*>> fetchSortedSmartBoxes();
    qint64 totalSharedBoxesCount();
    Group* fetchSharedBoxesGroup();
    std::optional<QList<Box*>> fetchSortedSharedBoxes();

    // Bookmarks. The underscore forms compare the stored url itself; the others the
    // absolute text (smartURLString), which every duplicate check uses.
    std::optional<QList<Bookmark*>> fetchBookmarksModifiedSince(const QDateTime& date);
    qint64 _countForBookmarksWithURL(const QUrl& url);
    qint64 countForBookmarksWithURL(const QUrl& url);
    Bookmark* _fetchBookmarkWithURL(const QUrl& url);
    Bookmark* fetchBookmarkWithURL(const QUrl& url);
    std::optional<QList<Bookmark*>> _allBookmarksWithURL(const QUrl& url);
    std::optional<QList<Bookmark*>> allBookmarksWithURL(const QUrl& url);
    std::optional<QList<Bookmark*>> _fetchBookmarksWithURLs(const QList<QUrl>& urls);
    std::optional<QList<Bookmark*>> fetchBookmarksWithURLs(const QList<QUrl>& urls);
    std::optional<QList<QUrl>> _distinctArrayOfDuplicateURLsForURLs(const QList<QUrl>& urls);
    std::optional<QList<QUrl>> distinctArrayOfDuplicateURLsForURLs(const QList<QUrl>& urls);
    std::optional<QList<QUrl>> distinctArrayOfURLs();
    qint64 totalBookmarksCount();
    std::optional<QList<Bookmark*>> fetchAllBookmarks();
    std::optional<QList<Bookmark*>> fetchAllBookmarksSortedByDescriptors(const QList<SortDescriptor>& sort);
    std::optional<QList<Bookmark*>> fetchBookmarksWithUUIDs(const QStringList& uuids);
    Bookmark* fetchBookmarkWithUUID(const QString& uuid);
    qint64 countBookmarksWithUUID(const QString& uuid);
    // Saved bookmarks that share their smartURLString with a more recently modified one
    // (on equal dates the one stored later stays), grouped and ranked in the store.
    std::optional<QList<Bookmark*>> fetchDuplicateBookmarks();

    // Tags and icons.
    Tag* newTagWithString(const QString& string);
    std::optional<QList<Tag*>> fetchSortedTags();
    std::optional<QStringList> fetchDistinctTagStrings();
    std::optional<QStringList> fetchDistinctSortedTagStrings();
    qint64 totalTagsCount();
    qint64 countForTagsMatchingString(const QString& string);
    Tag* fetchTagMatchingString(const QString& string);
    std::optional<QList<Tag*>> fetchAllTagsMatchingString(const QString& string);
    std::optional<QStringList> tagStringCompletionsForSubstring(const QString& substring,
                                                                const QStringList& tokenFieldStrings);
    qint64 totalBookmarkIconCount();

    ObjectContext& context() { return m_context; }

private:
    FetchRequest request(const QString& entity, const QString& format = {}, const QVariantList& args = {},
                         bool subentities = true);
    std::optional<QList<ManagedObject*>> objects(const FetchRequest& request, const char* operation);
    ManagedObject* first(FetchRequest request, const char* operation);
    // onError: the value a failed count answers.
    qint64 count(const FetchRequest& request, const char* operation, qint64 onError);
    std::optional<QVariantList> distinct(const FetchRequest& request, const QString& key, const char* operation);

    ObjectContext& m_context;
};

template <typename T>
std::optional<QList<T*>> castAll(const std::optional<QList<ManagedObject*>>& objects)
{
    if (!objects)
        return std::nullopt;
    return objectsCast<T>(*objects);
}

} // namespace quillfold
