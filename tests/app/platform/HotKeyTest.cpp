/*
 * Tests the hot-key layer: turning shortcut text into the stored dictionary and back, converting
 * stored flags to hot-key modifiers, PTHotKeyCenter's registration and dispatch through a
 * recording backend, and real key grabs on a live X server driven by xdotool and xmodmap.
 * PTHotKeyCenter owns its backend, asks it to register each combination under a numeric id, and
 * routes the backend's events back to the matching PTHotKey's action. The X11 tests need the xcb
 * platform; the NoX11 test needs the offscreen platform with a Wayland display set.
 */
#include "app/platform/PTHotKey.h"
#include "app/platform/PTHotKeyCenter.h"
#include "app/platform/PTKeyCombo.h"
#include "base/Log.h"

#include <QGuiApplication>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

using namespace quillfold;

namespace {

// Builds the stored dictionary form: a key code under hotKeyCode and the flag bits under
// hotKeyFlags.
QVariantMap shortcut(int keyCode, uint flags)
{
    return {{QStringLiteral("hotKeyCode"), keyCode}, {QStringLiteral("hotKeyFlags"), flags}};
}

TEST(HotKeyShortcut, TextsBecomeTheStoredDictionaryAndBack)
{
    struct Case
    {
        const char* text;
        bool accepted;
        QVariantMap stored;
        const char* shownAs;
    };
    // Each case gives the text, whether it is accepted, the dictionary stored and how that prints
    // in portable text. Parsing ignores case ("ctrl+space" prints as Ctrl+Space), Meta maps to
    // Command and Alt to Option, and "none" or empty text clears the shortcut to an empty
    // dictionary.
    const Case cases[] = {
        {"Ctrl+Shift+B", true, shortcut(0x62, HotKeyFlag::Control | HotKeyFlag::Shift), "Ctrl+Shift+B"},
        {"Meta+Alt+F5", true, shortcut(0xffc2, HotKeyFlag::Command | HotKeyFlag::Option), "Meta+Alt+F5"},
        {"ctrl+space", true, shortcut(0x20, HotKeyFlag::Control), "Ctrl+Space"},
        {"Ctrl+Alt+Left", true, shortcut(0xff51, HotKeyFlag::Control | HotKeyFlag::Option), "Ctrl+Alt+Left"},
        {"Shift+7", true, shortcut('7', HotKeyFlag::Shift), "Shift+7"},
        {"none", true, {}, ""},
        {"", true, {}, ""},
        {"B", false, {}, nullptr},          // no modifier
        {"Ctrl+Shift", false, {}, nullptr}, // no key
        {"Ctrl+B, Ctrl+C", false, {}, nullptr},
        {"Ctrl+Nonsense", false, {}, nullptr},
    };
    for (const Case& c : cases) {
        // The map starts non-empty, so an accepted parse must replace its contents rather than add
        // to them.
        QVariantMap stored{{QStringLiteral("untouched"), true}};
        QString error;
        const bool accepted = parseShortcutText(QString::fromUtf8(c.text), &stored, &error);
        EXPECT_EQ(accepted, c.accepted) << c.text;
        // Every rejection must come with an error text; the stored map is not checked then.
        if (!c.accepted) {
            EXPECT_FALSE(error.isEmpty()) << c.text;
            continue;
        }
        EXPECT_EQ(stored, c.stored) << c.text;
        EXPECT_EQ(keySequenceFromShortcutDictionary(stored).toString(QKeySequence::PortableText),
                  QString::fromUtf8(c.shownAs))
            << c.text;
    }
}

TEST(HotKeyShortcut, StoredFlagsConvertByTheModifierTable)
{
    // Command and Shift recorded: hot-key modifiers 0x100 and 0x200 together.
    const PTKeyCombo combo =
        PTKeyCombo::fromShortcutDictionary(shortcut(0x62, HotKeyFlag::Command | HotKeyFlag::Shift));
    EXPECT_EQ(combo.keyCode(), 0x62);
    EXPECT_EQ(combo.modifiers(), 0x300);
    // Bits outside the modifier table pass through: 0x800000 stays while Control becomes 0x1000.
    EXPECT_EQ(hotKeyModifiersFromFlags(0x800000 | HotKeyFlag::Control), 0x800000 | 0x1000);
    EXPECT_EQ(hotKeyModifiersFromFlags(HotKeyFlag::Option), 0x800);
    // 0x1a00 splits as 0x1000 + 0x800 + 0x200, which is Control, Option and Shift.
    EXPECT_EQ(hotKeyFlagsFromModifiers(0x1a00), HotKeyFlag::Control | HotKeyFlag::Option | HotKeyFlag::Shift);
    EXPECT_EQ(combo.shortcutDictionary(), shortcut(0x62, HotKeyFlag::Command | HotKeyFlag::Shift));

    // An empty dictionary gives the clear combo, and the clear combo is not a valid hot key.
    EXPECT_TRUE(PTKeyCombo::fromShortcutDictionary({}).isClearCombo());
    EXPECT_FALSE(PTKeyCombo::clearKeyCombo().isValidHotKeyCombo());
    // A key without modifiers is invalid, while modifiers with key code 0 are accepted as valid.
    EXPECT_FALSE(PTKeyCombo::keyComboWithKeyCode(0x62, 0).isValidHotKeyCombo());
    EXPECT_TRUE(PTKeyCombo::keyComboWithKeyCode(0, 0x200).isValidHotKeyCombo());
}

// Records what the centre asks of the system, and can refuse.
class RecordingBackend : public HotKeyBackend
{
public:
    bool isAvailable() const override { return true; }
    QString unavailableReason() const override { return {}; }
    // Every attempt is recorded in asked; only accepted ones reach registered, and a refusal fills
    // in the error text.
    bool registerHotKey(const PTKeyCombo&, quint32 id, QString* error) override
    {
        asked.append(id);
        if (refuse) {
            *error = QStringLiteral("refused");
            return false;
        }
        registered.append(id);
        return true;
    }
    void unregisterHotKey(quint32 id) override { registered.removeAll(id); }
    // installs counts handler installations, so the test can check the centre installs one handler
    // however often it registers.
    void installEventHandler(EventHandler h) override
    {
        ++installs;
        handler = std::move(h);
    }

