#pragma once

#include "app/hot_key.h"

#include <QString>

#include <functional>
#include <memory>

namespace korvel {

// The application's one global shortcut: replaces the registration when the user records a new
// shortcut and knows what the menu may show for it.
class HotKeySlot {
public:
    using ShortcutFactory = std::function<std::unique_ptr<GlobalShortcut>()>;

    // `factory` makes the platform slot of each registration (GlobalShortcut::create by default).
    explicit HotKeySlot(ShortcutFactory factory = {});
    ~HotKeySlot();

    // Run on the main thread by the registered shortcut's press and release.
    std::function<void()> onPress;
    std::function<void()> onRelease;

    // Releases the current registration first (so registering the same combination again works),
    // then registers the new one; true when it holds. On false nothing is registered.
    bool registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers);
    // Registers the new combination; when that is refused, registers the stored one again so the
    // old shortcut stays usable. True only when the new one holds.
    bool replace(std::uint32_t keyCode, std::uint32_t modifiers, std::uint32_t storedKeyCode,
                 std::uint32_t storedModifiers);
    void clear();

    const HotKey* hotKey() const { return hotKey_.get(); }
    // The label of the registered shortcut; empty when none is registered, so the menu never
    // names a shortcut that does nothing.
    QString hint() const;

private:
    ShortcutFactory factory_;
    std::unique_ptr<HotKey> hotKey_;
};

} // namespace korvel
