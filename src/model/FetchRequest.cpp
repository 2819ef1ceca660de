/*
 * Orders managed objects by a list of sort descriptors, reading each key through valueForKey.
 * compareValues decides one key: nulls sort before values, text is compared by the descriptor's
 * comparison, two dates by instant, and anything else as numbers. compareObjects applies the
 * descriptors in turn until one differs. sortObjects precomputes every key once per object and
 * then does a stable sort, so equal objects keep their input order.
 */
#include "FetchRequest.h"

#include "ManagedObject.h"

#include "base/Text.h"

#include <QDateTime>
#include <QUrl>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace quillfold {

namespace {

bool isNull(const QVariant& v)
{
    return !v.isValid() || v.isNull();
}

} // namespace

int compareValues(const QVariant& a, const QVariant& b, SortDescriptor::Comparison comparison)
{
    const bool an = isNull(a), bn = isNull(b);
    if (an || bn)
        return an == bn ? 0 : (an ? -1 : 1);
    const int ta = a.typeId(), tb = b.typeId();
    // If either side is text, or the left side is a URL, both sides are compared as text. Under
    // Default, "10" therefore sorts before "9".
    if (ta == QMetaType::QString || tb == QMetaType::QString || ta == QMetaType::QUrl) {
        const QString sa = ta == QMetaType::QUrl ? a.toUrl().toString() : a.toString();
        const QString sb = tb == QMetaType::QUrl ? b.toUrl().toString() : b.toString();
        switch (comparison) {
        case SortDescriptor::Comparison::Natural: return naturalCompare(sa, sb);
        case SortDescriptor::Comparison::CaseInsensitive: return localizedCaseInsensitiveCompare(sa, sb);
        default: return sa.compare(sb);
        }
    }
    if (ta == QMetaType::QDateTime && tb == QMetaType::QDateTime) {
        const qint64 x = a.toDateTime().toMSecsSinceEpoch(), y = b.toDateTime().toMSecsSinceEpoch();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    // Booleans, numbers and mixed kinds compare as doubles, and values that do not convert count
    // as 0.
    const double x = a.toDouble(), y = b.toDouble();
    return x < y ? -1 : (x > y ? 1 : 0);
}

static QVariant sortValue(const ManagedObject* o, const QString& key)
{
    // Relationship values and lists give null here, so they sort as absent values.
    const predicate::Value v = o->valueForKey(key);
    return v.type() == predicate::Value::Type::Scalar ? v.scalar() : QVariant();
}

int compareObjects(const ManagedObject* a, const ManagedObject* b, const QList<SortDescriptor>& sort)
{
    for (const SortDescriptor& sd : sort) {
        const int c = compareValues(sortValue(a, sd.key), sortValue(b, sd.key), sd.comparison);
        if (c != 0)
            return sd.ascending ? c : -c;
    }
    return 0;
}

void sortObjects(QList<ManagedObject*>& objects, const QList<SortDescriptor>& sort)
{
    if (sort.isEmpty() || objects.size() < 2)
        return;
    // Read every key once (computed keys such as tags as text are not cheap), and turn
    // texts sorted by the locale into keys that compare without collating again: the
    // same keys the store's collations compare, so that both give one order.
    struct Row
    {
        ManagedObject* object;
        QVariantList keys;
        std::vector<std::optional<NaturalSortKey>> natural;
        std::vector<std::optional<QCollatorSortKey>> folded;
    };
    std::vector<Row> rows;
    rows.reserve(size_t(objects.size()));
    for (ManagedObject* o : objects) {
        Row row{o, {}, {}, {}};
        for (const SortDescriptor& sd : sort) {
            const QVariant v = sortValue(o, sd.key);
            row.keys << v;
            // Only text values get precomputed keys; the other values fall back to compareValues.
            const bool text = v.typeId() == QMetaType::QString;
            if (sd.comparison == SortDescriptor::Comparison::Natural && text)
                row.natural.emplace_back(NaturalSortKey(v.toString()));
            else
                row.natural.emplace_back(std::nullopt);
            if (sd.comparison == SortDescriptor::Comparison::CaseInsensitive && text)
                row.folded.emplace_back(localizedCaseInsensitiveSortKey(v.toString()));
            else
                row.folded.emplace_back(std::nullopt);
        }
        rows.push_back(std::move(row));
    }
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& x, const Row& y) {
        for (int i = 0; i < sort.size(); ++i) {
            const auto& nx = x.natural[size_t(i)];
            const auto& ny = y.natural[size_t(i)];
            const auto& fx = x.folded[size_t(i)];
            const auto& fy = y.folded[size_t(i)];
            // A precomputed key is used only when both rows have one for this descriptor;
            // otherwise the raw values are compared.
            const int c = nx && ny   ? nx->compare(*ny)
                          : fx && fy ? fx->compare(*fy)
                                     : compareValues(x.keys.at(i), y.keys.at(i), sort.at(i).comparison);
            if (c != 0)
                return sort.at(i).ascending ? c < 0 : c > 0;
        }
        return false;
    });
    // rows has one entry per object in the same count, so writing back by index covers the whole
    // list.
    for (qsizetype i = 0; i < objects.size(); ++i)
        objects[i] = rows[size_t(i)].object;
}

} // namespace quillfold
