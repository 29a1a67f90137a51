#pragma once

#include <cstdint>

namespace korvel {

// Keys by the virtual key codes of the ANSI keyboard the rest of the system speaks in (Return is
// 0x24, Delete 0x33, ...). Each platform translates them to its own keys.
enum class VirtualKey : std::uint16_t {
    A = 0x00, S = 0x01, D = 0x02, F = 0x03, H = 0x04, G = 0x05, Z = 0x06, X = 0x07, C = 0x08,
    V = 0x09, B = 0x0B, Q = 0x0C, W = 0x0D, E = 0x0E, R = 0x0F, Y = 0x10, T = 0x11,
    Digit1 = 0x12, Digit2 = 0x13, Digit3 = 0x14, Digit4 = 0x15, Digit6 = 0x16, Digit5 = 0x17,
    Equal = 0x18, Digit9 = 0x19, Digit7 = 0x1A, Minus = 0x1B, Digit8 = 0x1C, Digit0 = 0x1D,
    RightBracket = 0x1E, O = 0x1F, U = 0x20, LeftBracket = 0x21, I = 0x22, P = 0x23,
    Return = 0x24, L = 0x25, J = 0x26, Quote = 0x27, K = 0x28, Semicolon = 0x29,
    Backslash = 0x2A, Comma = 0x2B, Slash = 0x2C, N = 0x2D, M = 0x2E, Period = 0x2F,
    Tab = 0x30, Space = 0x31, Grave = 0x32,
    Delete = 0x33, // backspace: deletes before the caret
    Escape = 0x35,
    Home = 0x73, PageUp = 0x74,
    ForwardDelete = 0x75, // deletes after the caret
    End = 0x77, PageDown = 0x79,
    LeftArrow = 0x7B, RightArrow = 0x7C, DownArrow = 0x7D, UpArrow = 0x7E,
};

// Modifier flags as bits of one mask, with the values the rest of the system uses.
using ModifierFlags = std::uint64_t;

namespace ModifierFlag {
inline constexpr ModifierFlags none = 0;
inline constexpr ModifierFlags shift = 0x20000;
inline constexpr ModifierFlags control = 0x40000;
inline constexpr ModifierFlags option = 0x80000;
inline constexpr ModifierFlags command = 0x100000;
// The modifiers a user may still hold from a shortcut; synthetic keys wait for them to go up.
inline constexpr ModifierFlags waitMask = control | option | command; // 0x1C0000
} // namespace ModifierFlag

} // namespace korvel
