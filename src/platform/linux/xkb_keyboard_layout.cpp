/*
 * Tells which character a virtual key types with no modifiers in the current layout. The key code
 * is mapped to an X key code and then looked up in one of two ways. With a server, a short-lived X
 * connection gives the keyboard's current XKB group at shift level 0; without one, an xkbcommon
 * keymap built once from the default names is used. Only printable text comes back; keys with no X
 * key, control characters and unknown symbols give an empty string.
 */
#include "platform/keyboard_layout.h"

#include "platform/linux/x11_display.h"
#include "platform/linux/x11_virtual_keycodes.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>

namespace korvel {

namespace {

// Converts a keysym to UTF-8; no symbol, no text, or any control character (as Return or Tab would
// give) yields an empty string.
QString printable(xkb_keysym_t keysym)
{
    char utf8[16] = {};
    if (keysym == XKB_KEY_NoSymbol || xkb_keysym_to_utf8(keysym, utf8, sizeof utf8) <= 0)
        return {};
    const QString text = QString::fromUtf8(utf8);
    for (QChar c : text) {
        if (c.category() == QChar::Other_Control)
            return {};
    }
    return text;
}

// Asks the X server for the current layout (its group at level 0); without a server, the XKB
// default layout (XKB_DEFAULT_LAYOUT, else "us").
class XkbKeyboardLayout final : public KeyboardLayout {
public:
    QString characters(std::uint16_t keyCode) const override
    {
        const unsigned keycode = x11KeycodeForVirtualKey(keyCode);
        if (!keycode)
            return {};
        // A connection of its own for the moment: labels are made rarely, and no connection then
        // outlives the server.
        if (auto x = X11Display::open()) {
            Display* d = x->handle();
            XkbStateRec state{};
            // When the state cannot be read, group 0, the first layout, is used.
            const int group = XkbGetState(d, XkbUseCoreKbd, &state) == Success ? state.group : 0;
            return printable(xkb_keysym_t(XkbKeycodeToKeysym(d, KeyCode(keycode), group, 0)));
        }
        xkb_keymap* keymap = defaultKeymap();
        if (!keymap)
            return {};
        const xkb_keysym_t* syms = nullptr;
        // Layout 0 at level 0: the first layout's unshifted symbol.
        const int count = xkb_keymap_key_get_syms_by_level(keymap, keycode, 0, 0, &syms);
        return count > 0 ? printable(syms[0]) : QString();
    }

private:
    xkb_keymap* defaultKeymap() const
    {
        // Built once on first use and kept for the life of the process; a failure leaves a null
        // keymap, after which every lookup without a server returns empty. Passing no names lets
        // xkbcommon take its defaults.
        static const std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap = [] {
            std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS),
                                                                               &xkb_context_unref);
            xkb_keymap* made = context ? xkb_keymap_new_from_names(context.get(), nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS)
                                       : nullptr;
            return std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)>(made, &xkb_keymap_unref);
        }();
        return keymap.get();
    }
};

} // namespace

// One process-wide instance; its only state is the keymap built on first need.
KeyboardLayout& KeyboardLayout::system()
{
    static XkbKeyboardLayout layout;
    return layout;
}

} // namespace korvel
