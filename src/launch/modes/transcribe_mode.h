#pragma once

#include "engine/async/task.h"

namespace korvel::TranscribeMode {

// Loads the speech model, recognises the file named after the option and prints the text.
// Returns the exit status: 0, or 1 after an "error: " line.
Task<int> run(int index);

} // namespace korvel::TranscribeMode
