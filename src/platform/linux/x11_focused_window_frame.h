#pragma once

#include "platform/focused_window_frame.h"

#include <memory>

class QSocketNotifier;

namespace korvel {

class X11Display;

// The window manager's _NET_ACTIVE_WINDOW (EWMH) and its geometry on the root window. Changes
// are watched on a connection of its own, so no other reader takes its events.
class X11FocusedWindowFrame final : public FocusedWindowFrame {
public:
    explicit X11FocusedWindowFrame(std::shared_ptr<X11Display> display);
    ~X11FocusedWindowFrame() override;

    std::optional<QRect> frame() override;
    std::optional<quint64> window() override;
    void watch(std::function<void()> changed) override;

private:
    void readEvents();

    std::shared_ptr<X11Display> display_;
    std::shared_ptr<X11Display> watcher_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void()> changed_;
};

} // namespace korvel
