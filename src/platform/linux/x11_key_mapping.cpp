/*
 * Turns a virtual key with modifier flags into the X keystrokes that do the same thing, and a
 * character into the keysym that types it. baseKeySym gives each key's unshifted keysym.
 * x11Strokes swaps some editing chords without Control for other keys, and otherwise keeps the
 * key, holding Ctrl for Command or Control, Alt for Option, and Shift. x11KeySymForCharacter uses
 * Latin-1 code points as keysyms directly and the 0x01000000 Unicode range above them.
 */
#include "platform/linux/x11_key_mapping.h"

#include <X11/keysym.h>

namespace korvel {

namespace {

// Letters map to their lowercase keysyms. Any key without a case yields 0, and x11Strokes turns
// that into an empty list.
X11KeySym baseKeySym(VirtualKey key)
{
    switch (key) {
    case VirtualKey::A: return XK_a;
    case VirtualKey::B: return XK_b;
    case VirtualKey::C: return XK_c;
    case VirtualKey::D: return XK_d;
    case VirtualKey::E: return XK_e;
    case VirtualKey::F: return XK_f;
    case VirtualKey::G: return XK_g;
    case VirtualKey::H: return XK_h;
    case VirtualKey::I: return XK_i;
    case VirtualKey::J: return XK_j;
    case VirtualKey::K: return XK_k;
    case VirtualKey::L: return XK_l;
    case VirtualKey::M: return XK_m;
    case VirtualKey::N: return XK_n;
    case VirtualKey::O: return XK_o;
    case VirtualKey::P: return XK_p;
    case VirtualKey::Q: return XK_q;
    case VirtualKey::R: return XK_r;
    case VirtualKey::S: return XK_s;
    case VirtualKey::T: return XK_t;
    case VirtualKey::U: return XK_u;
    case VirtualKey::V: return XK_v;
    case VirtualKey::W: return XK_w;
    case VirtualKey::X: return XK_x;
    case VirtualKey::Y: return XK_y;
    case VirtualKey::Z: return XK_z;
    case VirtualKey::Digit0: return XK_0;
    case VirtualKey::Digit1: return XK_1;
    case VirtualKey::Digit2: return XK_2;
    case VirtualKey::Digit3: return XK_3;
    case VirtualKey::Digit4: return XK_4;
    case VirtualKey::Digit5: return XK_5;
    case VirtualKey::Digit6: return XK_6;
    case VirtualKey::Digit7: return XK_7;
    case VirtualKey::Digit8: return XK_8;
    case VirtualKey::Digit9: return XK_9;
    case VirtualKey::Equal: return XK_equal;
    case VirtualKey::Minus: return XK_minus;
    case VirtualKey::LeftBracket: return XK_bracketleft;
    case VirtualKey::RightBracket: return XK_bracketright;
    case VirtualKey::Quote: return XK_apostrophe;
    case VirtualKey::Semicolon: return XK_semicolon;
    case VirtualKey::Backslash: return XK_backslash;
    case VirtualKey::Comma: return XK_comma;
    case VirtualKey::Slash: return XK_slash;
    case VirtualKey::Period: return XK_period;
    case VirtualKey::Grave: return XK_grave;
    case VirtualKey::Return: return XK_Return;
    case VirtualKey::Tab: return XK_Tab;
    case VirtualKey::Space: return XK_space;
    // Delete erases backwards, so it is X's BackSpace, while ForwardDelete is X's Delete.
    case VirtualKey::Delete: return XK_BackSpace;
    case VirtualKey::ForwardDelete: return XK_Delete;
    case VirtualKey::Escape: return XK_Escape;
    case VirtualKey::Home: return XK_Home;
    case VirtualKey::End: return XK_End;
    // X names Page Up and Page Down as Prior and Next.
    case VirtualKey::PageUp: return XK_Prior;
    case VirtualKey::PageDown: return XK_Next;
    case VirtualKey::LeftArrow: return XK_Left;
    case VirtualKey::RightArrow: return XK_Right;
    case VirtualKey::UpArrow: return XK_Up;
    case VirtualKey::DownArrow: return XK_Down;
    }
    return 0;
}

} // namespace

std::vector<X11Stroke> x11Strokes(VirtualKey key, ModifierFlags flags)
{
    const X11KeySym base = baseKeySym(key);
    if (!base)
        return {};
    const bool shift = flags & ModifierFlag::shift;
    const bool option = flags & ModifierFlag::option;
    const bool command = flags & ModifierFlag::command;
    // Shift alone, so that Command-Shift-Left still extends the selection once it becomes Home.
    std::vector<X11KeySym> shiftOnly;
    if (shift)
        shiftOnly.push_back(XK_Shift_L);
    // Ctrl plus Shift when held; for example Option-Shift-Right yields Right with Control_L and
    // Shift_L.
    auto withCtrl = [&] {
        std::vector<X11KeySym> mods{XK_Control_L};
        if (shift)
            mods.push_back(XK_Shift_L);
        return mods;
    };

    // Editing chords whose keys differ here, not only their modifiers.
    if (!(flags & ModifierFlag::control)) {
        // Skipped whenever Control is among the flags, so Control-Delete falls through to the
        // general rule and becomes Ctrl+BackSpace.
        switch (key) {
        case VirtualKey::Delete:
            // Command is checked before Option, so Command-Option-Delete is handled as
            // Command-Delete. It yields two strokes: Shift+Home selects back to the line start,
            // then BackSpace erases that selection.
            if (command)
                return {{XK_Home, {XK_Shift_L}}, {XK_BackSpace, {}}};
            if (option)
                return {{XK_BackSpace, {XK_Control_L}}};
            break;
        case VirtualKey::ForwardDelete:
            if (command)
                return {{XK_End, {XK_Shift_L}}, {XK_Delete, {}}};
            if (option)
                return {{XK_Delete, {XK_Control_L}}};
            break;
        case VirtualKey::LeftArrow:
        case VirtualKey::RightArrow:
            // Command-Left and Command-Right move to the line's start or end, with Shift kept when
            // held.
            if (command)
                return {{key == VirtualKey::LeftArrow ? X11KeySym(XK_Home) : X11KeySym(XK_End), shiftOnly}};
            if (option)
                return {{base, withCtrl()}};
            break;
        case VirtualKey::UpArrow:
        case VirtualKey::DownArrow:
            // Command-Up and Command-Down become Ctrl+Home or Ctrl+End, the start or end of the
            // whole text.
            if (command)
                return {{key == VirtualKey::UpArrow ? X11KeySym(XK_Home) : X11KeySym(XK_End), withCtrl()}};
            if (option)
                return {{base, withCtrl()}};
            break;
        default:
            break;
        }
    }

    // Otherwise the same key; Command and Control both hold Ctrl, Option holds Alt.
    std::vector<X11KeySym> modifiers;
    // Command and Control together still add a single Ctrl. For example, Command-Shift-S gives {s,
    // {Control_L, Shift_L}}, with modifiers ordered Ctrl, Alt, Shift.
    if (flags & (ModifierFlag::command | ModifierFlag::control))
        modifiers.push_back(XK_Control_L);
    if (option)
        modifiers.push_back(XK_Alt_L);
    if (shift)
        modifiers.push_back(XK_Shift_L);
    return {{base, modifiers}};
}

X11KeySym x11KeySymForCharacter(char32_t c)
{
    if (c == U'\t')
        return XK_Tab;
    // Tab is already handled above. Every other C0 control, DEL (0x7F) and C1 control yields 0.
    if (c < 0x20 || (c >= 0x7F && c < 0xA0))
        return 0; // control characters
    // Surrogate code points and values beyond U+10FFFF are not characters.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
        return 0;
    // For example, é (U+00E9) is keysym 0xE9.
    if (c <= 0xFF)
        return c; // Latin-1 keysyms are their code points
    // For example, € (U+20AC) becomes keysym 0x010020AC.
    return 0x01000000 | c;
}

} // namespace korvel
