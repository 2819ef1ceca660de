#pragma once

#include "model/FetchRequest.h"
#include "predicate/Predicate.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace quillfold {

class Bookmark;
class Box;
class ObjectContext;

// The text search of the main window: the filter for one search category (0 title, note,
// URL and tags; 1 title; 2 note; 3 URL; 4 tags), matching case-insensitively. None for
// an empty text or an unknown category (no filter).
std::optional<predicate::Predicate> searchPredicate(int category, const QString& text);
// The name shown in the search field for a category ("Title, Note, URL, Tag" for 0).
QString searchCategoryName(int category);

// The tag search: every chosen tag (quotes and backslashes removed) must be the string of
// one of the bookmark's tags, case-sensitively with * and ? as wildcards; joined with AND
// for operator 1 and OR otherwise. No predicate for an empty list.
struct TagSearch
{
    std::optional<predicate::Predicate> predicate;
    QString displayText; // "news and tech" / "news or tech"
};
TagSearch tagSearch(const QStringList& tagStrings, int tagOperator);
// A tag token as filters use it: without double quotes and backslashes.
QString cleanTagToken(QString token);

// The fetch of the bookmarks of a box that match a filter, in the box's sort order, for
// callers that stream them; none without a box.
std::optional<FetchRequest> filteredBookmarksRequest(Box* box,
                                                     const std::optional<predicate::Predicate>& filter);
// The bookmarks of a box that match a filter, in the box's sort order. Plain boxes are
// searched in the store; smart boxes combine their own predicate with the filter.
std::optional<QList<Bookmark*>> filteredBookmarks(ObjectContext& context, Box* box,
                                                  const std::optional<predicate::Predicate>& filter);

// Duplicate display: among the saved bookmarks, every one whose smartURLString another
// bookmark shares and that is not the most recently modified of them.
QList<Bookmark*> deDupe(ObjectContext& context);
void deDupeWithCompletion(ObjectContext& context, const std::function<void(const QList<Bookmark*>&)>& completion);
// Sets the in-memory duplicate mark: YES for the duplicates, NO for the rest of the list.
void markDuplicates(const QList<Bookmark*>& list, const QList<Bookmark*>& duplicates);
// The list filter that shows the marked bookmarks.
predicate::Predicate duplicateFilter();

} // namespace quillfold
