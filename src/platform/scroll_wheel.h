#pragma once

#include <QPoint>

namespace korvel {

// Wheel clicks at a place on the screen, sent as a user's mouse would send them.
class ScrollWheel {
public:
    virtual ~ScrollWheel() = default;

    // Whether wheel clicks can be sent at all.
    virtual bool isAvailable() const = 0;
    // Moves the pointer to `at`, sends the clicks (positive: up, negative: down) and puts the
    // pointer back where it was. False when nothing could be sent.
    virtual bool scroll(QPoint at, int clicks) = 0;

    // The desktop's own.
    static ScrollWheel& system();
};

} // namespace korvel
