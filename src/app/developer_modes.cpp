#include "app/developer_modes.h"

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
AsyncMode gate = nullptr;
SyncMode vocab = &VocabMode::run;
SyncMode pill = &PillMode::run;
SyncMode commandMode = nullptr;
SyncMode pillScreen = &PillScreenMode::run;
SyncMode snapshot = &SnapshotMode::run;
CompareMode compare = nullptr;
CompareEngineLookup compareEngine = nullptr;
AsyncMode simulateLive = nullptr;
AsyncMode transcribe = &TranscribeMode::run;

} // namespace korvel::DeveloperModes
