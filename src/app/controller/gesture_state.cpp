#include "app/controller/gesture_state.h"

#include "app/history_entry.h"

#include <utility>

namespace korvel {

namespace {

double secondsBetween(Clock::TimePoint from, Clock::TimePoint to)
{
    return std::chrono::duration<double>(to - from).count();
}

} // namespace

GestureState::GestureState() : gesture_(HistoryEntry::menuGesture) {}

bool GestureState::startBegun()
{
    // One start sequence at a time: a second request while the first waits is dropped.
    if (starting_)
        return false;
    starting_ = true;
    stopWhenStarted_ = false;
    cancelWhenStarted_ = false;
    releasedAs_.reset();
    return true;
}

QString GestureState::recordingBegan(const std::optional<QString>& asked)
{
    // The shortcut was let go while the start waited: its gesture is known now.
    if (releasedAs_)
        gesture_ = *releasedAs_;
    else if (asked)
        gesture_ = *asked;
    else
        gesture_ = downAt_ ? HistoryEntry::tapGesture : HistoryEntry::menuGesture;
    return gesture_;
}

GestureState::Pending GestureState::takePending()
{
    const bool cancel = std::exchange(cancelWhenStarted_, false);
    const bool stop = std::exchange(stopWhenStarted_, false);
    releasedAs_.reset();
    return cancel ? Pending::cancel : stop ? Pending::stop : Pending::none;
}

void GestureState::startFailed()
{
    endHold();
    pressStarted_ = false;
}

void GestureState::startEnded() { starting_ = false; }

void GestureState::stopWhenStarted()
{
    if (starting_)
        stopWhenStarted_ = true;
}

GestureState::Press GestureState::shortcutPressed(const Clock& clock, bool idle,
                                                  const std::function<bool()>& privateKeyboard)
{
    if (downAt_)
        return Press::ignored;
    // Only a press that would start a recording needs the keyboard asked about.
    const bool starts = idle && !starting_;
    if (starts && privateKeyboard())
        return Press::refused;
    downAt_ = clock.now();
    held_ = Key::shortcut;
    pressStarted_ = starts;
    return Press::toggles;
}

GestureState::Release GestureState::shortcutReleased(const Clock& clock, double holdSeconds,
                                                     const std::function<bool()>& privateKeyboard)
{
    if (!downAt_ || held_ != Key::shortcut)
        return Release::ignored;
    if (pressStarted_ && privateKeyboard()) {
        endHold();
        pressStarted_ = false;
        if (starting_) {
            cancelWhenStarted_ = true;
            return Release::cancelPrivateWhenStarted;
        }
        return Release::cancelPrivate;
    }
    const bool hold = secondsBetween(*downAt_, clock.now()) > holdSeconds;
    endHold();
    if (pressStarted_ && starting_) {
        // Let go before the recording began: decided now, applied once it has begun.
        // A tap keeps a stop already asked for (a quit during the start).
        releasedAs_ = hold ? HistoryEntry::holdGesture : HistoryEntry::tapGesture;
        stopWhenStarted_ = stopWhenStarted_ || hold;
        return Release::decidedWhileStarting;
    }
    if (!pressStarted_)
        return Release::other;
    gesture_ = hold ? HistoryEntry::holdGesture : HistoryEntry::tapGesture;
    return hold ? Release::hold : Release::tap;
}

bool GestureState::holdBegan(Key key, const Clock& clock, bool idle)
{
    if (!idle || starting_ || downAt_)
        return false;
    downAt_ = clock.now();
    pressStarted_ = true;
    held_ = key;
    return true;
}

GestureState::HoldEnd GestureState::holdEnded(Key key, bool commandMode)
{
    if (!pressStarted_ || !downAt_ || !actsOn(key, commandMode))
        return HoldEnd::ignored;
    gesture_ = HistoryEntry::holdGesture;
    return endPressHold(stopWhenStarted_);
}

GestureState::HoldEnd GestureState::holdCancelled(Key key, bool commandMode)
{
    // Only the recording this hold started; a stale flag from a shortcut press or a tap must
    // never cancel (and delete) a recording the hold did not begin.
    if (!pressStarted_ || !actsOn(key, commandMode))
        return HoldEnd::ignored;
    return endPressHold(cancelWhenStarted_);
}

GestureState::HoldEnd GestureState::endPressHold(bool& whenStarted)
{
    endHold();
    pressStarted_ = false;
    if (!starting_)
        return HoldEnd::now;
    whenStarted = true;
    return HoldEnd::whenStarted;
}

void GestureState::endHold()
{
    downAt_.reset();
    held_ = Key::none;
}

bool GestureState::actsOn(Key key, bool commandMode) const
{
    if (held_ != key)
        return false;
    return key != Key::rightCommand || commandMode || starting_;
}

} // namespace korvel
