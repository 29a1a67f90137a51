/*
 * Test doubles for launching, windows, scrolling and browser tabs: each records what it was asked
 * and answers from state the test set, failing only when told to.
 */
#include "platform/sim/sim_desktop.h"

namespace korvel {

Workspace::Result SimWorkspace::openApplication(const QString& desktopFile)
{
    // A non-empty error fails the request and leaves it unrecorded; openUrl and startProgram
    // follow the same rule.
    if (!applicationError_.isEmpty())
        return Result::failure(applicationError_);
    applications_.push_back(desktopFile);
    return Result::success();
}

Workspace::Result SimWorkspace::openUrl(const QUrl& url)
{
    if (!urlError_.isEmpty())
        return Result::failure(urlError_);
    urls_.push_back(url);
    return Result::success();
}

Workspace::Result SimWorkspace::startProgram(const QString& program, const QStringList& arguments)
{
    if (!programError_.isEmpty())
        return Result::failure(programError_);
    programs_.push_back({program, arguments});
    return Result::success();
}

// Adding an active window replaces the active id; adding a window that is not active leaves the id
// as it was.
void SimWindows::add(const Window& window, bool active)
{
    windows_.push_back(window);
    if (active)
        active_ = window.id;
}

void SimWindows::describe(const QString& wmInstance, const QString& identifier, const QString& name)
{
    descriptions_[wmInstance] = {identifier, name};
}

std::optional<FrontmostApplication::Application> SimWindows::frontmost()
{
    // The first window in list order whose id equals the active id wins; none is found while the
    // active id is 0 or matches no added window.
    for (const Window& window : windows_) {
        if (window.id != active_)
            continue;
        Application app;
        app.pid = window.pid;
        app.window = window;
        // Without a describe() for the instance, the identifier is the lowercased WM_CLASS and the
        // name is the WM_CLASS itself, e.g. "Firefox" gives "firefox" and "Firefox".
        const auto description = descriptions_.value(window.wmInstance, {window.wmClass.toLower(), window.wmClass});
        app.identifier = description.first;
        app.name = description.second;
        return app;
    }
    return std::nullopt;
}

bool SimWindows::activate(quint64 window)
{
    if (!managed_)
        return false;
    activations_.push_back(window);
    active_ = window;
    return true;
}

bool SimScrollWheel::scroll(QPoint at, int clicks)
{
    // While the wheel is unavailable nothing is recorded.
    if (!available_)
        return false;
    scrolls_.push_back({at, clicks});
    return true;
}

BrowserTabs::Listing SimBrowserTabs::tabs(const QString& userDataFolder)
{
    asked_.push_back(userDataFolder);
    if (!tabs_.contains(userDataFolder))
        return {std::nullopt, "no remote-debugging port is open (start the browser with --remote-debugging-port=0)"};
    return {tabs_.value(userDataFolder), {}};
}

QString SimBrowserTabs::activate(const QString&, const QString& tabId)
{
    if (!activationError_.isEmpty())
        return activationError_;
    activated_.push_back(tabId);
    return {};
}

} // namespace korvel
