#pragma once

#include "platform/key_codes.h"

namespace korvel {

// The modifier keys held down right now, on any keyboard (the system-wide state, not an event's).
class ModifierState {
public:
    virtual ~ModifierState() = default;

    // Control, Option, Command and Shift as ModifierFlag bits; none when the state cannot be read.
    virtual ModifierFlags current() const = 0;

    // The process-wide modifier state of this desktop.
    static ModifierState& system();
};

} // namespace korvel
