/*
 * Declares the stored entity classes of the bookmark model and a few helpers. BaseNode is the
 * source-list tree node, and Group, Box and Box's subclasses Inbox and SharedBox specialize it.
 * Bookmark, Tag, BookmarkIcon, Service and ServiceRecord derive from ManagedObject directly.
 * Accessors are thin wrappers over value and setValue by attribute name, so overrides of value,
 * setValue or uuid change what every accessor sees. Each class's EntityName feeds objectCast,
 * which the relation getters use to turn generic objects into typed lists.
 */
#pragma once

#include "model/FetchRequest.h"
#include "model/ManagedObject.h"

#include <QDateTime>
#include <QUrl>

#include <optional>

namespace quillfold {

class Bookmark;
class BookmarkIcon;
class Service;
class Tag;

namespace FixedIdentity {
// Fixed identity strings of the built-in nodes. Inbox::awakeFromInsert writes FixedIdentity::Inbox
// as both uuid and identifier, and Inbox::uuid returns it.
inline const QString BoxesGroup = QStringLiteral("boxesgroup-72F68A5A-B70F-4B85-9207-116682EBB06D");
inline const QString SmartBoxesGroup = QStringLiteral("smartboxesgroup-1E986B02-EF87-4E70-BB22-253A4DD8CC09");
inline const QString SharedBoxesGroup = QStringLiteral("sharedboxesgroup-DA7045DA-D25A-4B51-98F1-E9A6AE5B43F4");
inline const QString Inbox = QStringLiteral("inbox-46825F9F-B0C4-4F13-AF28-C58386532323");
inline const QString AllBookmarksBox = QStringLiteral("allbookmarkssmartbox-E2D31005-74F1-4617-BC7A-14F999F4E53D");
// Identifiers of older layouts, still read by the data update.
inline const QString DeprecatedBoxesGroup = QStringLiteral("boxes");
inline const QString DeprecatedSmartBoxesGroup = QStringLiteral("smartboxes");
inline const QString DeprecatedAllBookmarks = QStringLiteral("all bookmarks");
} // namespace FixedIdentity

// Names of the built-in images (SVG files under resources/images).
namespace ImageName {
inline const QString Favicon = QStringLiteral("Favicon");
inline const QString Inbox = QStringLiteral("Inbox");
QString cube(int color); // "CubeA" ... "CubeH"
} // namespace ImageName

// Node of the source-list tree.
class BaseNode : public ManagedObject
{
public:
    // Matched by objectCast through isKindOf, so each EntityName must equal the model's name for
    // that entity.
    static constexpr char16_t EntityName[] = u"BaseNode";

    BaseNode* parent() const;
    void setParent(BaseNode* parent);
    QList<BaseNode*> children() const;
    QString name() const { return value(QStringLiteral("name")).toString(); }
    void setName(const QString& name) { setValue(QStringLiteral("name"), name); }
    QVariant sortIndex() const { return value(QStringLiteral("sortIndex")); }
    void setSortIndex(qint64 index) { setValue(QStringLiteral("sortIndex"), index); }
    QString identifier() const { return value(QStringLiteral("identifier")).toString(); }
    void setIdentifier(const QString& identifier) { setValue(QStringLiteral("identifier"), identifier); }
    QDateTime dateCreated() const { return value(QStringLiteral("dateCreated")).toDateTime(); }
    QDateTime dateModified() const { return value(QStringLiteral("dateModified")).toDateTime(); }
    // Virtual: Group answers with its identifier and Inbox with its fixed identity, and
    // BaseNode::value routes the uuid key here.
    virtual QString uuid() const;
    virtual void setUuid(const QString& uuid) { setValue(QStringLiteral("uuid"), uuid); }
    // Boxes set isLeaf on insert, and descendants() does not recurse into leaves.
    bool isLeaf() const { return value(QStringLiteral("isLeaf")).toBool(); }
    bool isExpanded() const { return value(QStringLiteral("isExpanded")).toBool(); }
    bool isSelectable() const { return value(QStringLiteral("isSelectable")).toBool(); }
    bool isEditable() const { return value(QStringLiteral("isEditable")).toBool(); }
    bool isGroupRowStyle() const { return value(QStringLiteral("isGroupRowStyle")).toBool(); }

