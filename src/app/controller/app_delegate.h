#pragma once

#include "app/controller/controller_platform.h"
#include "app/controller/delegate_state.h"
#include "commands/rewriter.h"
#include "commands/voice_command_types.h"
#include "engine/async/task.h"
#include "engine/recorder.h"
#include "engine/spelling_fix.h"
#include "engine/transcriber.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace korvel {

// The one object that owns each dictation from start to end: the tray's state, the model
// loading, the gestures, the live loop, the stop sequence with its delivery, and command mode.
// Main thread only. Each concern lives in a file of its own under app/controller/.
class AppDelegate {
public:
    using State = DelegateState::State;
    using Rendered = VoiceCommands::Rendered;

    enum class Deletion { selectionOrSentence, selection, word, everything };

    static constexpr double holdThreshold = 0.4;       // seconds a shortcut press must last to be a hold
    static constexpr std::int64_t minimumSamples = 1601; // shorter recordings are dropped
    static constexpr std::chrono::milliseconds passPause{250};
    static constexpr std::int64_t firstPassSamples = 8000;
    static constexpr std::int64_t keepBeforeWindow = 64000;
    static constexpr double noAudioTimeout = 5;
    static constexpr std::chrono::seconds idleCheck{60};
    static constexpr double idleReleaseSeconds = 900;

    explicit AppDelegate(ControllerPlatform platform);
    // Quitting while recording stops the recorder so its file is a valid WAV file (removed when
    // recordings are not kept).
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // --- Launch and tray (launch_and_tray.cpp), the models (speech_model_loading.cpp,
    //     text_model_loading.cpp) and the menu (menu_actions.cpp) ---
    void applicationDidFinishLaunching();
    // Shows the Command Center; false: nothing else to open.
    bool applicationShouldHandleReopen();
    void menuWillOpen();
    void refresh();
    Task<void> loadModel();
    Task<void> prepareRewriter();
    // One tick of the 60-second idle check of the text model.
    void rewriterIdleTick();
    void showCommandCenter();
    void copyLast();
    void grantAccess();
    // Quitting from the menu: see quitFor.
    void quit();
    // Quitting, from the menu or for a reason from outside (a signal's name): a dictation in
    // progress is finished first as a stop finishes it (its words delivered, its recording and
    // history entry kept), then the platform quits. Asked again meanwhile, it does nothing more.
    void quitFor(const QString& reason);
    // Called synchronously while the process exits under a dictation (the X server went away and
    // the toolkit exits): keeps its recording and a history entry with what was heard so far.
    void endAtExit();

    // --- Start, gestures and state machine (start_and_gestures.cpp) ---
    void toggleRecording();
    void startRecording(std::optional<QString> gesture, bool command);
    void stopRecording();
    // Ends a recording unkept; `why` is logged (by default: the modifier was used with a key).
    void cancelRecording(const QString& why = {});
    void hotKeyPressed();
    void hotKeyReleased();
    bool registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers);
    void setUpRightOption();
    void setUpRightCommand();
    void setRightOption(bool on);
    void setRightCommand(bool on);
    void rightOptionTap();
    void rightOptionHoldStart();
    void rightOptionHoldEnd();
    void rightOptionCancelHold();
    void rightCommandTap();
    void rightCommandHoldStart();
    void rightCommandHoldEnd();
    void rightCommandCancelHold();
    // A gesture ignored because the keyboard is private: the pill and the log say why.
    void secureInputRefused(SecureInput secure);
    // The focused element is a password field. With `settle`, an unreadable focus is read again
    // for a moment (a toolkit that hides its focus during the shortcut's grab shows it once the
    // grab ends).
    bool passwordFieldFocused(bool settle = false);

    // --- Live loop and field synchronisation (live_loop.cpp, field_sync.cpp) ---
    Task<void> liveLoop();
    Rendered liveRendered() const;
    void syncField(const Rendered& rendered);
    void syncField(const QString& text);
    // syncField() for the latest rendering through the segment's cache: when the field holds the
    // rendering before it, only what follows the text the two share is compared.
    void syncLiveField(const Rendered& rendered);
    // With the number of leading UTF-16 units the field's text and the new one are known to
    // share; true when the field's text is then exactly `text`, unit for unit.
    bool syncField(const Rendered& rendered, qsizetype same);
    bool syncField(const QString& text, qsizetype same);
    // What the segment types for a rendering, once its deletions of older text are carried out.
    QString segmentText(const Rendered& rendered) const;

    // --- Voice actions (voice_actions.cpp) ---
    Task<void> runSegmentAction(Rendered rendered);
    Task<void> perform(Rendered rendered);

    // --- Stop sequence and delivery (stop_and_delivery.cpp) ---
    Task<void> stopSequence();
    Task<Rendered> polish(Rendered rendered);
    // Carries out the open and browser actions of a final rendering of `words`, typing the words
    // before each, and returns the rendering of what is left to deliver.
    Task<Rendered> runFinalActions(Rendered rendered, QStringList words);
    void deliver(const QString& text, const Rendered& rendered, double audioSeconds, double elapsed);
    // The stop is over: a kept recording that no history entry names is no longer waited for.
    void settleSavedWav();

    // --- Command mode (command_mode.cpp) ---
    Task<void> runCommand(QString text, double audioSeconds);
    static std::optional<Deletion> deletion(const QString& phrase);
    static QString deletionName(Deletion deletion);
    bool rememberSpelling(const QString& word, const SpellingFix::Request& request, const QString& heardAs);

    // --- Observation (tests, the developer modes) ---
    const DelegateState& fields() const { return state_; }
    State state() const { return state_.state; }
    Recorder& recorder() { return *recorder_; }
    Transcriber& transcriber() { return *transcriber_; }
    Rewriter& rewriter() { return *rewriter_; }
    SpeechGate* speechGate() const { return speechGate_.get(); }
    // True while a start sequence, the live loop, a stop sequence or a model load runs.
    bool busy() const;
    // How many operations on other executors the controller is waiting for right now.
    int awaitingWork() const { return state_.awaiting; }

