/*
 * Typing is trusted only when the shared X display is open and offers the XTEST extension.
 */
#include "platform/typing_trust.h"

#include "platform/linux/x11_display.h"

namespace korvel::TypingTrust {

bool isTrusted()
{
    const std::shared_ptr<X11Display> display = X11Display::shared();
    return display && display->hasXTest();
}

} // namespace korvel::TypingTrust
