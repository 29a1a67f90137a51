#pragma once

#include "platform/key_codes.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace korvel {

// One system-wide key combination held by this process: its press and its release reach the
// handlers on the main thread whichever application has the keyboard focus.
class GlobalShortcut {
public:
    virtual ~GlobalShortcut() = default;

    // Takes the physical key `keyCode` (a virtual key code, as in VirtualKey) with exactly
    // `modifiers` held (Control, Option, Command, Shift as ModifierFlag bits; Caps Lock and Num Lock
    // do not matter), in place of whatever this object held before. Answers at once: false when
    // the desktop refuses it (another application holds the combination, no display, a key the
    // keyboard lacks); nothing is held then, and error() says why.
    virtual bool grab(std::uint16_t keyCode, ModifierFlags modifiers) = 0;
    // Gives the combination back; nothing when none is held.
    virtual void release() = 0;
    virtual bool isGrabbed() const = 0;
    // Why the last grab was refused; empty after a grab that held.
    virtual QString error() const = 0;
    // Whether the last grab was refused because another application holds the combination, as
    // opposed to a desktop that cannot take shortcuts at all (no display, a missing key).
    virtual bool heldElsewhere() const = 0;

    // Run on the main thread. Holding the combination down gives one press and one release,
    // however long it is held (key repeat is not passed on).
    std::function<void()> onPress;
    std::function<void()> onRelease;

    // A new, empty slot on this desktop's shortcut service (the X server of DISPLAY).
    static std::unique_ptr<GlobalShortcut> create();
};

} // namespace korvel
