/*
 * Fills a DeveloperModes table with the run function of every developer mode built into the
 * program, plus the engine-name lookup that the comparison mode needs. The entry's dispatcher
 * calls through these pointers and treats any pointer left null as a mode that is absent.
 */
#include "launch/developer_modes.h"

#include "launch/modes/command_mode_check.h"
#include "launch/modes/compare_mode.h"
#include "launch/modes/gate_mode.h"
#include "launch/modes/itn_mode.h"
#include "launch/modes/llm_mode.h"
#include "launch/modes/pill_mode.h"
#include "launch/modes/pill_screen_mode.h"
#include "launch/modes/simulate_live_mode.h"
#include "launch/modes/snapshot_mode.h"
#include "launch/modes/transcribe_mode.h"
#include "launch/modes/vocab_mode.h"

namespace korvel {

DeveloperModes DeveloperModes::built()
{
    DeveloperModes modes;
    modes.itn = &ItnMode::run;
    modes.llm = &LlmMode::run;
    modes.gate = &GateMode::run;
    modes.vocab = &VocabMode::run;
    modes.pill = &PillMode::run;
    modes.commandMode = &CommandModeCheck::run;
    modes.pillScreen = &PillScreenMode::run;
    modes.snapshot = &SnapshotMode::run;
    modes.compare = &CompareMode::run;
    // The dispatcher runs the comparison only when both this lookup and compare are set, so the
    // two must be filled together.
    modes.compareEngine = &CompareMode::engineIndex;
    modes.simulateLive = &SimulateLiveMode::run;
    modes.transcribe = &TranscribeMode::run;
    return modes;
}

} // namespace korvel
