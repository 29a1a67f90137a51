#pragma once

namespace korvel {

class X11Display;

// Whether another client holds the keyboard now (an active grab, as password prompts and
// screen lockers take): an attempt of our own to grab it says AlreadyGrabbed then. A grab that
// succeeds is given back at once; the focused window sees a focus change of grab mode, which
// toolkits treat as no change of focus. Do not ask from a connection whose own grab may be active
// (a global shortcut's passive grab while its key is down): that grab would be given up.
bool x11KeyboardGrabbedElsewhere(X11Display& display);

} // namespace korvel
