#pragma once

// The narrow views the dictation controller has of the pieces around it that live elsewhere:
// the application model with its history, the global shortcut and the right-modifier triggers.
// The default launch adapts the real ones; tests use the recording ones in controller/sim/.

#include "app/history_entry.h"
#include "app/model_state.h"
#include "platform/secure_input.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace korvel {

// The frontmost application when a recording starts.
struct FrontmostApp {
    QString name;     // localized display name; empty when unknown
    QString bundleId; // the desktop file id on Linux; empty when unknown
};

// The observable application model as the controller writes it.
class HistoryStore;

class ModelPort {
public:
    virtual ~ModelPort() = default;

    virtual void setModelState(const ModelState& state) = 0;
    virtual ModelState llmState() const = 0;
    virtual void setLlmState(const ModelState& state) = 0;
    virtual void setRecording(bool recording) = 0;
    virtual void setLevel(double level) = 0;
    virtual void setAveragePassMs(double milliseconds) = 0;
    virtual void setLastCleanupMs(double milliseconds) = 0;
    virtual void setRightOptionActive(bool active) = 0;
    virtual void setRightCommandActive(bool active) = 0;
    virtual QString shortcutLabel() const = 0;
    // The operations the Settings pane reaches through the model.
    virtual void installOperations(std::function<bool(std::uint32_t keyCode, std::uint32_t modifiers)> applyShortcut,
                                   std::function<void(bool)> applyRightOption,
                                   std::function<void(bool)> applyRightCommand) = 0;
    // Inserts at the front of the history (dated in UTC to the whole second) and saves it.
    virtual void addHistory(const HistoryEntry& entry) = 0;
    // Waits until the history's newest entries have been written (the process is about to end
    // without unwinding, so nothing later would wait for them).
    virtual void flushHistory() {}
    // The history itself, for recordings recovered after a crash: their entries are made at
    // launch and get their words later. None where there is no history store.
    virtual HistoryStore* historyStore() { return nullptr; }
    // Re-reads permissions and the microphone (before the Command Center shows).
    virtual void refresh() = 0;
};

// The one global shortcut.
class HotKeyPort {
public:
    virtual ~HotKeyPort() = default;
    // Replaces the registered shortcut; false when another application holds it (the old one is
    // then gone too, as with the desktop's own grab).
    virtual bool registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, std::function<void()> pressed,
                                std::function<void()> released) = 0;
    virtual QString label(std::uint32_t keyCode, std::uint32_t modifiers) const = 0;
    // Why the last registration failed when no other application holds the combination (no
    // display, a key this keyboard lacks); empty after a success or a conflict.
    virtual QString unavailableReason() const { return {}; }
};

// A right-modifier key pressed alone: tap, hold, release, or another input during the hold.
class TriggerPort {
public:
    struct Callbacks {
        std::function<void()> onTap;
        std::function<void()> onHoldStart;
        std::function<void()> onHoldEnd;
        std::function<void()> onCancelHold;
        // A lone press ignored because the keyboard is private (a password field, a prompt's grab).
        std::function<void(SecureInput)> onSecureInput;
        // Whether a lone press counts even while the keyboard is private (it can start nothing
        // now, at most end the recording that runs).
        std::function<bool()> countsWhilePrivate;
    };

    virtual ~TriggerPort() = default;
    virtual void setCallbacks(Callbacks callbacks) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
};

} // namespace korvel
