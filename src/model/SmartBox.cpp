/*
 * Computes a smart box's contents by fetching every bookmark that matches its stored predicate,
 * after filling date placeholders with values for the current day. Both the list and the count are
 * cached on the object until recache drops them. A change notification from the object context
 * triggers recache when the change could alter the result, and recache then calls one process-wide
 * hook so views can reload. Observation starts when the box is inserted or fetched and stops on
 * faulting, deletion or destruction. AllBookmarksBox skips the predicate and reacts only to
 * bookmarks being inserted or deleted.
 */
#include "SmartBox.h"

#include "ObjectContext.h"

#include "base/Clock.h"
#include "base/Log.h"
#include "base/Settings.h"
#include "base/Text.h"

#include <QCoreApplication>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {
// One hook shared by every smart box, held in a function-local static so it exists before first
// use. Setting a new one replaces the old, and an empty one means no call is made.
std::function<void(SmartBox*)>& contentsChangedHook()
{
    static std::function<void(SmartBox*)> hook;
    return hook;
}

// The clock's current time with its time part stripped. Only the $TODAY-only path uses this;
// relative dates use startOfLocalDay instead.
QDateTime today()
{
    return dateWithoutTime(Clock::currentDateTime());
}
} // namespace

std::optional<QVariantHash> relativeDateSubstitutions(const QString& text)
{
    // An empty text is treated as an error rather than answering only TODAY.
    if (text.isEmpty()) {
        logLine(u"Invalid format string"_s);
        return std::nullopt;
    }
    // Days, weeks and months are counted on the local calendar and only then turned into
    // the instant the day starts: across a clock change or a month end, counting on the
    // instant lands on the wrong day.
    const QDate now = localDate(Clock::currentDateTime());
    // TODAY is always in the hash, so a text that mixes $TODAY with relative dates is filled from
    // this one hash.
    QVariantHash values{{u"TODAY"_s, startOfLocalDay(now)}};
    const QString marker = u"$RELATIVEDATE_"_s;
    qsizetype pos = 0;
    // Each pass takes the next marker, cuts it at the next comma or the text's end, and moves pos
    // past the cut so the scan always advances. Example: in "dateAdded >= {$RELATIVEDATE_1_2}" the
    // cut gives "$RELATIVEDATE_1_2}", which the loop below trims at the '}'.
    while (true) {
        const qsizetype start = text.indexOf(marker, pos);
        if (start < 0)
            break;
        qsizetype end = text.indexOf(u',', start);
        if (end < 0)
            end = text.size();
        QString token = text.mid(start, end - start);
        pos = end;
        // A placeholder also ends at the characters that cannot belong to it.
        for (qsizetype i = 1; i < token.size(); ++i) {
            const QChar c = token.at(i);
            if (!(c.isLetterOrNumber() || c == u'_' || c == u'-')) {
                token.truncate(i);
                break;
            }
        }
        if (!token.startsWith(u"$RELATIVEDATE"_s))
            continue;
        // A well-formed token splits into exactly the marker, a unit and an amount. An extra
        // underscore or a missing part fails the whole text, not just this placeholder.
        const QStringList parts = token.split(u'_');
        if (parts.size() != 3) {
            logLine(format(u"Error separating components of format string (%@)"_s, token));
            return std::nullopt;
        }
        if (parts.at(0) != u"$RELATIVEDATE"_s) {
            logLine(format(u"Error finding relative date in format string (%@)"_s, token));
            return std::nullopt;
        }
        if (parts.at(1).isEmpty()) {
            logLine(u"Error getting unit"_s);
            return std::nullopt;
        }
        if (parts.at(2).isEmpty()) {
            logLine(u"Error getting value"_s);
            return std::nullopt;
        }
        // toInt gives 0 for text that is not a number, so a non-numeric unit reads as days and a
        // non-numeric amount as zero.
        const int unit = parts.at(1).toInt();
        const int amount = parts.at(2).toInt();
        QDate day;
        // Unit 0 counts days, 1 counts weeks and 2 counts months back from today. The week count
        // is widened to qint64 before multiplying. Example: $RELATIVEDATE_1_2 goes back 14 days,
        // and $RELATIVEDATE_2_1 taken on 31 March lands on the last day of February, because
        // addMonths clamps the day.
        switch (unit) {
        case 0: day = now.addDays(-amount); break;
        case 1: day = now.addDays(-7 * qint64(amount)); break;
        case 2: day = now.addMonths(-amount); break;
        default:
            logLine(u"Error parsing relative date values"_s);
            return std::nullopt;
        }
        // The key drops the leading '$', which gives the variable's name in the predicate. A
        // placeholder that appears twice just rewrites the same entry.
        values.insert(token.mid(1), startOfLocalDay(day));
    }
    return values;
}

