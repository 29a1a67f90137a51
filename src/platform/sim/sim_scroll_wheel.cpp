/*
 * Appends each scroll to the log only while available, and reports whether it was taken.
 */
#include "platform/sim/sim_scroll_wheel.h"

namespace korvel {

bool SimScrollWheel::scroll(QPoint at, int clicks)
{
    if (!available_)
        return false;
    scrolls_.push_back({at, clicks});
    return true;
}

} // namespace korvel
