#pragma once

namespace korvel::ProfileLookup {

// When PILL_PROFILES is set (whatever its value), the renderer's profile look-up answers from
// its comma-separated names instead of the browser's own list. Otherwise nothing changes.
void installFromEnvironment();

} // namespace korvel::ProfileLookup
