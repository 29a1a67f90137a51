#pragma once

#include "engine/async/task.h"

#include <QString>

namespace korvel {

// The developer modes the entry dispatches to. Each mode takes the index of its option in args().
// A null mode is one that is not part of the build: the dispatcher passes its option over as if
// its argument were missing.
struct DeveloperModes {
    using SyncMode = int (*)(int index);
    using AsyncMode = Task<int> (*)(int index);
    // The engine is the index into the comparison engines that the engine argument selected.
    using CompareMode = Task<int> (*)(int index, int engine);
    // Which comparison engine a name selects (lower-cased containment in its title), or -1.
    using CompareEngineLookup = int (*)(const QString& name);

    SyncMode itn = nullptr;
    AsyncMode llm = nullptr;
    AsyncMode gate = nullptr;
    SyncMode vocab = nullptr;
    SyncMode pill = nullptr;
    SyncMode commandMode = nullptr;
    SyncMode pillScreen = nullptr;
    SyncMode snapshot = nullptr;
    CompareMode compare = nullptr;
    CompareEngineLookup compareEngine = nullptr;
    AsyncMode simulateLive = nullptr;
    AsyncMode transcribe = nullptr;

    // Every mode of this build.
    static DeveloperModes built();
};

} // namespace korvel
