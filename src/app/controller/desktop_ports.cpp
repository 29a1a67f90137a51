/*
 * These adapters forward the controller's port calls to the application's model, shortcut and
 * modifier triggers. AppModelPort passes most calls straight to AppModel, but it rounds history
 * dates to whole UTC seconds and stores the controller's three operations in the model's members.
 * HotKeyRegistrar lets go of the current HotKey before each registration and asks its factory for
 * a new slot every time. It keeps a failure reason only when the combination is not held by
 * another program. ModifierTriggerPort copies the controller's callbacks onto the
 * RightModifierTrigger it owns and forwards start, stop and isRunning to it.
 */
#include "app/controller/desktop_ports.h"

#include "app/app_model.h"
#include "app/history_entry.h"
#include "app/history_store.h"
#include "app/hot_key.h"
#include "app/right_modifier_trigger.h"
#include "platform/global_shortcut.h"

namespace korvel {

void AppModelPort::setModelState(const ModelState& state) { model_.setModelState(state); }

ModelState AppModelPort::llmState() const { return model_.llmState(); }

void AppModelPort::setLlmState(const ModelState& state) { model_.setLlmState(state); }
void AppModelPort::setRecording(bool recording) { model_.setIsRecording(recording); }
void AppModelPort::setLevel(double level) { model_.setLevel(level); }
void AppModelPort::setAveragePassMs(double milliseconds) { model_.setAveragePassMs(milliseconds); }
void AppModelPort::setLastCleanupMs(double milliseconds) { model_.setLastCleanupMs(milliseconds); }
void AppModelPort::setRightOptionActive(bool active) { model_.setRightOptionActive(active); }
void AppModelPort::setRightCommandActive(bool active) { model_.setRightCommandActive(active); }
QString AppModelPort::shortcutLabel() const { return model_.shortcutLabel(); }

void AppModelPort::installOperations(std::function<bool(std::uint32_t, std::uint32_t)> applyShortcut,
                                     std::function<void(bool)> applyRightOption,
                                     std::function<void(bool)> applyRightCommand)
{
    // Each call replaces all three operations held before; an empty function given here leaves
    // that operation empty in the model.
    model_.applyShortcut = std::move(applyShortcut);
    model_.applyRightOption = std::move(applyRightOption);
    model_.applyRightCommand = std::move(applyRightCommand);
}

void AppModelPort::flushHistory() { model_.history().flush(); }

void AppModelPort::addHistory(const HistoryEntry& entry)
{
    // Copied so that the caller's entry keeps its exact time.
    HistoryEntry kept = entry;
    // The history keeps whole seconds in UTC.
    QDateTime date = entry.date.toUTC();
    // Drops the milliseconds: 12:34:56.789 becomes 12:34:56, and the UTC date from the conversion
    // is kept.
    date.setTime(QTime(date.time().hour(), date.time().minute(), date.time().second()));
    kept.date = date;
    model_.history().insert(kept);
}

// Points into the model itself, so it stays valid only as long as the model does.
HistoryStore* AppModelPort::historyStore() { return &model_.history(); }

void AppModelPort::refresh() { model_.refresh(); }

HotKeyRegistrar::HotKeyRegistrar(SlotFactory makeSlot) : makeSlot_(std::move(makeSlot)) {}
HotKeyRegistrar::~HotKeyRegistrar() = default;

bool HotKeyRegistrar::registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, std::function<void()> pressed,
                                     std::function<void()> released)
{
    hotKey_.reset(); // the old combination goes before the new one is grabbed
    // Cleared first so that a success leaves no stale reason behind.
    unavailable_.clear();
    // With no factory nothing can be grabbed, and the failure says so at once.
    if (!makeSlot_) {
        unavailable_ = QStringLiteral("no shortcut service");
        return false;
    }
    QString reason;
    bool heldElsewhere = false;
    hotKey_ = HotKey::registerHotKey(makeSlot_(), keyCode, modifiers, std::move(pressed), std::move(released), &reason,
                                     &heldElsewhere);
    // A combination held by another program leaves the reason empty. After any failure there is no
    // shortcut at all, because the old one was dropped above.
    if (!hotKey_ && !heldElsewhere)
        unavailable_ = reason;
    return hotKey_ != nullptr;
}

QString HotKeyRegistrar::label(std::uint32_t keyCode, std::uint32_t modifiers) const
{
    return HotKey::label(keyCode, modifiers);
}

ModifierTriggerPort::ModifierTriggerPort(std::unique_ptr<RightModifierTrigger> trigger) : trigger_(std::move(trigger)) {}
ModifierTriggerPort::~ModifierTriggerPort() = default;

void ModifierTriggerPort::setCallbacks(Callbacks callbacks)
{
    // All six callbacks are replaced together, so a callback left empty in `callbacks` is also
    // cleared on the trigger.
    trigger_->onTap = std::move(callbacks.onTap);
    trigger_->onHoldStart = std::move(callbacks.onHoldStart);
    trigger_->onHoldEnd = std::move(callbacks.onHoldEnd);
    trigger_->onCancelHold = std::move(callbacks.onCancelHold);
    trigger_->onSecureInput = std::move(callbacks.onSecureInput);
    trigger_->countsWhilePrivate = std::move(callbacks.countsWhilePrivate);
}

// The trigger is used without a null check, so the port must be built with a real trigger.
void ModifierTriggerPort::start() { trigger_->start(); }
void ModifierTriggerPort::stop() { trigger_->stop(); }
bool ModifierTriggerPort::isRunning() const { return trigger_->isRunning(); }

} // namespace korvel
