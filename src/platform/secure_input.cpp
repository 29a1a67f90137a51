/*
 * Turns a secure-input state into the sentence the pill shows; off, and any value the switch does
 * not name, give an empty string.
 */
#include "platform/secure_input.h"

namespace korvel {

QString secureInputNotice(SecureInput secure)
{
    switch (secure) {
    case SecureInput::off: return {};
    case SecureInput::passwordField: return QStringLiteral("Won't listen while a password field has the keyboard");
    case SecureInput::keyboardGrabbed: return QStringLiteral("Won't listen while another window holds the keyboard");
    }
    return {};
}

} // namespace korvel
