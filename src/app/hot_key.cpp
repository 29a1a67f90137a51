/*
 * Holds one grabbed global shortcut and makes readable labels for key combinations. registerHotKey
 * checks the key, hands the press and release actions to the shortcut and grabs it. On success a
 * HotKey takes ownership, and its destructor releases the grab and drops the actions. On failure
 * the actions are cleared, and the reason is logged and reported. Labels name modifiers from the
 * mask bits, then the key from a fixed table, the keyboard layout, or its number. Two converters
 * map between the mask bits and ModifierFlags.
 */
#include "app/hot_key.h"

#include "engine/debug_log.h"
#include "platform/keyboard_layout.h"

#include <QStringList>

#include <map>

namespace korvel {

namespace {

// Keys named without asking the layout.
const std::map<std::uint32_t, QString>& specialKeys()
{
    // Looked up before the layout, so these keys get the same names on every layout.
    static const std::map<std::uint32_t, QString> names{
        {49, QStringLiteral("Space")}, {36, QStringLiteral("↩")},   {48, QStringLiteral("⇥")},
        {53, QStringLiteral("⎋")},     {51, QStringLiteral("⌫")},   {122, QStringLiteral("F1")},
        {120, QStringLiteral("F2")},   {99, QStringLiteral("F3")},  {118, QStringLiteral("F4")},
        {96, QStringLiteral("F5")},    {97, QStringLiteral("F6")},  {98, QStringLiteral("F7")},
        {100, QStringLiteral("F8")},   {101, QStringLiteral("F9")}, {109, QStringLiteral("F10")},
        {103, QStringLiteral("F11")},  {111, QStringLiteral("F12")}, {123, QStringLiteral("←")},
        {124, QStringLiteral("→")},    {126, QStringLiteral("↑")},  {125, QStringLiteral("↓")},
    };
    return names;
}

} // namespace

// The label is computed once, with the system layout, so a later change of layout does not change
// label().
HotKey::HotKey(std::unique_ptr<GlobalShortcut> shortcut, std::uint32_t keyCode, std::uint32_t modifiers)
    : shortcut_(std::move(shortcut)), keyCode_(keyCode), modifiers_(modifiers), label_(label(keyCode, modifiers))
{
}

HotKey::~HotKey()
{
    // The grab is released first, then the actions are dropped, so the shortcut keeps no copies of
    // them.
    if (shortcut_) {
        shortcut_->release();
        shortcut_->onPress = nullptr;
        shortcut_->onRelease = nullptr;
    }
}

std::unique_ptr<HotKey> HotKey::registerHotKey(std::unique_ptr<GlobalShortcut> shortcut, std::uint32_t keyCode,
                                               std::uint32_t modifiers, std::function<void()> onPress,
                                               std::function<void()> onRelease, QString* error, bool* heldElsewhere)
{
    QString reason;
    bool taken = false;
    // A missing shortcut or a code wider than 16 bits is refused before any action is handed over;
    // such failures report heldElsewhere as false.
    if (!shortcut)
        reason = QStringLiteral("no shortcut service");
    else if (keyCode > 0xFFFF)
        reason = QStringLiteral("no such key");
    if (reason.isEmpty()) {
        shortcut->onPress = std::move(onPress);
        shortcut->onRelease = std::move(onRelease);
        // The check above lets the code be narrowed to 16 bits without loss.
        if (shortcut->grab(std::uint16_t(keyCode), modifierFlags(modifiers)))
            return std::unique_ptr<HotKey>(new HotKey(std::move(shortcut), keyCode, modifiers));
        // Reason and holder are read before the actions are cleared. The shortcut is destroyed
        // when the function returns.
        reason = shortcut->error();
        taken = shortcut->heldElsewhere();
        shortcut->onPress = nullptr;
        shortcut->onRelease = nullptr;
    }
    // Every refusal is logged with the combination's label, whether or not the caller asked for
    // the reason.
    DebugLog::write(QStringLiteral("Could not register the shortcut %1: %2").arg(label(keyCode, modifiers), reason));
    if (error)
        *error = reason;
    if (heldElsewhere)
        *heldElsewhere = taken;
    return nullptr;
}

QString HotKey::keyName(std::uint32_t keyCode) { return keyName(keyCode, KeyboardLayout::system()); }

QString HotKey::keyName(std::uint32_t keyCode, const KeyboardLayout& layout)
{
    auto special = specialKeys().find(keyCode);
    if (special != specialKeys().end())
        return special->second;
    // Codes above 0xFFFF skip the layout: 70000 gives "Key 70000".
    const QString characters = keyCode <= 0xFFFF ? layout.characters(std::uint16_t(keyCode)) : QString();
    // Upper-cased, so a layout that types "d" shows "D".
    if (!characters.isEmpty())
        return characters.toUpper();
    return QStringLiteral("Key %1").arg(keyCode);
}

QString HotKey::label(std::uint32_t keyCode, std::uint32_t modifiers)
{
    return label(keyCode, modifiers, KeyboardLayout::system());
}

QString HotKey::label(std::uint32_t keyCode, std::uint32_t modifiers, const KeyboardLayout& layout)
{
    // The default mask 6144 is 0x1800, controlMask with optionMask, so it gives "Ctrl+Alt+" and
    // the key's name.
    QStringList parts;
    if (modifiers & controlMask)
        parts << QStringLiteral("Ctrl");
    if (modifiers & optionMask)
        parts << QStringLiteral("Alt");
    if (modifiers & shiftMask)
        parts << QStringLiteral("Shift");
    if (modifiers & commandMask)
        parts << QStringLiteral("Super");
    parts << keyName(keyCode, layout);
    return parts.join(QLatin1Char('+'));
}

std::uint32_t HotKey::carbonModifiers(ModifierFlags flags)
{
    // Each held flag sets its bit: control with shift gives 0x1000 | 0x200 = 0x1200.
    std::uint32_t mask = 0;
    if (flags & ModifierFlag::control)
        mask |= controlMask;
    if (flags & ModifierFlag::option)
        mask |= optionMask;
    if (flags & ModifierFlag::shift)
        mask |= shiftMask;
    if (flags & ModifierFlag::command)
        mask |= commandMask;
    return mask;
}

ModifierFlags HotKey::modifierFlags(std::uint32_t modifiers)
{
    // Bits outside the four masks are ignored: 0x1201 gives control and shift.
    ModifierFlags flags = ModifierFlag::none;
    if (modifiers & controlMask)
        flags |= ModifierFlag::control;
    if (modifiers & optionMask)
        flags |= ModifierFlag::option;
    if (modifiers & shiftMask)
        flags |= ModifierFlag::shift;
    if (modifiers & commandMask)
        flags |= ModifierFlag::command;
    return flags;
}

} // namespace korvel
