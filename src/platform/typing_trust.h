#pragma once

namespace korvel::TypingTrust {

// Whether Korvel may type into other applications: an X display with the XTEST extension is
// reachable (what Accessibility trust means on other systems).
bool isTrusted();

} // namespace korvel::TypingTrust