    QString cellTitle() const { return name(); }
    void setCellTitle(const QString& title) { setName(title); }
    // Group and Inbox return true, so their stored names are translated on fetch.
    virtual bool shouldLocalizeName() const { return false; }
    void localizeNameIfRequired();
    QList<BaseNode*> descendants() const;
    // The in-memory icon: the name of a built-in image.
    QString icon() const { return m_icon; }
    void setIcon(const QString& icon) { m_icon = icon; }

    QVariant value(const QString& key) const override;
    void setValue(const QString& key, const QVariant& value) override;

protected:
    void awakeFromInsert() override;
    void awakeFromFetch() override;
    void didTurnIntoFault() override;

    // Not stored: it is cleared when the object faults and recomputed by the awake hooks of Box
    // and its subclasses.
    QString m_icon;
};

class Group : public BaseNode
{
public:
    static constexpr char16_t EntityName[] = u"Group";
    bool shouldLocalizeName() const override { return true; }
    // A group's uuid is its identifier attribute.
    QString uuid() const override { return identifier(); }

protected:
    void awakeFromInsert() override;
};

class Box : public BaseNode
{
public:
    static constexpr char16_t EntityName[] = u"Box";

    virtual QList<Bookmark*> bookmarks() const;
    virtual qint64 bookmarksCount() const;
    // The set of bookmarks that sortedBookmarks sorts; subclasses may supply a different set.
    virtual QList<Bookmark*> fetchedBookmarks() const { return bookmarks(); }
    virtual QList<Bookmark*> sortedBookmarks() const;
    // The fetch of this box's bookmarks in its sort order, for work over many of them
    // that streams them (ObjectContext::enumerateFetchRequest) rather than holding all.
    virtual FetchRequest bookmarksFetchRequest() const;
    QList<Service*> services() const;

    // Stored as an integer and read through toLongLong; ImageName::cube turns it into an icon
    // name.
    int boxColor() const { return int(value(QStringLiteral("boxColor")).toLongLong()); }
    void setBoxColor(int color);
    static QString iconForColor(int color) { return ImageName::cube(color); }
    // The image the source list shows for this box.
    virtual QString iconName() const { return iconForColor(boxColor()); }
    // A key from 1 to 7 selects an order in sortDescriptorsFor; other values order by sortIndex.
    int bookmarksSortKey() const { return int(value(QStringLiteral("bookmarksSortKey")).toLongLong()); }
    void setBookmarksSortKey(int key) { setValue(QStringLiteral("bookmarksSortKey"), key); }
    bool bookmarksSortAscending() const { return value(QStringLiteral("bookmarksSortAscending")).toBool(); }
    void setBookmarksSortAscending(bool on) { setValue(QStringLiteral("bookmarksSortAscending"), on); }
    // Initialized from the BookmarksSubTitle setting when a box is inserted.
    QVariant bookmarksSubTitle() const { return value(QStringLiteral("bookmarksSubTitle")); }
    void setBookmarksSubTitle(int code) { setValue(QStringLiteral("bookmarksSubTitle"), code); }

    QList<SortDescriptor> sortDescriptors() const;
    static QList<SortDescriptor> sortDescriptorsFor(int sortKey, bool ascending);

    Service* addServiceForSharer(const QString& identifier, const QString& title);
    void removeServicesForSharer(const QString& identifier);
    Service* serviceWithIdentifier(const QString& identifier) const;
    void setServicesShouldAutoSubmit(bool on);

