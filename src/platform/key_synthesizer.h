#pragma once

#include "platform/key_codes.h"

#include <QString>

namespace korvel {

// Synthetic keyboard input to whatever window has the keyboard focus. Posting never waits for
// the receiving application.
class KeySynthesizer {
public:
    virtual ~KeySynthesizer() = default;

    // Whether synthetic keys can reach other applications at all.
    virtual bool isAvailable() const = 0;

    // Types a text as it stands; the caller turns line breaks into key presses of its own.
    virtual void typeText(const QString& text) = 0;

    // Presses and releases one key with the given modifiers held around it.
    virtual void press(VirtualKey key, ModifierFlags flags = ModifierFlag::none) = 0;

    // Marks the end of a burst of typing: an implementation that borrowed keys to type characters
    // the keyboard lacks gives them back here.
    virtual void finishTyping() {}

    // Waits a short while until the focused field shows the text typed since the last other key
    // (a busy field takes keys in late); false when it cannot tell or did not show it in time.
    virtual bool awaitTyped() { return false; }

    // The process-wide synthesizer of this desktop.
    static KeySynthesizer& system();
};

} // namespace korvel
