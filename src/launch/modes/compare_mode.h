#pragma once

#include "engine/async/task.h"

#include <QString>

namespace korvel::CompareMode {

// Recognises the recording after the option with the comparison engine at `engine` (its index in
// the declared order), prints the text and writes the time it took. Returns the exit status: 0,
// or 1 after an "error: " line.
Task<int> run(int index, int engine);

// The index of the first comparison engine whose title contains the name (case ignored), or -1.
int engineIndex(const QString& name);

} // namespace korvel::CompareMode
