#include "platform/linux/x11_scroll_wheel.h"

#include "platform/linux/x11_display.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>

namespace korvel {

bool X11ScrollWheel::isAvailable() const { return display_ && display_->hasXTest(); }

bool X11ScrollWheel::scroll(QPoint at, int clicks)
{
    if (!isAvailable())
        return false;
    Display* d = display_->handle();
    ::Window root = 0, child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned int mask = 0;
    const bool known = XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rootX, &rootY, &x, &y, &mask);
    const int screen = DefaultScreen(d);
    XTestFakeMotionEvent(d, screen, at.x(), at.y(), CurrentTime);
    const unsigned int button = clicks > 0 ? 4 : 5;
    for (int i = 0; i < std::abs(clicks); ++i) {
        XTestFakeButtonEvent(d, button, True, CurrentTime);
        XTestFakeButtonEvent(d, button, False, CurrentTime);
    }
    if (known)
        XTestFakeMotionEvent(d, screen, rootX, rootY, CurrentTime);
    return display_->sync() == 0;
}

ScrollWheel& ScrollWheel::system()
{
    static X11ScrollWheel wheel(X11Display::shared());
    return wheel;
}

} // namespace korvel
