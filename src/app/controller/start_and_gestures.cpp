// The dictation state machine: which gesture starts or stops a recording, the mode it records
// in, the start sequence and the cancel.
#include "app/controller/app_delegate.h"

#include "app/controller/controller_support.h"
#include "app/status_item.h"
#include "app/word_pill.h"
#include "commands/command_text.h"
#include "commands/voice_commands.h"
#include "engine/settings.h"
#include "engine/vocabulary.h"
#include "platform/clock.h"

#include <QFile>

namespace korvel {

using ControllerSupport::setting;
using Held = DelegateState::Held;

void AppDelegate::toggleRecording()
{
    if (s_.state == State::recording)
        stopRecording();
    else if (s_.state == State::idle)
        startRecording(std::nullopt, false);
}

void AppDelegate::startRecording(std::optional<QString> gesture, bool command)
{
    // One start sequence at a time: a second request while the first waits is dropped.
    if (s_.starting || s_.state != State::idle)
        return;
    s_.starting = true;
    s_.stopWhenStarted = false;
    s_.cancelWhenStarted = false;
    s_.releasedAs.reset();
    spawnMain(startSequence(std::move(gesture), command));
}

void AppDelegate::stopRecording()
{
    s_.state = State::transcribing;
    refresh();
    spawnMain(stopSequence());
}

void AppDelegate::cancelRecording()
{
    if (s_.state != State::recording)
        return;
    if (s_.liveTask) {
        s_.liveTask->cancel();
        if (!s_.loopPaused)
            s_.cancelledLoop = s_.liveTask;
        s_.liveTask.reset();
    }
    const Recorder::Stopped stopped = recorder_->stop();
    if (stopped.file)
        QFile::remove(*stopped.file);
    p_.model->setRecording(false);
    p_.model->setLevel(0);
    hidePill();
    s_.state = State::idle;
    refresh();
    log(QString("Cancelled: ") + (s_.commandMode ? "Right Command" : "Right Option") + " was used with another key");
    s_.commandMode = false;
}

Task<void> AppDelegate::startSequence(std::optional<QString> gesture, bool command)
{
    struct Finish { // the start flag goes down however the sequence ends
        DelegateState& s;
        ~Finish() { s.starting = false; }
    } finish{s_};
    // A start failure also ends the hold that asked for it, so the shortcut and live typing
    // keep working afterwards.
    auto fail = [this] {
        s_.hotKeyDownAt.reset();
        s_.hotKeyStartedRecording = false;
        s_.held = Held::none;
    };

    // A cancelled loop may still be inside a pass over the old live window.
    if (s_.cancelledLoop) {
        std::optional<JoinHandle<void>> old = std::move(s_.cancelledLoop);
        s_.cancelledLoop.reset();
        try {
            co_await *old;
        } catch (const TaskCancelled&) {
        } catch (const std::exception&) {
        }
    }

    bool granted = false;
    {
        ControllerSupport::Awaiting wait(s_.awaiting);
        Task<bool> request = Recorder::requestMicrophoneAccess(p_.microphone);
        granted = co_await std::move(request);
    }
    if (!granted) {
        report("Microphone access denied. Connect a microphone or pick another input in the sound settings.");
        fail();
        showCommandCenter();
        co_return;
    }
    try {
        recorder_->start();
    } catch (const std::exception& error) {
        report("Could not start recording: " + QString::fromUtf8(error.what()));
        fail();
        co_return;
    }

    s_.canType = typingTrusted();
    s_.commandMode = command;
    s_.commandTarget = command && s_.canType ? TextInserter::focusedText() : TextInserter::FocusedText{};
    const TextInserter::CursorContext context =
        s_.canType ? TextInserter::cursorContext() : TextInserter::CursorContext::unknown();
    s_.live = LiveTranscript(context.needsSpace());
    switch (context.kind()) {
    case TextInserter::CursorContext::Kind::sentenceStart: s_.segmentStartCase = VoiceCommands::StartCase::capitalize; break;
    case TextInserter::CursorContext::Kind::midSentence: s_.segmentStartCase = VoiceCommands::StartCase::lowercase; break;
    case TextInserter::CursorContext::Kind::unknown: s_.segmentStartCase = VoiceCommands::StartCase::keep; break;
    }
    log("Cursor context: " + context.toString());
    s_.applied.clear();
    s_.doneBeyond = 0;
    s_.liveWindow = LiveWindow();
    VoiceCommands::writeNumbersAsDigits = setting(Settings::numbersAsDigitsKey);
    Vocabulary::reload();
    VoiceCommands::lowercaseSentenceStarts = setting(Settings::lowercaseStartsKey);
    if (speechGate_) {
        ControllerSupport::Awaiting wait(s_.awaiting);
        co_await speechGate_->reset();
    }

    s_.batchMode = Settings::tapMode() == DictationMode::onRelease;
    s_.gesture = gesture ? *gesture : (s_.hotKeyDownAt ? QString("Tap") : QString("Menu"));
    if (gesture && *gesture == "Hold")
        s_.batchMode = Settings::holdMode() == DictationMode::onRelease;
    // The shortcut was let go while the start waited: its gesture is known now.
    if (s_.releasedAs) {
        s_.gesture = *s_.releasedAs;
        s_.batchMode = (*s_.releasedAs == "Hold" ? Settings::holdMode() : Settings::tapMode()) == DictationMode::onRelease;
    }
    if (command) {
        s_.batchMode = true;
        spawnMain(prepareRewriter());
    }
    if (setting(Settings::aiCleanupKey) && p_.model->llmState().stage != ModelPort::Stage::ready &&
        (Settings::holdMode() == DictationMode::onRelease || Settings::tapMode() == DictationMode::onRelease))
        spawnMain(prepareRewriter());

    const FrontmostApp front = p_.frontmostApplication ? p_.frontmostApplication() : FrontmostApp{};
    s_.recordingApp = front.name.isEmpty() ? QString("Unknown") : front.name;
    s_.typingWindow = p_.focusedWindow ? p_.focusedWindow() : std::nullopt;
    if (s_.typingWindow == quint64(0))
        s_.typingWindow.reset(); // no window has the focus yet: the first typing takes the one that has
    s_.typingWindowLost = false;
    s_.passTimes.clear();
    s_.lastWordCount = 0;
    s_.lastWordAt = now();
    s_.actionSince.reset();
    s_.segmentStart = 0;
    s_.segmentLeadingSpace = s_.live.leadingSpace();
    s_.segmentAfterSelect = false;
    s_.segmentInline = false;

    QString line = QString(command ? "Command mode" : "Recording") + " into " +
                   (front.bundleId.isEmpty() ? QString("?") : front.bundleId) + ", can type: " +
                   (s_.canType ? "true" : "false");
    if (command) {
        const int selected = s_.commandTarget.selected ? CommandText::length(*s_.commandTarget.selected) : 0;
        line += QString(", selection %1 chars, field ").arg(selected);
        line += s_.commandTarget.value ? QString("%1 chars").arg(CommandText::length(*s_.commandTarget.value))
                                       : QString("unreadable");
    }
    log(line);

    if (setting(Settings::showPillKey) || command)
        p_.pill->show(command);
    s_.state = State::recording;
    refresh();
    s_.recordingStartedAt = now();
    p_.model->setRecording(true);
    s_.liveTask = spawn(liveLoop(), *p_.main);
    applyWhenStarted();
}

// A hold that ended or was cancelled while the start sequence waited acts on the recording now.
void AppDelegate::applyWhenStarted()
{
    const bool cancel = std::exchange(s_.cancelWhenStarted, false);
    const bool stop = std::exchange(s_.stopWhenStarted, false);
    s_.releasedAs.reset();
    if (cancel)
        cancelRecording();
    else if (stop && s_.state == State::recording)
        stopRecording();
}

void AppDelegate::hotKeyPressed()
{
    if (s_.hotKeyDownAt)
        return;
    s_.hotKeyDownAt = now();
    s_.held = Held::shortcut;
    s_.hotKeyStartedRecording = s_.state == State::idle && !s_.starting;
    toggleRecording();
}

void AppDelegate::hotKeyReleased()
{
    if (!s_.hotKeyDownAt || s_.held != Held::shortcut)
        return;
    const double held = secondsSince(*s_.hotKeyDownAt);
    s_.hotKeyDownAt.reset();
    s_.held = Held::none;
    if (s_.hotKeyStartedRecording && s_.starting) {
        // Let go before the recording began: decided now, applied once it has begun.
        s_.releasedAs = held > holdThreshold ? "Hold" : "Tap";
        s_.stopWhenStarted = held > holdThreshold;
        return;
    }
    if (s_.hotKeyStartedRecording && held > holdThreshold) {
        s_.gesture = "Hold";
        s_.batchMode = Settings::holdMode() == DictationMode::onRelease;
        if (s_.state == State::recording)
            stopRecording();
        return;
    }
    if (s_.hotKeyStartedRecording) {
        s_.gesture = "Tap";
        s_.batchMode = Settings::tapMode() == DictationMode::onRelease;
    }
    if (s_.state == State::recording && s_.canType && !s_.batchMode && inTypingWindow())
        syncField(liveRendered());
}

bool AppDelegate::registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers)
{
    if (!p_.hotKeys)
        return false;
    const bool ok = p_.hotKeys->registerHotKey(keyCode, modifiers, guarded(&AppDelegate::hotKeyPressed),
                                               guarded(&AppDelegate::hotKeyReleased));
    // A refused registration leaves no shortcut registered at all, so the menu drops the hint
    // rather than naming a shortcut that does nothing; registering the stored one again sets it.
    s_.shortcutHint = ok ? p_.hotKeys->label(keyCode, modifiers) : QString();
    if (p_.statusItem)
        refresh();
    return ok;
}

