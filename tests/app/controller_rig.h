#pragma once

// A whole dictation controller on the simulated desktop, for scenario tests: virtual time on the
// manual main executor, a simulated microphone fed with real speech, a scripted recognizer that
// hears the words a test says at given times, a scripted text model, the simulated text field,
// clipboard, tray and pill, the real application model with its history file, the real shortcut
// and right-modifier triggers over simulated desktop services.

#include "app/app_model.h"
#include "app/controller/app_delegate.h"
#include "app/controller/desktop_ports.h"
#include "app/hot_key.h"
#include "app/history_entry.h"
#include "app/sim/sim_status_item.h"
#include "app/sim/sim_word_pill.h"
#include "engine/async/manual_main_executor.h"
#include "platform/sim/sim_audio_devices.h"
#include "platform/sim/sim_clipboard.h"
#include "platform/sim/sim_microphone.h"
#include "platform/sim/sim_modifier_state.h"
#include "platform/sim/sim_raw_input.h"
#include "platform/sim/sim_shortcut_desktop.h"
#include "platform/sim/sim_text_field.h"
#include "tests/support/log_lines.h"
#include "tests/support/scripted_speech_recognizer.h"
#include "tests/support/scripted_text_generator.h"

#include <QJsonValue>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace korvel::testing {

// Virtual time shared by the main executor's timers and the typing pauses.
class ExecutorClock final : public Clock {
public:
    explicit ExecutorClock(ManualMainExecutor& main) : main_(main) {}
    TimePoint now() const override;
    void sleep(Duration duration) override;

private:
    ManualMainExecutor& main_;
    std::atomic<std::int64_t> slept_{0};
};

class ControllerRig {
public:
    struct Said {
        QString word;
        double start = 0;
        double end = 0;
    };

    // Settings that differ from the defaults, applied before the controller is made.
    explicit ControllerRig(const QJsonObject& settings = {});
    ~ControllerRig();

    // Launch and wait until the speech model has loaded.
    void launch();
    // Runs the main queue until nothing waits for work on another thread.
    void settle();
    // Lets virtual time pass in 50 ms steps, the microphone delivering audio meanwhile.
    void run(double seconds);
    // Words the user says, at seconds from the start of the recording; each 0.3 s long, 0.4 s apart.
    void say(const QString& sentence, double start);
    // While held, recognition passes wait (a pass left pending).
    void holdPasses(bool held);
    // Forgets what was said (before the next recording, whose times start at 0 again).
    void forget();
    // Seconds of audio recorded so far.
    double recorded() const;

    // Gestures.
    void menuToggle() { delegate->toggleRecording(); settle(); }
    // While the shortcut is held, its keyboard grab lasts (see SimTextField::keyboardGrabbed).
    // `whileStarting` runs once the press is handled, before the start sequence goes on (the
    // sound server's answer arrives after it).
    void pressShortcut(const std::function<void()>& whileStarting = {});
    void releaseShortcut();

    // The window with the keyboard focus from now on, as the desktop's active window tells it
    // (nullopt: a desktop that cannot tell, which leaves the field its focus). Unless `seen`: the
    // window closed right after the controller's last look, and the active window still names
    // the one before.
    void focus(std::optional<quint64> window, bool seen = true);

    QStringList log() const { return lines.messages(); }
    bool logged(const QString& line) const { return log().contains(line); }
    QStringList loggedStartingWith(const QString& prefix) const;
    QList<HistoryEntry> history() const;

    ManualMainExecutor main;
    ExecutorClock clock{main};
    SimTextField field;
    SimModifierState modifiers{clock};
    std::shared_ptr<SimMicrophone> microphone = std::make_shared<SimMicrophone>();
    std::shared_ptr<SimAudioDevices> audioDevices = std::make_shared<SimAudioDevices>();
    std::shared_ptr<ScriptedSpeechRecognizer> recognizer;
    std::shared_ptr<ScriptedTextGenerator> generator = std::make_shared<ScriptedTextGenerator>();
    SimClipboard clipboard;
    SimStatusItem statusItem;
    SimWordPill pill;
    SimShortcutDesktop shortcuts;
    SimRawInput rightAltKeys;
    SimRawInput rightControlKeys;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<AppModelPort> modelPort;
    std::unique_ptr<HotKeyRegistrar> hotKeys;
    std::unique_ptr<ModifierTriggerPort> rightOption;
    std::unique_ptr<ModifierTriggerPort> rightCommand;
    std::unique_ptr<AppDelegate> delegate;

    bool trusted = true;
    FrontmostApp front{"Text Editor", "org.gnome.TextEditor"};
    std::optional<quint64> focusedWindow = 1; // the field's window has the focus
    // What the voice commands find (nothing, and the system word list, unless a test sets them).
    VoiceCommands::Lookups lookups;
    QList<VoiceCommands::OpenTarget> opened;
    QList<VoiceCommands::TabAction> browsed;
    // When set, the browser's answer to an action (recorded in `browsed` first).
    std::function<Task<QString>(const VoiceCommands::TabAction&)> browser;
    int commandCenterShown = 0;
    int quits = 0; // times the controller asked the application to quit
    bool withGate = false;   // a voice-activity gate that hears speech wherever a word is said
    bool silent = false;     // the microphone delivers nothing
    std::atomic<bool> failNextPass{false};
    QString historyFile;
    LogLines lines;

private:
    std::vector<RecognizedWord> hear(std::size_t length);
    float probability(std::int64_t chunkEnd) const;

    mutable std::mutex mutex_;
    std::condition_variable passesReleased_;
    bool passesHeld_ = false;
    std::vector<Said> said_;
    std::vector<float> speech_;
    std::size_t speechAt_ = 0;
};

} // namespace korvel::testing
