// Launch, the tray's state, the speech model and gate, the text model and its idle release,
// and the menu's own actions.
#include "app/controller/app_delegate.h"

#include "app/console.h"
#include "app/controller/controller_support.h"
#include "app/status_item.h"
#include "app/word_pill.h"
#include "engine/debug_log.h"
#include "engine/settings.h"
#include "platform/clipboard.h"
#include "platform/clock.h"
#include "platform/microphone.h"

#include <QFile>

#include <limits>

namespace korvel {

using ControllerSupport::setting;

// Builds the transcriber, the rewriter with the stored text-model name or the default, and the
// recorder. The three timestamps start at construction, so idle and silence checks measure from
// launch.
AppDelegate::AppDelegate(ControllerPlatform platform) : p_(std::move(platform))
{
    transcriber_ = std::make_unique<Transcriber>(2, p_.recognizer);
    const QString llm = UserDefaults::standard().stringValue(Settings::llmModelKey).value_or(Settings::defaultLlmModel);
    rewriter_ = std::make_unique<Rewriter>(llm, p_.generator);
    recorder_ = std::make_unique<Recorder>(p_.microphone, *p_.main, p_.wallClock);
    s_.recordingStartedAt = now();
    s_.lastWordAt = now();
    s_.rewriterUsedAt = now();
}

// The alive flag goes false first, so callbacks and timers holding a weak copy return without
// touching this object; then the idle timer and the live task are cancelled and any open recording
// is closed.
AppDelegate::~AppDelegate()
{
    *alive_ = false;
    if (s_.rewriterIdleTimer)
        p_.main->cancel(*s_.rewriterIdleTimer);
    if (s_.liveTask)
        s_.liveTask->cancel();
    closeRecordingOnQuit();
}

// Quitting mid-recording: the file is closed so it stays a valid WAV file, or removed when the
// recording would not have been kept.
void AppDelegate::closeRecordingOnQuit()
{
    // Returns at once when there is no recorder or it is not recording.
    if (!recorder_ || !recorder_->isRecording())
        return;
    const Recorder::Stopped stopped = recorder_->stop();
    // A file from stop() is removed when saving recordings is off or it has fewer than
    // minimumSamples samples; otherwise the debug log keeps it.
    if (stopped.file) {
        if (!setting(Settings::saveRecordingsKey) || stopped.count < minimumSamples)
            QFile::remove(*stopped.file);
        else
            DebugLog::keepRecording(*stopped.file);
    }
    log("Quit while recording; the recording was closed");
}

// Cancels the live task, closes any open recording, then asks the platform to quit.
void AppDelegate::quit()
{
    if (s_.liveTask)
        s_.liveTask->cancel();
    closeRecordingOnQuit();
    if (p_.quit)
        p_.quit();
}

Clock::TimePoint AppDelegate::now() const { return p_.clock->now(); }

// Fractional seconds on the injected clock: 250 ms ago gives 0.25.
double AppDelegate::secondsSince(Clock::TimePoint then) const
{
    return std::chrono::duration<double>(now() - then).count();
}

// Uses the system's UTC time when no wall clock was injected.
QDateTime AppDelegate::wallNow() const { return p_.wallClock ? p_.wallClock() : QDateTime::currentDateTimeUtc(); }

// False when the platform gives no trust check.
bool AppDelegate::typingTrusted() const { return p_.typingTrusted && p_.typingTrusted(); }

void AppDelegate::log(const QString& line) { DebugLog::write(line); }

// Prints to the console as well as writing the debug log.
void AppDelegate::report(const QString& line)
{
    Console::printLine(line);
    DebugLog::write(line);
}

void AppDelegate::hidePill() { p_.pill->hide(); }

// running_ counts the task until it finishes; the completion callback decrements only while the
// alive flag holds, so a task that ends after destruction leaves freed memory alone.
void AppDelegate::spawnMain(Task<void> task)
{
    ++running_;
    JoinHandle<void> handle = spawn(std::move(task), *p_.main);
    std::weak_ptr<bool> alive = alive_;
    handle.onDone([this, alive] {
        if (auto flag = alive.lock(); flag && *flag)
            --running_;
    });
}

// Busy while spawned tasks run, a start is under way, or the live task has not finished.
bool AppDelegate::busy() const
{
    return running_ > 0 || s_.starting || (s_.liveTask && !s_.liveTask->isDone());
}

void AppDelegate::applicationDidFinishLaunching()
{
    std::weak_ptr<bool> alive = alive_;
    p_.statusItem->create({guarded(&AppDelegate::toggleRecording), guarded(&AppDelegate::grantAccess),
                           guarded(&AppDelegate::copyLast), guarded(&AppDelegate::showCommandCenter),
                           guarded(&AppDelegate::quit), guarded(&AppDelegate::menuWillOpen)});

    // A stored shortcut that is no 32-bit value is no shortcut at all: the default one is used.
    qint64 code = UserDefaults::standard().integerValue(Settings::hotKeyCodeKey);
    qint64 modifiers = UserDefaults::standard().integerValue(Settings::hotKeyModifiersKey);
    constexpr qint64 top = std::numeric_limits<std::uint32_t>::max();
    // top is 4294967295; a stored code or modifier set outside 0 through top sends both back to
    // their defaults together, so a valid code never pairs with default modifiers.
    if (code < 0 || code > top || modifiers < 0 || modifiers > top) {
        code = Settings::defaults().value(Settings::hotKeyCodeKey).toInteger();
        modifiers = Settings::defaults().value(Settings::hotKeyModifiersKey).toInteger();
    }
    const QString label = p_.model->shortcutLabel();
    // On failure, the hotkey port's reason is reported when it gives one, else the generic
    // message.
    if (registerHotKey(std::uint32_t(code), std::uint32_t(modifiers)))
        log("Hotkey " + label + " registered");
    else if (const QString why = p_.hotKeys ? p_.hotKeys->unavailableReason() : QString(); !why.isEmpty())
        report("Couldn't register " + label + ": " + why + ". Use the menu instead.");
    else
        report("Couldn't register " + label + ": another app already uses it. Use the menu instead.");

    // A new shortcut that fails to register leaves the stored one registered again and answers
    // false; each operation does nothing once the delegate is gone.
    p_.model->installOperations(
        [this, alive](std::uint32_t keyCode, std::uint32_t mods) {
            auto flag = alive.lock();
            if (!flag || !*flag)
                return false;
            if (registerHotKey(keyCode, mods))
                return true;
            registerHotKey(std::uint32_t(UserDefaults::standard().integerValue(Settings::hotKeyCodeKey)),
                           std::uint32_t(UserDefaults::standard().integerValue(Settings::hotKeyModifiersKey)));
            return false;
        },
        [this, alive](bool on) {
            if (auto flag = alive.lock(); flag && *flag)
                setRightOption(on);
        },
        [this, alive](bool on) {
            if (auto flag = alive.lock(); flag && *flag)
                setRightCommand(on);
        });
    setUpRightOption();
    setUpRightCommand();

    MainExecutor* main = p_.main;
    ModelPort* model = p_.model;
    // Levels reach the model only through a post to the main executor, and are dropped after
    // destruction.
    recorder_->setOnLevel([main, model, alive](float level) {
        main->post([model, alive, level] {
            if (auto flag = alive.lock(); flag && *flag)
                model->setLevel(double(level));
        });
    });

    // The loading look is shown before the model load is spawned.
    s_.state = State::loading;
    refresh();
    spawnMain(loadModel());

    const bool trusted = typingTrusted();
    const bool microphone = p_.microphone && p_.microphone->isReachable();
    log(QString("Launched. Accessibility trusted: %1, microphone: %2 (3 = authorized)")
            .arg(trusted ? "true" : "false")
            .arg(microphone ? 3 : 0));
    // askForTyping's answer wins when it exists, otherwise the current trust check.
    const bool allowed = p_.askForTyping ? p_.askForTyping() : trusted;
    if (!allowed)
        report("Accessibility access is off, so transcripts go to the clipboard. Turn on assistive "
               "technologies in your desktop's accessibility settings and make sure the X server "
               "accepts synthetic keys to type into the focused field.");
}

bool AppDelegate::applicationShouldHandleReopen()
{
    showCommandCenter();
    return false;
}

void AppDelegate::menuWillOpen() { p_.statusItem->setAccessItemVisible(!typingTrusted()); }

// Starts from the loading look; the hint is appended to the menu item only when the toggle is
// enabled, e.g. idle with hint "Ctrl+Space" gives "Start Dictation  (Ctrl+Space)".
void AppDelegate::refresh()
{
    struct Look {
        const char* title;
        bool enabled;
        StatusItem::Icon icon;
    };
    Look look{"Loading model…", false, StatusItem::Icon::loading};
    switch (s_.state) {
    case State::loading: break;
    case State::idle: look = {"Start Dictation", true, StatusItem::Icon::idle}; break;
    case State::recording:
        look = {"Stop Dictation", true, s_.commandMode ? StatusItem::Icon::recordingCommand : StatusItem::Icon::recording};
        break;
    case State::transcribing: look = {"Transcribing…", false, StatusItem::Icon::transcribing}; break;
    case State::failed: look = {"Model failed to load", false, StatusItem::Icon::failed}; break;
    }
    const QString title = QString::fromUtf8(look.title);
    QString full = title;
    if (look.enabled && !s_.shortcutHint.isEmpty())
        full += "  (" + s_.shortcutHint + ")";
    p_.statusItem->setIcon(look.icon, title);
    p_.statusItem->setToggleItem(full, look.enabled);
    p_.statusItem->setShortcutHint(look.enabled ? s_.shortcutHint : QString());
    p_.statusItem->setToolTip("korvel: " + title);
}

// Cancellation passes through unchanged. Any other exception becomes a failure: the state goes to
// failed and the port gets the message, and neither the text model nor the speech gate is
// prepared.
Task<void> AppDelegate::loadModel()
{
    const Clock::TimePoint started = now();
    std::optional<QString> failure;
    try {
        ControllerSupport::Awaiting wait(s_.awaiting);
        co_await transcriber_->load();
    } catch (const TaskCancelled&) {
        throw;
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (failure) {
        s_.state = State::failed;
        refresh();
        p_.model->setModelState({ModelPort::Stage::failed, *failure});
        report("Model failed to load: " + *failure);
        co_return;
    }
    // The text model is prepared alongside the gate, and only when AI cleanup is switched on.
    if (setting(Settings::aiCleanupKey))
        spawnMain(prepareRewriter());
    try {
        // An injected detector factory is used when the platform supplies one, otherwise the
        // default detector.
        SpeechGate::DetectorFactory factory = p_.makeDetector ? p_.makeDetector : &VoiceActivityDetector::makeDefault;
        ControllerSupport::Awaiting wait(s_.awaiting);
        speechGate_ = co_await SpeechGate::create(factory);
    } catch (const TaskCancelled&) {
        throw;
    } catch (const std::exception& error) {
        log("Voice detector failed to load, phantom-word filter off: " + QString::fromUtf8(error.what()));
    }
    s_.state = State::idle;
    refresh();
    p_.model->setModelState({ModelPort::Stage::ready, {}});
    report(QString::asprintf("Model loaded in %.1fs (Parakeet TDT 0.6B v2, CPU).", secondsSince(started)));
}

Task<void> AppDelegate::prepareRewriter()
{
    // The use time is refreshed before anything is awaited, so an idle check that runs during this
    // load does not see the model as unused.
    s_.rewriterUsedAt = now();
    // An idle release in progress finishes first, so this load is not undone by it.
    if (unloading_) {
        // A copy of the handle is awaited because idleRelease resets unloading_ once its unload is
        // done.
        std::optional<JoinHandle<void>> pending = unloading_;
        ControllerSupport::Awaiting wait(s_.awaiting);
        co_await *pending;
    }
    // An already-ready model returns here; otherwise the stage is set to loading before the load
    // starts.
    if (p_.model->llmState().stage == ModelPort::Stage::ready)
        co_return;
    p_.model->setLlmState({ModelPort::Stage::loading, {}});
    const Clock::TimePoint started = now();
    std::optional<QString> failure;
    try {
        ControllerSupport::Awaiting wait(s_.awaiting);
        // Load progress is not reported anywhere. The warm-up runs only after a successful load,
        // and an error from either step marks the text model failed.
        std::function<void(double)> ignore = [](double) {};
        co_await rewriter_->load(ignore);
        co_await rewriter_->warmUp();
    } catch (const TaskCancelled&) {
        throw;
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (failure) {
        p_.model->setLlmState({ModelPort::Stage::failed, *failure});
        report("Text model failed to load: " + *failure);
        co_return;
    }
    p_.model->setLlmState({ModelPort::Stage::ready, {}});
    report(QString("Text model %1 ready in %2s").arg(rewriter_->modelName(), QString::number(secondsSince(started), 'f', 1)));
    // Only a successful load starts the repeating idle check.
    scheduleIdleCheck();
}

void AppDelegate::scheduleIdleCheck()
{
    // Any pending timer is cancelled first, so at most one check is ever scheduled.
    if (s_.rewriterIdleTimer)
        p_.main->cancel(*s_.rewriterIdleTimer);
    std::weak_ptr<bool> alive = alive_;
    s_.rewriterIdleTimer = p_.main->postAfter(idleCheck, [this, alive] {
        if (auto flag = alive.lock(); !flag || !*flag)
            return;
        s_.rewriterIdleTimer.reset();
        // Rescheduling happens before the tick, so the checks keep coming every idleCheck until
        // idleRelease cancels the timer.
        scheduleIdleCheck(); // the check repeats until a release stops it
        rewriterIdleTick();
    });
}

void AppDelegate::rewriterIdleTick() { spawnMain(idleRelease()); }

Task<void> AppDelegate::idleRelease()
{
    // Unloads only a ready model while the app is idle and after more than idleReleaseSeconds of
    // disuse; any other case returns without changes.
    if (p_.model->llmState().stage != ModelPort::Stage::ready || s_.state != State::idle ||
        secondsSince(s_.rewriterUsedAt) <= idleReleaseSeconds)
        co_return;
    // Marked as not loaded before the unload runs: a request meanwhile loads the model again
    // after the unload instead of trusting a model that is about to go.
    p_.model->setLlmState({ModelPort::Stage::loading, {}});
    // Stopping the timer ends the repeating checks; the next successful prepareRewriter starts
    // them again.
    if (s_.rewriterIdleTimer) {
        p_.main->cancel(*s_.rewriterIdleTimer);
        s_.rewriterIdleTimer.reset();
    }
    // unloading_ is published before the wait so that a concurrent prepareRewriter can await this
    // unload.
    unloading_ = spawn(rewriter_->unload(), *p_.main);
    std::optional<JoinHandle<void>> pending = unloading_;
    // Unload errors other than cancellation are swallowed. The stage stays loading afterwards, so
    // the next prepareRewriter fails its ready check and loads again.
    try {
        ControllerSupport::Awaiting wait(s_.awaiting);
        co_await *pending;
    } catch (const TaskCancelled&) {
        throw;
    } catch (const std::exception&) {
    }
    unloading_.reset();
    report("Text model unloaded after 15 minutes unused");
}

void AppDelegate::showCommandCenter()
{
    // The model port refreshes before the command center is shown; it is shown only when the
    // platform supplies it.
    p_.model->refresh();
    if (p_.showCommandCenter)
        p_.showCommandCenter();
}

void AppDelegate::copyLast()
{
    // An empty last transcript leaves the clipboard as it is.
    if (!s_.lastTranscript.isEmpty())
        p_.clipboard->setText(s_.lastTranscript);
}

void AppDelegate::grantAccess()
{
    // Each step runs only when the platform provides it: the access prompt first, then the
    // accessibility settings.
    if (p_.askForTyping)
        p_.askForTyping();
    if (p_.openAccessibilitySettings)
        p_.openAccessibilitySettings();
}

} // namespace korvel
