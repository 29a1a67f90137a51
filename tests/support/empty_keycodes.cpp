/*
 * Counts the key codes that have no symbol at any level, scanning the server's whole keyboard
 * mapping in one request.
 */
#include "tests/support/empty_keycodes.h"

#include <X11/Xlib.h>

namespace korvel::testing {

int emptyKeycodes(Display* display)
{
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(display, &min, &max);
    KeySym* map = XGetKeyboardMapping(display, KeyCode(min), max - min + 1, &per);
    int empty = 0;
    for (int k = 0; k <= max - min; ++k) {
        bool none = true;
        for (int i = 0; i < per; ++i)
            none = none && map[k * per + i] == NoSymbol;
        // A key code adds one only when each of its per symbols is NoSymbol.
        empty += none;
    }
    XFree(map);
    return empty;
}

} // namespace korvel::testing
