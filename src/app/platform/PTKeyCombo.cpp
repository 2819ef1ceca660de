/*
 * Converts hot-key combinations between three encodings: Qt key sequences, the stored shortcut
 * dictionary (an X keysym plus toolkit modifier flags), and PTKeyCombo's keysym plus hot-key
 * modifier bits. Both modifier conversions walk one shared table of flag and modifier pairs. The
 * keysym mapping tries function keys first, then a table of special keys, then Latin-1, then the
 * Unicode keysym range, in the same order both ways. parseShortcutText handles command-line text:
 * it checks the sequence's shape and modifiers, then builds the dictionary the same way a recorded
 * key sequence does.
 */
#include "PTKeyCombo.h"

#include <QHash>

#include <array>
#include <utility>

namespace quillfold {

namespace {

// One row pairs a stored toolkit flag bit with the hot-key modifier bit that stands for the same
// key.
struct ModifierRow
{
    uint flag;
    int modifier;
};

// Both modifier conversions walk these rows, so a new row changes both directions together.
constexpr std::array<ModifierRow, 5> ModifierTable{{
    {HotKeyFlag::Command, HotKeyModifier::Command},
    {HotKeyFlag::Option, HotKeyModifier::Option},
    {HotKeyFlag::Control, HotKeyModifier::Control},
    {HotKeyFlag::Shift, HotKeyModifier::Shift},
    {HotKeyFlag::Function, HotKeyModifier::Function},
}};

// Keys outside Latin-1 whose keysyms differ from their Qt codes.
const std::array<std::pair<int, uint32_t>, 40> SpecialKeys{{
    {Qt::Key_Escape, 0xff1b},         {Qt::Key_Tab, 0xff09},
    {Qt::Key_Backtab, 0xfe20},        {Qt::Key_Backspace, 0xff08},
    {Qt::Key_Return, 0xff0d},         {Qt::Key_Enter, 0xff8d},
    {Qt::Key_Insert, 0xff63},         {Qt::Key_Delete, 0xffff},
    {Qt::Key_Pause, 0xff13},          {Qt::Key_Print, 0xff61},
    {Qt::Key_SysReq, 0xff15},         {Qt::Key_Clear, 0xff0b},
    {Qt::Key_Home, 0xff50},           {Qt::Key_End, 0xff57},
    {Qt::Key_Left, 0xff51},           {Qt::Key_Up, 0xff52},
    {Qt::Key_Right, 0xff53},          {Qt::Key_Down, 0xff54},
    {Qt::Key_PageUp, 0xff55},         {Qt::Key_PageDown, 0xff56},
    {Qt::Key_Menu, 0xff67},           {Qt::Key_Help, 0xff6a},
    {Qt::Key_CapsLock, 0xffe5},       {Qt::Key_NumLock, 0xff7f},
    {Qt::Key_ScrollLock, 0xff14},     {Qt::Key_Space, 0x20},
    {Qt::Key_VolumeUp, 0x1008ff13},   {Qt::Key_VolumeDown, 0x1008ff11},
    {Qt::Key_VolumeMute, 0x1008ff12}, {Qt::Key_MediaPlay, 0x1008ff14},
    {Qt::Key_MediaStop, 0x1008ff15},  {Qt::Key_MediaPrevious, 0x1008ff16},
    {Qt::Key_MediaNext, 0x1008ff17},  {Qt::Key_HomePage, 0x1008ff18},
    {Qt::Key_LaunchMail, 0x1008ff19}, {Qt::Key_Search, 0x1008ff1b},
    {Qt::Key_Calculator, 0x1008ff1d}, {Qt::Key_Favorites, 0x1008ff30},
    {Qt::Key_Back, 0x1008ff26},       {Qt::Key_Forward, 0x1008ff27},
}};

// The code treats F1 to F35 as consecutive in both encodings, so one offset maps them: Qt::Key_F5
// is Key_F1 + 4 and becomes KeysymF1 + 4.
constexpr uint32_t KeysymF1 = 0xffbe;
constexpr int FunctionKeyCount = 35;

} // namespace

// Bits without a row are dropped. For example, flags Control|Shift (0x40000|0x20000) give
// modifiers 0x1000|0x200 = 0x1200.
int hotKeyModifiersFromFlags(uint flags)
{
    int modifiers = 0;
    for (const ModifierRow& row : ModifierTable)
        if (flags & row.flag)
            modifiers |= row.modifier;
    return modifiers;
}

// A negative value would match every row, so shortcutDictionary passes qMax(0, modifiers) here.
uint hotKeyFlagsFromModifiers(int modifiers)
{
    uint flags = 0;
    for (const ModifierRow& row : ModifierTable)
        if (modifiers & row.modifier)
            flags |= row.flag;
    return flags;
}

uint32_t keysymFromQtKey(int qtKey)
{
    if (qtKey >= Qt::Key_F1 && qtKey < Qt::Key_F1 + FunctionKeyCount)
        return KeysymF1 + uint32_t(qtKey - Qt::Key_F1);
    // Space is excluded from the Latin-1 range below, so this table is where it is found.
    for (const auto& [key, keysym] : SpecialKeys)
        if (key == qtKey)
            return keysym;
    // Latin-1 keys share their codes with their keysyms; Qt names letters in upper case,
    // the keyboard map in lower case.
    if (qtKey > 0x20 && qtKey <= 0xff) {
        // Letters become lower-case keysyms: Qt::Key_B (0x42) gives 0x62.
        if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z)
            return uint32_t(qtKey - Qt::Key_A + 'a');
        return uint32_t(qtKey);
    }
    // Other Unicode characters: the keysym space has a direct range for them.
    if (qtKey > 0xff && qtKey < 0x110000 && qtKey < Qt::Key_Escape)
        return 0x01000000u | uint32_t(qtKey);
    // A result of 0 means no keysym, and callers treat the key as unusable.
    return 0;
}

