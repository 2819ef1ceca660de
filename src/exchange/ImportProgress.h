#pragma once

#include <QString>

namespace quillfold {

// What a long import shows while it runs. The desktop program shows it as a sheet with a
// progress bar, a status line, an information line and a Stop button; the command line
// prints it. The importer calls it from its own thread, once per created object, and
// only for imports of ImportProgress::MinimumRecords records or more.
class ImportProgress
{
public:
    static constexpr qsizetype MinimumRecords = 200;

    virtual ~ImportProgress() = default;

    // Before the first object: the indicator runs from minimum to maximum; infoString is
    // "Total: %lu - Duplicates: %lu" when the file repeated links, else empty.
    virtual void importWillStart(double minimum, double maximum, const QString& infoString) = 0;
    // After each object: status is "Importing: %@" with its title, value the indicator's
    // new value. Answers false when the user asked to stop; what was made so far stays.
    virtual bool importDidProgress(const QString& status, double value) = 0;
    // After the last object, or after a stop.
    virtual void importDidEnd(bool stopped) = 0;
};

} // namespace quillfold
