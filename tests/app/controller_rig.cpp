/*
 * Builds and drives a whole dictation controller for scenario tests on virtual time. The
 * constructor resets the user defaults to the registered defaults plus the test's overrides,
 * writes an empty history file and wires the model and triggers; launch then builds the
 * AppDelegate over the simulated services and waits until loading ends. Gestures and run advance
 * the manual main executor, then settle runs it until the delegate awaits no work. The scripted
 * recognizer and the voice-activity detector both read the words given to say, under one mutex, so
 * recognizer threads and the test agree on what was said.
 */
#include "tests/app/controller_rig.h"

#include "app/history_store.h"
#include "app/right_modifier_trigger.h"
#include "commands/voice_commands.h"
#include "engine/settings.h"
#include "engine/text_inserter.h"
#include "engine/vocabulary.h"
#include "platform/user_defaults.h"
#include "tests/support/scripted_voice_activity_detector.h"
#include "tests/support/spoken_audio.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <QFile>

namespace korvel::testing {

namespace {

// A browser that answers at once.
Task<QString> answered(QString line) { co_return line; }

} // namespace

Clock::TimePoint ExecutorClock::now() const
{
    // An hour in, so that "since the epoch" differences never start at zero.
    return TimePoint{} + std::chrono::hours(1) + main_.now() + Duration(slept_.load());
}

// Sleeping fires no timers: it only adds to slept_, which now() adds on top of the executor's
// time, so typing pauses move the clock without running the main queue.
void ExecutorClock::sleep(Duration duration) { slept_ += duration.count(); }

ControllerRig::ControllerRig(const QJsonObject& settings)
{
    UserDefaults& defaults = UserDefaults::standard();
    // Every default key and the vocabulary are removed first, so values written by an earlier rig
    // in the same process cannot leak into this one.
    for (const QString& key : Settings::defaults().keys())
        defaults.remove(key);
    defaults.remove(Settings::vocabularyKey);
    Settings::registerDefaults();
    for (auto it = settings.begin(); it != settings.end(); ++it)
        defaults.set(it.key(), it.value());
    Vocabulary::reload();

    // Static, so the speech is synthesized once per process and each rig copies it.
    static const std::vector<float> speech = spokenAudio("Testing the dictation controller with real speech.");
    speech_ = speech;
    recognizer = std::make_shared<ScriptedSpeechRecognizer>([this](const std::vector<float>& samples) {
        {
            std::unique_lock lock(mutex_);
            // Runs on the recognizer's thread: while holdPasses(true) is in force the pass blocks
            // here until holdPasses(false) notifies.
            passesReleased_.wait(lock, [this] { return !passesHeld_; });
        }
        // exchange clears the flag, so one request fails exactly one pass.
        if (failNextPass.exchange(false))
            throw std::runtime_error("The recognizer failed.");
        return hear(samples.size());
    });
    // The counter gives each rig its own temporary folder.
    static int rigs = 0;
    historyFile = makeTempDir(QString("history-%1").arg(++rigs)) + "/history.json";
    {
        QFile empty(historyFile); // an empty history, not one rebuilt from earlier tests' log lines
        empty.open(QIODevice::WriteOnly);
        empty.write("[]");
    }
    AppModel::Services services;
    services.microphone = microphone;
    services.audioDevices = audioDevices;
    services.typingTrusted = [this] { return trusted; };
    services.historyFile = historyFile;
    services.main = &main;
    model = std::make_unique<AppModel>(services);
    modelPort = std::make_unique<AppModelPort>(*model);
    hotKeys = std::make_unique<HotKeyRegistrar>([this] { return shortcuts.create(); });
    rightOption = std::make_unique<ModifierTriggerPort>(RightModifierTrigger::rightAlt(rightAltKeys.create(), main, clock));
    rightCommand =
        std::make_unique<ModifierTriggerPort>(RightModifierTrigger::rightControl(rightControlKeys.create(), main, clock));
}

ControllerRig::~ControllerRig()
{
    if (delegate) {
        settle();
        if (delegate->state() == AppDelegate::State::recording)
            delegate->stopRecording();
        // Whatever still runs ends before the controller goes.
        for (int i = 0; i < 400 && delegate->busy(); ++i) {
            main.advance(std::chrono::milliseconds(50));
            settle();
        }
        // A loop cancelled in its pause ends when the pause does.
        main.advance(std::chrono::milliseconds(500));
        settle();
        delegate.reset();
    }
    main.drain();
}

void ControllerRig::launch()
{
    ControllerPlatform p;
    p.main = &main;
    p.clock = &clock;
    p.microphone = microphone;
    p.recognizer = recognizer;
    p.lookups = lookups;
    if (withGate) {
        p.makeDetector = [this]() -> std::shared_ptr<VoiceActivityDetector> {
            return std::make_shared<ScriptedVoiceActivityDetector>([this](std::span<const float>, int index) {
                // A chunk index maps to its end in samples, 4096 per chunk: chunk 0 ends at 4096
                // samples, 0.256 s.
                return probability(std::int64_t(index + 1) * 4096);
            });
        };
    } else {
        // Without the gate, any request for a detector throws.
        p.makeDetector = []() -> std::shared_ptr<VoiceActivityDetector> { throw std::runtime_error("no detector here"); };
    }
    p.generator = generator;
    p.clipboard = &clipboard;
    p.statusItem = &statusItem;
    p.pill = &pill;
    p.model = modelPort.get();
    p.hotKeys = hotKeys.get();
    p.rightOption = rightOption.get();
    p.rightCommand = rightCommand.get();
    p.typing = {&field, &modifiers, &field, &clock};
    p.typingTrusted = [this] { return trusted; };
    p.askForTyping = [this] { return trusted; };
    p.frontmostApplication = [this] { return front; };
    p.focusedWindow = [this] { return focusedWindow; };
    p.inputDeviceName = [this] { return audioDevices->defaultInputDescription().value_or(QString()); };
    p.open = [this](const VoiceCommands::OpenTarget& target) { opened.append(target); };
    p.browse = [this](const VoiceCommands::TabAction& action) {
        browsed.append(action);
        if (browser)
            return browser(action);
        // With no browser set, the action gets an answer that is already complete.
        return answered("Browser: " + action.description());
    };
    p.showCommandCenter = [this] { ++commandCenterShown; };
    p.quit = [this] { ++quits; };
    delegate = std::make_unique<AppDelegate>(std::move(p));
    delegate->applicationDidFinishLaunching();
    settle();
    // An ASSERT here returns only from launch; the test goes on unless it checks for fatal
    // failures.
    ASSERT_TRUE(main.runUntil([this] { return delegate->state() != AppDelegate::State::loading && delegate->awaitingWork() == 0; }));
}

void ControllerRig::settle()
{
    ASSERT_TRUE(main.runUntil([this] { return !delegate || delegate->awaitingWork() == 0; }));
}

void ControllerRig::run(double seconds)
{
    // Rounded to whole 50 ms steps: 1 s gives 20, 2.5 s gives 50.
    const int steps = int(seconds * 20 + 0.5);
    for (int i = 0; i < steps; ++i) {
        if (!silent && microphone->isRunning()) {
            // 800 samples at 16 kHz is 50 ms, matching one step of virtual time.
            std::vector<float> chunk(800);
            for (float& sample : chunk) {
                sample = speech_[speechAt_] * 0.5f;
                // The speech is played at half amplitude and loops when it runs out.
                speechAt_ = (speechAt_ + 1) % speech_.size();
            }
            microphone->push(chunk, 1, 16000);
        }
        main.advance(std::chrono::milliseconds(50));
        settle();
    }
}

void ControllerRig::say(const QString& sentence, double start)
{
    std::lock_guard lock(mutex_);
    double t = start;
    for (const QString& word : sentence.split(' ', Qt::SkipEmptyParts)) {
        // Starting at 0.3, "My secret words." gives 0.3–0.6, 0.7–1.0 and 1.1–1.4.
        said_.push_back({word, t, t + 0.3});
        t += 0.4;
    }
}

void ControllerRig::holdPasses(bool held)
{
    {
        std::lock_guard lock(mutex_);
        passesHeld_ = held;
    }
    passesReleased_.notify_all();
}

void ControllerRig::forget()
{
    std::lock_guard lock(mutex_);
    said_.clear();
}

double ControllerRig::recorded() const { return double(delegate->recorder().sampleCount()) / 16000; }

// The words said in the last `length` samples of what was recorded, heard whole.
std::vector<RecognizedWord> ControllerRig::hear(std::size_t length)
{
    const double end = recorded();
    const double begin = end - double(length) / 16000;
    std::lock_guard lock(mutex_);
    std::vector<RecognizedWord> words;
    for (const Said& word : said_) {
        // A word is heard only if its middle is at or after the pass's start and it has ended by
        // the recording's end. With 2.0 s recorded and 16000 samples, begin is 1.0: 0.7–1.0 is
        // dropped (middle 0.85), 1.1–1.4 is returned as 0.1–0.4, and 1.9–2.2 waits for a later
        // pass.
        if ((word.start + word.end) / 2 < begin || word.end > end)
            continue;
        words.push_back({word.word.toStdString(), word.start - begin, word.end - begin});
    }
    return words;
}

float ControllerRig::probability(std::int64_t chunkEnd) const
{
    const double to = double(chunkEnd) / 16000;
    const double from = to - 4096.0 / 16000;
    std::lock_guard lock(mutex_);
    for (const Said& word : said_) {
        // Any word overlapping the chunk's 0.256 s window counts as speech.
        if (word.start < to && word.end > from)
            return 0.9f;
    }
    return 0.05f;
}

void ControllerRig::pressShortcut(const std::function<void()>& whileStarting)
{
    // The server starts the grab, then hands the key to its owner.
    field.keyboardGrabbed(clock);
    // A press no registered shortcut takes releases the grab at once, as the server would.
    if (!shortcuts.press(HotKey::defaultKeyCode, HotKey::modifierFlags(HotKey::defaultModifiers)))
        field.keyboardUngrabbed();
    if (whileStarting)
        whileStarting();
    main.drain();
    settle();
}

void ControllerRig::focus(std::optional<quint64> window, bool seen)
{
    if (window)
        field.setFocusWindow(*window);
    if (seen)
        focusedWindow = window;
}

void ControllerRig::releaseShortcut()
{
    // Ungrabbing before the release is delivered lets the release handler look at the field
    // itself.
    field.keyboardUngrabbed(); // the grab ends as the key comes up
    shortcuts.release(HotKey::defaultKeyCode, HotKey::modifierFlags(HotKey::defaultModifiers));
    main.drain();
    settle();
}

QStringList ControllerRig::loggedStartingWith(const QString& prefix) const
{
    QStringList out;
    // Prefix matching keeps the log's order, so tests can compare whole sequences.
    for (const QString& line : log()) {
        if (line.startsWith(prefix))
            out.append(line);
    }
    return out;
}

QList<HistoryEntry> ControllerRig::history() const { return model->history().entries(); }

} // namespace korvel::testing
