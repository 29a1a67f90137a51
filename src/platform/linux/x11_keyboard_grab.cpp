#include "platform/linux/x11_keyboard_grab.h"

#include "platform/linux/x11_display.h"

#include <X11/Xlib.h>

namespace korvel {

bool x11KeyboardGrabbedElsewhere(X11Display& display)
{
    Display* d = display.handle();
    const int result = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (result == GrabSuccess)
        XUngrabKeyboard(d, CurrentTime);
    display.sync();
    return result == AlreadyGrabbed || result == GrabFrozen;
}

} // namespace korvel