int qtKeyFromKeysym(uint32_t keysym)
{
    if (keysym >= KeysymF1 && keysym < KeysymF1 + FunctionKeyCount)
        return Qt::Key_F1 + int(keysym - KeysymF1);
    for (const auto& [key, sym] : SpecialKeys)
        if (sym == keysym)
            return key;
    // Lower-case letter keysyms map back to Qt's upper-case letter keys, which undoes the rule in
    // keysymFromQtKey.
    if (keysym >= 'a' && keysym <= 'z')
        return Qt::Key_A + int(keysym - 'a');
    // Upper-case letter keysyms (0x41 to 0x5a) also land here and become the same Qt letter keys.
    if (keysym > 0x20 && keysym <= 0xff)
        return int(keysym);
    // The 0x01000000 tag is stripped, so 0x010003B1 gives back 0x3B1.
    if ((keysym & 0xff000000u) == 0x01000000u)
        return int(keysym & 0x00ffffffu);
    return 0;
}

PTKeyCombo PTKeyCombo::fromShortcutDictionary(const QVariantMap& shortcut)
{
    bool ok = false;
    const int keyCode = shortcut.value(QStringLiteral("hotKeyCode")).toInt(&ok);
    // Without a numeric hotKeyCode the result is clear. A missing hotKeyFlags reads as 0, which
    // gives modifiers 0 and a combination that is not a valid hot key.
    if (!ok)
        return clearKeyCombo();
    const uint flags = shortcut.value(QStringLiteral("hotKeyFlags")).toUInt();
    return keyComboWithKeyCode(keyCode, hotKeyModifiersFromFlags(flags));
}

QVariantMap PTKeyCombo::shortcutDictionary() const
{
    // The clear combination is stored as an empty map, which fromShortcutDictionary reads back as
    // clear.
    if (isClearCombo())
        return {};
    return {{QStringLiteral("hotKeyCode"), m_keyCode},
            {QStringLiteral("hotKeyFlags"), hotKeyFlagsFromModifiers(qMax(0, m_modifiers))}};
}

