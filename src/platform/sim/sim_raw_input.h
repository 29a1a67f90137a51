#pragma once

#include "platform/raw_input_monitor.h"

#include <memory>

namespace korvel {

// A simulated desktop's raw input: monitors made by create() receive what the test sends, in
// order, synchronously, like the events of a user at the keyboard and mouse.
class SimRawInput {
public:
    SimRawInput();
    ~SimRawInput();
    SimRawInput(const SimRawInput&) = delete;
    SimRawInput& operator=(const SimRawInput&) = delete;

    // A monitor of this desktop; it may outlive the desktop (it then receives nothing).
    std::unique_ptr<RawInputMonitor> create();

    // Monitors started from now on fail with this error; empty: they start.
    void refuseStart(const QString& error);
    void setSecureInput(SecureInput secure);

    // How many times the focused application opened its menu bar: as Qt, KDE, Firefox and
    // LibreOffice applications do when a lone Alt goes down and up with no other key, click or
    // scroll in between (a masked press included: the mask is another key).
    int menusOpened() const;
    int masks() const;

    // Passes the event to every running monitor.
    void send(const RawInputEvent& event);
    // A key goes down or up; `modifiers` are the modifier keys down after it.
    void keyPress(RawKey key, ModifierFlags modifiers = ModifierFlag::none, bool modifierKey = true);
    void keyRelease(RawKey key, ModifierFlags modifiers = ModifierFlag::none, bool modifierKey = true);
    // A letter key (no modifier) goes down; a click; a turn of the wheel.
    void letter();
    void click();
    void scroll();

    int runningMonitors() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace korvel
