#pragma once

#include "PTKeyCombo.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>

#include <memory>

namespace quillfold {

class PTHotKey;

// The system side of hot keys: grabbing a combination so that its presses reach this
// program from anywhere. One implementation per display system; tests can hand in their own.
class HotKeyBackend
{
public:
    enum class Event
    {
        Pressed,
        Released
    };
    using EventHandler = std::function<void(quint32 hotKeyID, Event event)>;

    virtual ~HotKeyBackend() = default;
    // Whether global hot keys can exist here at all (not on Wayland).
    virtual bool isAvailable() const = 0;
    // Why not, for the log.
    virtual QString unavailableReason() const = 0;
    // Grabs the combination under the given number; false (with a reason) when the
    // system refuses it, for instance because another program holds it.
    virtual bool registerHotKey(const PTKeyCombo& combo, quint32 hotKeyID, QString* error) = 0;
    virtual void unregisterHotKey(quint32 hotKeyID) = 0;
    // Starts delivering presses and releases of registered combinations.
    virtual void installEventHandler(EventHandler handler) = 0;
};

// The X11 backend when the program runs on an X server, else one that reports the hot
// key unavailable.
std::unique_ptr<HotKeyBackend> makeSystemHotKeyBackend();

// Registry of the program's hot keys and dispatcher of their events.
class PTHotKeyCenter : public QObject
{
    Q_OBJECT
public:
    // Uses the system backend (made on first use).
    static PTHotKeyCenter& sharedCenter();

    explicit PTHotKeyCenter(std::unique_ptr<HotKeyBackend> backend = nullptr, QObject* parent = nullptr);
    ~PTHotKeyCenter() override;

    // Registers the hot key's combination, re-registering it when it was registered. A
    // combination that is not a valid hot key is accepted without registration (true).
    // False when the system refuses it or has no global hot keys (both logged).
    bool registerHotKey(PTHotKey* hotKey);
    void unregisterHotKey(PTHotKey* hotKey);
    QList<PTHotKey*> allHotKeys() const;

    bool isAvailable() const;
    HotKeyBackend* backend() const { return m_backend.get(); }

private:
    void dispatch(quint32 hotKeyID, HotKeyBackend::Event event);

    std::unique_ptr<HotKeyBackend> m_backend;
    QHash<quint32, QPointer<PTHotKey>> m_hotKeys;
    quint32 m_counter = 0;
    bool m_eventHandlerInstalled = false;
    bool m_reportedUnavailable = false;
};

} // namespace quillfold