QString PTKeyCombo::description() const
{
    // The text comes from the stored form, so a key code with no Qt key describes as an empty
    // string.
    return keySequenceFromShortcutDictionary(shortcutDictionary()).toString(QKeySequence::PortableText);
}

QVariantMap shortcutDictionaryFromKeySequence(const QKeySequence& sequence)
{
    if (sequence.isEmpty())
        return {};
    // Only the first combination counts; any later keys of a multi-key sequence are ignored.
    const QKeyCombination combination = sequence[0];
    const uint32_t keysym = keysymFromQtKey(combination.key());
    if (keysym == 0)
        return {};
    const Qt::KeyboardModifiers qtModifiers = combination.keyboardModifiers();
    // The Function flag has no Qt modifier here, so a sequence never produces it.
    uint flags = 0;
    if (qtModifiers & Qt::ControlModifier)
        flags |= HotKeyFlag::Control;
    if (qtModifiers & Qt::ShiftModifier)
        flags |= HotKeyFlag::Shift;
    if (qtModifiers & Qt::AltModifier)
        flags |= HotKeyFlag::Option;
    if (qtModifiers & Qt::MetaModifier)
        flags |= HotKeyFlag::Command;
    return {{QStringLiteral("hotKeyCode"), int(keysym)}, {QStringLiteral("hotKeyFlags"), flags}};
}

QKeySequence keySequenceFromShortcutDictionary(const QVariantMap& shortcut)
{
    bool ok = false;
    const int keyCode = shortcut.value(QStringLiteral("hotKeyCode")).toInt(&ok);
    // A negative code, such as the clear combination's -1, gives an empty sequence.
    if (!ok || keyCode < 0)
        return {};
    const int key = qtKeyFromKeysym(uint32_t(keyCode));
    if (key == 0)
        return {};
    const uint flags = shortcut.value(QStringLiteral("hotKeyFlags")).toUInt();
    Qt::KeyboardModifiers modifiers;
    if (flags & HotKeyFlag::Control)
        modifiers |= Qt::ControlModifier;
    if (flags & HotKeyFlag::Shift)
        modifiers |= Qt::ShiftModifier;
    if (flags & HotKeyFlag::Option)
        modifiers |= Qt::AltModifier;
    if (flags & HotKeyFlag::Command)
        modifiers |= Qt::MetaModifier;
    return QKeySequence(QKeyCombination(modifiers, Qt::Key(key)));
}

bool parseShortcutText(const QString& text, QVariantMap* shortcut, QString* error)
{
    const QString trimmed = text.trimmed();
    // The comparison ignores case, so "None" and "NONE" also clear the shortcut.
    if (trimmed.isEmpty() || trimmed.compare(u"none", Qt::CaseInsensitive) == 0) {
        shortcut->clear();
        return true;
    }
    const QKeySequence sequence = QKeySequence::fromString(trimmed, QKeySequence::PortableText);
    // Text that does not parse is refused, and so is a sequence of several combinations such as
    // "Ctrl+A, Ctrl+B".
    if (sequence.count() != 1 || sequence[0].key() == Qt::Key_unknown) {
        *error = QStringLiteral("\"%1\" is not a key combination (e.g. Ctrl+Shift+B, or none)").arg(trimmed);
        return false;
    }
    if (sequence[0].keyboardModifiers() == Qt::NoModifier) {
        *error =
            QStringLiteral("\"%1\" has no modifier: a hot key needs Ctrl, Alt, Shift or Meta").arg(trimmed);
        return false;
    }
    const QVariantMap dictionary = shortcutDictionaryFromKeySequence(sequence);
    // The map is empty for keys that keysymFromQtKey maps to 0, even when modifiers are present.
    if (dictionary.isEmpty()) {
        *error = QStringLiteral("\"%1\" names a key that cannot be a hot key").arg(trimmed);
        return false;
    }
    *shortcut = dictionary;
    return true;
}

} // namespace quillfold
