#pragma once

#include "platform/clock.h"
#include "platform/key_synthesizer.h"

#include <chrono>
#include <memory>

namespace korvel {

class X11Display;

// Synthetic keys through the XTEST extension. Characters the keyboard layout has are typed with
// their own keys (with Shift where needed); any other character is typed on a spare key code that
// is bound to the character for the while. Bindings outlive a burst of typing by a second, so that
// the receiving application has read the keymap before the key is unbound (it reads the keymap as
// it stands when it gets round to the change, not as it was), and repeated characters cost no
// new binding; they are undone when the next burst finds them that old, from the event loop when
// there is one, and when the synthesizer goes.
class X11KeySynthesizer final : public KeySynthesizer {
public:
    struct Options {
        // Every keymap change is followed by this pause, so that clients fetch the new map before
        // the key that uses it arrives.
        std::chrono::milliseconds remapDelay{5};
        // A spare key that is rebound to another character waits this long first, so that keys
        // already sent on it are read with the old binding.
        std::chrono::milliseconds rebindDelay{25};
        // Borrowed keys are given back once no burst has used them for this long.
        std::chrono::milliseconds releaseAfter{1000};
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