    virtual quint64 propertyHash() const;
    QString propertyHashString() const { return QString::number(propertyHash()); }

protected:
    void awakeFromInsert() override;
    void awakeFromFetch() override;
    void awakeFromSnapshotEvents(SnapshotEvent event) override;
    void prepareForDeletion() override;
};

class Inbox : public Box
{
public:
    static constexpr char16_t EntityName[] = u"Inbox";
    bool shouldLocalizeName() const override { return true; }
    // Always the fixed identity, whatever the stored uuid attribute holds.
    QString uuid() const override { return FixedIdentity::Inbox; }
    QString iconName() const override { return ImageName::Inbox; }

protected:
    void awakeFromInsert() override;
    void awakeFromFetch() override;
};

class SharedBox : public Box
{
public:
    static constexpr char16_t EntityName[] = u"SharedBox";
    // The box's first service, or null.
    Service* sharer() const;

protected:
    void awakeFromInsert() override;
};

class Bookmark : public ManagedObject
{
public:
    static constexpr char16_t EntityName[] = u"Bookmark";

    Box* box() const;
    void setBox(Box* box);
    BookmarkIcon* icon() const;
    void setIcon(BookmarkIcon* icon);
    QList<Tag*> tags() const;
    QString title() const { return value(QStringLiteral("title")).toString(); }
    void setTitle(const QString& title);
    QUrl url() const { return value(QStringLiteral("url")).toUrl(); }
    void setUrl(const QUrl& url);
    QString note() const { return value(QStringLiteral("note")).toString(); }
    void setNote(const QString& note) { setValue(QStringLiteral("note"), note); }
    quint64 visits() const { return value(QStringLiteral("visits")).toULongLong(); }
    QDateTime dateCreated() const { return value(QStringLiteral("dateCreated")).toDateTime(); }
    void setDateCreated(const QDateTime& date);
    QDateTime dateLastVisited() const { return value(QStringLiteral("dateLastVisited")).toDateTime(); }
    void setDateLastVisited(const QDateTime& date);
    QDateTime dateModified() const { return value(QStringLiteral("dateModified")).toDateTime(); }
    int label() const { return int(value(QStringLiteral("label")).toLongLong()); }
    void setLabel(int label) { setValue(QStringLiteral("label"), label); }
    bool isLoading() const { return value(QStringLiteral("isLoading")).toBool(); }
    QString uuid() const { return value(QStringLiteral("uuid")).toString(); }
    void setUuid(const QString& uuid) { setValue(QStringLiteral("uuid"), uuid); }
    // setUrl writes this as the absolute form of url. The smart dates are written together with
    // their full dates.
    QString smartURLString() const { return value(QStringLiteral("smartURLString")).toString(); }
    QDateTime smartDateCreated() const { return value(QStringLiteral("smartDateCreated")).toDateTime(); }
    QDateTime smartDateLastVisited() const { return value(QStringLiteral("smartDateLastVisited")).toDateTime(); }

    void incrementVisits();
    int tagged() const;
    // 0 or 1: any label of 1 or more counts as labelled, which sort key 7 orders by.
    int labelled() const { return label() >= 1 ? 1 : 0; }
    QString sortedTagsAsString() const;
    QStringList sortedTagStrings() const;
    void setTagStrings(const QStringList& strings);
    QString subTitle(int code) const;
    static QString formattedStringFromDate(const QDateTime& date);
    double contentScore() const;
    quint64 propertyHash() const;
    QString propertyHashString() const { return QString::number(propertyHash()); }
    QVariantMap dictionaryRepresentation() const;
    QString cellTitle() const { return title(); }
    void setCellTitle(const QString& title) { setValue(QStringLiteral("title"), title); }

    // The application that opens the link: a stored .desktop file, else the default
    // handler of the link's scheme; empty when there is none.
    void setPreferredApplicationURL(const QString& desktopFile);
    QString preferredApplicationURL() const;

    void fetchFavicon();
    // Called with PNG bytes (empty: no icon found) once a download ended.
    void faviconDidLoad(const QByteArray& image);
    void cancelDownloadOperation();
    void reactivateDownloadOperation();

