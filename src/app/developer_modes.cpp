#include "app/developer_modes.h"

#include "app/modes/llm_mode.h"
#include "app/modes/transcribe_mode.h"

namespace korvel::DeveloperModes {

SyncMode itn = nullptr;
AsyncMode llm = &LlmMode::run;
AsyncMode gate = nullptr;
SyncMode vocab = nullptr;
SyncMode pill = nullptr;
SyncMode commandMode = nullptr;
SyncMode pillScreen = nullptr;
SyncMode snapshot = nullptr;
CompareMode compare = nullptr;
CompareEngineLookup compareEngine = nullptr;
AsyncMode simulateLive = nullptr;
AsyncMode transcribe = &TranscribeMode::run;

} // namespace korvel::DeveloperModes