private:
    friend struct ControllerAccess;

    double secondsSince(Clock::TimePoint then) const;
    Clock::TimePoint now() const;
    QDateTime wallNow() const;
    bool typingTrusted() const;
    // True while a live recording's focus is still on the window it types into (always for an
    // on-release one, whose text goes where the focus is at the end, and when the desktop
    // cannot tell) and no password field has it; the first time it is not, says so and stays
    // false for the recording. Without `keysFollow` (a live pass with nothing to type) the
    // password field is not looked for: an application that hangs would stall every pass.
    bool inTypingWindow(bool keysFollow = true);
    // The focus is on the window a live recording types into (see inTypingWindow), naming it to
    // the typing path; no password check.
    bool focusInTypingWindow();
    // How dictated text starts where the caret stands.
    static VoiceCommands::StartCase startCase(const TextInserter::CursorContext& context);
    // Names the window the keys are for to the typing path (0: wherever the focus is), which
    // holds them back once the focus is elsewhere.
    void aimTyping(quint64 window);
    // Whether keys were held back since (or the window was lost before): the first time, says so
    // and typing ends for the recording.
    bool typingHeldBack();
    // Typing ends for the recording; `passwordField`: because a password field has the focus.
    void loseTypingWindow(bool passwordField = false);
    void report(const QString& line); // standard output and the debug log
    void hidePill();
    void spawnMain(Task<void> task);
    Task<void> startSequence(std::optional<QString> gesture, bool command);
    void resetSegment(const Rendered& rendered);
    void finishCommand();
    // Whether the window of the field command mode read at the start still has the focus; once
    // it has not, the edit is over for the recording. Names that window to the typing path.
    bool inCommandWindow();
    // Whether keys of the edit were held back (or the window was lost before).
    bool commandKeysHeldBack();
    // Presses `keys` in the field command mode read, if the focus is still in its window; whether
    // they all reached it.
    bool keysReachCommandWindow(const std::function<void()>& keys);
    // Presses `keys` in the field command mode read; false, with a log line and a flash, when the
    // focus is no longer in its window (or left it meanwhile).
    bool commandKeys(const QString& tail, const std::function<void()>& keys);
    // Puts `text` in place of the edit's target (a blank text deletes it); when the focus is no
    // longer in the field's window, the text goes to the clipboard instead, and false.
    bool replaceCommandTarget(bool selected, const QString& text, const QString& tail);
    void pressReturn();
    void addCommandHistory(const QString& trimmed, double audioSeconds);
    Task<void> idleRelease();
    // A callback that calls a handler while the delegate exists.
    std::function<void()> guarded(void (AppDelegate::*handler)());
    std::function<void(SecureInput)> secureInputHandler();
    // Whether a press of a right modifier can start no recording now (it can at most end the one
    // that runs), so that it counts while the keyboard is private.
    std::function<bool()> startsNothing();
    void beginHold(GestureState::Key key, bool command);
    void endHold(GestureState::Key key);
    void cancelHold(GestureState::Key key);
    void closeRecordingOnQuit();
    bool dictating() const;
    void quitWhenDone();
    // Puts the recordings a crash left unclosed into the history (at launch).
    void recoverRecordings();
    // Recognises the words of the history's recovered recordings (once the model is loaded).
    Task<void> recognisePending();
    void scheduleIdleCheck();
    void applyWhenStarted();
    void log(const QString& line); // the debug log only

    ControllerPlatform platform_;
    TextInserter typing_;
    DelegateState state_;
    std::unique_ptr<Transcriber> transcriber_;
    std::unique_ptr<Rewriter> rewriter_;
    std::unique_ptr<Recorder> recorder_;
    std::shared_ptr<SpeechGate> speechGate_;
    std::optional<JoinHandle<void>> unloading_; // the idle release's unload while it runs
    bool quitting_ = false;
    int running_ = 0; // main-thread tasks of the controller still running
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace korvel
