// Global hot keys on X11: key grabs on the root window, read from Qt's own connection
// through a native event filter.
#include "PTHotKeyCenter.h"

#include "base/Log.h"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QHash>
#include <QList>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>

namespace quillfold {

namespace {

// Keysym looked up to find which key codes, and so which modifier bit, belong to NumLock.
constexpr xcb_keysym_t KeysymNumLock = 0xff7f;
// X11 error code that grab() reports as another client already holding the combination.
constexpr uint8_t BadAccess = 10;
// Appended to each unavailability message and to the XWayland log line.
constexpr QStringView ToggleAdvice =
    u"Bind a shortcut to \"quillfold --toggle\" in your desktop's keyboard settings instead.";

QString unavailableText()
{
    // Without a QGuiApplication the platform name is empty, and a set WAYLAND_DISPLAY alone then
    // selects the Wayland text.
    const QString platform = qGuiApp ? QGuiApplication::platformName() : QString();
    if (platform.startsWith(u"wayland") ||
        (platform.isEmpty() && qEnvironmentVariableIsSet("WAYLAND_DISPLAY")))
        return u"The global hot key is unavailable on Wayland, which lets no program grab keys. " +
               ToggleAdvice;
    return QStringLiteral("The global hot key is unavailable: no X11 display (platform \"%1\"). ")
               .arg(platform) +
           ToggleAdvice;
}

// Backend used when no X11 connection is available: it registers nothing and gives the same reason
// from unavailableReason and from each registerHotKey error.
class UnavailableHotKeyBackend : public HotKeyBackend
{
public:
    bool isAvailable() const override { return false; }
    QString unavailableReason() const override { return unavailableText(); }
    bool registerHotKey(const PTKeyCombo&, quint32, QString* error) override
    {
        *error = unavailableText();
        return false;
    }
    void unregisterHotKey(quint32) override {}
    void installEventHandler(EventHandler) override {}
};

// Holds the key grabs on the root window of the connection's first screen and, as a native event
// filter, sees every xcb event Qt receives to spot the grabbed presses and releases.
class XcbHotKeyBackend : public HotKeyBackend, public QAbstractNativeEventFilter
{
public:
    explicit XcbHotKeyBackend(xcb_connection_t* connection) : m_connection(connection)
    {
        const xcb_setup_t* setup = xcb_get_setup(m_connection);
        m_root = xcb_setup_roots_iterator(setup).data->root;
        m_symbols = xcb_key_symbols_alloc(m_connection);
    }
    // The filter is removed first; then every grab is released and flushed so the ungrab requests
    // are sent before the key symbol table is freed.
    ~XcbHotKeyBackend() override
    {
        if (m_filterInstalled && QCoreApplication::instance())
            QCoreApplication::instance()->removeNativeEventFilter(this);
        for (auto it = m_grabs.begin(); it != m_grabs.end(); ++it)
            ungrab(it.value());
        xcb_flush(m_connection);
        xcb_key_symbols_free(m_symbols);
    }

    bool isAvailable() const override { return true; }
    QString unavailableReason() const override { return {}; }

    bool registerHotKey(const PTKeyCombo& combo, quint32 hotKeyID, QString* error) override
    {
        Grab grab;
        grab.combo = combo;
        grab.mask = modifierMask(combo.modifiers());
        // A combo with none of Shift, Control, Option or Command gives mask 0 and is refused, so a
        // bare key is never grabbed.
        if (grab.mask == 0) {
            *error = QStringLiteral("no X11 modifier stands for its modifiers");
            return false;
        }
        if (!this->grab(grab, error))
            return false;
        // Stored only after the server accepted every grab request.
        m_grabs.insert(hotKeyID, grab);
        return true;
    }

    void unregisterHotKey(quint32 hotKeyID) override
    {
        // Unknown IDs are ignored.
        const auto it = m_grabs.constFind(hotKeyID);
        if (it == m_grabs.cend())
            return;
        ungrab(*it);
        xcb_flush(m_connection);
        // A hot key removed while held clears m_pressedID, so its later release is handled like a
        // swallowed repeat's and reports nothing.
        if (m_pressedID == hotKeyID)
            m_pressedID = 0;
        m_grabs.erase(it);
    }