SmartBox::~SmartBox()
{
    // Disconnects the context signals, whose lambdas capture this pointer.
    stopObserving();
}

QString SmartBox::predicateFormat() const
{
    const QString text = value(u"predicate"_s).toString();
    // With no stored text, the box matches every bookmark.
    return text.isEmpty() ? u"TRUEPREDICATE"_s : text;
}

predicate::Predicate SmartBox::predicate() const
{
    // The text is parsed anew on each call. An unreadable stored text is logged and treated as
    // always true, so the box then shows every bookmark.
    auto parsed = predicate::Predicate::parse(predicateFormat());
    if (!parsed) {
        logLine(format(u"Error reading predicate (%@)"_s, parsed.error().toString()));
        return predicate::Predicate::truePredicate();
    }
    return parsed.value();
}

void SmartBox::setPredicate(const std::optional<predicate::Predicate>& predicate)
{
    // The predicate is stored as text and read back through predicate(). The recache makes the
    // cached contents follow the new condition at once.
    setValue(u"predicate"_s, (predicate ? *predicate : predicate::Predicate::truePredicate()).toString());
    recache();
}

std::optional<predicate::Predicate> SmartBox::predicateWithSubstitutionVariables() const
{
    const predicate::Predicate stored = predicate();
    const QString text = stored.toString();
    // Relative dates are checked first because their substitution hash also carries TODAY, so a
    // predicate using both forms is filled in one step.
    if (text.contains(u"{$RELATIVEDATE_"_s)) {
        const auto values = relativeDateSubstitutions(text);
        // A failed placeholder read becomes a failed substitution, so both failures take the same
        // log-and-none path.
        auto substituted = values ? stored.withSubstitutionVariables(*values)
                                  : predicate::PredicateResult<predicate::Predicate>(predicate::PredicateError{});
        if (!values || !substituted) {
            logLine(u"Error creating predicate with substitutions (RELATIVEDATE)"_s);
            return std::nullopt;
        }
        return substituted.value();
    }
    if (text.contains(u"$TODAY"_s)) {
        auto substituted = stored.withSubstitutionVariables({{u"TODAY"_s, today()}});
        if (!substituted) {
            logLine(u"Error creating predicate with substitutions (TODAY)"_s);
            return std::nullopt;
        }
        return substituted.value();
    }
    return stored;
}

QList<Bookmark*> SmartBox::fetchedBookmarks() const
{
    // A cached list answers directly, including the empty list left by an earlier failed fetch.
    if (m_cache)
        return *m_cache;
    ObjectContext* context = managedObjectContext();
    // Without a context nothing is fetched or cached, so the next call tries again.
    if (!context)
        return {};
    FetchRequest request = FetchRequest::forEntity(u"Bookmark"_s);
    // A none predicate, from a failed substitution, leaves the request without a condition.
    request.predicate = predicateWithSubstitutionVariables();
    request.batchSize = 500;
    auto result = context->executeFetchRequest(request);
    if (!result) {
        logLine(format(u"Error fetching bookmarks (%@)"_s, result.error().debugDescription()));
        // A failure is cached as an empty list and is not retried until recache.
        m_cache = QList<Bookmark*>();
    } else {
        m_cache = objectsCast<Bookmark>(*result);
    }
    return *m_cache;
}

FetchRequest SmartBox::bookmarksFetchRequest() const
{
    FetchRequest request = FetchRequest::forEntity(u"Bookmark"_s);
    request.predicate = predicateWithSubstitutionVariables();
    request.sortDescriptors = sortDescriptors();
    return request;
}

qint64 SmartBox::bookmarksCount() const
{
    // When the content list is present, its size gives the count without a query.
    if (m_cache)
        return m_cache->size();
    if (m_countCache)
        return *m_countCache;
    ObjectContext* context = managedObjectContext();
    if (!context)
        return 0;
    FetchRequest request = FetchRequest::forEntity(u"Bookmark"_s);
    request.predicate = predicateWithSubstitutionVariables();
    auto result = context->countForFetchRequest(request);
    if (!result) {
        logLine(format(u"Error getting number of bookmarks (%@)"_s, result.error().debugDescription()));
        // A failed count is cached as the largest qint64, the same value as Queries::CountError.
        // It stays until recache.
        m_countCache = std::numeric_limits<qint64>::max();
    } else {
        m_countCache = *result;
    }
    return *m_countCache;
}

