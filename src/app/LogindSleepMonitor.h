#pragma once

#include "sync/EnsemblesSyncManager.h"

namespace quillfold {

// Wake-ups as logind announces them on the system bus (PrepareForSleep(false)).
class LogindSleepMonitor : public SleepMonitor
{
    Q_OBJECT
public:
    explicit LogindSleepMonitor(QObject* parent = nullptr);
    // False when no logind answered; then wake-ups go unnoticed (it was logged).
    bool isListening() const { return m_listening; }

private slots:
    void prepareForSleep(bool sleeping);

private:
    bool m_listening = false;
};

} // namespace quillfold