    void installEventHandler(EventHandler handler) override
    {
        m_handler = std::move(handler);
        // The filter is installed at most once and only when a QCoreApplication exists; without
        // one the handler is stored but gets no events until a later call installs the filter.
        if (!m_filterInstalled && QCoreApplication::instance()) {
            QCoreApplication::instance()->installNativeEventFilter(this);
            m_filterInstalled = true;
        }
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        // Qt passes xcb events under this type name; events of any other type are left to other
        // filters.
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // The top bit of response_type marks events another client sent, so masking it off lets
        // such events match too.
        switch (event->response_type & 0x7f) {
        case XCB_KEY_PRESS: {
            const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(event);
            // Only presses reported on the root window come from these grabs; presses for ordinary
            // windows pass through.
            if (press->event != m_root)
                return false;
            // A key held down repeats as release-and-press pairs with one timestamp: the
            // window should toggle once per press, not flicker while the keys are held.
            if (press->detail == m_releasedKeycode && press->time == m_releaseTime)
                return true;
            // With CapsLock and NumLock stripped the state must equal a grab's mask exactly:
            // Control+Shift with CapsLock on matches a Control+Shift grab, but Control+Shift+Alt
            // does not.
            const uint16_t state = press->state & ~ignoredMask();
            for (auto it = m_grabs.cbegin(); it != m_grabs.cend(); ++it) {
                // The first matching grab wins, and returning true consumes the event so no window
                // sees it as well.
                if (it->mask == state && it->keycodes.contains(press->detail)) {
                    m_pressedKeycode = press->detail;
                    m_pressedID = it.key();
                    if (m_handler)
                        m_handler(it.key(), Event::Pressed);
                    return true;
                }
            }
            return false;
        }
        case XCB_KEY_RELEASE: {
            // The release may come without the modifiers (they can be let go first): the
            // key code alone says which press it ends.
            const auto* release = reinterpret_cast<const xcb_key_release_event_t*>(event);
            // Releases of any key other than the last matched press pass through.
            if (release->event != m_root || release->detail != m_pressedKeycode)
                return false;
            if (m_pressedID == 0) {
                // The release of a repeat whose press was swallowed above.
                m_releasedKeycode = release->detail;
                m_releaseTime = release->time;
                return true;
            }
            // Each handled release is recorded so that a repeat's press that follows is swallowed,
            // and std::exchange clears the ID so Released is reported once per press.
            m_releasedKeycode = release->detail;
            m_releaseTime = release->time;
            const quint32 id = std::exchange(m_pressedID, 0);
            if (m_handler)
                m_handler(id, Event::Released);
            return true;
        }
        case XCB_MAPPING_NOTIFY: {
            // A new keyboard map may put the stored keysyms on other keys: grab them anew.
            auto* mapping = const_cast<xcb_mapping_notify_event_t*>(
                reinterpret_cast<const xcb_mapping_notify_event_t*>(event));
            // Refreshes the key symbol table and forgets the cached NumLock bit, which the new map
            // may move; ungrab still uses the old key codes and variants before grab recomputes
            // them. The event is not consumed, so Qt also sees the mapping change.
            xcb_refresh_keyboard_mapping(m_symbols, mapping);
            m_numLockMask = -1;
            for (auto it = m_grabs.begin(); it != m_grabs.end(); ++it) {
                ungrab(*it);
                QString ignored;
                this->grab(*it, &ignored);
            }
            xcb_flush(m_connection);
            return false;
        }
        default:
            return false;
        }
    }

private:
    // keycodes are the keys that make the combo's keysym, and variants are the lock-modifier
    // states each key was grabbed with; ungrab needs both lists exactly as grab left them.
    struct Grab
    {
        PTKeyCombo combo;
        uint16_t mask = 0;
        QList<xcb_keycode_t> keycodes;
        QList<uint16_t> variants;
    };

    // Option maps to Mod1 and Command to Mod4; for example, Control+Option gives Control|Mod1.
    static uint16_t modifierMask(int modifiers)
    {
        uint16_t mask = 0;
        if (modifiers & HotKeyModifier::Shift)
            mask |= XCB_MOD_MASK_SHIFT;
        if (modifiers & HotKeyModifier::Control)
            mask |= XCB_MOD_MASK_CONTROL;
        if (modifiers & HotKeyModifier::Option)
            mask |= XCB_MOD_MASK_1;
        if (modifiers & HotKeyModifier::Command)
            mask |= XCB_MOD_MASK_4;
        return mask;
    }

    // Which modifier bit NumLock sets on this keyboard (Mod2 on most).
    uint16_t numLockMask()
    {
        // A value of -1 means not yet looked up; the result, 0 when no modifier holds a NumLock
        // key, stays cached until the next mapping change.
        if (m_numLockMask >= 0)
            return uint16_t(m_numLockMask);
        m_numLockMask = 0;
        xcb_keycode_t* numLockCodes = xcb_key_symbols_get_keycode(m_symbols, KeysymNumLock);
        // The key codes and the reply both come from xcb with malloc and are freed below;
        // std::free accepts null when either lookup failed.
        xcb_get_modifier_mapping_reply_t* reply =
            xcb_get_modifier_mapping_reply(m_connection, xcb_get_modifier_mapping(m_connection), nullptr);
        if (reply && numLockCodes) {
            const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
            const int perModifier = reply->keycodes_per_modifier;
            // The modifier map lists keycodes_per_modifier codes for each of the eight modifiers
            // in the order Shift, Lock, Control, Mod1 to Mod5; the first one holding a NumLock key
            // gives the bit 1 << index, so index 4 gives Mod2.
            for (int modifier = 0; modifier < 8 && m_numLockMask == 0; ++modifier) {
                for (int i = 0; i < perModifier; ++i) {
                    const xcb_keycode_t code = codes[modifier * perModifier + i];
                    // Zero entries are unused slots and are skipped, and the NumLock list ends at
                    // XCB_NO_SYMBOL.
                    for (const xcb_keycode_t* n = numLockCodes; code != 0 && *n != XCB_NO_SYMBOL; ++n)
                        if (*n == code)
                            m_numLockMask = 1 << modifier;
                }
            }
        }
        std::free(reply);
        std::free(numLockCodes);
        return uint16_t(m_numLockMask);
    }

