#include "platform/linux/x11_frontmost_application.h"

#include "platform/desktop_entries.h"
#include "platform/linux/x11_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <optional>
#include <vector>

namespace korvel {

namespace {

// One property of a window, when it has the type and item size asked for: its items as Xlib
// hands them over (32-bit items as longs).
std::optional<std::vector<unsigned char>> property(Display* d, ::Window window, const char* name, Atom type, int format)
{
    const Atom atom = XInternAtom(d, name, True);
    if (atom == None || type == None)
        return std::nullopt;
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, window, atom, 0, 1 << 16, False, type, &actualType, &actualFormat, &count, &remaining,
                           &data)
            != Success
        || !data)
        return std::nullopt;
    std::optional<std::vector<unsigned char>> out;
    if (actualFormat == format && actualType == type) {
        const size_t itemSize = format == 32 ? sizeof(long) : size_t(format / 8);
        out.emplace(data, data + count * itemSize);
    }
    XFree(data);
    return out;
}

std::vector<unsigned long> cardinals(Display* d, ::Window window, const char* name, Atom type)
{
    const auto bytes = property(d, window, name, type, 32);
    if (!bytes || bytes->size() < sizeof(unsigned long))
        return {};
    std::vector<unsigned long> out(bytes->size() / sizeof(unsigned long));
    std::memcpy(out.data(), bytes->data(), out.size() * sizeof(unsigned long));
    return out;
}

QString utf8Property(Display* d, ::Window window, const char* name)
{
    const auto bytes = property(d, window, name, XInternAtom(d, "UTF8_STRING", True), 8);
    return bytes ? QString::fromUtf8(reinterpret_cast<const char*>(bytes->data()), qsizetype(bytes->size())) : QString();
}

QString legacyName(Display* d, ::Window window)
{
    XTextProperty text{};
    if (!XGetWMName(d, window, &text) || !text.value)
        return {};
    char** list = nullptr;
    int count = 0;
    QString out;
    if (XmbTextPropertyToTextList(d, &text, &list, &count) >= Success && count > 0 && list)
        out = QString::fromLocal8Bit(list[0]);
    if (list)
        XFreeStringList(list);
    XFree(text.value);
    return out;
}

} // namespace

X11FrontmostApplication::X11FrontmostApplication(std::shared_ptr<X11Display> display, DesktopEntries& entries,
                                                 ProcessTable processes)
    : display_(std::move(display)), entries_(entries), processes_(std::move(processes))
{
}

std::optional<FrontmostApplication::Window> X11FrontmostApplication::describe(unsigned long id)
{
    Display* d = display_->handle();
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, id, &attributes)) {
        display_->sync();
        return std::nullopt; // gone meanwhile
    }
    Window window;
    window.id = id;
    if (const auto pid = cardinals(d, id, "_NET_WM_PID", XA_CARDINAL); !pid.empty())
        window.pid = qint64(pid.front());
    XClassHint hint{};
    if (XGetClassHint(d, id, &hint)) {
        window.wmInstance = QString::fromLocal8Bit(hint.res_name ? hint.res_name : "");
        window.wmClass = QString::fromLocal8Bit(hint.res_class ? hint.res_class : "");
        if (hint.res_name)
            XFree(hint.res_name);
        if (hint.res_class)
            XFree(hint.res_class);
    }
    window.title = utf8Property(d, id, "_NET_WM_NAME");
    if (window.title.isEmpty())
        window.title = legacyName(d, id);
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(d, id, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    window.frame = QRect(x, y, attributes.width, attributes.height);
    display_->sync();
    return window;
}

QList<FrontmostApplication::Window> X11FrontmostApplication::windows()
{
    QList<Window> out;
    if (!display_)
        return out;
    Display* d = display_->handle();
    for (const unsigned long id : cardinals(d, DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW))
        if (auto window = describe(id))
            out.push_back(*window);
    return out;
}

std::optional<FrontmostApplication::Application> X11FrontmostApplication::frontmost()
{
    if (!display_)
        return std::nullopt;
    Display* d = display_->handle();
    const auto active = cardinals(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (active.empty() || active.front() == 0)
        return std::nullopt;
    const auto window = describe(active.front());
    if (!window)
        return std::nullopt;
    Application app;
    app.window = *window;
    app.pid = window->pid;
    // The desktop entry that names this window's class gives the name a user knows it by.
    const QString instance = window->wmInstance.toLower();
    const QString klass = window->wmClass.toLower();
    for (const DesktopEntry& entry : entries_.applications()) {
        const QString wmClass = entry.startupWmClass.toLower();
        const QString id = entry.id.toLower();
        if ((!wmClass.isEmpty() && (wmClass == klass || wmClass == instance))
            || (wmClass.isEmpty() && (id == instance || id == klass))) {
            app.identifier = entry.id;
            app.name = entry.name;
            return app;
        }
    }
    app.identifier = !klass.isEmpty() ? klass : instance;
    app.name = !window->wmClass.isEmpty() ? window->wmClass : (window->pid > 0 ? processes_.programOf(window->pid) : QString());
    if (app.identifier.isEmpty())
        app.identifier = app.name.toLower();
    return app;
}

bool X11FrontmostApplication::activate(quint64 window)
{
    if (!display_)
        return false;
    Display* d = display_->handle();
    const Atom activeAtom = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = activeAtom;
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2; // asked for by the user (as a pager does), so it is not refused as focus stealing
    event.xclient.data.l[1] = CurrentTime;
    const Status sent = XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
                                   &event);
    return sent != 0 && display_->sync() == 0;
}

QStringList X11FrontmostApplication::runningPrograms()
{
    QStringList out;
    for (const qint64 pid : processes_.processes())
        if (QString program = processes_.programOf(pid); !program.isEmpty())
            out.push_back(program);
    return out;
}

QString X11FrontmostApplication::program(qint64 pid) { return pid > 0 ? processes_.programOf(pid) : QString(); }

QList<QStringList> X11FrontmostApplication::commandLines(const QString& program)
{
    QList<QStringList> out;
    for (const qint64 pid : processes_.processes())
        if (processes_.programOf(pid) == program)
            if (QStringList arguments = processes_.arguments(pid); !arguments.isEmpty())
                out.push_back(std::move(arguments));
    return out;
}

FrontmostApplication& FrontmostApplication::system()
{
    static X11FrontmostApplication windows(X11Display::shared(), DesktopEntries::system());
    return windows;
}

} // namespace korvel
