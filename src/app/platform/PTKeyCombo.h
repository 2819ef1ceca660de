#pragma once

#include <QKeySequence>
#include <QVariantMap>

#include <cstdint>

namespace quillfold {

// Hot-key modifier bits (the encoding a registered combination carries).
namespace HotKeyModifier {
inline constexpr int Command = 0x100; // the Super key on Linux
inline constexpr int Shift = 0x200;
inline constexpr int Option = 0x800; // Alt
inline constexpr int Control = 0x1000;
inline constexpr int Function = 0x800000; // carried along; no X11 modifier stands for it
} // namespace HotKeyModifier

// Toolkit modifier flags (the encoding stored in "hotKeyFlags").
namespace HotKeyFlag {
inline constexpr uint Command = 0x100000;
inline constexpr uint Option = 0x80000;
inline constexpr uint Control = 0x40000;
inline constexpr uint Shift = 0x20000;
inline constexpr uint Function = 0x800000;
} // namespace HotKeyFlag

// The stored toolkit flags converted to hot-key modifiers, and back.
int hotKeyModifiersFromFlags(uint flags);
uint hotKeyFlagsFromModifiers(int modifiers);

// A key and its modifiers. The key code is an X keysym (0x62 for "b"), so a stored
// combination means the same key after the keyboard map changes.
class PTKeyCombo
{
public:
    PTKeyCombo() = default; // the clear combination
    static PTKeyCombo keyComboWithKeyCode(int keyCode, int modifiers)
    {
        return PTKeyCombo(keyCode, modifiers);
    }
    static PTKeyCombo clearKeyCombo() { return PTKeyCombo(); }

    int keyCode() const { return m_keyCode; }
    int modifiers() const { return m_modifiers; }

    bool isEqual(const PTKeyCombo& other) const { return *this == other; }
    bool operator==(const PTKeyCombo& other) const = default;
    // A key without any modifier is never a hot key.
    bool isValidHotKeyCombo() const { return m_keyCode >= 0 && m_modifiers > 0; }
    bool isClearCombo() const { return m_keyCode == -1 && m_modifiers == -1; }

    // From the setting "ShowMainWindowShortcut" ({"hotKeyCode", "hotKeyFlags"}); the
    // clear combination when the dictionary holds no key code.
    static PTKeyCombo fromShortcutDictionary(const QVariantMap& shortcut);
    QVariantMap shortcutDictionary() const;

    // "Ctrl+Shift+B" and the like; empty for the clear combination.
    QString description() const;

private:
    PTKeyCombo(int keyCode, int modifiers) : m_keyCode(keyCode), m_modifiers(modifiers) {}

    int m_keyCode = -1;
    int m_modifiers = -1;
};

// What the shortcut recorder stores for a key sequence (its first combination):
// {"hotKeyCode": keysym, "hotKeyFlags": toolkit flags}. Empty when the key has no keysym.
QVariantMap shortcutDictionaryFromKeySequence(const QKeySequence& sequence);
// The key sequence a stored shortcut shows as; empty when it names no known key.
QKeySequence keySequenceFromShortcutDictionary(const QVariantMap& shortcut);

// Reads a shortcut as the command line takes it ("Ctrl+Shift+B", "Meta+Alt+F5");
// "none" or an empty text clears (an empty map). False when the text is not one
// combination of a key with at least one modifier.
bool parseShortcutText(const QString& text, QVariantMap* shortcut, QString* error);

// X keysyms and Qt keys.
uint32_t keysymFromQtKey(int qtKey);
int qtKeyFromKeysym(uint32_t keysym);

} // namespace quillfold
