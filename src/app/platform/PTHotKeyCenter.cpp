/*
 * Keeps the program's hot keys in a table keyed by registration number, grabs their combinations
 * through a backend, and routes the backend's events back to the matching hot key's invoke().
 * Registering takes a fresh number from a counter, stores it in the hot key and in the table, and
 * installs the event handler after the first successful grab. Unregistering and destruction
 * release the grab and set the number back to 0. Entries are QPointers, so dispatch and
 * allHotKeys() skip a hot key deleted elsewhere.
 */
#include "PTHotKeyCenter.h"

#include "PTHotKey.h"
#include "base/Log.h"

namespace quillfold {

PTHotKeyCenter& PTHotKeyCenter::sharedCenter()
{
    // The shared center is made on the first call and never deleted, so its destructor does not
    // run for it.
    static PTHotKeyCenter* center = new PTHotKeyCenter(makeSystemHotKeyBackend());
    return *center;
}

PTHotKeyCenter::PTHotKeyCenter(std::unique_ptr<HotKeyBackend> backend, QObject* parent)
    : QObject(parent), m_backend(backend ? std::move(backend) : makeSystemHotKeyBackend())
{
}

PTHotKeyCenter::~PTHotKeyCenter()
{
    for (auto it = m_hotKeys.begin(); it != m_hotKeys.end(); ++it) {
        m_backend->unregisterHotKey(it.key());
        if (it.value())
            it.value()->m_hotKeyID = 0;
    }
}

bool PTHotKeyCenter::isAvailable() const
{
    return m_backend->isAvailable();
}

bool PTHotKeyCenter::registerHotKey(PTHotKey* hotKey)
{
    if (!hotKey)
        return false;
    // The old grab is released first, so a changed combination does not leave the previous one
    // held.
    if (hotKey->isRegistered())
        unregisterHotKey(hotKey);
    const PTKeyCombo combo = hotKey->keyCombo();
    // An invalid combination, such as the clear one (-1, -1), leaves the hot key unregistered but
    // still counts as success.
    if (!combo.isValidHotKeyCombo())
        return true;
    if (!m_backend->isAvailable()) {
        // Said once: every re-registration would repeat it.
        if (!m_reportedUnavailable)
            logLine(m_backend->unavailableReason());
        m_reportedUnavailable = true;
        return false;
    }
    // Pre-incrementing makes the first number 1, which keeps 0 free as the unregistered mark
    // tested by isRegistered().
    const quint32 number = ++m_counter;
    QString error;
    if (!m_backend->registerHotKey(combo, number, &error)) {
        logLine(QStringLiteral("Hot key %1 (%2) not registered: %3")
                    .arg(combo.description(), hotKey->identifier(), error));
        return false;
    }
    hotKey->m_hotKeyID = number;
    m_hotKeys.insert(number, hotKey);
    // The handler captures this and is installed only once, after the first grab the backend
    // accepts.
    if (!m_eventHandlerInstalled) {
        m_backend->installEventHandler(
            [this](quint32 id, HotKeyBackend::Event event) { dispatch(id, event); });
        m_eventHandlerInstalled = true;
    }
    return true;
}

void PTHotKeyCenter::unregisterHotKey(PTHotKey* hotKey)
{
    if (!hotKey || !hotKey->isRegistered() || !m_hotKeys.contains(hotKey->hotKeyID()))
        return;
    m_backend->unregisterHotKey(hotKey->hotKeyID());
    m_hotKeys.remove(hotKey->hotKeyID());
    hotKey->m_hotKeyID = 0;
}

QList<PTHotKey*> PTHotKeyCenter::allHotKeys() const
{
    QList<PTHotKey*> keys;
    for (const auto& hotKey : m_hotKeys)
        if (hotKey)
            keys.append(hotKey);
    return keys;
}

void PTHotKeyCenter::dispatch(quint32 hotKeyID, HotKeyBackend::Event event)
{
    // The handler ignores released events and numbers no longer in the table, including numbers
    // removed by unregistering.
    const QPointer<PTHotKey> hotKey = m_hotKeys.value(hotKeyID);
    if (hotKey && event == HotKeyBackend::Event::Pressed)
        hotKey->invoke();
}

} // namespace quillfold
