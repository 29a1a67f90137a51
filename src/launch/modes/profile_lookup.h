#pragma once

#include "commands/voice_command_lookups.h"

namespace korvel::ProfileLookup {

// When PILL_PROFILES is set (whatever its value), the profile look-up of `lookups` answers from
// its comma-separated names instead of the browser's own list. Otherwise nothing changes.
void applyEnvironment(VoiceCommands::Lookups& lookups);

} // namespace korvel::ProfileLookup
