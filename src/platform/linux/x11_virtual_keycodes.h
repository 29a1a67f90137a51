#pragma once

#include <cstdint>

namespace korvel {

// The X key code (an evdev scan code plus 8, as Xorg and Xvfb number keys) of the physical key
// that a virtual key code names; 0 for codes without such a key. Both name positions on the
// keyboard, not characters, so the translation does not depend on the layout.
unsigned x11KeycodeForVirtualKey(std::uint16_t keyCode);

} // namespace korvel
