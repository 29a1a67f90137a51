#pragma once

#include "platform/frontmost_application.h"
#include "platform/linux/process_table.h"

#include <memory>

namespace korvel {

class DesktopEntries;
class X11Display;

// The window list and the active window that the window manager publishes on the root window
// (_NET_CLIENT_LIST, _NET_ACTIVE_WINDOW, _NET_WM_PID, WM_CLASS), and the user's own programs in
// /proc: the running programs and their arguments are only those of processes the user started.
class X11FrontmostApplication final : public FrontmostApplication {
public:
    X11FrontmostApplication(std::shared_ptr<X11Display> display, DesktopEntries& entries,
                            ProcessTable processes = ProcessTable());

    std::optional<Application> frontmost() override;
    QList<Window> windows() override;
    bool activate(quint64 window) override;
    QStringList runningPrograms() override;
    QList<QStringList> commandLines(const QString& program) override;
    QString program(qint64 pid) override;

private:
    std::optional<Window> describe(unsigned long window);
    std::shared_ptr<X11Display> display_;
    DesktopEntries& entries_;
    ProcessTable processes_;
};

} // namespace korvel
