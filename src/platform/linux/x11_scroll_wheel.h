#pragma once

#include "platform/scroll_wheel.h"

#include <memory>

namespace korvel {

class X11Display;

// Wheel clicks as XTEST button presses (button 4 up, 5 down) with the pointer moved to the place
// for them and back afterwards, so the user's pointer ends where it was.
class X11ScrollWheel final : public ScrollWheel {
public:
    explicit X11ScrollWheel(std::shared_ptr<X11Display> display) : display_(std::move(display)) {}

    bool isAvailable() const override;
    bool scroll(QPoint at, int clicks) override;

private:
    std::shared_ptr<X11Display> display_;
};

} // namespace korvel
