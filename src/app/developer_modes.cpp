/*
 * Fills the function-pointer table that the dispatcher calls with each developer mode's entry
 * point. Taking a function's address never gives null, so every mode listed here is present.
 */
#include "app/developer_modes.h"

#include "app/modes/command_mode_check.h"
#include "app/modes/compare_mode.h"
#include "app/modes/gate_mode.h"
#include "app/modes/simulate_live_mode.h"
#include "app/modes/itn_mode.h"
#include "app/modes/llm_mode.h"
#include "app/modes/pill_mode.h"
#include "app/modes/pill_screen_mode.h"
#include "app/modes/transcribe_mode.h"
#include "app/modes/vocab_mode.h"
#include "command_center/snapshot_mode.h"

namespace korvel::DeveloperModes {

SyncMode itn = &ItnMode::run;
AsyncMode llm = &LlmMode::run;
AsyncMode gate = &GateMode::run;
SyncMode vocab = &VocabMode::run;
SyncMode pill = &PillMode::run;
SyncMode commandMode = &CommandModeCheck::run;
SyncMode pillScreen = &PillScreenMode::run;
SyncMode snapshot = &SnapshotMode::run;
// Compare alone takes a second argument, the engine index, which it gets from the lookup bound
// beside it.
CompareMode compare = &CompareMode::run;
CompareEngineLookup compareEngine = &CompareMode::engineIndex;
AsyncMode simulateLive = &SimulateLiveMode::run;
AsyncMode transcribe = &TranscribeMode::run;

} // namespace korvel::DeveloperModes