    // In memory only.
    QUrl shortURL() const { return m_shortURL; }
    void setShortURL(const QUrl& url) { m_shortURL = url; }
    QString truncatedMenuTitle() const { return m_truncatedMenuTitle; }
    void setTruncatedMenuTitle(const QString& title) { m_truncatedMenuTitle = title; }
    // Also exposed to key readers as the computed "duplicate" value.
    QVariant duplicate() const { return m_duplicate; }
    void setDuplicate(const QVariant& mark) { m_duplicate = mark; }

    std::optional<QVariant> computedValue(const QString& key) const override;

protected:
    void awakeFromInsert() override;
    void awakeFromFetch() override;
    void awakeFromSnapshotEvents(SnapshotEvent event) override;
    void didTurnIntoFault() override;
    void prepareForDeletion() override;

private:
    QUrl m_shortURL;
    QString m_truncatedMenuTitle;
    QVariant m_duplicate;
};

class Tag : public ManagedObject
{
public:
    static constexpr char16_t EntityName[] = u"Tag";
    // The string is the tag's identity: value("uuid") returns it, and writes to uuid are ignored.
    QString string() const { return value(QStringLiteral("string")).toString(); }
    void setString(const QString& s) { setValue(QStringLiteral("string"), s); }
    QList<Bookmark*> bookmarks() const;
    QVariant value(const QString& key) const override;
    void setValue(const QString& key, const QVariant& value) override;

protected:
    // Deletes the tag when no bookmark refers to it.
    void willSave() override;
};

class BookmarkIcon : public ManagedObject
{
public:
    static constexpr char16_t EntityName[] = u"BookmarkIcon";
    // Stands for the built-in image in the store: one small marker instead of the same
    // picture in every row.
    static const QByteArray BuiltInImage;
    // Holds the downloaded bytes or the BuiltInImage marker.
    QByteArray image() const { return value(QStringLiteral("image")).toByteArray(); }
    void setImage(const QByteArray& png) { setValue(QStringLiteral("image"), png); }
    bool hasSiteIcon() const;
    Bookmark* bookmark() const;
    QString uuid() const { return value(QStringLiteral("uuid")).toString(); }
    quint64 propertyHash() const;
    QString propertyHashString() const { return QString::number(propertyHash()); }

protected:
    void awakeFromInsert() override;
};

class Service : public ManagedObject
{
public:
    static constexpr char16_t EntityName[] = u"Service";
    Box* box() const;
    void setBox(Box* box);
    QString name() const { return value(QStringLiteral("name")).toString(); }
    // The sharer identifier; value("uuid") also returns it.
    QString identifier() const { return value(QStringLiteral("identifier")).toString(); }
    QVariant value(const QString& key) const override;
    void setValue(const QString& key, const QVariant& value) override;
};

class ServiceRecord : public ManagedObject
{
public:
    static constexpr char16_t EntityName[] = u"ServiceRecord";
    Bookmark* bookmark() const;
    quint64 propertyHash() const;
    QString propertyHashString() const { return QString::number(propertyHash()); }

protected:
    void awakeFromInsert() override;
};

// Casts that check the entity.
template <typename T>
T* objectCast(ManagedObject* object)
{
    // Returns null for a null object or when isKindOf rejects T's entity name; only otherwise is
    // the static_cast done.
    return object && object->isKindOf(QString::fromUtf16(T::EntityName)) ? static_cast<T*>(object) : nullptr;
}

template <typename T>
QList<T*> objectsCast(const QList<ManagedObject*>& objects)
{
    // Objects of other entities are dropped, not nulled, so the result can be shorter than the
    // input.
    QList<T*> result;
    result.reserve(objects.size());
    for (ManagedObject* o : objects) {
        if (T* t = objectCast<T>(o))
            result << t;
    }
    return result;
}

// Swaps the upper and lower 32-bit halves.
inline quint64 swapHalves(quint64 x)
{
    // Example: 0x0000000100000002 becomes 0x0000000200000001. The propertyHash code uses it so
    // that one field's hash differs from the same string's hash in another slot of an XOR.
    return (x << 32) | (x >> 32);
}

} // namespace quillfold
