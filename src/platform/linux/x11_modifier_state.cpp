#include "platform/linux/x11_modifier_state.h"

#include "platform/linux/x11_display.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace korvel {

X11ModifierState::X11ModifierState(std::shared_ptr<X11Display> display) : display_(std::move(display)) {}

ModifierFlags X11ModifierState::current() const
{
    if (!display_)
        return ModifierFlag::none;
    Display* d = display_->handle();
    XkbStateRec state{};
    if (XkbGetState(d, XkbUseCoreKbd, &state) != Success)
        return ModifierFlag::none;
    // Held or latched, not locked: Num Lock and Caps Lock are no keys held down.
    const unsigned mods = state.base_mods | state.latched_mods;

    ModifierFlags flags = ModifierFlag::none;
    if (mods & ShiftMask)
        flags |= ModifierFlag::shift;
    if (mods & ControlMask)
        flags |= ModifierFlag::control;
    // Which of Mod1..Mod5 carries Alt and Super depends on the modifier map.
    XModifierKeymap* map = XGetModifierMapping(d);
    if (!map)
        return flags;
    for (int modifier = Mod1MapIndex; modifier <= Mod5MapIndex; ++modifier) {
        if (!(mods & (1u << modifier)))
            continue;
        for (int i = 0; i < map->max_keypermod; ++i) {
            const KeyCode keycode = map->modifiermap[modifier * map->max_keypermod + i];
            if (!keycode)
                continue;
            const KeySym keysym = XkbKeycodeToKeysym(d, keycode, 0, 0);
            if (keysym == XK_Alt_L || keysym == XK_Alt_R || keysym == XK_Meta_L || keysym == XK_Meta_R)
                flags |= ModifierFlag::option;
            else if (keysym == XK_Super_L || keysym == XK_Super_R || keysym == XK_Hyper_L || keysym == XK_Hyper_R)
                flags |= ModifierFlag::command;
        }
    }
    XFreeModifiermap(map);
    return flags;
}

ModifierState& ModifierState::system()
{
    static X11ModifierState state(X11Display::shared());
    return state;
}

} // namespace korvel
