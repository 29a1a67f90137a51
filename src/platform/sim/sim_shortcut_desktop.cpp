/*
 * Simulates a desktop shortcut service for tests: the desktop and every slot from create() share
 * one State, the slots through weak pointers, so a slot that outlives the desktop fails its grabs
 * and releases harmlessly. A grab succeeds only when no refusal is set and neither another
 * application nor another slot holds the combination. A successful grab records the slot in ours,
 * which press() and release() consult to run that slot's callbacks. Each grab made while the
 * desktop exists counts toward grabAttempts, refused ones included.
 */
#include "platform/sim/sim_shortcut_desktop.h"

#include <map>
#include <optional>

namespace korvel {

namespace {
// Declared ahead so State can point at slots before the class is defined.
class SimGlobalShortcut;
}

// Shared through state_; ours maps each grabbed combination to the one slot holding it, and a
// non-empty refusal fails every grab.
struct SimShortcutDesktop::State {
    std::set<Combination> elsewhere;
    std::map<Combination, SimGlobalShortcut*> ours;
    QString refusal;
    int attempts = 0;
};

namespace {

class SimGlobalShortcut final : public GlobalShortcut {
public:
    explicit SimGlobalShortcut(std::weak_ptr<SimShortcutDesktop::State> desktop) : desktop_(std::move(desktop)) {}
    // Destroying a slot gives up its combination, so press() never reaches a destroyed slot
    // through ours.
    ~SimGlobalShortcut() override { release(); }

    bool grab(std::uint16_t keyCode, ModifierFlags modifiers) override
    {
        // A slot holds at most one combination: the old one is given up first, even when the new
        // grab then fails, and regrabbing the same combination is not seen as a conflict with
        // itself.
        release();
        heldElsewhere_ = false;
        auto desktop = desktop_.lock();
        if (!desktop) {
            error_ = QStringLiteral("the desktop is gone");
            return false;
        }
        ++desktop->attempts;
        const SimShortcutDesktop::Combination combination{keyCode, modifiers};
        if (!desktop->refusal.isEmpty()) {
            error_ = desktop->refusal;
            return false;
        }
        // A combination held by a different slot of ours is reported just as one held by another
        // application, with heldElsewhere() true.
        if (desktop->elsewhere.count(combination) || desktop->ours.count(combination)) {
            error_ = QStringLiteral("another application holds this combination");
            heldElsewhere_ = true;
            return false;
        }
        desktop->ours[combination] = this;
        held_ = combination;
        error_.clear();
        return true;
    }

    // Does nothing when nothing is held; with the desktop gone there is no map to erase from, so
    // only the slot's own record is cleared.
    void release() override
    {
        if (!held_)
            return;
        if (auto desktop = desktop_.lock())
            desktop->ours.erase(*held_);
        held_.reset();
    }

    bool isGrabbed() const override { return held_.has_value(); }
    QString error() const override { return error_; }
    bool heldElsewhere() const override { return heldElsewhere_; }

private:
    std::weak_ptr<SimShortcutDesktop::State> desktop_;
    std::optional<SimShortcutDesktop::Combination> held_;
    QString error_;
    bool heldElsewhere_ = false;
};

} // namespace

SimShortcutDesktop::SimShortcutDesktop() : state_(std::make_shared<State>()) {}
SimShortcutDesktop::~SimShortcutDesktop() = default;

std::unique_ptr<GlobalShortcut> SimShortcutDesktop::create()
{
    return std::make_unique<SimGlobalShortcut>(state_);
}

void SimShortcutDesktop::holdElsewhere(std::uint16_t keyCode, ModifierFlags modifiers)
{
    // A set: holding a combination twice is the same as once, and releaseElsewhere of one not held
    // does nothing.
    state_->elsewhere.insert({keyCode, modifiers});
}

void SimShortcutDesktop::releaseElsewhere(std::uint16_t keyCode, ModifierFlags modifiers)
{
    state_->elsewhere.erase({keyCode, modifiers});
}

void SimShortcutDesktop::refuseAll(const QString& error) { state_->refusal = error; }

bool SimShortcutDesktop::press(std::uint16_t keyCode, ModifierFlags modifiers) { return deliver(keyCode, modifiers, true); }

bool SimShortcutDesktop::release(std::uint16_t keyCode, ModifierFlags modifiers)
{
    return deliver(keyCode, modifiers, false);
}

bool SimShortcutDesktop::deliver(std::uint16_t keyCode, ModifierFlags modifiers, bool press)
{
    // Returns false for combinations no slot of ours holds, including those held only elsewhere.
    auto it = state_->ours.find({keyCode, modifiers});
    if (it == state_->ours.end())
        return false;
    // A copy: the action may release the slot that holds it.
    if (const auto action = press ? it->second->onPress : it->second->onRelease)
        action();
    return true;
}

std::vector<SimShortcutDesktop::Combination> SimShortcutDesktop::grabbed() const
{
    std::vector<Combination> result;
    // Map order, so the list comes sorted by key code, then by modifiers.
    for (const auto& [combination, slot] : state_->ours)
        result.push_back(combination);
    return result;
}

int SimShortcutDesktop::grabAttempts() const { return state_->attempts; }

} // namespace korvel
