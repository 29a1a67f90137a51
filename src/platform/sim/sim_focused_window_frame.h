#pragma once

#include "platform/focused_window_frame.h"

namespace korvel {

// A focused window placed by the test, or none.
class SimFocusedWindowFrame final : public FocusedWindowFrame {
public:
    void place(std::optional<QRect> frame) { frame_ = frame; }
    std::optional<QRect> frame() override { return frame_; }
    std::optional<quint64> window() override { return frame_ ? 1 : 0; } // the placed window is number 1
    void watch(std::function<void()> changed) override { changed_ = std::move(changed); }
    // The user activates the window now at `frame`.
    void activate(std::optional<QRect> frame)
    {
        frame_ = frame;
        if (changed_)
            changed_();
    }

private:
    std::optional<QRect> frame_;
    std::function<void()> changed_;
};

} // namespace korvel
