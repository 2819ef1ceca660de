#pragma once

#include "predicate/Predicate.h"

#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

namespace quillfold {

// The text logic of the smart-box editor's five special rows: how strongly each claims a
// stored row (the editor takes the highest claim, 0 meaning none), what it writes, and
// how it reads a stored row back into its views. The widgets only show what these give.
namespace rows {

// The date rows' key popup: item 0 and item 1.
QString dateKeyPath(int keyIndex); // "smartDateCreated", "smartDateLastVisited"

struct PredicateEditorTodayRowTemplate
{
    static int claim(const QString& rowText);
    static std::optional<predicate::Predicate> write(int keyIndex);
    // The key popup item, or none when the row is not one of this template's.
    static std::optional<int> readBack(const QString& rowText);
};

struct PredicateEditorRelativeDateRowTemplate
{
    static int claim(const predicate::Predicate& row);
    // The number field's text is read as an integer and its absolute value is written.
    static std::optional<predicate::Predicate> write(int keyIndex, int unitIndex, const QString& numberField);
    struct Views
    {
        std::optional<int> keyIndex;
        int unitIndex = 0;
        int amount = 0;
    };
    // None (with the log line) when the placeholder cannot be read; the views stay.
    static std::optional<Views> readBack(const QString& rowText);
    static QStringList unitItems(); // "Days", "Weeks", "Months"
};

struct PredicateEditorTaggedRowTemplate
{
    static int claim(const QString& rowText);
    // Item 0 "exists", item 1 "not exists"; any other item writes nothing.
    static std::optional<predicate::Predicate> write(int item);
    static std::optional<int> readBack(const QString& rowText);
    static QStringList items();
};

struct PredicateEditorTagsRowTemplate
{
    static int claim(const QString& rowText);
    // The token field's value: a text or a list of texts. Double quotes and backslashes
    // leave each token; every token enters as a literal value.
    static std::optional<predicate::Predicate> write(const QVariant& tokenFieldValue);
    struct Views
    {
        std::optional<int> operatorType; // the operator popup's item tag
        std::optional<QStringList> tokens;
    };
    // Reads a stored row back; rows of another shape log why and leave the views alone.
    static Views readBack(const predicate::Predicate& row);
};

struct PredicateEditorLabelRowTemplate
{
    static int claim(const QString& rowText);
    static std::optional<predicate::Predicate> write(int index);
    // The popup index, or none (with the log line) when the stored value does not fit.
    static std::optional<int> readBack(const predicate::Predicate& row);
    static QStringList items(); // "None", "Red", ... "Gray"
};

// The template that claims a row most strongly; 0 when none does (a standard row).
int bestTemplateScore(const predicate::Predicate& row);

} // namespace rows
} // namespace quillfold
