#pragma once

#include "engine/async/task.h"

namespace korvel::LlmMode {

// Loads the text model, caches the cleanup prompt, then cleans up the text after the option
// (or rewrites it by the instruction after that) twice, printing each result and its time.
// Returns the exit status: 0, or 1 after an "error: " line.
Task<int> run(int index);

} // namespace korvel::LlmMode
