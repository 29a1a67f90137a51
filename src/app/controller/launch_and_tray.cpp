// Construction and teardown, the launch, the tray's state, and the helpers every concern uses.
#include "app/controller/app_delegate.h"

#include "app/console.h"
#include "app/controller/controller_support.h"
#include "app/status_item.h"
#include "app/word_pill.h"
#include "engine/debug_log.h"
#include "engine/settings.h"
#include "platform/clock.h"
#include "platform/microphone.h"

#include <QFile>

#include <limits>

namespace korvel {

using ControllerSupport::setting;

// The text model's name comes from the stored setting, falling back to the built-in default, and
// the recorder is handed the microphone, the main executor and the wall clock.
AppDelegate::AppDelegate(ControllerPlatform platform) : platform_(std::move(platform)), typing_(platform_.typing)
{
    transcriber_ = std::make_unique<Transcriber>(2, platform_.recognizer);
    const QString llm = UserDefaults::standard().stringValue(Settings::llmModelKey).value_or(Settings::defaultLlmModel);
    rewriter_ = std::make_unique<Rewriter>(llm, platform_.generator);
    recorder_ = std::make_unique<Recorder>(platform_.microphone, *platform_.main, platform_.wallClock);
    // All three timestamps start at construction time, so silence and idle-release checks measure
    // from launch rather than from the clock's epoch.
    state_.recordingStartedAt = now();
    state_.lastWordAt = now();
    state_.rewriterUsedAt = now();
}

// The shared alive flag goes false first, so every callback and timer that captured a weak copy of
// it returns without touching this object; then the idle timer and the live task are cancelled and
// any open recording is closed.
AppDelegate::~AppDelegate()
{
    *alive_ = false;
    if (state_.rewriterIdleTimer)
        platform_.main->cancel(*state_.rewriterIdleTimer);
    if (state_.liveTask)
        state_.liveTask->cancel();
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
    // stop() may yield no file; a file is deleted when saving recordings is off or it holds fewer
    // than minimumSamples samples, and is otherwise handed to the debug log to be kept.
    if (stopped.file) {
        if (!setting(Settings::saveRecordingsKey) || stopped.count < minimumSamples)
            Recorder::deleteFile(*stopped.file);
        else
            DebugLog::keepRecording(*stopped.file);
    }
    log("Quit while recording; the recording was closed");
}

Clock::TimePoint AppDelegate::now() const { return platform_.clock->now(); }

// The injected clock's difference as fractional seconds: 1500 ms apart gives 1.5.
double AppDelegate::secondsSince(Clock::TimePoint then) const
{
    return std::chrono::duration<double>(now() - then).count();
}

// Falls back to the system's UTC time when no wall clock was injected.
QDateTime AppDelegate::wallNow() const { return platform_.wallClock ? platform_.wallClock() : QDateTime::currentDateTimeUtc(); }

// False when the platform supplies no trust check.
bool AppDelegate::typingTrusted() const { return platform_.typingTrusted && platform_.typingTrusted(); }

void AppDelegate::log(const QString& line) { DebugLog::write(line); }

// Unlike log, which only writes the debug log, this also prints the line to the console.
void AppDelegate::report(const QString& line)
{
    Console::printLine(line);
    DebugLog::write(line);
}

void AppDelegate::hidePill() { platform_.pill->hide(); }

// The task counts as running until it finishes. The completion callback decrements only while the
// alive flag holds, so a task that ends after destruction never touches the counter.
void AppDelegate::spawnMain(Task<void> task)
{
    ++running_;
    JoinHandle<void> handle = spawn(std::move(task), *platform_.main);
    std::weak_ptr<bool> alive = alive_;
    handle.onDone([this, alive] {
        if (auto flag = alive.lock(); flag && *flag)
            --running_;
    });
}

// Busy while any spawned task runs, a start sequence runs, or the live task exists and has not
// finished.
bool AppDelegate::busy() const
{
    return running_ > 0 || state_.gestures.starting() || (state_.liveTask && !state_.liveTask->isDone());
}

void AppDelegate::applicationDidFinishLaunching()
{
    std::weak_ptr<bool> alive = alive_;
    platform_.statusItem->create({guarded(&AppDelegate::toggleRecording), guarded(&AppDelegate::grantAccess),
                           guarded(&AppDelegate::copyLast), guarded(&AppDelegate::showCommandCenter),
                           guarded(&AppDelegate::quit), guarded(&AppDelegate::menuWillOpen)});

    // A stored shortcut that is no 32-bit value is no shortcut at all: the default one is used.
    qint64 code = UserDefaults::standard().integerValue(Settings::hotKeyCodeKey);
    qint64 modifiers = UserDefaults::standard().integerValue(Settings::hotKeyModifiersKey);
    // top is 4294967295. A stored code of -1 or 4294967296 fails the check, and then code and
    // modifiers both revert to their defaults together, so a valid code is never paired with a
    // default modifier set.
    constexpr qint64 top = std::numeric_limits<std::uint32_t>::max();
    if (code < 0 || code > top || modifiers < 0 || modifiers > top) {
        code = Settings::defaults().value(Settings::hotKeyCodeKey).toInteger();
        modifiers = Settings::defaults().value(Settings::hotKeyModifiersKey).toInteger();
    }
    const QString label = platform_.model->shortcutLabel();
    // On failure, the hotkey port's own reason is reported when it gives one; otherwise the
    // failure is put down to another app holding the shortcut.
    if (registerHotKey(std::uint32_t(code), std::uint32_t(modifiers)))
        log("Hotkey " + label + " registered");
    else if (const QString why = platform_.hotKeys ? platform_.hotKeys->unavailableReason() : QString(); !why.isEmpty())
        report("Couldn't register " + label + ": " + why + ". Use the menu instead.");
    else
        report("Couldn't register " + label + ": another app already uses it. Use the menu instead.");

    // The first operation tries the new shortcut and answers whether it took. When it fails, the
    // stored shortcut is registered again so a working one stays in place.
    platform_.model->installOperations(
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

    MainExecutor* main = platform_.main;
    ModelPort* model = platform_.model;
    // Level updates are posted to the main executor instead of reaching the model directly, and
    // they are dropped if the delegate is gone by the time they run.
    recorder_->setOnLevel([main, model, alive](float level) {
        main->post([model, alive, level] {
            if (auto flag = alive.lock(); flag && *flag)
                model->setLevel(double(level));
        });
    });

    // A full disk mid-recording: the recorder has logged it; the pill says it while recording.
    WordPill* pill = platform_.pill;
    // The cut-short notice appears only while the state is still recording.
    recorder_->setOnCutShort([this, pill, alive](const QString& reason, std::int64_t) {
        if (auto flag = alive.lock(); flag && *flag && state_.state == State::recording)
            pill->status("Recording cut short: " + reason);
    });

    // Recordings a crash left unclosed are in the history before anything else happens; their
    // words come once the speech model is loaded.
    recoverRecordings();

    // The tray shows the loading look before the model load is spawned, so no toggle is offered
    // until the load ends.
    state_.state = State::loading;
    refresh();
    spawnMain(loadModel());

    const bool trusted = typingTrusted();
    const bool microphone = platform_.microphone && platform_.microphone->isReachable();
    // A reachable microphone is logged as 3 and any other as 0, matching the legend inside the
    // message.
    log(QString("Launched. Accessibility trusted: %1, microphone: %2 (3 = authorized)")
            .arg(trusted ? "true" : "false")
            .arg(microphone ? 3 : 0));
    // When askForTyping exists, its answer decides, since it both asks and answers; without it,
    // the current trust check is used.
    const bool allowed = platform_.askForTyping ? platform_.askForTyping() : trusted;
    if (!allowed)
        report("Accessibility access is off, so transcripts go to the clipboard. Turn on assistive "
               "technologies in your desktop's accessibility settings and make sure the X server "
               "accepts synthetic keys to type into the focused field.");
}

// A reopen only shows the command center and answers false.
bool AppDelegate::applicationShouldHandleReopen()
{
    showCommandCenter();
    return false;
}

// The access item is shown only while typing is not trusted.
void AppDelegate::menuWillOpen() { platform_.statusItem->setAccessItemVisible(!typingTrusted()); }

// Starts from the loading look. The shortcut hint is added to the menu item only when the toggle
// is enabled: idle with hint "Ctrl+Space" reads "Start Dictation  (Ctrl+Space)", while
// transcribing shows no hint.
void AppDelegate::refresh()
{
    struct Look {
        const char* title;
        bool enabled;
        StatusItem::Icon icon;
    };
    Look look{"Loading model…", false, StatusItem::Icon::loading};
    switch (state_.state) {
    case State::loading: break;
    case State::idle: look = {"Start Dictation", true, StatusItem::Icon::idle}; break;
    case State::recording:
        look = {"Stop Dictation", true, state_.commandMode ? StatusItem::Icon::recordingCommand : StatusItem::Icon::recording};
        break;
    case State::transcribing: look = {"Transcribing…", false, StatusItem::Icon::transcribing}; break;
    case State::failed: look = {"Model failed to load", false, StatusItem::Icon::failed}; break;
    }
    const QString title = QString::fromUtf8(look.title);
    QString full = title;
    if (look.enabled && !state_.shortcutHint.isEmpty())
        full += "  (" + state_.shortcutHint + ")";
    platform_.statusItem->setIcon(look.icon, title);
    platform_.statusItem->setToggleItem(full, look.enabled);
    platform_.statusItem->setShortcutHint(look.enabled ? state_.shortcutHint : QString());
    platform_.statusItem->setToolTip("korvel: " + title);
}

} // namespace korvel
