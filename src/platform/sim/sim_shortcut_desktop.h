#pragma once

#include "platform/global_shortcut.h"

#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace korvel {

// A simulated desktop's shortcut service: slots made by create() grab combinations here, other
// applications can hold some, and the test presses and releases them as a user would.
class SimShortcutDesktop {
public:
    using Combination = std::pair<std::uint16_t, ModifierFlags>;

    SimShortcutDesktop();
    ~SimShortcutDesktop();
    SimShortcutDesktop(const SimShortcutDesktop&) = delete;
    SimShortcutDesktop& operator=(const SimShortcutDesktop&) = delete;

    // A slot on this desktop; it may outlive the desktop (its grabs then fail).
    std::unique_ptr<GlobalShortcut> create();

    // Another application holds the combination (or gives it back); grabs of it are refused.
    void holdElsewhere(std::uint16_t keyCode, ModifierFlags modifiers);
    void releaseElsewhere(std::uint16_t keyCode, ModifierFlags modifiers);
    // Every grab is refused with this error (a desktop without a shortcut service); empty: none.
    void refuseAll(const QString& error);

    // The user presses or releases the combination; true when one of our slots held it.
    bool press(std::uint16_t keyCode, ModifierFlags modifiers);
    bool release(std::uint16_t keyCode, ModifierFlags modifiers);

    // The combinations our slots hold right now, and how many grabs were tried in all.
    std::vector<Combination> grabbed() const;
    int grabAttempts() const;

    struct State;

private:
    bool deliver(std::uint16_t keyCode, ModifierFlags modifiers, bool press);

    std::shared_ptr<State> state_;
};

} // namespace korvel
