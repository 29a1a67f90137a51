#include "platform/linux/x11_focused_window_frame.h"

#include "platform/linux/x11_display.h"

#include <QSocketNotifier>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace korvel {

X11FocusedWindowFrame::X11FocusedWindowFrame(std::shared_ptr<X11Display> display) : display_(std::move(display)) {}

X11FocusedWindowFrame::~X11FocusedWindowFrame() = default;

std::optional<quint64> X11FocusedWindowFrame::window()
{
    if (!display_)
        return std::nullopt;
    Display* d = display_->handle();
    const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", True);
    if (active == 0)
        return std::nullopt;

    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<quint64> window;
    if (XGetWindowProperty(d, DefaultRootWindow(d), active, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
        if (type == XA_WINDOW && format == 32 && count == 1)
            window = quint64(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
    }
    return window;
}

std::optional<QRect> X11FocusedWindowFrame::frame()
{
    const Window window = Window(this->window().value_or(0));
    if (window == 0)
        return std::nullopt;
    Display* d = display_->handle();
    const Window root = DefaultRootWindow(d);

    // A window that went away between the two reads fails here; the error is counted, not fatal.
    XWindowAttributes attributes{};
    const bool known = XGetWindowAttributes(d, window, &attributes) != 0;
    int x = 0, y = 0;
    Window child = 0;
    const bool placed = known && XTranslateCoordinates(d, window, root, 0, 0, &x, &y, &child) != 0;
    display_->sync();
    if (!placed || attributes.width <= 0 || attributes.height <= 0)
        return std::nullopt;
    return QRect(x, y, attributes.width, attributes.height);
}

void X11FocusedWindowFrame::watch(std::function<void()> changed)
{
    changed_ = std::move(changed);
    if (watcher_ || !display_)
        return;
    watcher_ = X11Display::open(QString::fromLocal8Bit(DisplayString(display_->handle())));
    if (!watcher_)
        return;
    Display* d = watcher_->handle();
    XSelectInput(d, DefaultRootWindow(d), PropertyChangeMask);
    XFlush(d);
    notifier_ = std::make_unique<QSocketNotifier>(ConnectionNumber(d), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readEvents(); });
}

void X11FocusedWindowFrame::readEvents()
{
    Display* d = watcher_->handle();
    const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    const Atom desktop = XInternAtom(d, "_NET_CURRENT_DESKTOP", False);
    bool moved = false;
    while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        if (event.type == PropertyNotify && (event.xproperty.atom == active || event.xproperty.atom == desktop))
            moved = true;
    }
    if (moved && changed_)
        changed_();
}

} // namespace korvel
