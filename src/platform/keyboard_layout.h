#pragma once

#include <QString>

#include <cstdint>

namespace korvel {

// The keyboard layout in use: what a physical key types.
class KeyboardLayout {
public:
    virtual ~KeyboardLayout() = default;

    // What the key `keyCode` (a virtual key code, as in VirtualKey) types with no modifier held;
    // empty when it types no printable character or the layout lacks it.
    virtual QString characters(std::uint16_t keyCode) const = 0;

    // The layout of this desktop (the X server's current layout; the XKB default without one).
    static KeyboardLayout& system();
};

} // namespace korvel
