// The dictation state machine: which gesture starts or stops a recording, the mode it records
// in, the start sequence and the cancel.
#include "app/controller/app_delegate.h"

#include "app/controller/controller_support.h"
#include "app/history_entry.h"
#include "app/status_item.h"
#include "app/word_pill.h"
#include "commands/command_text.h"
#include "commands/voice_commands.h"
#include "engine/settings.h"
#include "engine/vocabulary.h"
#include "engine/text_inserter.h"
#include "platform/clock.h"
#include "platform/focused_field.h"

#include <QFile>

namespace korvel {

using ControllerSupport::setting;
using Key = GestureState::Key;

namespace {

bool onRelease(DictationMode mode) { return mode == DictationMode::onRelease; }

} // namespace

void AppDelegate::toggleRecording()
{
    if (state_.state == State::recording)
        stopRecording();
    else if (state_.state == State::idle)
        startRecording(std::nullopt, false);
}

void AppDelegate::startRecording(std::optional<QString> gesture, bool command)
{
    if (state_.state != State::idle || !state_.gestures.startBegun())
        return;
    // Read now, before the sound server is asked and the recorder starts: a held shortcut's
    // keyboard grab leaves a Qt window inactive 400 ms into the hold, and a loaded machine can take
    // longer than that to start, so the read at the start would find no field.
    state_.startContext = typingTrusted() ? typing_.cursorContext() : TextInserter::CursorContext::unknown();
    spawnMain(startSequence(std::move(gesture), command));
}

void AppDelegate::stopRecording()
{
    state_.state = State::transcribing;
    refresh();
    spawnMain(stopSequence());
}

void AppDelegate::cancelRecording(const QString& why)
{
    if (state_.state != State::recording)
        return;
    if (state_.liveTask) {
        state_.liveTask->cancel();
        if (!state_.loopPaused)
            state_.cancelledLoop = state_.liveTask;
        state_.liveTask.reset();
    }
    const Recorder::Stopped stopped = recorder_->stop();
    if (stopped.file)
        Recorder::deleteFile(*stopped.file);
    platform_.model->setRecording(false);
    platform_.model->setLevel(0);
    hidePill();
    aimTyping(0);
    state_.state = State::idle;
    refresh();
    log(!why.isEmpty() ? why
                       : QString("Cancelled: ") + (state_.commandMode ? "Right Ctrl" : "Right Alt") +
                             " was used with another key");
    state_.commandMode = false;
}

Task<void> AppDelegate::startSequence(std::optional<QString> gesture, bool command)
{
    struct Finish { // the start ends however the sequence ends
        GestureState& gestures;
        ~Finish() { gestures.startEnded(); }
    } finish{state_.gestures};
    // A start failure also ends the hold that asked for it, so the shortcut and live typing
    // keep working afterwards.
    auto fail = [this] { state_.gestures.startFailed(); };

    // A cancelled loop may still be inside a pass over the old live window.
    if (state_.cancelledLoop) {
        std::optional<JoinHandle<void>> old = std::move(state_.cancelledLoop);
        state_.cancelledLoop.reset();
        try {
            co_await *old;
        } catch (const TaskCancelled&) {
        } catch (const std::exception&) {
        }
    }

    bool granted = false;
    {
        ControllerSupport::Awaiting wait(state_.awaiting);
        Task<bool> request = Recorder::requestMicrophoneAccess(platform_.microphone);
        granted = co_await std::move(request);
    }
    if (!granted) {
        report("Microphone access denied. Connect a microphone or pick another input in the sound settings.");
        fail();
        showCommandCenter();
        co_return;
    }
    try {
        // The shortcut's keyboard grab can hide a password field from the press (GTK hides its
        // focused field at once): until its release has looked again, what is heard stays in
        // memory, so a crash during the hold leaves nothing of it on the disk.
        recorder_->start(state_.gestures.heldKey() == Key::shortcut && state_.gestures.pressStartedRecording());
    } catch (const std::exception& error) {
        report("Could not start recording: " + QString::fromUtf8(error.what()));
        fail();
        co_return;
    }

    state_.canType = typingTrusted();
    state_.commandMode = command;
    state_.commandTarget = command && state_.canType ? typing_.focusedText() : TextInserter::FocusedText{};
    TextInserter::CursorContext context = state_.startContext.value_or(TextInserter::CursorContext::unknown());
    state_.startContext.reset();
    // A field that could not be read at the press may answer now (an application that exposes
    // its fields only once asked).
    if (context.kind() == TextInserter::CursorContext::Kind::unknown && state_.canType)
        context = typing_.cursorContext();
    state_.live = LiveTranscript(context.needsSpace());
    state_.segmentStartCase = startCase(context);
    state_.caretUnknown = context.kind() == TextInserter::CursorContext::Kind::unknown;
    log("Cursor context: " + context.toString());
    state_.applied.clear();
    state_.doneBeyond = 0;
    state_.liveWindow = LiveWindow();
    state_.renderSettings.writeNumbersAsDigits = setting(Settings::numbersAsDigitsKey);
    Vocabulary::reload();
    state_.renderSettings.lowercaseSentenceStarts = setting(Settings::lowercaseStartsKey);
    if (speechGate_) {
        ControllerSupport::Awaiting wait(state_.awaiting);
        co_await speechGate_->reset();
    }

    const QString begun = state_.gestures.recordingBegan(gesture);
    state_.batchMode = onRelease(begun == HistoryEntry::holdGesture ? Settings::holdMode() : Settings::tapMode());
    if (command) {
        state_.batchMode = true;
        spawnMain(prepareRewriter());
    }
    if (setting(Settings::aiCleanupKey) && platform_.model->llmState().kind != ModelState::Kind::ready &&
        (Settings::holdMode() == DictationMode::onRelease || Settings::tapMode() == DictationMode::onRelease))
        spawnMain(prepareRewriter());

    const FrontmostApp front = platform_.frontmostApplication ? platform_.frontmostApplication() : FrontmostApp{};
    state_.recordingApp = front.name.isEmpty() ? QString("Unknown") : front.name;
    state_.typingWindow = platform_.focusedWindow ? platform_.focusedWindow() : std::nullopt;
    if (state_.typingWindow == quint64(0))
        state_.typingWindow.reset(); // no window has the focus yet: the first typing takes the one that has
    state_.typingWindowLost = false;
    state_.passwordFieldMet = false;
    // Live typing goes into this window only; an on-release text goes where the focus is at the end.
    aimTyping(state_.batchMode ? 0 : state_.typingWindow.value_or(0));
    state_.passTimes.clear();
    state_.lastWordCount = 0;
    state_.lastWordAt = now();
    state_.actionSince.reset();
    state_.segmentStart = 0;
    state_.segmentRenderCache.reset(); // the look-ups and word lists may differ from the last recording's
    state_.segmentLeadingSpace = state_.live.leadingSpace();
    state_.segmentAfterSelect = false;
    state_.segmentInline = false;

    QString line = QString(command ? "Command mode" : "Recording") + " into " +
                   (front.bundleId.isEmpty() ? QString("?") : front.bundleId) + ", can type: " +
                   (state_.canType ? "true" : "false");
    if (command) {
        const int selected = state_.commandTarget.selected ? CommandText::length(*state_.commandTarget.selected) : 0;
        line += QString(", selection %1 chars, field ").arg(selected);
        line += state_.commandTarget.value ? QString("%1 chars").arg(CommandText::length(*state_.commandTarget.value))
                                       : QString("unreadable");
    }
    log(line);

    if (setting(Settings::showPillKey) || command)
        platform_.pill->show(command);
    state_.state = State::recording;
    refresh();
    state_.recordingStartedAt = now();
    platform_.model->setRecording(true);
    state_.liveTask = spawn(liveLoop(), *platform_.main);
    applyWhenStarted();
}

VoiceCommands::StartCase AppDelegate::startCase(const TextInserter::CursorContext& context)
{
    switch (context.kind()) {
    case TextInserter::CursorContext::Kind::sentenceStart: return VoiceCommands::StartCase::capitalize;
    case TextInserter::CursorContext::Kind::midSentence: return VoiceCommands::StartCase::lowercase;
    case TextInserter::CursorContext::Kind::unknown: break;
    }
    return VoiceCommands::StartCase::keep;
}

// A hold that ended or was cancelled while the start sequence waited acts on the recording now.
void AppDelegate::applyWhenStarted()
{
    switch (state_.gestures.takePending()) {
    case GestureState::Pending::none: break;
    case GestureState::Pending::cancel: cancelRecording(); break;
    case GestureState::Pending::stop:
        if (state_.state == State::recording)
            stopRecording();
        break;
    }
}

void AppDelegate::hotKeyPressed()
{
    // Nothing said into a password field may be recorded or kept. (Another client's keyboard
    // grab needs no check here: while it lasts the shortcut's own grab never fires.)
    switch (state_.gestures.shortcutPressed(*platform_.clock, state_.state == State::idle,
                                            [this] { return passwordFieldFocused(); })) {
    case GestureState::Press::ignored: return;
    case GestureState::Press::refused: secureInputRefused(SecureInput::passwordField); return;
    case GestureState::Press::toggles: toggleRecording(); return;
    }
}

void AppDelegate::hotKeyReleased()
{
    // GTK hides its focused field while the shortcut's grab lasts, so the press may not have seen
    // a password field; the recording it began ends here unkept, before anything is typed.
    using Release = GestureState::Release;
    switch (state_.gestures.shortcutReleased(*platform_.clock, holdThreshold,
                                             [this] { return passwordFieldFocused(true); })) {
    case Release::ignored:
    case Release::decidedWhileStarting: return;
    case Release::cancelPrivate:
        cancelRecording("Cancelled: a password field has the keyboard");
        secureInputRefused(SecureInput::passwordField);
        return;
    case Release::cancelPrivateWhenStarted: secureInputRefused(SecureInput::passwordField); return;
    case Release::hold:
        recorder_->commitFile();
        state_.batchMode = onRelease(Settings::holdMode());
        if (state_.state == State::recording)
            stopRecording();
        return;
    case Release::tap:
        recorder_->commitFile();
        state_.batchMode = onRelease(Settings::tapMode());
        break;
    case Release::other: break;
    }
    if (state_.state == State::recording && state_.canType && !state_.batchMode && inTypingWindow())
        syncField(liveRendered());
}

bool AppDelegate::registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers)
{
    if (!platform_.hotKeys)
        return false;
    const bool ok = platform_.hotKeys->registerHotKey(keyCode, modifiers, guarded(&AppDelegate::hotKeyPressed),
                                               guarded(&AppDelegate::hotKeyReleased));
    // A refused registration leaves no shortcut registered at all, so the menu drops the hint
    // rather than naming a shortcut that does nothing; registering the stored one again sets it.
    state_.shortcutHint = ok ? platform_.hotKeys->label(keyCode, modifiers) : QString();
    if (platform_.statusItem)
        refresh();
    return ok;
}

