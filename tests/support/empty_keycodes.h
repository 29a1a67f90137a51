#pragma once

// Xlib is left out here: its macros break Qt headers included after it.
struct _XDisplay;

namespace korvel::testing {

// How many key codes have no symbol bound on the server now: the spare keys that typing borrows
// and must give back.
int emptyKeycodes(_XDisplay* display);

} // namespace korvel::testing
