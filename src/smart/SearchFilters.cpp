/*
 * Builds the predicates behind the main window's text and tag searches and fetches a box's
 * bookmarks through them. User text always enters as an argument to a parsed format string.
 * filteredBookmarksRequest joins a filter with the box's own restriction and sort order, and
 * filteredBookmarks runs that request in an ObjectContext. Duplicates are fetched through Queries,
 * marked in memory by markDuplicates and shown through duplicateFilter.
 */
#include "SearchFilters.h"

#include "base/Log.h"
#include "base/Text.h"
#include "model/Queries.h"

#include <QCoreApplication>

using namespace Qt::StringLiterals;

namespace quillfold {

using predicate::Predicate;

std::optional<Predicate> searchPredicate(int category, const QString& text)
{
    // An empty text means no filter rather than a predicate that matches everything.
    if (text.isEmpty())
        return std::nullopt;
    QString format;
    QVariantList args;
    switch (category) {
    case 0:
        format = u"(title contains[c] %@) or (note contains[c] %@) or (smartURLString contains[c] %@) or "
                 "(SUBQUERY(tags, $x, $x.string contains[c] %@).@count > 0)"_s;
        // One argument per %@, so the same text is tried against title, note, URL and each tag.
        args = {text, text, text, text};
        break;
    case 1: format = u"title contains[c] %@"_s; args = {text}; break;
    case 2: format = u"note contains[c] %@"_s; args = {text}; break;
    case 3: format = u"smartURLString contains[c] %@"_s; args = {text}; break;
    case 4: format = u"SUBQUERY(tags, $x, $x.string contains[c] %@).@count > 0"_s; args = {text}; break;
    default: return std::nullopt;
    }
    // A parse failure yields none without a log line, unlike the row templates.
    auto parsed = Predicate::parse(format, args);
    if (!parsed)
        return std::nullopt;
    return parsed.value();
}

QString searchCategoryName(int category)
{
    switch (category) {
    case 0: return QCoreApplication::translate("Search", "Title, Note, URL, Tag");
    case 1: return QCoreApplication::translate("Search", "Title");
    case 2: return QCoreApplication::translate("Search", "Note");
    case 3: return QCoreApplication::translate("Search", "URL");
    case 4: return QCoreApplication::translate("Search", "Tag");
    default: return {};
    }
}

QString cleanTagToken(QString token)
{
    // For example, a"b\c becomes abc.
    token.remove(u'"');
    token.remove(u'\\');
    return token;
}

TagSearch tagSearch(const QStringList& tagStrings, int tagOperator)
{
    TagSearch result;
    if (tagStrings.isEmpty())
        return result;
    QString format;
    QVariantList args;
    // Tags "news" and "tech" with operator 1 give two SUBQUERY clauses joined by AND, arguments
    // news and tech, and the display text "news and tech"; any other operator joins with OR. Each
    // tag has its own SUBQUERY, so different tags of one bookmark may satisfy different clauses.
    for (qsizetype i = 0; i < tagStrings.size(); ++i) {
        const QString tag = cleanTagToken(tagStrings.at(i));
        const QString clause = u"SUBQUERY(tags, $x, $x.string LIKE \"%@\").@count > 0"_s;
        if (i == 0) {
            format = clause;
            result.displayText = tag;
        } else if (tagOperator == 1) {
            format += u" AND "_s + clause;
            result.displayText += formatString(u" and %@"_s, {tag});
        } else {
            format += u" OR "_s + clause;
            result.displayText += formatString(u" or %@"_s, {tag});
        }
        args << tag;
    }
    // When parsing fails the predicate stays empty, but the display text is still returned.
    auto parsed = Predicate::parse(format, args);
    if (parsed)
        result.predicate = parsed.value();
    return result;
}

std::optional<FetchRequest> filteredBookmarksRequest(Box* box, const std::optional<Predicate>& filter)
{
    if (!box)
        return std::nullopt;
    QList<Predicate> parts;
    if (filter)
        parts << *filter;
    // The all-bookmarks box is a smart box that adds nothing, so only the filter restricts it;
    // other smart boxes add their own predicate.
    if (auto* smart = objectCast<SmartBox>(box)) {
        if (!objectCast<AllBookmarksBox>(box)) {
            if (auto own = smart->predicateWithSubstitutionVariables())
                parts << *own;
        }
    } else {
        // A plain box restricts the fetch to bookmarks whose box has this uuid.
        parts << Predicate::parse(u"box.uuid == %@", {box->uuid()}).value();
    }
    FetchRequest request = FetchRequest::forEntity(u"Bookmark"_s);
    // The filter and the box restriction are joined with AND.
    request.predicate = Predicate::andPredicate(parts);
    request.sortDescriptors = box->sortDescriptors();
    return request;
}

std::optional<QList<Bookmark*>> filteredBookmarks(ObjectContext& context, Box* box,
                                                  const std::optional<Predicate>& filter)
{
    const auto request = filteredBookmarksRequest(box, filter);
    if (!request)
        return std::nullopt;
    auto result = context.executeFetchRequest(*request);
    if (!result) {
        // The error is logged with the "searchAction:" label and none is returned, so callers
        // cannot tell a failed fetch from having no box.
        logLine(format(u"Error: %@ (%@)"_s, result.error().debugDescription(), u"searchAction:"_s));
        return std::nullopt;
    }
    return objectsCast<Bookmark>(*result);
}

QList<Bookmark*> deDupe(ObjectContext& context)
{
    // A failed duplicate fetch gives an empty list, which markDuplicates treats as no duplicates.
    return Queries(context).fetchDuplicateBookmarks().value_or(QList<Bookmark*>());
}

void deDupeWithCompletion(ObjectContext& context, const std::function<void(const QList<Bookmark*>&)>& completion)
{
    const QList<Bookmark*> duplicates = deDupe(context);
    if (completion)
        completion(duplicates);
}

void markDuplicates(const QList<Bookmark*>& list, const QList<Bookmark*>& duplicates)
{
    // Clearing comes first, so bookmarks that are no longer duplicates lose the mark; a bookmark
    // in both lists ends up marked, as does a duplicate absent from the list.
    for (Bookmark* b : list)
        b->setDuplicate(false);
    for (Bookmark* b : duplicates)
        b->setDuplicate(true);
}

Predicate duplicateFilter()
{
    return Predicate::parse(u"duplicate == YES").value();
}

} // namespace quillfold
