/*
 * Keeps at most one registered global shortcut and sends its press and release to the public
 * onPress and onRelease callbacks. Each registration gets a fresh platform slot from the factory,
 * which falls back to GlobalShortcut::create when none is given. replace() tries the new
 * combination and re-registers the stored one when the new one is refused.
 */
#include "app/hot_key_slot.h"

namespace korvel {

HotKeySlot::HotKeySlot(ShortcutFactory factory) : factory_(std::move(factory))
{
    if (!factory_)
        factory_ = &GlobalShortcut::create;
}

HotKeySlot::~HotKeySlot() = default;

bool HotKeySlot::registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers)
{
    hotKey_.reset();
    // The actions are looked up at each press, so setting them after registering works too.
    hotKey_ = HotKey::registerHotKey(
        factory_(), keyCode, modifiers,
        [this] {
            if (onPress)
                onPress();
        },
        [this] {
            if (onRelease)
                onRelease();
        });
    return hotKey_ != nullptr;
}

bool HotKeySlot::replace(std::uint32_t keyCode, std::uint32_t modifiers, std::uint32_t storedKeyCode,
                         std::uint32_t storedModifiers)
{
    if (registerHotKey(keyCode, modifiers))
        return true;
    // Whether the stored combination could be registered again is not reported; the caller only
    // learns that the new one was refused.
    registerHotKey(storedKeyCode, storedModifiers);
    return false;
}

void HotKeySlot::clear() { hotKey_.reset(); }

QString HotKeySlot::hint() const { return hotKey_ ? hotKey_->label() : QString(); }

} // namespace korvel
