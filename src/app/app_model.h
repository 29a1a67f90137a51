#pragma once

#include "app/command_center_pane.h"
#include "app/model_state.h"
#include "commands/voice_command_lookups.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace korvel {

class AudioDevices;
class HistoryStore;
class MainExecutor;
class Microphone;
class UserDefaults;

// The observable state shared by the dictation controller, the tray and the Command Center. Every
// property has a change signal that fires once per real change, and changed() follows each of them.
// Main thread only.
class AppModel : public QObject {
    Q_OBJECT
public:
    using ModelState = korvel::ModelState;

    // The platform services the model reads; an empty member means the system's own.
    struct Services {
        std::shared_ptr<Microphone> microphone;    // reachable counts as microphone permission
        std::shared_ptr<AudioDevices> audioDevices; // the default input's name
        std::function<bool()> typingTrusted;       // an X display with XTEST
        UserDefaults* defaults = nullptr;          // the shortcut keys; the standard defaults when null
        QString historyFile;                       // the history file; the support folder's when empty
        // What the history's rebuild from the debug log renders the logged words with.
        VoiceCommands::Lookups lookups;
        // Starts a detached process; answers whether it started (restart()).
        std::function<bool(const QString& program, const QStringList& arguments)> startDetached;
        std::function<void()> terminate; // ends the application (restart())
        // The main thread's queue: the refresh timer and the windows' timers run on it. None: no
        // refresh timer, and a window makes one of its own.
        MainExecutor* main = nullptr;
    };

    static constexpr const char* noMicrophone = "No microphone";
    static constexpr const char* commandCenterTitle = "korvel";
    static constexpr int refreshIntervalMs = 1000;

    // Creates the store and loads the history, refreshes once and starts the 1 s refresh timer on
    // the services' main executor (no timer when there is none).
    explicit AppModel(QObject* parent = nullptr);
    explicit AppModel(Services services, QObject* parent = nullptr);
    ~AppModel() override;

    HistoryStore& history() const { return *history_; }
    // The main executor the model was given; null when none was.
    MainExecutor* mainExecutor() const { return services_.main; }

    // Installed by the controller at launch. applyShortcut(keyCode, modifiers) registers the new
    // shortcut (the stored one again on failure) and answers whether the new one took; the switches
    // turn the right-modifier triggers on or off. Until then applyShortcut answers false and the
    // switches do nothing.
    std::function<bool(std::uint32_t keyCode, std::uint32_t modifiers)> applyShortcut;
    std::function<void(bool on)> applyRightOption;
    std::function<void(bool on)> applyRightCommand;
    // Shows the Command Center (installed by whoever hosts the window); used where the system would
    // open a settings panel that Linux lacks.
    std::function<void()> showCommandCenter;

    // Re-reads the microphone, the typing trust and the input device's name.
    void refresh();
    // Asks for the microphone (there is no prompt on Linux: the sound server is asked again); when
    // it was refused, logs what to do and shows the Status pane.
    void grantMicrophone();
    // Linux has no prompt and no settings panel for typing: logs what to do and shows the Status pane.
    void grantAccessibility();
    // Runs `/bin/sh -c 'sleep 1; exec "$0"' <this executable>` detached, then ends the application.
    void restart();
    // Tries a new global shortcut: on success clears the conflict, stores "hotKeyCode" and
    // "hotKeyModifiers" and updates the label; on failure only sets the conflict.
    void setShortcut(std::uint32_t keyCode, std::uint32_t modifiers);

    // The refresh timer's tick: refresh() when the first visible window titled exactly "korvel"
    // exists, nothing otherwise.
    void refreshIfCommandCenterShown();
    // The arguments restart() gives /bin/sh: the path is $0, never part of the script.
    static QStringList restartArguments(const QString& executable);