    QList<quint32> asked, registered;
    bool refuse = false;
    int installs = 0;
    EventHandler handler;
};

TEST(PTHotKeyCenter, RegistersRefusesAndDispatchesPressesOnly)
{
    // A raw pointer is kept before the backend moves into the centre, which then owns it.
    auto owned = std::make_unique<RecordingBackend>();
    RecordingBackend* backend = owned.get();
    PTHotKeyCenter center(std::move(owned));
    PTHotKey hotKey(QStringLiteral("ShowMainWindowShortcut"));
    int invoked = 0;
    // The action receives the key that fired, which must be this one.
    hotKey.setAction([&](PTHotKey* key) {
        EXPECT_EQ(key, &hotKey);
        ++invoked;
    });

    // No combination, or one without modifiers: accepted, nothing registered.
    EXPECT_TRUE(center.registerHotKey(&hotKey));
    hotKey.setKeyCombo(PTKeyCombo::keyComboWithKeyCode(0x62, 0));
    EXPECT_TRUE(center.registerHotKey(&hotKey));
    EXPECT_TRUE(backend->asked.isEmpty());
    EXPECT_FALSE(hotKey.isRegistered());

    // 0x1200 is Control plus Shift by the table above; the first registration that reaches the
    // backend gets id 1.
    hotKey.setKeyCombo(PTKeyCombo::keyComboWithKeyCode(0x62, 0x1200));
    ASSERT_TRUE(center.registerHotKey(&hotKey));
    EXPECT_EQ(hotKey.hotKeyID(), 1u);
    EXPECT_EQ(center.allHotKeys(), QList<PTHotKey*>{&hotKey});

    // Only the press on id 1 runs the action; the release and the unknown id are ignored.
    backend->handler(1, HotKeyBackend::Event::Pressed);
    backend->handler(1, HotKeyBackend::Event::Released);
    backend->handler(7, HotKeyBackend::Event::Pressed); // nobody's
    EXPECT_EQ(invoked, 1);

    // Re-registering lets the old registration go first; a refusal leaves nothing
    // registered, says so in the log and still uses up its number.
    backend->refuse = true;
    LogCapture log;
    EXPECT_FALSE(center.registerHotKey(&hotKey));
    EXPECT_TRUE(backend->registered.isEmpty());
    EXPECT_FALSE(hotKey.isRegistered());
    EXPECT_TRUE(center.allHotKeys().isEmpty());
    EXPECT_TRUE(log.containsSubstring(QStringLiteral("not registered: refused")));
    backend->refuse = false;
    ASSERT_TRUE(center.registerHotKey(&hotKey));
    // The refused attempt used up id 2, so this successful registration gets 3.
    EXPECT_EQ(hotKey.hotKeyID(), 3u);
    // Three registration attempts reached the backend, yet the handler was installed only once.
    EXPECT_EQ(backend->installs, 1);
    center.unregisterHotKey(&hotKey);
    EXPECT_TRUE(backend->registered.isEmpty());
    // Unregistering sets the key's id back to 0.
    EXPECT_EQ(hotKey.hotKeyID(), 0u);
}

// Real grabs on the session's X server, driven by xdotool.
class X11HotKey : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // These tests grab keys on a real X server, so they run only under the xcb platform.
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"))
            << "run inside scripts/desktop-session.sh";
        // Each dispatched press increments m_presses, which pressAndCount waits on.
        m_hotKey.setAction([this](PTHotKey*) { ++m_presses; });
    }
    static void xdotool(const QStringList& args)
    {
        QProcess process;
        process.start(QStringLiteral("xdotool"), args);
        // Waits up to 10 s for xdotool; a non-zero exit shows its stderr.
        ASSERT_TRUE(process.waitForFinished(10000));
        ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    }
    // The keyboard's modifier and lock state as the X server has it now.
    static uint16_t modifierState()
    {
        // A separate connection reads the pointer's mask, which carries the modifier and lock
        // bits; a missing reply counts as 0.
        xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        xcb_query_pointer_reply_t* reply =
            xcb_query_pointer_reply(connection, xcb_query_pointer(connection, root), nullptr);
        const uint16_t mask = reply ? reply->mask : 0;
        std::free(reply);
        xcb_disconnect(connection);
        return mask;
    }
    void pressAndCount(const QString& keys, int expected)
    {
        xdotool({QStringLiteral("key"), keys});
        // Polls while processing events until the count reaches expected or 5 s pass.
        QTRY_COMPARE_WITH_TIMEOUT(m_presses, expected, 5000);
    }

    // Uses the platform's own backend, unlike the recording one in the earlier test.
    PTHotKeyCenter m_center{makeSystemHotKeyBackend()};
    PTHotKey m_hotKey{QStringLiteral("ShowMainWindowShortcut")};
    int m_presses = 0;
};