std::function<void(SecureInput)> AppDelegate::secureInputHandler()
{
    std::weak_ptr<bool> alive = alive_;
    return [this, alive](SecureInput secure) {
        if (auto flag = alive.lock(); flag && *flag)
            secureInputRefused(secure);
    };
}

std::function<bool()> AppDelegate::startsNothing()
{
    // Only from `idle` does a press start a recording; in any other state it can at most end one.
    std::weak_ptr<bool> alive = alive_;
    return [this, alive] {
        const auto flag = alive.lock();
        return flag && *flag && state_.state != State::idle;
    };
}

std::function<void()> AppDelegate::guarded(void (AppDelegate::*handler)())
{
    std::weak_ptr<bool> alive = alive_;
    return [this, alive, handler] {
        if (auto flag = alive.lock(); flag && *flag)
            (this->*handler)();
    };
}

bool AppDelegate::passwordFieldFocused(bool settle)
{
    FocusedField* field = typing_.platform().field;
    for (int attempt = 0;; ++attempt) {
        const std::optional<bool> password = field->focusedPassword();
        if (password || !settle || attempt >= 10 || !platform_.clock)
            return password.value_or(false);
        platform_.clock->sleep(std::chrono::milliseconds(20));
    }
}

void AppDelegate::secureInputRefused(SecureInput secure)
{
    const QString notice = secureInputNotice(secure);
    log(notice);
    if (platform_.pill)
        platform_.pill->flash(notice);
}

