#pragma once

#include "model/Entities.h"
#include "predicate/Predicate.h"

#include <QMetaObject>

namespace quillfold {

struct ChangeSet;

// A box whose contents are every bookmark matching its saved predicate. Contents and
// count are computed on first read and cached until a change that can alter them.
class SmartBox : public Box
{
public:
    static constexpr char16_t EntityName[] = u"SmartBox";
    ~SmartBox() override;

    // The stored format text; TRUEPREDICATE when none is stored.
    QString predicateFormat() const;
    predicate::Predicate predicate() const;
    // None stores the always-true predicate. Drops the caches.
    void setPredicate(const std::optional<predicate::Predicate>& predicate);
    // The predicate with $TODAY and $RELATIVEDATE_u_n filled in for the current day;
    // none when a placeholder cannot be read (the box then shows every bookmark).
    std::optional<predicate::Predicate> predicateWithSubstitutionVariables() const;

    QList<Bookmark*> bookmarks() const override { return {}; }
    QList<Bookmark*> fetchedBookmarks() const override;
    qint64 bookmarksCount() const override;
    FetchRequest bookmarksFetchRequest() const override;
    bool hasCachedContents() const { return m_cache.has_value(); }
    bool hasCachedCount() const { return m_countCache.has_value(); }

    void recache();
    void startObserving();
    void stopObserving();
    bool isObserving() const { return bool(m_observer); }
    // The first changed key that can change a smart box's contents; empty when none can.
    static QString keyRequiresRefresh(const QSet<QString>& changedKeys);

    quint64 propertyHash() const override;

    // Called with every cache drop (contents or count), for views that show them.
    static void setContentsChangedHook(std::function<void(SmartBox*)> hook);

protected:
    void awakeFromInsert() override;
    void awakeFromFetch() override;
    void awakeFromSnapshotEvents(SnapshotEvent event) override;
    void didTurnIntoFault() override;
    void prepareForDeletion() override;
    virtual void objectsDidChange(const ChangeSet& changes);
    void announceChange();

    mutable std::optional<QList<Bookmark*>> m_cache;
    mutable std::optional<qint64> m_countCache;
    QMetaObject::Connection m_observer;
    QMetaObject::Connection m_forgetObserver;
};

class AllBookmarksBox : public SmartBox
{
public:
    static constexpr char16_t EntityName[] = u"AllBookmarksBox";
    QString uuid() const override { return FixedIdentity::AllBookmarksBox; }
    bool shouldLocalizeName() const override { return true; }
    QList<Bookmark*> fetchedBookmarks() const override;
    qint64 bookmarksCount() const override;
    FetchRequest bookmarksFetchRequest() const override;

protected:
    void awakeFromInsert() override;
    void objectsDidChange(const ChangeSet& changes) override;
};

// The values of the date placeholders a format text uses: TODAY, and one
// RELATIVEDATE_u_n per placeholder. None (with a log line) when a placeholder is malformed.
std::optional<QVariantHash> relativeDateSubstitutions(const QString& format);

} // namespace quillfold
