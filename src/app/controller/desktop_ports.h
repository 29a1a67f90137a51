/*
 * Each adapter turns one piece of the application into an interface from ports.h, so the
 * controller can be given simulations instead. AppModelPort holds the model by reference, so the
 * model must outlive the port. The registrar and the trigger port own their HotKey and trigger and
 * destroy them with themselves.
 */
#pragma once

// The controller's ports over the application's own pieces: the application model with its
// history, the global shortcut and the right-modifier triggers.

#include "app/controller/ports.h"

#include <memory>

namespace korvel {

class AppModel;
class GlobalShortcut;
class HotKey;
class RightModifierTrigger;

class AppModelPort final : public ModelPort {
public:
    explicit AppModelPort(AppModel& model) : model_(model) {}

    void setModelState(const ModelState& state) override;
    ModelState llmState() const override;
    void setLlmState(const ModelState& state) override;
    void setRecording(bool recording) override;
    void setLevel(double level) override;
    void setAveragePassMs(double milliseconds) override;
    void setLastCleanupMs(double milliseconds) override;
    void setRightOptionActive(bool active) override;
    void setRightCommandActive(bool active) override;
    QString shortcutLabel() const override;
    void installOperations(std::function<bool(std::uint32_t, std::uint32_t)> applyShortcut,
                           std::function<void(bool)> applyRightOption,
                           std::function<void(bool)> applyRightCommand) override;
    void addHistory(const HistoryEntry& entry) override;
    void flushHistory() override;
    HistoryStore* historyStore() override;
    void refresh() override;

    // Gives the wrapped model to code that needs more than the port interface offers.
    AppModel& model() const { return model_; }

private:
    AppModel& model_;
};

// The one global shortcut through HotKey; every registration takes a fresh slot.
class HotKeyRegistrar final : public HotKeyPort {
public:
    using SlotFactory = std::function<std::unique_ptr<GlobalShortcut>()>;
    // An empty factory is accepted; every registration then fails with a reason.
    explicit HotKeyRegistrar(SlotFactory makeSlot);
    ~HotKeyRegistrar() override;

    bool registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, std::function<void()> pressed,
                        std::function<void()> released) override;
    QString label(std::uint32_t keyCode, std::uint32_t modifiers) const override;
    // Empty after a success, and also after a failure caused by another program holding the
    // combination.
    QString unavailableReason() const override { return unavailable_; }

    // Null until a registration succeeds, and again after any later failure.
    HotKey* hotKey() const { return hotKey_.get(); }

private:
    SlotFactory makeSlot_;
    // Owning pointer: resetting or replacing it releases the combination grabbed before.
    std::unique_ptr<HotKey> hotKey_;
    QString unavailable_;
};

class ModifierTriggerPort final : public TriggerPort {
public:
    explicit ModifierTriggerPort(std::unique_ptr<RightModifierTrigger> trigger);
    ~ModifierTriggerPort() override;

    void setCallbacks(Callbacks callbacks) override;
    void start() override;
    void stop() override;
    bool isRunning() const override;

    // Valid only when the port was constructed with a non-null trigger.
    RightModifierTrigger& trigger() const { return *trigger_; }

private:
    std::unique_ptr<RightModifierTrigger> trigger_;
};

} // namespace korvel
