/*
 * Modifiers read as none once the clock reaches the release time; hold() drops that time, and
 * every current() call is counted.
 */
#include "platform/sim/sim_modifier_state.h"

namespace korvel {

void SimModifierState::holdFor(ModifierFlags flags, Clock::Duration duration)
{
    held_ = flags;
    releaseAt_ = clock_.now() + duration;
}

ModifierFlags SimModifierState::current() const
{
    ++queries_;
    if (releaseAt_ && clock_.now() >= *releaseAt_)
        return ModifierFlag::none;
    return held_;
}

} // namespace korvel