TEST_F(X11HotKey, CtrlShiftBIsCaughtWithAndWithoutNumLockAndCapsLock)
{
    m_hotKey.setKeyCombo(
        PTKeyCombo::fromShortcutDictionary(shortcut(0x62, HotKeyFlag::Control | HotKeyFlag::Shift)));
    ASSERT_TRUE(m_center.registerHotKey(&m_hotKey));

    // The same combination must keep firing after NumLock, and then CapsLock as well, are switched
    // on; the asserts confirm each lock bit really is set.
    pressAndCount(QStringLiteral("ctrl+shift+b"), 1);
    xdotool({QStringLiteral("key"), QStringLiteral("Num_Lock")});
    ASSERT_TRUE(modifierState() & XCB_MOD_MASK_2) << "NumLock is on";
    pressAndCount(QStringLiteral("ctrl+shift+b"), 2);
    xdotool({QStringLiteral("key"), QStringLiteral("Caps_Lock")});
    ASSERT_TRUE(modifierState() & XCB_MOD_MASK_LOCK) << "CapsLock is on";
    pressAndCount(QStringLiteral("ctrl+shift+b"), 3);
    // Both locks are switched back off before the presses that must not count.
    xdotool({QStringLiteral("key"), QStringLiteral("Num_Lock")});
    xdotool({QStringLiteral("key"), QStringLiteral("Caps_Lock")});

    // Other combinations and the bare key are not ours; after unregistering nothing is.
    xdotool({QStringLiteral("key"), QStringLiteral("ctrl+b")});
    xdotool({QStringLiteral("key"), QStringLiteral("b")});
    m_center.unregisterHotKey(&m_hotKey);
    xdotool({QStringLiteral("key"), QStringLiteral("ctrl+shift+b")});
    // A marker combination proves the earlier events were all delivered by now.
    PTHotKey marker(QStringLiteral("marker"), PTKeyCombo::fromShortcutDictionary(
                                                  shortcut(0x6d, HotKeyFlag::Control | HotKeyFlag::Option)));
    bool markerSeen = false;
    marker.setAction([&](PTHotKey*) { markerSeen = true; });
    ASSERT_TRUE(m_center.registerHotKey(&marker));
    xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+m")});
    QTRY_VERIFY_WITH_TIMEOUT(markerSeen, 5000);
    EXPECT_EQ(m_presses, 3);
}

