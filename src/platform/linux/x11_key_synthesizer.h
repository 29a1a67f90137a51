#pragma once

#include "platform/clock.h"
#include "platform/key_synthesizer.h"

#include <chrono>
#include <memory>

namespace korvel {

class X11Display;

// Synthetic keys through the XTEST extension. Characters the keyboard layout has are typed with
// their own keys (with Shift where needed); any other character is typed on a spare key code that
// is bound to the character for the while. A receiving application reads the keymap as it stands
// when it gets round to a change, not as it was, and X never says when it has: a busy application
// may read seconds late. So a borrowed key is rebound to another character only once it has been
// idle for a while (the least recently used one; when none has, typing waits), and the borrowed
// keys are given back only after a long idle time (at the next burst, or from the event loop when
// there is one) and when the synthesizer goes. Modifiers held when a burst begins are released for
// it and pressed again afterwards when a keyboard still holds them.
class X11KeySynthesizer final : public KeySynthesizer {
public:
    struct Options {
        // Every keymap change is followed by this pause, so that clients fetch the new map before
        // the key that uses it arrives.
        std::chrono::milliseconds remapDelay{5};
        // A spare key is rebound to another character only once no key has been sent on it for
        // this long, so that keys already sent on it are read with the old binding.
        std::chrono::milliseconds rebindDelay{2000};
        // Borrowed keys are given back once no burst has used them for this long.
        std::chrono::milliseconds releaseAfter{std::chrono::minutes(10)};
    };

    X11KeySynthesizer(std::shared_ptr<X11Display> display, Clock& clock, Options options);
    explicit X11KeySynthesizer(std::shared_ptr<X11Display> display, Clock& clock = Clock::system());
    ~X11KeySynthesizer() override;

    bool isAvailable() const override;
    void typeText(const QString& text) override;
    void press(VirtualKey key, ModifierFlags flags = ModifierFlag::none) override;
    void finishTyping() override;

    // Unbinds every borrowed key now.
    void releaseBorrowedKeys();
    // Keymap changes made so far, for measurements.
    int remapCount() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_; // shared with the deferred release
};

} // namespace korvel
