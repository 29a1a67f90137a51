#pragma once

#include "platform/clock.h"

#include <QString>

#include <functional>
#include <optional>

namespace korvel {

// The bookkeeping of the keys that start and end recordings: which key is held and since when,
// whether its press began the recording, the recording's gesture ("Menu", "Tap" or "Hold"), and
// what a gesture that arrived while a start sequence still waited does once the recording has
// begun. Each transition answers what the controller does next; the controller keeps the
// recording itself. Main thread only.
class GestureState {
public:
    // The key being held, so that a trigger acts only on its own hold.
    enum class Key { none, shortcut, rightOption, rightCommand };

    // What a shortcut press does.
    enum class Press {
        ignored,      // a key is already held
        refused,      // it would start a recording while the keyboard is private: nothing happens
        toggles,      // held now: the controller toggles the recording
    };

    // What a shortcut release does.
    enum class Release {
        ignored,                    // the shortcut is not what is held
        cancelPrivate,              // its recording ends unkept now: a password field has the keyboard
        cancelPrivateWhenStarted,   // the same, once the recording has begun
        decidedWhileStarting,       // its gesture is known and is applied once the recording has begun
        hold,                       // it was a hold that began the recording: the recording stops
        tap,                        // it was a tap that began the recording: the recording goes on
        other,                      // its press began no recording
    };

    // What the end or cancel of a right-modifier hold does.
    enum class HoldEnd {
        ignored,        // not the hold that began the recording
        now,            // the recording stops (or is cancelled) now
        whenStarted,    // the recording stops (or is cancelled) once it has begun
    };

    // What a recording that has just begun does about the gestures that came while it started.
    enum class Pending { none, stop, cancel };

    GestureState();

    // A start sequence begins; false (and nothing changes) while one already runs.
    bool startBegun();
    // The start sequence has begun the recording: its gesture is decided, from the release that
    // came during the start, else the one asked for, else "Tap" while a key is held and "Menu"
    // otherwise. Answers that gesture.
    QString recordingBegan(const std::optional<QString>& asked);
    // What the gestures that came during the start do now; forgets them.
    Pending takePending();
    // The start sequence failed: the hold that asked for it ends too, so the keys work afterwards.
    void startFailed();
    // The start sequence is over, however it ended.
    void startEnded();
    // Quitting during the start: the recording stops as soon as it has begun.
    void stopWhenStarted();

    // The shortcut went down. `idle`: no recording runs. `privateKeyboard` is asked only when the
    // press would start a recording.
    Press shortcutPressed(const Clock& clock, bool idle, const std::function<bool()>& privateKeyboard);
    // The shortcut went up; a press held longer than `holdSeconds` was a hold. `privateKeyboard` is
    // asked only when the press began the recording, and the time held is read after it (asking
    // may wait for the field).
    Release shortcutReleased(const Clock& clock, double holdSeconds, const std::function<bool()>& privateKeyboard);

    // A right modifier's hold began; true when it starts a recording (a "Hold").
    bool holdBegan(Key key, const Clock& clock, bool idle);
    // The hold of `key` ended; `commandMode`: the recording is in command mode. The right Ctrl
    // key ends only a command-mode recording, or the one still starting for it. An ended hold
    // makes the gesture "Hold".
    HoldEnd holdEnded(Key key, bool commandMode);
    // The hold of `key` was cancelled by other input: only the recording this hold began ends,
    // unkept.
    HoldEnd holdCancelled(Key key, bool commandMode);

    // A key is held (the shortcut or a right modifier): nothing is typed or stopped meanwhile.
    bool keyDown() const { return downAt_.has_value(); }
    // A start sequence runs.
    bool starting() const { return starting_; }
    // The key held now (none when no key is held).
    Key heldKey() const { return downAt_ ? held_ : Key::none; }
    // The last press began the recording (kept after its release, until the next press).
    bool pressStartedRecording() const { return pressStarted_; }
    // The recording's gesture.
    const QString& gesture() const { return gesture_; }

private:
    // No key is held any more.
    void endHold();
    // The hold that began the recording is over: it acts now, or sets `whenStarted` for once the
    // recording has begun.
    HoldEnd endPressHold(bool& whenStarted);
    // The right Ctrl key acts only on a command-mode recording, or one still starting.
    bool actsOn(Key key, bool commandMode) const;

    std::optional<Clock::TimePoint> downAt_;
    Key held_ = Key::none;
    bool pressStarted_ = false;
    QString gesture_;
    bool starting_ = false;
    bool stopWhenStarted_ = false;
    bool cancelWhenStarted_ = false;
    std::optional<QString> releasedAs_; // a shortcut released during the start: "Tap" or "Hold"
};

} // namespace korvel
