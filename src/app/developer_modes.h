#pragma once

#include "engine/async/task.h"

#include <QString>

namespace korvel::DeveloperModes {

// Each mode takes the index of its option in args(). A mode that is not part of the build is
// null, and the dispatcher passes its option over as if its argument were missing.
using SyncMode = int (*)(int index);
using AsyncMode = Task<int> (*)(int index);

extern SyncMode itn;
extern AsyncMode llm;
extern AsyncMode gate;
extern SyncMode vocab;
extern SyncMode pill;
extern SyncMode commandMode;
extern SyncMode pillScreen;
extern SyncMode snapshot;
// The engine is the index into the comparison engines that the engine argument selected.
using CompareMode = Task<int> (*)(int index, int engine);
extern CompareMode compare;
// Which comparison engine a name selects (lower-cased containment in its title), or -1.
using CompareEngineLookup = int (*)(const QString& name);
extern CompareEngineLookup compareEngine;
extern AsyncMode simulateLive;
extern AsyncMode transcribe;

} // namespace korvel::DeveloperModes
