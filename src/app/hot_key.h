#pragma once

#include "platform/global_shortcut.h"
#include "platform/key_codes.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace korvel {

class KeyboardLayout;

// One registered global shortcut. The settings keep it as a virtual key code ("hotKeyCode") and a
// modifier mask ("hotKeyModifiers") with the bits below; the platform turns them into its own keys
// (Control/Option/Command/Shift are Ctrl/Alt/Super/Shift here). Destroying it unregisters it.
class HotKey {
public:
    static constexpr std::uint32_t commandMask = 0x100; // Super
    static constexpr std::uint32_t shiftMask = 0x200;
    static constexpr std::uint32_t optionMask = 0x800;  // Alt
    static constexpr std::uint32_t controlMask = 0x1000;
    static constexpr std::uint32_t defaultKeyCode = 2;     // D
    static constexpr std::uint32_t defaultModifiers = 6144; // Control + Option

    // Registers the combination on `shortcut`, whose press and release then run the actions on the
    // main thread. Null when it is refused; the reason is logged (and put in `error` when given),
    // and `heldElsewhere` says whether another application holds the combination.
    static std::unique_ptr<HotKey> registerHotKey(std::unique_ptr<GlobalShortcut> shortcut,
                                                  std::uint32_t keyCode, std::uint32_t modifiers,
                                                  std::function<void()> onPress,
                                                  std::function<void()> onRelease,
                                                  QString* error = nullptr, bool* heldElsewhere = nullptr);
    ~HotKey();
    HotKey(const HotKey&) = delete;
    HotKey& operator=(const HotKey&) = delete;

    std::uint32_t keyCode() const { return keyCode_; }
    std::uint32_t modifiers() const { return modifiers_; }
    // The label as the layout read when the combination was registered.
    QString label() const { return label_; }

    // "Space", "↩", "F5"... for the special keys; otherwise what the key types on the current
    // layout, in upper case; "Key " and the decimal code when it types nothing.
    static QString keyName(std::uint32_t keyCode);
    static QString keyName(std::uint32_t keyCode, const KeyboardLayout& layout);
    // The modifiers' names joined with "+" in the order Ctrl, Alt, Shift, Super, then the key's
    // name: "Ctrl+Alt+D" for the default.
    static QString label(std::uint32_t keyCode, std::uint32_t modifiers);
    static QString label(std::uint32_t keyCode, std::uint32_t modifiers, const KeyboardLayout& layout);
    // The mask of held modifier flags (the shortcut recorder's keys); other flags are ignored.
    static std::uint32_t carbonModifiers(ModifierFlags flags);
    // The other way round: the ModifierFlag bits of a stored mask.
    static ModifierFlags modifierFlags(std::uint32_t modifiers);

private:
    HotKey(std::unique_ptr<GlobalShortcut> shortcut, std::uint32_t keyCode, std::uint32_t modifiers);

    std::unique_ptr<GlobalShortcut> shortcut_;
    std::uint32_t keyCode_ = 0;
    std::uint32_t modifiers_ = 0;
    QString label_;
};

} // namespace korvel
