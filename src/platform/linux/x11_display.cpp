#include "platform/linux/x11_display.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <map>
#include <mutex>

namespace korvel {

namespace {

std::mutex errorsMutex;
std::map<Display*, int>& errorCounts()
{
    static std::map<Display*, int> counts;
    return counts;
}
XErrorHandler previousHandler = nullptr;

// Errors on our connections are counted; everyone else's go to whoever handled them before.
int countError(Display* display, XErrorEvent* event)
{
    {
        std::lock_guard lock(errorsMutex);
        auto it = errorCounts().find(display);
        if (it != errorCounts().end()) {
            ++it->second;
            return 0;
        }
    }
    return previousHandler ? previousHandler(display, event) : 0;
}

} // namespace

std::shared_ptr<X11Display> X11Display::open(const QString& name)
{
    const QByteArray utf8 = name.toLocal8Bit();
    Display* display = XOpenDisplay(name.isEmpty() ? nullptr : utf8.constData());
    if (!display)
        return nullptr;
    {
        std::lock_guard lock(errorsMutex);
        errorCounts()[display] = 0;
        XErrorHandler old = XSetErrorHandler(countError);
        if (old != countError)
            previousHandler = old;
    }
    return std::shared_ptr<X11Display>(new X11Display(display));
}

std::shared_ptr<X11Display> X11Display::shared()
{
    static std::shared_ptr<X11Display> display = open();
    return display;
}

X11Display::X11Display(Display* display) : display_(display)
{
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    hasXTest_ = XTestQueryExtension(display_, &eventBase, &errorBase, &major, &minor);
}

X11Display::~X11Display()
{
    XCloseDisplay(display_);
    std::lock_guard lock(errorsMutex);
    errorCounts().erase(display_);
}

int X11Display::sync()
{
    XSync(display_, False);
    std::lock_guard lock(errorsMutex);
    int& count = errorCounts()[display_];
    const int failed = count;
    count = 0;
    return failed;
}

} // namespace korvel
