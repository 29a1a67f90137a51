#include "platform/scroll_wheel.h"

#include "platform/linux/x11_display.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <memory>

namespace korvel {

namespace {

// Wheel clicks as XTEST button presses (button 4 up, 5 down) with the pointer moved to the place
// for them and back afterwards, so the user's pointer ends where it was.
class X11ScrollWheel final : public ScrollWheel {
public:
    explicit X11ScrollWheel(std::shared_ptr<X11Display> display) : display_(std::move(display)) {}

    bool isAvailable() const override { return display_ && display_->hasXTest(); }

    bool scroll(QPoint at, int clicks) override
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

private:
    std::shared_ptr<X11Display> display_;
};

} // namespace

ScrollWheel& ScrollWheel::system()
{
    static X11ScrollWheel wheel(X11Display::shared());
    return wheel;
}

} // namespace korvel
