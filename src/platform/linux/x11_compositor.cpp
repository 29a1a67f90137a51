#include "platform/linux/x11_compositor.h"

#include "platform/linux/x11_display.h"

#include <X11/Xlib.h>

#include <string>

namespace korvel::X11Compositor {

bool running()
{
    const std::shared_ptr<X11Display> display = X11Display::shared();
    if (!display)
        return false;
    Display* d = display->handle();
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
    const Atom selection = XInternAtom(d, name.c_str(), False);
    return XGetSelectionOwner(d, selection) != 0;
}

} // namespace korvel::X11Compositor
