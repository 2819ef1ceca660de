#pragma once

#include "base/Error.h"

#include <QString>

#include <optional>

namespace quillfold {

class ObjectContext;
class Store;

// Shows the progress of a long operation: the desktop program as a window, the command
// line as lines of text.
class ProgressReporter
{
public:
    virtual ~ProgressReporter() = default;
    virtual void begin(const QString& title, const QString& text, qint64 maximum) = 0;
    virtual void setValue(qint64 value) = 0;
    virtual void setText(const QString& text) = 0;
    virtual void end() = 0;
};

// The one-time update after a store of an older layout was migrated: fills what older
// layouts lacked, gives the fixed nodes their identities and everything else an identity
// derived from its content, merges tags of the same word, moves legacy favicons into icon
// records, and separates identities that collided.
class StoreUpdate
{
public:
    explicit StoreUpdate(Store& store, ProgressReporter* progress = nullptr);

    void model5To6Update();
    void model2To3Update();
    void model4To5Update();
    // Makes duplicate uuids of an entity unique again (saved data only).
    void deDupeEntity(const QString& entityName);
    // Moves every legacy in-record favicon into the bookmark's icon record.
    void optimizeFavicons();

    int errorCount() const { return m_errors; }
    // The first save of the update that failed, if any.
    std::optional<Error> firstError() const { return m_firstError; }

private:
    void saveCounting();
    void countFailure(const Error& error);
    bool moveLegacyFavicon(class Bookmark* bookmark);

    Store& m_store;
    ProgressReporter* m_progress;
    int m_errors = 0;
    std::optional<Error> m_firstError;
};

} // namespace quillfold
