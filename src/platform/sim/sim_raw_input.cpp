/*
 * Simulated raw input that shares one State: the desktop holds it by shared_ptr and each monitor
 * by weak_ptr, so a monitor that outlives the desktop cannot start and stops quietly. send() first
 * plays the focused application's lone-Alt menu logic. It then hands the event synchronously to
 * each monitor in the running list, in start order. Monitors join that list on a successful start
 * and leave it on stop or destruction.
 */
#include "platform/sim/sim_raw_input.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace korvel {

namespace {
class SimRawInputMonitor;
}

struct SimRawInput::State {
    std::vector<SimRawInputMonitor*> running;
    QString refusal;
    SecureInput secure = SecureInput::off;
    bool loneAltDown = false; // the focused application waits for the release to open its menu
    int menusOpened = 0;
    // Counted by maskLonePress, which also disarms a pending menu.
    int masks = 0;
};

namespace {

class SimRawInputMonitor final : public RawInputMonitor {
public:
    explicit SimRawInputMonitor(std::weak_ptr<SimRawInput::State> desktop) : desktop_(std::move(desktop)) {}
    ~SimRawInputMonitor() override { stop(); }

    bool start(Handler handler) override
    {
        // Starting a monitor that is already running succeeds again and keeps its old handler.
        if (running_)
            return true;
        auto desktop = desktop_.lock();
        if (!desktop) {
            error_ = QStringLiteral("the desktop is gone");
            return false;
        }
        // A refusal set by refuseStart fails the start and is reported by error(); with no refusal
        // the start succeeds and clears the old error.
        if (!desktop->refusal.isEmpty()) {
            error_ = desktop->refusal;
            return false;
        }
        error_.clear();
        handler_ = std::move(handler);
        running_ = true;
        desktop->running.push_back(this);
        return true;
    }

    void stop() override
    {
        if (!running_)
            return;
        running_ = false;
        handler_ = nullptr;
        // Once the desktop is gone there is no list to leave.
        if (auto desktop = desktop_.lock())
            std::erase(desktop->running, this);
    }

    bool isRunning() const override { return running_; }
    QString error() const override { return error_; }
    SecureInput secureInput() override
    {
        auto desktop = desktop_.lock();
        // A monitor whose desktop is gone reports no secure input.
        return desktop ? desktop->secure : SecureInput::off;
    }

    void maskLonePress(RawKey) override
    {
        if (auto desktop = desktop_.lock()) {
            ++desktop->masks;
            desktop->loneAltDown = false;
        }
    }

    void deliver(const RawInputEvent& event)
    {
        if (handler_)
            handler_(event);
    }

private:
    std::weak_ptr<SimRawInput::State> desktop_;
    Handler handler_;
    bool running_ = false;
    QString error_;
};

} // namespace

SimRawInput::SimRawInput() : state_(std::make_shared<State>()) {}
SimRawInput::~SimRawInput() = default;

std::unique_ptr<RawInputMonitor> SimRawInput::create()
{
    return std::make_unique<SimRawInputMonitor>(state_);
}

void SimRawInput::refuseStart(const QString& error) { state_->refusal = error; }
void SimRawInput::setSecureInput(SecureInput secure) { state_->secure = secure; }
int SimRawInput::menusOpened() const { return state_->menusOpened; }
int SimRawInput::masks() const { return state_->masks; }

void SimRawInput::send(const RawInputEvent& event)
{
    // The focused application's side: only Alt on its own arms the menu bar.
    const bool altKey = event.key == RawKey::rightAlt;
    if (event.kind == RawInputEvent::Kind::keyPress && altKey) {
        // Only right Alt counts here, and it arms the menu only when Alt alone is down after the
        // press: with Ctrl also down, modifiers is not option alone, so nothing is armed.
        state_->loneAltDown = event.modifiers == ModifierFlag::option;
    } else if (event.kind == RawInputEvent::Kind::keyRelease && altKey) {
        // Releasing an armed Alt opens the menu once and disarms it, so a second release opens
        // nothing.
        if (std::exchange(state_->loneAltDown, false))
            ++state_->menusOpened;
    } else {
        // Any other event, such as a letter, a click or a scroll, disarms the menu.
        state_->loneAltDown = false;
    }
    // A handler may stop its monitor (or another one) while the event goes round.
    const std::vector<SimRawInputMonitor*> targets = state_->running;
    for (SimRawInputMonitor* monitor : targets) {
        // A monitor stopped by an earlier handler is no longer in the list and is skipped.
        if (std::find(state_->running.begin(), state_->running.end(), monitor) != state_->running.end())
            monitor->deliver(event);
    }
}

void SimRawInput::keyPress(RawKey key, ModifierFlags modifiers, bool modifierKey)
{
    send({RawInputEvent::Kind::keyPress, key, modifierKey, modifiers, 0});
}

void SimRawInput::keyRelease(RawKey key, ModifierFlags modifiers, bool modifierKey)
{
    send({RawInputEvent::Kind::keyRelease, key, modifierKey, modifiers, 0});
}

void SimRawInput::letter()
{
    send({RawInputEvent::Kind::keyPress, RawKey::other, false, ModifierFlag::none, 0});
}

void SimRawInput::click() { send({RawInputEvent::Kind::buttonPress, RawKey::other, false, ModifierFlag::none, 1}); }
void SimRawInput::scroll() { send({RawInputEvent::Kind::scroll, RawKey::other, false, ModifierFlag::none, 4}); }

int SimRawInput::runningMonitors() const { return int(state_->running.size()); }

} // namespace korvel
