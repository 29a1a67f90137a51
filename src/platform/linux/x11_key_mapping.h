#pragma once

#include "platform/key_codes.h"

#include <vector>

namespace korvel {

// An X keysym (Xlib's KeySym), kept free of Xlib's header here.
using X11KeySym = unsigned long;

// One key tapped with modifier keys held around it, as X keysyms.
struct X11Stroke {
    X11KeySym key = 0;
    std::vector<X11KeySym> modifiers;
    bool operator==(const X11Stroke&) const = default;
};

// The X keys that do what a chord does in a desktop text field here: Command chords become Ctrl
// chords, Option-Delete is Ctrl+BackSpace, Command-Delete is Shift+Home then BackSpace, Command-Left
// is Home, Option-Left is Ctrl+Left, and so on. Empty for a key X has no keysym for.
std::vector<X11Stroke> x11Strokes(VirtualKey key, ModifierFlags flags);

// The keysym that types one character (Tab for a tab); 0 for characters that are not typed
// (control characters, lone surrogates).
X11KeySym x11KeySymForCharacter(char32_t character);

} // namespace korvel