std::function<void()> AppDelegate::guarded(void (AppDelegate::*handler)())
{
    std::weak_ptr<bool> alive = alive_;
    return [this, alive, handler] {
        if (auto flag = alive.lock(); flag && *flag)
            (this->*handler)();
    };
}

void AppDelegate::setUpRightOption()
{
    if (!p_.rightOption)
        return;
    p_.rightOption->setCallbacks({guarded(&AppDelegate::rightOptionTap), guarded(&AppDelegate::rightOptionHoldStart),
                                  guarded(&AppDelegate::rightOptionHoldEnd), guarded(&AppDelegate::rightOptionCancelHold)});
    setRightOption(setting(Settings::rightOptionKey));
}

void AppDelegate::setUpRightCommand()
{
    if (!p_.rightCommand)
        return;
    p_.rightCommand->setCallbacks({guarded(&AppDelegate::rightCommandTap), guarded(&AppDelegate::rightCommandHoldStart),
                                   guarded(&AppDelegate::rightCommandHoldEnd), guarded(&AppDelegate::rightCommandCancelHold)});
    setRightCommand(setting(Settings::rightCommandKey));
}

namespace {

QString switchWord(bool on, bool running) { return on ? (running ? "on" : "failed to start") : "off"; }

} // namespace

void AppDelegate::setRightOption(bool on)
{
    if (!p_.rightOption)
        return;
    on ? p_.rightOption->start() : p_.rightOption->stop();
    const bool running = p_.rightOption->isRunning();
    p_.model->setRightOptionActive(running);
    log("Right Option trigger " + switchWord(on, running));
}

