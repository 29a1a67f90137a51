#pragma once

#include "platform/key_codes.h"
#include "platform/raw_input_monitor.h"

#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class QSocketNotifier;
struct _XDisplay;

namespace korvel {

class X11Display;

// Korvel's own X connection for global input (grabbed shortcuts and raw events), serviced on the
// Qt main loop: every pending event is handled as soon as the socket is readable, and again after
// requests that read replies (those can pull events into Xlib's queue behind the socket's back).
// All callbacks therefore run on the main thread.
class X11InputConnection : public std::enable_shared_from_this<X11InputConnection> {
public:
    // Receives the core key events of this connection's grabs; answers whether it took the event.
    struct KeyListener {
        virtual ~KeyListener() = default;
        virtual bool keyEvent(bool press, unsigned keycode, unsigned state) = 0;
    };
    struct RawListener {
        virtual ~RawListener() = default;
        virtual void rawEvent(const RawInputEvent& event) = 0;
    };

    // The one connection of this process (opened on first use, to the server of DISPLAY); null
    // and `error` set when there is no X server to talk to.
    static std::shared_ptr<X11InputConnection> acquire(QString* error);
    ~X11InputConnection();

    _XDisplay* display() const;
    // Waits for every request to be handled and returns how many failed since the last call.
    int sync();

    // The X modifier mask of Control/Option/Command/Shift flags, read from the server's modifier
    // map (which ModN holds Alt and Super); absent when the keyboard has no such modifier.
    std::optional<unsigned> modifierMask(ModifierFlags flags, QString* error);
    // Masks a grab has to cover as well, so that Caps Lock and Num Lock do not matter.
    std::vector<unsigned> lockVariants();

    void addKeyListener(KeyListener* listener);
    void removeKeyListener(KeyListener* listener);
    // The first listener selects raw events on the root window; false and `error` without
    // XInput 2.1 or later.
    bool addRawListener(RawListener* listener, QString* error);
    void removeRawListener(RawListener* listener);

    // Presses and releases, through XTest, a key that types nothing and is no modifier (a key
    // code without symbols), so that the focused application sees a modifier held now as used
    // with another key. Raw events of it are not passed on. The server has handled both before
    // this returns. False when there is no such key or no XTest.
    bool pressSilentKey();

    // Handles every event already read or readable, then looks again once the loop is idle.
    void drain();
    void drainLater();

private:
    explicit X11InputConnection(std::shared_ptr<X11Display> display);
    void handle(void* event);
    void handleRaw(int type, unsigned detail);
    void readKeyboard();
    void selectRaw(bool on);
    ModifierFlags heldModifiers() const;
    unsigned silentKeycode();

    std::shared_ptr<X11Display> x_;
    std::unique_ptr<QSocketNotifier> notifier_;
    bool draining_ = false;
    bool inNotifier_ = false;
    int xiOpcode_ = -1;
    std::vector<KeyListener*> keyListeners_;
    std::vector<RawListener*> rawListeners_;

    // What each key code is, read from the keyboard mapping (again after the mapping changes).
    std::vector<unsigned long> levelZero_;   // keysym at level 0, by key code
    std::set<unsigned> modifierKeys_;         // key codes in the modifier map
    std::set<unsigned> down_;                 // key codes down now, from raw events
    unsigned silentKey_ = 0;                  // the last key code found without symbols
    std::deque<std::pair<unsigned, bool>> muted_; // our own key events (code, press) still to come
};

} // namespace korvel