    ModelState modelState() const { return modelState_; }
    bool micAuthorized() const { return micAuthorized_; }
    bool micDenied() const { return micDenied_; }
    bool axTrusted() const { return axTrusted_; }
    QString inputDevice() const { return inputDevice_; }
    QString micMode() const { return micMode_; }
    bool isRecording() const { return isRecording_; }
    double level() const { return level_; }
    std::optional<double> averagePassMs() const { return averagePassMs_; }
    QString shortcutLabel() const { return shortcutLabel_; }
    bool shortcutConflict() const { return shortcutConflict_; }
    std::optional<CommandCenterView::Pane> pane() const { return pane_; }
    ModelState llmState() const { return llmState_; }
    std::optional<double> lastCleanupMs() const { return lastCleanupMs_; }
    bool rightOptionActive() const { return rightOptionActive_; }
    bool rightCommandActive() const { return rightCommandActive_; }
    // Why the history or the settings cannot be saved, while that lasts (the stores keep trying).
    std::optional<QString> historySaveProblem() const;
    std::optional<QString> settingsSaveProblem() const { return settingsSaveProblem_; }
    // What the user must know about Korvel's files beyond saving: a home folder Korvel cannot
    // keep them in, history entries set aside at the load. One line each; empty when nothing.
    QStringList fileNotices() const;
    // Why the shortcut, the triggers and typing cannot work fully in this desktop session; empty
    // when nothing stands in their way.
    QString sessionWarning() const { return sessionWarning_; }

    void setModelState(const ModelState& state);
    void setMicAuthorized(bool value);
    void setMicDenied(bool value);
    void setAxTrusted(bool value);
    void setInputDevice(const QString& value);
    void setMicMode(const QString& value);
    void setIsRecording(bool value);
    void setLevel(double value); // clamped to 0...1
    void setAveragePassMs(std::optional<double> value);
    void setShortcutLabel(const QString& value);
    void setShortcutConflict(bool value);
    void setPane(std::optional<CommandCenterView::Pane> value);
    void setLlmState(const ModelState& state);
    void setLastCleanupMs(std::optional<double> value);
    void setRightOptionActive(bool value);
    void setRightCommandActive(bool value);
    void setSessionWarning(const QString& value);

signals:
    void modelStateChanged();
    void micAuthorizedChanged();
    void micDeniedChanged();
    void axTrustedChanged();
    void inputDeviceChanged();
    void micModeChanged();
    void isRecordingChanged();
    void levelChanged();
    void averagePassMsChanged();
    void shortcutLabelChanged();
    void shortcutConflictChanged();
    void paneChanged();
    void llmStateChanged();
    void lastCleanupMsChanged();
    void rightOptionActiveChanged();
    void rightCommandActiveChanged();
    // historySaveProblem(), settingsSaveProblem() or fileNotices() changed.
    void saveProblemsChanged();
    void sessionWarningChanged();
    // After any of the signals above.
    void changed();

private:
    // Stores a new value and announces it; an equal value changes and signals nothing.
    template <typename T>
    void update(T& member, const T& value, void (AppModel::*signal)())
    {
        if (member == value)
            return;
        member = value;
        emit(this->*signal)();
        emit changed();
    }
    void scheduleRefresh();
    UserDefaults& defaults() const;

    Services services_;
    std::unique_ptr<HistoryStore> history_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true); // the timer holds the model weakly
    std::uint64_t timer_ = 0;

    ModelState modelState_ = ModelState::loading();
    bool micAuthorized_ = false;
    bool micDenied_ = false;
    bool axTrusted_ = false;
    QString inputDevice_ = QStringLiteral("—");
    QString micMode_ = QStringLiteral("—");
    bool isRecording_ = false;
    QString sessionWarning_;
    double level_ = 0;
    std::optional<double> averagePassMs_;
    QString shortcutLabel_;
    bool shortcutConflict_ = false;
    std::optional<CommandCenterView::Pane> pane_ = CommandCenterView::Pane::status;
    ModelState llmState_ = ModelState::loading();
    std::optional<double> lastCleanupMs_;
    bool rightOptionActive_ = false;
    bool rightCommandActive_ = false;
    std::optional<QString> settingsSaveProblem_;
    std::optional<QString> homeProblem_;
    int settingsListener_ = 0;
};

} // namespace korvel