    // The lock bits the press handler strips before comparing the state with a grab's mask.
    uint16_t ignoredMask() { return XCB_MOD_MASK_LOCK | numLockMask(); }

    // Grabs every key that makes the keysym, with CapsLock and NumLock on and off; all or nothing.
    bool grab(Grab& grab, QString* error)
    {
        // Recomputed on each call so that a regrab after a mapping change uses the current
        // keyboard; duplicate codes are dropped.
        grab.keycodes.clear();
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(m_symbols, xcb_keysym_t(grab.combo.keyCode()));
        for (const xcb_keycode_t* code = codes; code && *code != XCB_NO_SYMBOL; ++code)
            if (!grab.keycodes.contains(*code))
                grab.keycodes.append(*code);
        std::free(codes);
        if (grab.keycodes.isEmpty()) {
            *error =
                QStringLiteral("no key of this keyboard makes keysym 0x%1").arg(grab.combo.keyCode(), 0, 16);
            return false;
        }
        const uint16_t numLock = numLockMask();
        // X11 matches the modifier state exactly, so each key is grabbed in every lock state:
        // plain, CapsLock, NumLock and both, or only the first two without a NumLock bit. Two key
        // codes with a NumLock bit make eight requests.
        grab.variants = {0, XCB_MOD_MASK_LOCK};
        if (numLock != 0)
            grab.variants += {numLock, uint16_t(numLock | XCB_MOD_MASK_LOCK)};

        // All requests are sent before any is checked, so their round trips overlap instead of
        // running one after another.
        QList<xcb_void_cookie_t> cookies;
        for (xcb_keycode_t code : std::as_const(grab.keycodes))
            for (uint16_t variant : std::as_const(grab.variants))
                cookies.append(xcb_grab_key_checked(m_connection, 1, m_root, grab.mask | variant, code,
                                                    XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        bool refused = false;
        uint8_t errorCode = 0;
        for (const xcb_void_cookie_t& cookie : std::as_const(cookies)) {
            if (xcb_generic_error_t* failure = xcb_request_check(m_connection, cookie)) {
                refused = true;
                // BadAccess wins the message; otherwise the first error code seen is reported.
                if (errorCode == 0 || failure->error_code == BadAccess)
                    errorCode = failure->error_code;
                std::free(failure);
            }
        }
        if (refused) {
            // Our own variants that went through would catch presses the user meant for
            // the other program: give them back.
            ungrab(grab);
            xcb_flush(m_connection);
            *error = errorCode == BadAccess
                         ? QStringLiteral("another program holds this combination (X11 BadAccess)")
                         : QStringLiteral("the X server refused the grab (X11 error %1)").arg(errorCode);
            return false;
        }
        xcb_flush(m_connection);
        return true;
    }

    // One unchecked ungrab per key code and variant; the callers flush.
    void ungrab(const Grab& grab)
    {
        for (xcb_keycode_t code : grab.keycodes)
            for (uint16_t variant : grab.variants)
                xcb_ungrab_key(m_connection, code, m_root, grab.mask | variant);
    }

    xcb_connection_t* m_connection;
    xcb_window_t m_root = 0;
    xcb_key_symbols_t* m_symbols = nullptr;
    QHash<quint32, Grab> m_grabs;
    EventHandler m_handler;
    bool m_filterInstalled = false;
    int m_numLockMask = -1;
    xcb_keycode_t m_pressedKeycode = 0;
    quint32 m_pressedID = 0;
    xcb_keycode_t m_releasedKeycode = 0;
    xcb_timestamp_t m_releaseTime = 0;
};

} // namespace

std::unique_ptr<HotKeyBackend> makeSystemHotKeyBackend()
{
    // The X11 backend is used only when Qt runs on the xcb platform and exposes a connection;
    // every other case, including no application, gets the unavailable backend.
    if (qGuiApp && QGuiApplication::platformName() == u"xcb") {
        if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
            x11 && x11->connection()) {
            // Under XWayland the grab only sees keys while an X11 window has the focus.
            if (qEnvironmentVariableIsSet("WAYLAND_DISPLAY"))
                logLine(u"The global hot key works here only while an X11 window has the focus (this is a "
                        u"Wayland session). " +
                        ToggleAdvice);
            // The backend borrows Qt's connection and never closes it.
            return std::make_unique<XcbHotKeyBackend>(x11->connection());
        }
    }
    return std::make_unique<UnavailableHotKeyBackend>();
}

} // namespace quillfold