void AppDelegate::setRightCommand(bool on)
{
    if (!p_.rightCommand)
        return;
    on ? p_.rightCommand->start() : p_.rightCommand->stop();
    const bool running = p_.rightCommand->isRunning();
    p_.model->setRightCommandActive(running);
    log("Right Command trigger " + switchWord(on, running));
}

void AppDelegate::rightOptionTap()
{
    if (s_.state == State::recording)
        stopRecording();
    else if (s_.state == State::idle)
        startRecording("Tap", false);
}

void AppDelegate::rightCommandTap()
{
    if (s_.state == State::recording && s_.commandMode)
        stopRecording();
    else if (s_.state == State::idle)
        startRecording("Tap", true);
}

void AppDelegate::beginHold(Held key, bool command)
{
    if (s_.state != State::idle || s_.starting || s_.hotKeyDownAt)
        return;
    s_.hotKeyDownAt = now();
    s_.hotKeyStartedRecording = true;
    s_.held = key;
    startRecording("Hold", command);
}

void AppDelegate::endHold(Held key)
{
    if (!s_.hotKeyStartedRecording || !s_.hotKeyDownAt || s_.held != key)
        return;
    // The command key ends only a command-mode recording (or the one still starting for it).
    const bool command = key == Held::rightCommand;
    if (command && !s_.commandMode && !s_.starting)
        return;
    s_.hotKeyDownAt.reset();
    s_.hotKeyStartedRecording = false;
    s_.held = Held::none;
    s_.gesture = "Hold";
    if (!command)
        s_.batchMode = Settings::holdMode() == DictationMode::onRelease;
    if (s_.state == State::recording)
        stopRecording();
    else if (s_.starting)
        s_.stopWhenStarted = true;
}

void AppDelegate::cancelHold(Held key)
{
    // Only the recording this hold started; a stale flag from a shortcut press or a tap must
    // never cancel (and delete) a recording the hold did not begin.
    if (!s_.hotKeyStartedRecording || s_.held != key)
        return;
    if (key == Held::rightCommand && !s_.commandMode && !s_.starting)
        return;
    s_.hotKeyDownAt.reset();
    s_.hotKeyStartedRecording = false;
    s_.held = Held::none;
    if (s_.starting)
        s_.cancelWhenStarted = true;
    else
        cancelRecording();
}

void AppDelegate::rightOptionHoldStart() { beginHold(Held::rightOption, false); }
void AppDelegate::rightCommandHoldStart() { beginHold(Held::rightCommand, true); }
void AppDelegate::rightOptionHoldEnd() { endHold(Held::rightOption); }
void AppDelegate::rightCommandHoldEnd() { endHold(Held::rightCommand); }
void AppDelegate::rightOptionCancelHold() { cancelHold(Held::rightOption); }
void AppDelegate::rightCommandCancelHold() { cancelHold(Held::rightCommand); }

} // namespace korvel
