#pragma once

#include "base/Error.h"
#include "predicate/Predicate.h"

#include <QString>
#include <QVariantList>

#include <optional>

namespace quillfold {

class Database;
struct EntityDescription;
class ManagedObjectModel;

struct SqlFragment
{
    QString sql;
    QVariantList bindings;
};

// Collations and functions that let SQL compare text exactly as the in-memory
// evaluator and the sorters do (QF_NATURAL, QF_LOCALIZED_CI, qf_compare).
// QF_UTF16 orders text as QString::compare does.
void registerSqlFunctions(Database& db);
// The collations keep the sort key of each text they compared, so that a sort collates
// each text once; this lets them go (after a sorted statement has run).
void releaseSortKeys();

// Translates a predicate into a WHERE condition over the table of `entity` under the
// given alias; none when some part has no SQL form (the caller evaluates in memory).
std::optional<SqlFragment> compilePredicate(const predicate::Predicate& predicate, const EntityDescription* entity,
                                            const QString& alias);

// The Metadata key that marks a store migrated from an older layout until its data update
// has been saved.
inline constexpr char16_t UpdatePendingKey[] = u"UpdatePending";

// Creates the tables of the model, or brings an older layout up to it in place, in one
// transaction, and records the model version; a migrated store is marked UpdatePendingKey.
Status createOrMigrateSchema(Database& db, const ManagedObjectModel& model, int fromVersion);

} // namespace quillfold