void SmartBox::recache()
{
    // Both caches are dropped before the hook is told, so a view that reloads inside the hook
    // recomputes from the store.
    m_cache.reset();
    m_countCache.reset();
    announceChange();
}

void SmartBox::announceChange()
{
    if (contentsChangedHook())
        contentsChangedHook()(this);
}

void SmartBox::setContentsChangedHook(std::function<void(SmartBox*)> hook)
{
    contentsChangedHook() = std::move(hook);
}

QString SmartBox::keyRequiresRefresh(const QSet<QString>& changedKeys)
{
    // Keys listed here never trigger a refresh on their own.
    static const QSet<QString> bookkeeping = {u"favicon"_s,      u"isLoading"_s,    u"preferredAppData"_s,
                                              u"sortIndex"_s,    u"isSelected"_s,   u"dateModified"_s,
                                              u"dateLastSynced"_s, u"changes"_s,    u"statusCode"_s};
    // QSet order is unspecified, so when several keys could refresh, which one is returned is
    // arbitrary; the caller here only tests for empty. Example: {sortIndex, title} returns title,
    // and {favicon} returns empty.
    for (const QString& key : changedKeys) {
        if (!bookkeeping.contains(key))
            return key;
    }
    return {};
}

void SmartBox::startObserving()
{
    ObjectContext* context = managedObjectContext();
    // The guard keeps a second call, such as after an undone deletion, from connecting twice.
    // Because the context is also the receiver, the connections end with the context.
    if (!context || m_observer)
        return;
    m_observer = QObject::connect(context, &ObjectContext::objectsDidChange, context,
                                  [this](const ChangeSet& changes) { objectsDidChange(changes); });
    // Objects the context is about to forget must not stay in the cached list. Only that list is
    // dropped; the count cache stays and the hook is not called.
    m_forgetObserver = QObject::connect(context, &ObjectContext::objectsWillBeForgotten, context,
                                        [this](const QSet<ManagedObject*>& objects) {
                                            if (m_cache && std::any_of(m_cache->cbegin(), m_cache->cend(),
                                                                       [&](Bookmark* b) { return objects.contains(b); }))
                                                m_cache.reset();
                                        });
}

void SmartBox::stopObserving()
{
    if (m_observer) {
        QObject::disconnect(m_observer);
        QObject::disconnect(m_forgetObserver);
        m_observer = {};
        m_forgetObserver = {};
    }
}

void SmartBox::objectsDidChange(const ChangeSet& changes)
{
    // Only the exact entity name counts, so subentities of Box, smart boxes among them, are not
    // plain boxes.
    auto isPlainBox = [](const ManagedObject* o) { return o->entityName() == u"Box"_s; };
    auto concerns = [&](const ManagedObject* o) {
        return o->entityName() == u"Bookmark"_s || o->entityName() == u"Tag"_s || isPlainBox(o);
    };
    // updated maps each changed object to the keys that changed. A bookmark counts when any
    // non-bookkeeping key changed, a tag only when its string changed, and a plain box only when
    // its name changed. One recache is enough, so the scan stops at the first hit.
    for (auto it = changes.updated.cbegin(); it != changes.updated.cend(); ++it) {
        const ManagedObject* o = it.key();
        const QString entity = o->entityName();
        if ((entity == u"Bookmark"_s && !keyRequiresRefresh(it.value()).isEmpty()) ||
            (entity == u"Tag"_s && it.value().contains(u"string"_s)) ||
            (isPlainBox(o) && it.value().contains(u"name"_s))) {
            recache();
            return;
        }
    }
    // Any refreshed, inserted or deleted bookmark, tag or plain box may change what matches,
    // whatever its keys.
    for (const QList<ManagedObject*>* list : {&changes.refreshed, &changes.inserted, &changes.deleted}) {
        for (const ManagedObject* o : *list) {
            if (concerns(o)) {
                recache();
                return;
            }
        }
    }
}

quint64 SmartBox::propertyHash() const
{
    BaseNode* p = parent();
    // The name hash has its halves swapped before the XOR, so a name and a predicate with equal
    // texts do not cancel to zero. A missing parent hashes as the empty text.
    return swapHalves(stableHash(name())) ^ stableHash(p ? p->uuid() : QString()) ^ stableHash(predicateFormat());
}

void SmartBox::awakeFromInsert()
{
    Box::awakeFromInsert();
    // A new box starts with a localized name, the default color from settings and an always-true
    // predicate, so it matches every bookmark until edited.
    setPrimitiveValue(u"name"_s, QCoreApplication::translate("Model", "New Smart Box"));
    const int color = int(Settings::standard().integerForKey(u"DefaultSmartBoxColor"_s));
    setPrimitiveValue(u"boxColor"_s, color);
    m_icon = iconForColor(color);
    setPrimitiveValue(u"predicate"_s, u"TRUEPREDICATE"_s);
    startObserving();
}

