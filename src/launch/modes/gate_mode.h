#pragma once

#include "engine/async/task.h"

namespace korvel::GateMode {

// For every audio file after the option: how many words the speech model hears, which of them the
// speech gate drops (with their start and peak probability) and which it keeps; with VAD_TRACE
// set, also the gate's peak per second and the words' start seconds. Returns the exit status: 0,
// or 1 after an "error: " line (the files before a failing one stay reported).
Task<int> run(int index);

} // namespace korvel::GateMode
