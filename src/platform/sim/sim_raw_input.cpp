#include "platform/sim/sim_raw_input.h"

#include <algorithm>
#include <vector>

namespace korvel {

namespace {
class SimRawInputMonitor;
}

struct SimRawInput::State {
    std::vector<SimRawInputMonitor*> running;
    QString refusal;
    bool secure = false;
};

namespace {

class SimRawInputMonitor final : public RawInputMonitor {
public:
    explicit SimRawInputMonitor(std::weak_ptr<SimRawInput::State> desktop) : desktop_(std::move(desktop)) {}
    ~SimRawInputMonitor() override { stop(); }

    bool start(Handler handler) override
    {
        if (running_)
            return true;
        auto desktop = desktop_.lock();
        if (!desktop) {
            error_ = QStringLiteral("the desktop is gone");
            return false;
        }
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
        if (auto desktop = desktop_.lock())
            std::erase(desktop->running, this);
    }

    bool isRunning() const override { return running_; }
    QString error() const override { return error_; }
    bool secureInputActive() const override
    {
        auto desktop = desktop_.lock();
        return desktop && desktop->secure;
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
void SimRawInput::setSecureInput(bool on) { state_->secure = on; }

void SimRawInput::send(const RawInputEvent& event)
{
    // A handler may stop its monitor (or another one) while the event goes round.
    const std::vector<SimRawInputMonitor*> targets = state_->running;
    for (SimRawInputMonitor* monitor : targets) {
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
