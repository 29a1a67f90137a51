#pragma once

#include "platform/clock.h"
#include "platform/key_synthesizer.h"
#include "platform/linux/process_table.h"

#include <chrono>
#include <memory>

namespace korvel {

class FocusedField;
class X11Display;

// Synthetic keys through the XTEST extension. Characters the keyboard layout has are typed with
// their own keys (with Shift where needed); any other character is typed on a spare key code
// bound to it for the while, on either of the code's two levels (the second with Shift). Several
// codes are rebound with one keymap change where they can be.
//
// A receiving application reads the keymap as it stands when it gets round to a key, not as it
// was when the key was sent, and X never says when it has: a busy or stopped application may read
// seconds late. So a spare key is rebound only once the field is known to have read the keys sent
// on it: its text and caret, read back, have moved past them. For a field that cannot be read the
// key must have been idle for a while instead. Borrowed keys are given back only after a long
// idle time (at the next burst, or from the event loop when there is one) and when the
// synthesizer goes (as the process ends), by the same rule as a rebinding: the synthesizer waits
// until the field has read the keys, or they have been idle for a while.
//
// Modifiers held when a key is sent (a shortcut's, or one the user presses during a long burst)
// are released right before it, under the same hold of the other clients as the key, and those a
// keyboard still holds at the end of the burst are pressed again.
//
// Right before each chunk of text and each key, the X input focus is read: keys sent while it has
// moved (the window closed and another took the focus) would type into the wrong window, so the
// burst sends nothing more then. The read and the keys after it go under a server grab of a few
// dozen requests, so no window closes and no focus moves in between.
class X11KeySynthesizer final : public KeySynthesizer {
public:
    struct Options {
        // Every keymap change is followed by this pause, so that clients fetch the new map before
        // the key that uses it arrives.
        std::chrono::milliseconds remapDelay{5};
        // For a field that cannot be read: a spare key is rebound to another character only once
        // no key has been sent on it for this long.
        std::chrono::milliseconds rebindDelay{2000};
        // A readable field that stops answering (a stopped or hung application) is waited for this
        // long before the keys sent to it fall under the time rule above.
        std::chrono::milliseconds unansweredLimit{std::chrono::seconds(30)};
        // Borrowed keys are given back once no burst has used them for this long.
        std::chrono::milliseconds releaseAfter{std::chrono::minutes(10)};
        // Reads of the focused field that tell when it has read the keys; none: the time rule.
        FocusedField* field = nullptr;
        // Where the process behind a window is looked up, to know its toolkit.
        ProcessTable processes = ProcessTable();
    };

    X11KeySynthesizer(std::shared_ptr<X11Display> display, Clock& clock, Options options);
    explicit X11KeySynthesizer(std::shared_ptr<X11Display> display, Clock& clock = Clock::system());
    ~X11KeySynthesizer() override;

    bool isAvailable() const override;
    void typeText(const QString& text) override;
    void press(VirtualKey key, ModifierFlags flags = ModifierFlag::none) override;
    void finishTyping() override;
    bool awaitTyped() override;
    // The process behind the window (the target, or the one with the focus) has Qt 5 loaded.
    bool dropsSupplementaryCharacters() override;
    void setTargetWindow(quint64 window) override;
    bool focusLeft() const override;

    // Unbinds every borrowed key now.
    void releaseBorrowedKeys();
    // Keymap change requests made so far, for measurements.
    int remapCount() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_; // shared with the deferred release
};

} // namespace korvel
