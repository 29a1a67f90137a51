#pragma once

#include "platform/clock.h"
#include "platform/key_synthesizer.h"

#include <chrono>
#include <memory>

namespace korvel {

class X11Display;

// Synthetic keys through the XTEST extension. Characters the keyboard layout has are typed with
// their own keys (with Shift where needed); any other character is typed on a spare key code that
// is bound to the character for the while and unbound when the burst of typing ends.
class X11KeySynthesizer final : public KeySynthesizer {
public:
    struct Options {
        // Every keymap change is followed by this pause, so that clients fetch the new map before
        // the key that uses it arrives; a spare key is rebound only after the same pause, so that
        // keys already sent on it are read with the old binding.
        std::chrono::milliseconds remapDelay{5};
        // Some toolkits read the keymap only when they translate the next key: the spare keys stay
        // bound this long after the last key of a burst.
        std::chrono::milliseconds restoreDelay{50};
    };

    X11KeySynthesizer(std::shared_ptr<X11Display> display, Clock& clock, Options options);
    explicit X11KeySynthesizer(std::shared_ptr<X11Display> display, Clock& clock = Clock::system());
    ~X11KeySynthesizer() override;

    bool isAvailable() const override;
    void typeText(const QString& text) override;
    void press(VirtualKey key, ModifierFlags flags = ModifierFlag::none) override;
    void finishTyping() override;

    // Keymap changes made so far, for measurements.
    int remapCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace korvel