void AppDelegate::setUpRightOption()
{
    if (!platform_.rightOption)
        return;
    platform_.rightOption->setCallbacks({guarded(&AppDelegate::rightOptionTap), guarded(&AppDelegate::rightOptionHoldStart),
                                  guarded(&AppDelegate::rightOptionHoldEnd), guarded(&AppDelegate::rightOptionCancelHold),
                                  secureInputHandler(), startsNothing()});
    setRightOption(setting(Settings::rightOptionKey));
}

void AppDelegate::setUpRightCommand()
{
    if (!platform_.rightCommand)
        return;
    platform_.rightCommand->setCallbacks({guarded(&AppDelegate::rightCommandTap), guarded(&AppDelegate::rightCommandHoldStart),
                                   guarded(&AppDelegate::rightCommandHoldEnd), guarded(&AppDelegate::rightCommandCancelHold),
                                   secureInputHandler(), startsNothing()});
    setRightCommand(setting(Settings::rightCommandKey));
}

namespace {

QString switchWord(bool on, bool running) { return on ? (running ? "on" : "failed to start") : "off"; }

} // namespace

void AppDelegate::setRightOption(bool on)
{
    if (!platform_.rightOption)
        return;
    on ? platform_.rightOption->start() : platform_.rightOption->stop();
    const bool running = platform_.rightOption->isRunning();
    platform_.model->setRightOptionActive(running);
    log("Right Alt trigger " + switchWord(on, running));
}

