#pragma once

#include <QString>

#include <cstdint>

namespace korvel {

// What keeps the keyboard private at the moment, if anything. Dictation neither starts nor types
// then: what is said there would end up in the history, the log and a recording.
enum class SecureInput : std::uint8_t {
    off,
    passwordField,   // the focused element is a password field
    keyboardGrabbed, // another client holds the whole keyboard, as a password prompt does
};

// What the pill says once when a gesture is ignored for it; empty for `off`.
QString secureInputNotice(SecureInput secure);

} // namespace korvel
