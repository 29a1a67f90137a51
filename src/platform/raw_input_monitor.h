#pragma once

#include "platform/key_codes.h"
#include "platform/secure_input.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace korvel {

// The keys a raw key event can be, as far as the lone right-modifier triggers care.
enum class RawKey : std::uint8_t {
    other,
    rightAlt,     // the right Alt (AltGr) key
    rightControl, // the right Ctrl key
};

// One keyboard or pointer event of the desktop, seen whichever application receives it.
struct RawInputEvent {
    enum class Kind : std::uint8_t { keyPress, keyRelease, buttonPress, scroll };

    Kind kind = Kind::keyPress;
    RawKey key = RawKey::other;      // key events only
    bool modifierKey = false;        // the key is a modifier key (Shift, Ctrl, Alt, Super, locks...)
    ModifierFlags modifiers = ModifierFlag::none; // Shift/Control/Option/Command keys down after it
    unsigned code = 0;               // the platform's key code or button number, for logs

    bool operator==(const RawInputEvent&) const = default;
};

// Watches every key press and release, click and scroll of the desktop (other applications'
// included) and passes them on, on the main thread, without taking them from anyone.
class RawInputMonitor {
public:
    using Handler = std::function<void(const RawInputEvent&)>;

    virtual ~RawInputMonitor() = default;

    // Starts passing events to `handler`; true when it runs (already running: true, handler kept).
    // False when the desktop offers no such events (no X display, no XInput 2); error() says why.
    virtual bool start(Handler handler) = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    virtual QString error() const = 0;
    // Whether the keyboard is kept private now (a password field has the focus, or a password
    // prompt holds the keyboard); presses are not gestures then. Asked once per lone press.
    virtual SecureInput secureInput() = 0;

    // The watched modifier key is down on its own and Korvel takes the press: tell the focused
    // application that it was used with another key, so that its release does not open the menu
    // bar (as a lone Alt does in Qt, KDE, Firefox and LibreOffice applications). Harmless to the
    // key's chords; none of the events it causes reach the monitors.
    virtual void maskLonePress(RawKey key) = 0;

    // A new monitor on this desktop (the X server of DISPLAY); not started.
    static std::unique_ptr<RawInputMonitor> create();
};

} // namespace korvel