TEST_F(X11HotKey, ACombinationAnotherClientHoldsIsLoggedAndNotRegistered)
{
    // Another client on its own connection grabs Ctrl+Alt+K first.
    xcb_connection_t* other = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(other));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(other);
    // Key code for keysym 0x6b, the K of the Ctrl+Alt+K named in the log line below.
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, 0x6b);
    ASSERT_NE(codes, nullptr);
    // Control plus MOD_MASK_1 is the grab that collides with our Control and Option combination.
    const uint16_t mask = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
    // A checked grab returns no error on success, so the other client holds the combination before
    // ours tries.
    ASSERT_EQ(xcb_request_check(other, xcb_grab_key_checked(other, 1, root, mask, codes[0],
                                                            XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)),
              nullptr);

    LogCapture log;
    m_hotKey.setKeyCombo(
        PTKeyCombo::fromShortcutDictionary(shortcut(0x6b, HotKeyFlag::Control | HotKeyFlag::Option)));
    EXPECT_FALSE(m_center.registerHotKey(&m_hotKey));
    EXPECT_FALSE(m_hotKey.isRegistered());
    EXPECT_TRUE(m_center.allHotKeys().isEmpty());
    EXPECT_TRUE(
        log.containsSubstring(QStringLiteral("Hot key Ctrl+Alt+K (ShowMainWindowShortcut) not registered: "
                                             "another program holds this combination (X11 BadAccess)")))
        << log.lines().join(u'\n').toStdString();

    // Once the other client lets go, the same combination registers.
    xcb_disconnect(other);
    std::free(codes);
    xcb_key_symbols_free(symbols);
    // The other client's release reaches the server asynchronously, so registration is retried for
    // up to 5 s.
    QTRY_VERIFY_WITH_TIMEOUT(m_center.registerHotKey(&m_hotKey), 5000);
    pressAndCount(QStringLiteral("ctrl+alt+k"), 1);
}

TEST_F(X11HotKey, AStoredShortcutFollowsItsKeyToAnotherKeyCode)
{
    m_hotKey.setKeyCombo(
        PTKeyCombo::fromShortcutDictionary(shortcut(0x62, HotKeyFlag::Control | HotKeyFlag::Shift)));
    ASSERT_TRUE(m_center.registerHotKey(&m_hotKey));

    // Move "b" to a key code that makes nothing so far.
    xcb_connection_t* probe = xcb_connect(nullptr, nullptr);
    const xcb_setup_t* setup = xcb_get_setup(probe);
    const xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(probe);
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, 0x62);
    ASSERT_NE(codes, nullptr);
    const int original = codes[0];
    std::free(codes);
    int spare = 0;
    // Searches from the highest key code downward for one with no keysym in column 0.
    for (int code = setup->max_keycode; code >= setup->min_keycode && spare == 0; --code)
        if (xcb_key_symbols_get_keysym(symbols, xcb_keycode_t(code), 0) == 0)
            spare = code;
    xcb_key_symbols_free(symbols);
    ASSERT_NE(spare, 0);
    // xmodmap empties the old key code and gives the spare one b and B.
    auto remap = [](int from, int to) {
        QProcess xmodmap;
        xmodmap.start(QStringLiteral("xmodmap"),
                      {QStringLiteral("-e"), QStringLiteral("keycode %1 =").arg(from), QStringLiteral("-e"),
                       QStringLiteral("keycode %1 = b B").arg(to)});
        return xmodmap.waitForFinished(10000) && xmodmap.exitCode() == 0;
    };
    ASSERT_TRUE(remap(original, spare));

    // Our grab has moved once another client can no longer take Ctrl+Shift on the new key code.
    const uint16_t mask = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT;
    // If the probe can grab Ctrl+Shift on the spare code, nobody holds it yet, so it ungrabs at
    // once and reports false; a grab error means our hot key has followed b there.
    auto newKeyIsOurs = [&] {
        xcb_generic_error_t* error =
            xcb_request_check(probe, xcb_grab_key_checked(probe, 1, root, mask, xcb_keycode_t(spare),
                                                          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        if (!error) {
            xcb_ungrab_key(probe, xcb_keycode_t(spare), root, mask);
            xcb_flush(probe);
            return false;
        }
        std::free(error);
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(newKeyIsOurs(), 10000);
    // The hot key now fires through the new key code.
    pressAndCount(QStringLiteral("ctrl+shift+b"), 1);

    xcb_disconnect(probe);
    // Puts b back on its original key code.
    ASSERT_TRUE(remap(spare, original));
}

// Run with QT_QPA_PLATFORM=offscreen and WAYLAND_DISPLAY set: as on Wayland.
TEST(NoX11, TheHotKeyIsReportedUnavailableWithTheToggleCommand)
{
    // With no X server, the system backend reports itself unavailable.
    PTHotKeyCenter center(makeSystemHotKeyBackend());
    EXPECT_FALSE(center.isAvailable());
    PTHotKey hotKey(
        QStringLiteral("ShowMainWindowShortcut"),
        PTKeyCombo::fromShortcutDictionary(shortcut(0x62, HotKeyFlag::Control | HotKeyFlag::Shift)));
    LogCapture log;
    EXPECT_FALSE(center.registerHotKey(&hotKey));
    // Registering twice logs the unavailability only once, and that line names the quillfold
    // --toggle command.
    EXPECT_FALSE(center.registerHotKey(&hotKey));
    ASSERT_EQ(log.lines().size(), 1) << "said once";
    EXPECT_TRUE(log.lines().first().contains(u"unavailable")) << log.lines().first().toStdString();
    EXPECT_TRUE(log.lines().first().contains(u"quillfold --toggle"));
}

} // namespace
