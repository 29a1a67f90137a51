#pragma once

#include <QRect>
#include <QtGlobal>

#include <functional>
#include <optional>

namespace korvel {

// Where the window with the keyboard focus lies on the desktop (any application's), so that
// floating windows can follow the user to that screen.
class FocusedWindowFrame {
public:
    virtual ~FocusedWindowFrame() = default;
    // Desktop coordinates; nothing when no window manager names an active window.
    virtual std::optional<QRect> frame() = 0;
    // The window with the keyboard focus: 0 when the window manager names none; nothing when
    // there is no window manager that says.
    virtual std::optional<quint64> window() = 0;
    // Calls `changed` on the main thread whenever another window becomes active or the user
    // switches workspaces, from now on.
    virtual void watch(std::function<void()> changed) = 0;
};

} // namespace korvel