void SmartBox::awakeFromFetch()
{
    Box::awakeFromFetch();
    // A stored SmartBox that is not editable gets the deprecated all-bookmarks identifier if it
    // lacks it. The test is on the exact entity, so AllBookmarksBox is not touched.
    if (entityName() == u"SmartBox"_s && !isEditable() &&
        identifier() != FixedIdentity::DeprecatedAllBookmarks)
        setPrimitiveValue(u"identifier"_s, FixedIdentity::DeprecatedAllBookmarks);
    startObserving();
}

void SmartBox::awakeFromSnapshotEvents(SnapshotEvent event)
{
    Box::awakeFromSnapshotEvents(event);
    // Deletion stopped observing, so only an undone deletion reconnects. Any snapshot event may
    // have changed stored values, so both caches go, without calling the hook.
    if (event == SnapshotEvent::UndoDeletion)
        startObserving();
    m_cache.reset();
    m_countCache.reset();
}

void SmartBox::didTurnIntoFault()
{
    Box::didTurnIntoFault();
    // Observing stops and both caches go until the object is fetched again.
    stopObserving();
    m_cache.reset();
    m_countCache.reset();
}

void SmartBox::prepareForDeletion()
{
    // Disconnects before the base class deletes, so no change notification reaches a box that is
    // being deleted.
    stopObserving();
    Box::prepareForDeletion();
}

QList<Bookmark*> AllBookmarksBox::fetchedBookmarks() const
{
    // Caches the same way as the SmartBox version, but fetches every bookmark with no predicate
    // and logs in the Queries error format.
    if (m_cache)
        return *m_cache;
    ObjectContext* context = managedObjectContext();
    if (!context)
        return {};
    FetchRequest request = FetchRequest::forEntity(u"Bookmark"_s);
    request.batchSize = 500;
    auto result = context->executeFetchRequest(request);
    if (!result)
        logLine(format(u"Error: %@ (%@)"_s, result.error().debugDescription(), u"fetchAllBookmarks"_s));
    m_cache = result ? objectsCast<Bookmark>(*result) : QList<Bookmark*>();
    return *m_cache;
}

FetchRequest AllBookmarksBox::bookmarksFetchRequest() const
{
    FetchRequest request = FetchRequest::forEntity(u"Bookmark"_s);
    // Only a sort order is set: with no predicate, every bookmark matches.
    request.sortDescriptors = sortDescriptors();
    return request;
}

qint64 AllBookmarksBox::bookmarksCount() const
{
    if (m_cache)
        return m_cache->size();
    if (m_countCache)
        return *m_countCache;
    ObjectContext* context = managedObjectContext();
    if (!context)
        return 0;
    auto result = context->countForFetchRequest(FetchRequest::forEntity(u"Bookmark"_s));
    if (!result)
        logLine(format(u"Error: %@ (%@)"_s, result.error().debugDescription(), u"totalBookmarksCount"_s));
    // A failed count is cached as the largest qint64, as in the SmartBox version.
    m_countCache = result ? *result : std::numeric_limits<qint64>::max();
    return *m_countCache;
}

void AllBookmarksBox::awakeFromInsert()
{
    SmartBox::awakeFromInsert();
    // Overrides the defaults SmartBox::awakeFromInsert has just set, giving a fixed identity, sort
    // index 0 and no editing.
    setPrimitiveValue(u"name"_s, QCoreApplication::translate("Model", "All Bookmarks"));
    setPrimitiveValue(u"uuid"_s, FixedIdentity::AllBookmarksBox);
    setPrimitiveValue(u"identifier"_s, FixedIdentity::AllBookmarksBox);
    setPrimitiveValue(u"sortIndex"_s, 0);
    setPrimitiveValue(u"isEditable"_s, false);
}

void AllBookmarksBox::objectsDidChange(const ChangeSet& changes)
{
    // Only the set of bookmarks matters here, never their values.
    for (const QList<ManagedObject*>* list : {&changes.inserted, &changes.deleted}) {
        // Tags, boxes, updates and refreshes are ignored. The first inserted or deleted bookmark
        // triggers a single recache.
        for (const ManagedObject* o : *list) {
            if (o->entityName() == u"Bookmark"_s) {
                recache();
                return;
            }
        }
    }
}

} // namespace quillfold
