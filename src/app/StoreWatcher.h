#pragma once

#include <QObject>
#include <QTimer>

namespace quillfold {

class ObjectContext;

// Notices commits of other processes (the command line) to the store: SQLite's
// data_version changes only for them, and reading it costs no disk access. The context
// then lets its unchanged objects go, so that they reload with the other side's values,
// and storeChangedElsewhere() tells the views to refetch.
class StoreWatcher : public QObject
{
    Q_OBJECT
public:
    static constexpr int DefaultIntervalMs = 250;

    explicit StoreWatcher(ObjectContext& context, QObject* parent = nullptr);

    void start(int intervalMs = DefaultIntervalMs);
    void stop() { m_timer.stop(); }
    // Checks once; answers whether another process changed the store since the last check.
    bool poll();

signals:
    void storeChangedElsewhere();

private:
    qint64 dataVersion();

    ObjectContext& m_context;
    QTimer m_timer;
    qint64 m_lastVersion = -1;
};

} // namespace quillfold
