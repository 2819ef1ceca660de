#pragma once

#include "predicate/Predicate.h"

#include <QList>
#include <QString>
#include <QVariant>

#include <optional>

namespace quillfold {

class ManagedObject;

struct SortDescriptor
{
    enum class Comparison
    {
        Default,         // numbers, dates, exact text
        CaseInsensitive, // locale-aware, case-insensitive
        Natural          // as the file manager sorts: numbers by value, case-insensitive
    };
    QString key;
    bool ascending = true;
    Comparison comparison = Comparison::Default;
};

// Compares two objects by a list of sort descriptors; <0, 0 or >0.
int compareObjects(const ManagedObject* a, const ManagedObject* b, const QList<SortDescriptor>& sort);
// Compares two values as one sort descriptor does (nulls first).
int compareValues(const QVariant& a, const QVariant& b, SortDescriptor::Comparison comparison);
void sortObjects(QList<ManagedObject*>& objects, const QList<SortDescriptor>& sort);

struct FetchRequest
{
    QString entityName;
    bool includesSubentities = true;
    std::optional<predicate::Predicate> predicate;
    QList<SortDescriptor> sortDescriptors;
    int fetchLimit = 0; // 0: no limit
    int batchSize = 0;  // 0: load every result at once; else load faults in groups
    // With false, only saved data counts (unsaved inserts, updates and deletes ignored).
    bool includesPendingChanges = true;

    static FetchRequest forEntity(const QString& entity)
    {
        FetchRequest request;
        request.entityName = entity;
        return request;
    }
};

} // namespace quillfold
