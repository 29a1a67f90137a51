#pragma once

#include "platform/key_codes.h"

#include <QString>
#include <QtGlobal>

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

    // The window the keys are meant for (the application's top-level window, as the window
    // manager names the active one); 0: none named. Keys go to whatever has the keyboard focus, so
    // every chunk of text and every key is sent only while the focus is where it was at the
    // burst's first key, or, when a window is named, only while the focus is inside it (a window
    // that has gone holds no focus). Once it is not, nothing more is sent: for the rest of the
    // burst, or while the named window stays lost, until the target is set again.
    virtual void setTargetWindow(quint64 window) { (void)window; }
    // Keys were held back because the focus had left the window they were meant for, in this
    // burst (or the last one, once it is finished) or since the target was set.
    virtual bool focusLeft() const { return false; }

    // Whether the window the keys go to is known to lose characters beyond U+FFFF whoever types
    // them: Qt 5 applications take none from synthetic keys.
    virtual bool dropsSupplementaryCharacters() { return false; }

    // Waits a short while until the focused field shows the text typed since the last other key
    // (a busy field takes keys in late); false when it cannot tell or did not show it in time.
    virtual bool awaitTyped() { return false; }

    // The process-wide synthesizer of this desktop.
    static KeySynthesizer& system();
};

} // namespace korvel