void AppDelegate::setRightCommand(bool on)
{
    if (!platform_.rightCommand)
        return;
    on ? platform_.rightCommand->start() : platform_.rightCommand->stop();
    const bool running = platform_.rightCommand->isRunning();
    platform_.model->setRightCommandActive(running);
    log("Right Ctrl trigger " + switchWord(on, running));
}

void AppDelegate::rightOptionTap()
{
    if (state_.state == State::recording)
        stopRecording();
    else if (state_.state == State::idle)
        startRecording("Tap", false);
}

void AppDelegate::rightCommandTap()
{
    if (state_.state == State::recording && state_.commandMode)
        stopRecording();
    else if (state_.state == State::idle)
        startRecording("Tap", true);
}

void AppDelegate::beginHold(Key key, bool command)
{
    if (state_.gestures.holdBegan(key, *platform_.clock, state_.state == State::idle))
        startRecording(HistoryEntry::holdGesture, command);
}

void AppDelegate::endHold(Key key)
{
    const GestureState::HoldEnd end = state_.gestures.holdEnded(key, state_.commandMode);
    if (end == GestureState::HoldEnd::ignored)
        return;
    if (key != Key::rightCommand)
        state_.batchMode = onRelease(Settings::holdMode());
    if (end == GestureState::HoldEnd::now && state_.state == State::recording)
        stopRecording();
}

void AppDelegate::cancelHold(Key key)
{
    if (state_.gestures.holdCancelled(key, state_.commandMode) == GestureState::HoldEnd::now)
        cancelRecording();
}

void AppDelegate::rightOptionHoldStart() { beginHold(Key::rightOption, false); }
void AppDelegate::rightCommandHoldStart() { beginHold(Key::rightCommand, true); }
void AppDelegate::rightOptionHoldEnd() { endHold(Key::rightOption); }
void AppDelegate::rightCommandHoldEnd() { endHold(Key::rightCommand); }
void AppDelegate::rightOptionCancelHold() { cancelHold(Key::rightOption); }
void AppDelegate::rightCommandCancelHold() { cancelHold(Key::rightCommand); }

} // namespace korvel
