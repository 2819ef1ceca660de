/*
 * Shared helpers for the exchange tests. They locate data files, read and write whole files,
 * reduce a box's bookmarks to comparable values keyed by URL, and record progress callbacks, which
 * can stop an import after a set number of steps.
 */
#pragma once

#include "../model/ModelTestSupport.h"

#include "base/Clock.h"
#include "base/Log.h"
#include "base/Text.h"
#include "exchange/ImportProgress.h"

#include <QFile>
#include <QMap>

// Readable texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace quillfold::test {

inline QString exchangeData(const QString& name)
{
    // QUILLFOLD_TEST_DATA_DIR is a string-literal macro joined with "/exchange/" at compile time.
    return QStringLiteral(QUILLFOLD_TEST_DATA_DIR "/exchange/") + name;
}

inline QByteArray readAll(const QString& path)
{
    QFile f(path);
    // A file that cannot be opened yields an empty array, so it equals only empty expected data.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool writeAll(const QString& path, const QByteArray& data)
{
    QFile f(path);
    // Returns false when the file cannot be opened or only part of the data was written.
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// What the round trips compare of a bookmark.
struct BookmarkFacts
{
    QString title, note;
    QStringList tags;
    // Whole seconds, so sub-second differences are ignored in comparisons.
    qint64 created = 0; // seconds since 1970
    bool operator==(const BookmarkFacts&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const BookmarkFacts& f)
{
    return os << "{title=" << f.title.toStdString() << " note=" << f.note.toStdString()
              << " tags=" << f.tags.join(u'|').toStdString() << " created=" << f.created << '}';
}

// The bookmarks of a box by their URL text.
inline QMap<QString, BookmarkFacts> factsOf(Box* box)
{
    QMap<QString, BookmarkFacts> facts;
    // QMap::insert replaces an earlier entry, so bookmarks sharing a URL string leave only the
    // last one.
    for (Bookmark* b : box->bookmarks())
        facts.insert(b->smartURLString(),
                     {b->title(), b->note(), b->sortedTagStrings(), b->dateCreated().toSecsSinceEpoch()});
    return facts;
}

// Records what an import shows, and presses Stop after a given number of steps.
class RecordingProgress : public ImportProgress
{
public:
    void importWillStart(double minimum, double maximum, const QString& infoString) override
    {
        started = true;
        this->minimum = minimum;
        this->maximum = maximum;
        info = infoString;
    }
    bool importDidProgress(const QString& status, double value) override
    {
        statuses << status;
        lastValue = value;
        // Returning false asks the import to stop. With stopAfter 3, the first two calls return
        // true and the third returns false. The default of -1 lets it run to the end.
        return stopAfter < 0 || statuses.size() < stopAfter;
    }
    void importDidEnd(bool wasStopped) override
    {
        ended = true;
        stopped = wasStopped;
    }

    bool started = false, ended = false, stopped = false;
    // -1 until importWillStart records the real range.
    double minimum = -1, maximum = -1, lastValue = 0;
    QString info;
    QStringList statuses;
    qsizetype stopAfter = -1;
};

} // namespace quillfold::test
