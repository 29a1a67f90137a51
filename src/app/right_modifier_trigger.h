#pragma once

#include "engine/async/main_executor.h"
#include "platform/clock.h"
#include "platform/key_codes.h"
#include "platform/raw_input_monitor.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace korvel {

// Turns one right-hand modifier key pressed on its own into four events: a tap, the start of a
// hold, the end of a hold, and the cancelling of a hold by other input (a key, a click, a scroll).
// It knows nothing of dictation. Everything runs on the main thread.
class RightModifierTrigger {
public:
    // A release sooner than this after the press is a tap; the hold begins when it has passed.
    static constexpr std::chrono::milliseconds holdThreshold{250};

    // `others`: modifiers that, already down as the key goes down, make the press not alone.
    RightModifierTrigger(RawKey key, ModifierFlags others, std::unique_ptr<RawInputMonitor> monitor,
                         MainExecutor& main, const Clock& clock);
    ~RightModifierTrigger();
    RightModifierTrigger(const RightModifierTrigger&) = delete;
    RightModifierTrigger& operator=(const RightModifierTrigger&) = delete;

    // Right Alt (dictation): Shift, Ctrl or Super down make a press not alone; left Alt may be down.
    static std::unique_ptr<RightModifierTrigger> rightAlt(std::unique_ptr<RawInputMonitor> monitor,
                                                          MainExecutor& main, const Clock& clock);
    // Right Ctrl (command mode): Shift, Alt or Super down make a press not alone.
    static std::unique_ptr<RightModifierTrigger> rightControl(std::unique_ptr<RawInputMonitor> monitor,
                                                              MainExecutor& main, const Clock& clock);
    static constexpr ModifierFlags rightAltOthers = ModifierFlag::shift | ModifierFlag::control | ModifierFlag::command;
    static constexpr ModifierFlags rightControlOthers = ModifierFlag::shift | ModifierFlag::option | ModifierFlag::command;

    // Each does nothing until set.
    std::function<void()> onTap;
    std::function<void()> onHoldStart;
    std::function<void()> onHoldEnd;
    std::function<void()> onCancelHold;
    // A lone press that was ignored because the keyboard is private (a password field, another
    // client's keyboard grab); once per press.
    std::function<void(SecureInput)> onSecureInput;
    // Asked at each lone press: true when the press can start nothing now (at most end what the
    // owner has running), so it counts even while the keyboard is private. Unset: it does not.
    std::function<bool()> countsWhilePrivate;

    // Starts watching; nothing when already running. isRunning() tells whether it could.
    void start();
    // Stops watching and forgets a press in progress, without any event.
    void stop();
    bool isRunning() const;
    // Why the last start failed; empty when it runs.
    QString error() const;

    RawKey key() const { return key_; }

private:
    void handle(const RawInputEvent& event);
    void pressed(bool alone);
    void released();
    void otherInput();
    void holdTimerFired();
    void reset();

    RawKey key_;
    ModifierFlags others_;
    std::unique_ptr<RawInputMonitor> monitor_;
    MainExecutor& main_;
    const Clock& clock_;

    std::optional<Clock::TimePoint> downAt_;
    bool chorded_ = false;
    bool holding_ = false;
    std::optional<MainExecutor::TimerId> holdTimer_;
};

} // namespace korvel
