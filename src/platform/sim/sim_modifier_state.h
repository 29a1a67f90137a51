#pragma once

#include "platform/clock.h"
#include "platform/modifier_state.h"

#include <optional>

namespace korvel {

// Modifier keys held by a simulated user, optionally released at a moment of a clock.
class SimModifierState final : public ModifierState {
public:
    explicit SimModifierState(const Clock& clock) : clock_(clock) {}

    void hold(ModifierFlags flags) { held_ = flags; releaseAt_.reset(); }
    // Holds the flags until the clock reaches now + duration.
    void holdFor(ModifierFlags flags, Clock::Duration duration);
    void release() { held_ = ModifierFlag::none; }
    int queries() const { return queries_; }

    ModifierFlags current() const override;

private:
    const Clock& clock_;
    ModifierFlags held_ = ModifierFlag::none;
    std::optional<Clock::TimePoint> releaseAt_;
    mutable int queries_ = 0;
};

} // namespace korvel
