/*
 * Keeps a scripted list of windows and processes for tests and answers FrontmostApplication
 * queries from it. frontmost() reports the window whose id matches active_, naming its application
 * from describe() entries keyed by WM_CLASS instance. activate() records a request and moves
 * active_ only while managed.
 */
#include "platform/sim/sim_windows.h"

namespace korvel {

void SimWindows::add(const Window& window, bool active)
{
    windows_.push_back(window);
    // Without active, the current active window stays; an id matching no window makes frontmost()
    // return nothing.
    if (active)
        active_ = window.id;
}

void SimWindows::setTitle(quint64 window, const QString& title)
{
    for (Window& w : windows_)
        if (w.id == window)
            w.title = title;
}

void SimWindows::addProcess(const QString& program, const QStringList& arguments)
{
    programs_.push_back(program);
    commandLines_[program].push_back(arguments);
}

void SimWindows::describe(const QString& wmInstance, const QString& identifier, const QString& name)
{
    descriptions_[wmInstance] = {identifier, name};
}

std::optional<FrontmostApplication::Application> SimWindows::frontmost()
{
    for (const Window& window : windows_) {
        if (window.id != active_)
            continue;
        Application app;
        app.pid = window.pid;
        app.window = window;
        // With no description, the class names the application: wmClass "Foo" gives identifier
        // "foo" and name "Foo".
        const auto description = descriptions_.value(window.wmInstance, {window.wmClass.toLower(), window.wmClass});
        app.identifier = description.first;
        app.name = description.second;
        return app;
    }
    return std::nullopt;
}

bool SimWindows::activate(quint64 window)
{
    // An unmanaged desktop neither records the request nor changes the active window.
    if (!managed_)
        return false;
    activations_.push_back(window);
    active_ = window;
    return true;
}

} // namespace korvel
