// The whole application as a user meets it: a private X server with openbox, a session bus with the
// accessibility bus, a private sound server whose default source is a virtual microphone, the Qt
// field application with the focus in its field, and `korvel` started with no arguments, exactly
// as `make run` starts it. Keys go in through XTest; speech is espeak-ng played into the
// microphone at real-time pace. Every wait is a generous upper bound on something arriving.
#include "app/history_entry.h"
#include "engine/debug_log.h"
#include "engine/recording_recovery.h"
#include "platform/audio_converter.h"
#include "platform/linux/x11_display.h"
#include "platform/paths.h"
#include "tests/support/desktop_session.h"
#include "tests/support/history_file_entries.h"
#include "tests/support/kwrite_document.h"
#include "tests/support/log_lines.h"
#include "tests/support/private_sound_server.h"
#include "tests/support/pump_until.h"
#include "tests/support/qt_printers.h"
#include "tests/support/run_korvel.h"
#include "tests/support/small_disk.h"
#include "tests/support/spoken_audio.h"
#include "tests/support/temp_home.h"
#include "tests/support/tiny_parakeet_cache.h"
#include "tests/support/tiny_text_model.h"
#include "tests/support/window_manager.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::FieldWindow;

using testing::historyEntries;
using testing::pumpFor;
using testing::pumpUntil;

// The first message since `log` began that starts with the prefix.
std::optional<QString> logged(const testing::LogLines& log, const QString& prefix)
{
    for (const QString& line : log.messages())
        if (line.startsWith(prefix))
            return line;
    return std::nullopt;
}

std::optional<QString> waitForLog(const testing::LogLines& log, const QString& prefix,
                                  std::chrono::milliseconds timeout = 120s)
{
    std::optional<QString> line;
    pumpUntil([&] { return (line = logged(log, prefix)).has_value(); }, timeout);
    return line;
}

class Dictation : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (sentences)
            return; // a suite built on this one shares its servers and files
        static int argc = 1;
        static char name[] = "test_app_e2e";
        static char* argv[] = {name, nullptr};
        app = QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
        server = new testing::XvfbServer;
        ASSERT_TRUE(server->start()) << "Xvfb did not start";
        buses = new testing::AccessibilityBuses;
        ASSERT_TRUE(buses->start(testing::makeTempDir("bus")));
        user = new std::shared_ptr<X11Display>(X11Display::open(server->display()));
        ASSERT_TRUE(*user && (*user)->hasXTest());
        windowManager = new ChildProcess;
        ASSERT_TRUE(testing::startWindowManager(*windowManager));
        // The voice-activity weights where `make run`'s data step puts them for the user.
        QDir().mkpath(Paths::supportFolder());
        QFile::remove(Paths::supportFolder() + "/silero_vad_16k_op15.onnx"); // another suite may have put them there
        ASSERT_TRUE(QFile::copy(testing::voiceActivityWeightsPath(), Paths::supportFolder() + "/silero_vad_16k_op15.onnx"));
        // The speech model, and the text model under the name the settings choose by default.
        cache = new QString(testing::sharedTinyV2Cache().cache);
        testing::placeInHubCache(testing::tinyTextModel(), cache->toStdString(),
                                 "mlx-community/Qwen3-4B-Instruct-2507-4bit");
        speech = new QString(testing::makeTempDir("speech") + "/sentence.wav");
        ASSERT_TRUE(testing::speak("The cat sat on the mat.", *speech));
        sentences = new QString(testing::makeTempDir("speech") + "/sentences.wav");
        ASSERT_TRUE(testing::speak("The cat sat on the mat. The dog lay by the door.", *sentences));
        paragraph = new QString(testing::makeTempDir("speech") + "/paragraph.wav");
        ASSERT_TRUE(testing::speak("The cat sat on the mat, and the dog lay by the door. It rained all day, so "
                                   "nobody went out, and the kettle sang in the kitchen until the evening came.",
                                   *paragraph));
    }

    void SetUp() override
    {
        ASSERT_TRUE(server && server->running());
        sound = std::make_unique<testing::PrivateSoundServer>();
        ASSERT_TRUE(sound->isRunning()) << sound->error().toStdString();
        // The cleanup is off, so the field holds exactly what the replay of the recording renders.
        QDir().mkpath(Paths::preferencesFolder());
        QFile settings(Paths::preferencesFolder() + "/local.stt.Korvel.json");
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly | QIODevice::Truncate));
        settings.write(QJsonDocument(QJsonObject{{"aiCleanup", false}}).toJson());
        settings.close();
    }

    void TearDown() override
    {
        korvel.stop();
        field.reset();
        sound.reset();
    }

    Display* d() const { return (*user)->handle(); }
    void key(KeySym keysym, bool down)
    {
        XTestFakeKeyEvent(d(), XKeysymToKeycode(d(), keysym), down, 0);
        XFlush(d());
    }
    void tap(KeySym keysym)
    {
        key(keysym, true);
        pumpFor(50ms);
        key(keysym, false);
    }
    // The default shortcut: Ctrl and Alt go down, then D; up in the other order.
    void shortcut(bool down)
    {
        const KeySym keys[] = {XK_Control_L, XK_Alt_L, XK_d};
        if (down) {
            for (KeySym k : keys)
                key(k, true);
        } else {
            for (int i = 2; i >= 0; --i)
                key(keys[i], false);
        }
    }

    void openField(const QString& text = {})
    {
        field = std::make_unique<FieldWindow>();
        ASSERT_TRUE(field->start(FieldWindow::Options().holding(text)));
        ASSERT_TRUE(field->waitFor([](const FieldWindow::State& s) { return s.focus; }, 15s)) << "the field has no focus";
    }

    // Starts the application as `make run` does and waits until it listens for the keys; `extra`
    // adds variables (the stand-ins' scripts).
    void launch(const QProcessEnvironment& extra = {})
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const QString& name : extra.keys())
            environment.insert(name, extra.value(name));
        environment.insert("QT_QPA_PLATFORM", "xcb");
        environment.insert("HF_HUB_CACHE", *cache);
        environment.insert("HF_HUB_OFFLINE", "1");
        environment.insert("KORVEL_THREADS", "2");
        environment.insert("ASAN_OPTIONS", "detect_leaks=0");
        ASSERT_TRUE(korvel.start(testing::korvelExecutable(), {}, environment));
        ASSERT_TRUE(waitForLog(log, "Model loaded in")) << log.messages().join('\n').toStdString()
                                                         << korvel.standardError().toStdString();
        ASSERT_TRUE(waitForLog(log, "Right Alt trigger on", 30s)) << log.messages().join('\n').toStdString();
        pumpFor(500ms);
    }

    // Plays the sentence into the microphone and waits until it has played, then a little more,
    // so the recorder has the last of it.
    void say(const QString& recording = {})
    {
        std::unique_ptr<QProcess> player = sound->play(recording.isEmpty() ? *speech : recording);
        ASSERT_TRUE(player);
        ASSERT_TRUE(player->waitForFinished(30000));
        pumpFor(800ms);
    }

    static QProcessEnvironment simulationEnvironment()
    {
        QProcessEnvironment environment;
        environment.insert("HF_HUB_CACHE", *cache);
        environment.insert("KORVEL_THREADS", "2");
        return environment;
    }

    // Begins a recording with the gesture and speaks into it (the sentence, unless a recording is
    // given), `later` after the recording has begun.
    void speakAfter(const std::function<void()>& gesture, const QString& started = "Recording into ",
                    const QString& recording = {}, std::chrono::milliseconds later = 0ms)
    {
        log.restart();
        gesture();
        ASSERT_TRUE(waitForLog(log, started, 30s)) << log.messages().join('\n').toStdString();
        pumpFor(later);
        say(recording);
    }

    // When a dictation that must hear a word speaks, in its `attempt`: each attempt's speech begins
    // 30 ms later in the recording than the one before, off a place where nothing was heard. All
    // five attempts go unheard far less often than once in a thousand runs.
    static std::chrono::milliseconds shifted(int attempt) { return attempt * 30ms; }
    static constexpr int attempts = 5;

    // How a dictation ended: its summary line, or that nothing was heard.
    std::optional<QString> ending(std::chrono::milliseconds timeout = 120s)
    {
        std::optional<QString> line;
        pumpUntil([&] {
            for (const QString& message : log.messages())
                if (message.startsWith("[") || message == "(no speech detected)")
                    line = message;
            return line.has_value();
        }, timeout);
        return line;
    }

    // One dictation with the gestures that a word is heard in. The tiny model hears a word or two
    // of the sentences, and where the speech happens to begin in the recording can still leave
    // the final pass with none; that is a clean ending too, so the user simply dictates again,
    // beginning to speak a little later.
    void dictate(const std::function<void()>& begin, const std::function<void()>& end)
    {
        for (int attempt = 0; attempt < attempts; ++attempt) {
            ASSERT_TRUE(field->set(QString()));
            ASSERT_NO_FATAL_FAILURE(speakAfter(begin, "Recording into ", *sentences, shifted(attempt)));
            end();
            const auto line = ending();
            ASSERT_TRUE(line) << log.messages().join('\n').toStdString();
            if (line->startsWith("["))
                return;
            pumpFor(500ms);
        }
        FAIL() << "nothing was heard in " << attempts << " dictations";
    }

    // The replay of a kept recording, as the developer mode renders it.
    static QString simulatedResult(const QString& recording)
    {
        const testing::KorvelRun run = testing::runKorvel({"--simulate-live", recording}, simulationEnvironment(), 300000);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        for (const QString& line : run.out.split('\n'))
            if (line.startsWith("result: "))
                return line.mid(8);
        ADD_FAILURE() << "no result line in\n" << run.out.toStdString();
        return {};
    }

    // The checks of a finished dictation: the field holds what the replay renders, the history
    // has the entry with its recording, the recording is kept, and the log tells the story.
    void expectDelivered(const QString& mode, const QString& gesture, const QString& note)
    {
        const auto saved = waitForLog(log, "Saved recording ");
        ASSERT_TRUE(saved) << log.messages().join('\n').toStdString();
        const QString recording = Paths::recordingsFolder() + "/" + saved->mid(16);
        ASSERT_TRUE(QFile::exists(recording)) << recording.toStdString();
        EXPECT_TRUE(logged(log, "Recording into "));
        EXPECT_TRUE(logged(log, "Cursor context: "));

        // The field was empty, a sentence start, so the first word is capitalised there; the
        // replay knows no field and keeps the case.
        QString expected = simulatedResult(recording);
        if (!expected.isEmpty())
            expected[0] = expected[0].toUpper();
        const auto summary = waitForLog(log, "[");
        ASSERT_TRUE(summary) << log.messages().join('\n').toStdString() << "\nreplay: " << expected.toStdString();
        ASSERT_FALSE(expected.isEmpty()) << "the tiny model heard nothing";
        const auto state = field->waitForText(expected, 15s);
        ASSERT_TRUE(state);
        EXPECT_EQ(state->text.toStdString(), expected.toStdString()) << summary->toStdString();
        EXPECT_TRUE(summary->contains(note)) << summary->toStdString();

        bool found = false;
        pumpUntil([&] {
            for (const QJsonValue& value : historyEntries()) {
                const QJsonObject entry = value.toObject();
                if (entry["wav"].toString() == saved->mid(16)) {
                    found = true;
                    EXPECT_EQ(entry["mode"].toString(), mode);
                    EXPECT_EQ(entry["gesture"].toString(), gesture);
                    EXPECT_FALSE(entry["text"].toString().isEmpty());
                }
            }
            return found;
        }, 15s);
        EXPECT_TRUE(found) << "no history entry for " << saved->toStdString();
    }

    static QCoreApplication* app;
    static testing::XvfbServer* server;
    static testing::AccessibilityBuses* buses;
    static std::shared_ptr<X11Display>* user;
    static ChildProcess* windowManager;
    static QString* cache;
    static QString* speech;
    static QString* paragraph; // a longer stretch of speech, for the scripted dictations
    // Two sentences, for the dictations that must hear a word. The tiny model hears a word or two
    // of them at about 9 of 10 places the speech may begin in the recording (10 ms apart), of the
    // one sentence at about 2 of 3; the places where it hears nothing are single, 40 ms apart or
    // more. Where the speech begins depends on how long the test takes to start the player once
    // the recording has begun: on a loaded machine it begins later, about as late each time, and
    // the one sentence then went unheard three times in a row.
    static QString* sentences;

    std::unique_ptr<testing::PrivateSoundServer> sound;
    std::unique_ptr<FieldWindow> field;
    ChildProcess korvel;
    testing::LogLines log;
};

QCoreApplication* Dictation::app = nullptr;
testing::XvfbServer* Dictation::server = nullptr;
testing::AccessibilityBuses* Dictation::buses = nullptr;
std::shared_ptr<X11Display>* Dictation::user = nullptr;
ChildProcess* Dictation::windowManager = nullptr;
QString* Dictation::cache = nullptr;
QString* Dictation::speech = nullptr;
QString* Dictation::paragraph = nullptr;
QString* Dictation::sentences = nullptr;

// Tap right Alt, speak, tap again: the words are typed live into the other application's field.
TEST_F(Dictation, aTapOfRightAltTypesTheSpeechIntoTheFocusedField)
{
    ASSERT_NO_FATAL_FAILURE(openField());
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(dictate([this] { tap(XK_Alt_R); }, [this] { tap(XK_Alt_R); }));
    expectDelivered("Live", "Tap", ", typed live, final pass corrected ");
}

// Holding the shortcut records on release: the words arrive once it is let go.
TEST_F(Dictation, aHoldOfTheShortcutTypesTheSpeechOnRelease)
{
    ASSERT_NO_FATAL_FAILURE(openField());
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(dictate([this] { shortcut(true); }, [this] { shortcut(false); }));
    expectDelivered("On release", "Hold", ", hold-to-talk, typed on release] ");
}

// Holding right Ctrl over selected text runs the edit path with the text model: either the field
// changes, or the refusal is flashed and logged.
TEST_F(Dictation, holdingRightCtrlOverASelectionEditsItOrSaysWhyNot)
{
    const QString original = "the quick brown fox";
    ASSERT_NO_FATAL_FAILURE(openField(original));
    ASSERT_TRUE(field->set(original, 0, int(original.size())));
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(speakAfter([this] { key(XK_Control_R, true); }, "Command mode into "));
    key(XK_Control_R, false);
    QStringList lines;
    pumpUntil([&] {
        lines.clear();
        for (const QString& line : log.messages())
            if (line.startsWith("Command (") || line.startsWith("Command mode:") ||
                (line.startsWith("Command mode ") && !line.startsWith("Command mode into ")) ||
                line == "(no speech detected)")
                lines << line;
        return !lines.isEmpty();
    }, 180s);
    ASSERT_FALSE(lines.isEmpty()) << log.messages().join('\n').toStdString();
    const auto state = field->state();
    ASSERT_TRUE(state);
    if (lines.first().startsWith("Command (\""))
        EXPECT_NE(state->text, original) << lines.join('\n').toStdString();
    else
        EXPECT_EQ(state->text, original) << lines.join('\n').toStdString();
    EXPECT_TRUE(korvel.running());
}

// No microphone: the source is gone before the tap. Nothing is typed and the application lives.
TEST_F(Dictation, withoutAMicrophoneATapTypesNothingAndSaysSo)
{
    ASSERT_NO_FATAL_FAILURE(openField());
    ASSERT_NO_FATAL_FAILURE(launch());
    // What is left is the output's monitor, which is no microphone.
    ASSERT_TRUE(sound->pactl({"unload-module", "module-remap-source"}));
    ASSERT_TRUE(sound->pactl({"unload-module", "module-virtual-source"}));
    log.restart();
    tap(XK_Alt_R);
    std::optional<QString> line;
    pumpUntil([&] {
        for (const QString& message : log.messages())
            if (message.startsWith("Microphone access denied") || message.startsWith("Could not start recording") ||
                message.startsWith("No audio from the microphone"))
                line = message;
        return line.has_value();
    }, 60s);
    ASSERT_TRUE(line) << log.messages().join('\n').toStdString();
    EXPECT_EQ(*line, "Microphone access denied. Connect a microphone or pick another input in the sound settings.");
    EXPECT_FALSE(logged(log, "Recording into ")) << "the state stays idle";
    // The refusal shows the Command Center, where the microphone's state is explained.
    EXPECT_TRUE(pumpUntil([] {
        QProcess search;
        search.start("xdotool", {"search", "--onlyvisible", "--name", "^korvel$"});
        return search.waitForFinished(5000) && search.exitCode() == 0 && !search.readAllStandardOutput().trimmed().isEmpty();
    }, 30s)) << "no Command Center window";
    tap(XK_Alt_R); // harmless whether a recording began or not
    pumpFor(1s);
    EXPECT_EQ(field->state().value_or(FieldWindow::State{}).text, "");
    EXPECT_TRUE(korvel.running());
}

// Seconds of audio in which something sounds: 20 ms frames above -40 dBFS.
double soundingSeconds(const std::vector<float>& samples)
{
    constexpr std::size_t frame = 320;
    int sounding = 0;
    for (std::size_t at = 0; at + frame <= samples.size(); at += frame) {
        double sum = 0;
        for (std::size_t i = at; i < at + frame; ++i)
            sum += double(samples[i]) * double(samples[i]);
        if (std::sqrt(sum / double(frame)) > 0.01)
            ++sounding;
    }
    return sounding * double(frame) / 16000.0;
}

// The sound server goes away in the middle of a recording and comes back: the same recording
// hears what is said after the return, ends cleanly, and the application lives.
TEST_F(Dictation, aSoundServerRestartDuringARecordingEndsItCleanly)
{
    ASSERT_NO_FATAL_FAILURE(openField());
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(speakAfter([this] { tap(XK_Alt_R); }));
    ASSERT_TRUE(sound->restart()) << sound->error().toStdString();
    ASSERT_TRUE(pumpUntil([&] { return log.messages().count("Input: TestMic, 16000 Hz, 1 ch") >= 2; }, 60s))
        << log.messages().join('\n').toStdString();
    ASSERT_NO_FATAL_FAILURE(say());
    tap(XK_Alt_R);
    // The dictation ends, and its recording is kept whole, with the sentence said after the
    // return as well as the one before.
    EXPECT_TRUE(ending(60s)) << log.messages().join('\n').toStdString();
    const auto saved = logged(log, "Saved recording ");
    ASSERT_TRUE(saved) << log.messages().join('\n').toStdString();
    const QString recording = Paths::recordingsFolder() + "/" + saved->mid(16);
    const double once = soundingSeconds(AudioConverter::readFile(speech->toStdString()));
    ASSERT_GT(once, 0.5);
    EXPECT_GT(soundingSeconds(AudioConverter::readFile(recording.toStdString())), 1.6 * once)
        << log.messages().join('\n').toStdString();
    EXPECT_EQ(testing::runKorvel({"--simulate-live", recording}, simulationEnvironment(), 300000).exitCode, 0);
    pumpFor(1s);
    EXPECT_TRUE(korvel.running()) << korvel.standardError().toStdString();
}

// A dictation killed mid-recording comes back at the next launch as an entry of the application
// it was recording into (as its start line names it), dated when the recording began, with no
// gesture made up for it.
TEST_F(Dictation, aKilledDictationComesBackWithItsApplicationAndTime)
{
    ASSERT_NO_FATAL_FAILURE(openField());
    ASSERT_NO_FATAL_FAILURE(launch());
    const QStringList before = QDir(Paths::recordingsFolder()).entryList({"*.wav"}, QDir::Files);
    ASSERT_NO_FATAL_FAILURE(speakAfter([this] { tap(XK_Alt_R); }));
    const auto started = logged(log, "Recording into ");
    ASSERT_TRUE(started);
    const QString identifier = started->mid(15).section(',', 0, 0);
    ASSERT_FALSE(identifier.isEmpty());
    ASSERT_NE(identifier, "?") << "no application has the focus";
    QStringList made = QDir(Paths::recordingsFolder()).entryList({"*.wav"}, QDir::Files);
    for (const QString& name : before)
        made.removeAll(name);
    ASSERT_EQ(made.size(), 1) << made.join(' ').toStdString();
    const QString recording = made.first();
    ::kill(pid_t(korvel.process()->processId()), SIGKILL);
    ASSERT_TRUE(pumpUntil([&] { return !korvel.running(); }, 10s));

    log.restart();
    ASSERT_NO_FATAL_FAILURE(launch());
    EXPECT_TRUE(waitForLog(log, "Recovered recording " + recording + " (", 5s)) << log.messages().join('\n').toStdString();
    std::optional<QJsonObject> entry;
    pumpUntil([&] {
        for (const QJsonValue& value : historyEntries())
            if (value.toObject()["wav"].toString() == recording)
                entry = value.toObject();
        return entry && (*entry)["text"].toString() != HistoryEntry::pendingText;
    }, 120s);
    ASSERT_TRUE(entry) << log.messages().join('\n').toStdString();
    EXPECT_EQ((*entry)["mode"].toString(), HistoryEntry::recoveredMode);
    // No desktop entry names the field's application: its identifier is its name, as the history
    // rebuilt from the log names it.
    const auto startLines = [] {
        QFile file(DebugLog::url());
        file.open(QIODevice::ReadOnly);
        QStringList lines;
        for (const QByteArray& line : file.readAll().split('\n'))
            if (line.contains(" into ") || line.contains("Launched.") || line.contains("ecover"))
                lines.append(QString::fromUtf8(line));
        return lines.join('\n').toStdString();
    };
    EXPECT_EQ((*entry)["app"].toString(), identifier) << recording.toStdString() << "\n" << startLines();
    const std::optional<QDateTime> began = RecordingRecovery::startOf(recording);
    ASSERT_TRUE(began) << recording.toStdString();
    EXPECT_EQ((*entry)["date"].toString(), began->toString(Qt::ISODate));
    EXPECT_EQ((*entry)["gesture"].toString(), "");
    EXPECT_TRUE(korvel.running());
}

// The focused window closes mid-dictation: the application lives, nothing more is typed into the
// window that has the focus then, and the words are kept on the clipboard for a paste.
TEST_F(Dictation, theFocusedWindowClosingMidDictationIsSurvived)
{
    FieldWindow other; // gets the focus back when the dictation's window closes
    ASSERT_TRUE(other.start(FieldWindow::Options()));
    ASSERT_TRUE(other.waitFor([](const FieldWindow::State& s) { return s.focus; }, 15s));
    ASSERT_NO_FATAL_FAILURE(openField());
    ASSERT_NO_FATAL_FAILURE(launch());
    std::optional<QString> line;
    // The tiny model may hear nothing in a dictation; the user simply dictates again.
    for (int attempt = 0; attempt < attempts && !(line && line->startsWith("[")); ++attempt) {
        if (!field) {
            ASSERT_NO_FATAL_FAILURE(openField());
        }
        ASSERT_NO_FATAL_FAILURE(speakAfter([this] { tap(XK_Alt_R); }, "Recording into ", *sentences, shifted(attempt)));
        field.reset();
        ASSERT_TRUE(other.waitFor([](const FieldWindow::State& s) { return s.focus; }, 15s));
        pumpFor(500ms);
        tap(XK_Alt_R);
        line = ending(60s);
        ASSERT_TRUE(line) << log.messages().join('\n').toStdString();
        EXPECT_EQ(other.state().value_or(FieldWindow::State{}).text, "") << log.messages().join('\n').toStdString();
    }
    ASSERT_TRUE(line->startsWith("[")) << "nothing was heard in " << attempts << " dictations";
    EXPECT_TRUE(line->contains(", copied to clipboard, the focus left the dictation's window] ")) << line->toStdString();
    key(XK_Control_L, true);
    tap(XK_v);
    key(XK_Control_L, false);
    const auto pasted = other.waitFor([](const FieldWindow::State& s) { return !s.text.trimmed().isEmpty(); }, 15s);
    EXPECT_TRUE(pasted && !pasted->text.trimmed().isEmpty()) << line->toStdString();
    pumpFor(1s);
    EXPECT_TRUE(korvel.running()) << korvel.standardError().toStdString();
}

// The history's and the settings' folders are on a disk that is full when the application starts
// and when the user dictates (the log, and the recordings beside it, have room, so the story can be
// read). The words are typed, the two earlier entries and the settings stay whole, and once there
// is room again the new entry reaches the history without another dictation.
TEST_F(Dictation, aDictationOnAFullDiskLosesNothingAndIsSavedOnceThereIsRoom)
{
    const QString weights = Paths::supportFolder() + "/silero_vad_16k_op15.onnx";
    const QByteArray weightBytes = [&] {
        QFile file(weights);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    ASSERT_FALSE(weightBytes.isEmpty());
    testing::SmallDisk support(Paths::supportFolder(), 16);
    if (!support.mounted())
        GTEST_SKIP() << "a small tmpfs cannot be mounted here (needs root): " << support.error().toStdString();
    testing::SmallDisk preferences(Paths::preferencesFolder(), 1);
    ASSERT_TRUE(preferences.mounted()) << preferences.error().toStdString();
    const auto put = [](const QString& path, const QByteArray& data) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
    };
    ASSERT_TRUE(put(weights, weightBytes));
    const QString historyPath = Paths::supportFolder() + "/history.json";
    const QByteArray earlier = HistoryFile::encode(
        {HistoryEntry::make("Editor", HistoryEntry::liveMode, HistoryEntry::tapGesture, 2, "second"),
         HistoryEntry::make("Editor", HistoryEntry::liveMode, HistoryEntry::tapGesture, 2, "first")});
    ASSERT_TRUE(put(historyPath, earlier));
    // No carry-over flag: the launch writes the settings.
    const QString settingsPath = Paths::preferencesFolder() + "/local.stt.Korvel.json";
    const QByteArray settings = QJsonDocument(QJsonObject{{"aiCleanup", false}}).toJson();
    ASSERT_TRUE(put(settingsPath, settings));
    ASSERT_TRUE(support.fill());
    ASSERT_TRUE(preferences.fill());

    ASSERT_NO_FATAL_FAILURE(openField());
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(dictate([this] { tap(XK_Alt_R); }, [this] { tap(XK_Alt_R); }));
    const auto refused = waitForLog(log, "Couldn't write history file ", 30s);
    ASSERT_TRUE(refused) << log.messages().join('\n').toStdString();
    EXPECT_TRUE(refused->contains("No space left on device")) << refused->toStdString();
    const auto stored = [&] {
        QFile file(historyPath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    EXPECT_EQ(stored(), earlier);
    {
        QFile file(settingsPath);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), settings);
    }
    EXPECT_FALSE(field->state().value_or(FieldWindow::State{}).text.isEmpty()) << "the words were typed";

    support.makeRoom();
    std::optional<QList<HistoryEntry>> entries;
    EXPECT_TRUE(pumpUntil([&] { return (entries = HistoryFile::decode(stored())) && entries->size() == 3; }, 30s))
        << log.messages().join('\n').toStdString();
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 3);
    EXPECT_EQ(entries->at(1).text, "second");
    EXPECT_EQ(entries->at(2).text, "first");
    EXPECT_TRUE(waitForLog(log, "History file ", 10s));
    korvel.stop();
}

// The stand-ins of test builds: what every transcription hears and every text-model answer,
// read from files the test writes (the application reads them only in a test build).
struct Scripts {
    QString folder = testing::makeTempDir("scripts");
    QString heard = folder + "/heard.txt";
    QString answer = folder + "/answer.txt";

    static void write(const QString& path, const QString& text)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.toUtf8());
    }
    void hear(const QString& words) { write(heard, words); }
    void answerWith(const QString& text) { write(answer, text); }
    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment;
        environment.insert("KORVEL_TEST_HEARD_WORDS", heard);
        environment.insert("KORVEL_TEST_TEXT_ANSWER", answer);
        return environment;
    }
};

// Settings of the scripted dictations: taps type on release, so the one final pass hears the
// script whole; no cleanup, so the field holds exactly what the commands render.
void writeOnReleaseSettings()
{
    QFile settings(Paths::preferencesFolder() + "/local.stt.Korvel.json");
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly | QIODevice::Truncate));
    settings.write(QJsonDocument(QJsonObject{{"aiCleanup", false}, {"tapMode", "onRelease"}}).toJson());
}

// Every editing command of the Voice Commands pane, said in one dictation into a Qt 6 editor and
// a GTK entry, started with a tap of right Alt. The text each field ends with is exact. (KWrite
// runs the same code path below but is left out: its document sometimes stays empty there.)
TEST_F(Dictation, theVoiceCommandsEditRealQtAndGtkFields)
{
    // A line is a phrase as the recognizer writes it, with a pause after it. "Select" takes
    // what follows it as the replacement, so it comes last.
    const QString multiline = "Hello comma world period.\n"
                              "New line this is wrong.\n"
                              "Scratch that.\n"
                              "Fine period new paragraph one two three.\n"
                              "Delete last word.\n"
                              "Undo that.\n"
                              "Replace fine with good.\n"
                              "Select two.\n"
                              "Four.\n"
                              "Press enter.";
    const QString oneLine = "Hello comma world period.\n"
                            "This is wrong.\n"
                            "Scratch that.\n"
                            "Fine question mark it works exclamation point.\n"
                            "Delete last word.\n"
                            "Replace fine with good.\n"
                            "Select hello.\n"
                            "Goodbye semicolon.";
    struct Case {
        const char* name;
        QString said;
        QString expected;
    };
    const Case cases[] = {
        // "press enter" ends the text with a line break in an editor.
        {"Qt editor", multiline, "Hello, world.\nGood period\n\n1 4 3.\n"},
        {"GTK entry", oneLine, "Goodbye;, world. Good? It"},
    };
    ASSERT_NO_FATAL_FAILURE(writeOnReleaseSettings());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scripts scripts;
        ASSERT_NO_FATAL_FAILURE(scripts.hear(c.said));
        std::unique_ptr<testing::KWriteDocument> editor;
        std::function<QString(const QString&)> text;
        if (QString(c.name) == "KWrite") {
            editor = std::make_unique<testing::KWriteDocument>();
            ASSERT_TRUE(editor->start(testing::makeTempDir("kwrite")));
            text = [&](const QString& expected) { return editor->save(expected); };
        } else {
            field = std::make_unique<FieldWindow>();
            FieldWindow::Options options;
            if (QString(c.name) == "GTK entry")
                options.gtk();
            else
                options.editor();
            ASSERT_TRUE(field->start(options));
            ASSERT_TRUE(field->waitFor([](const FieldWindow::State& s) { return s.focus; }, 15s));
            text = [&](const QString& expected) { return field->waitForText(expected, 15s).value_or(FieldWindow::State{}).text; };
        }
        ASSERT_NO_FATAL_FAILURE(launch(scripts.environment()));
        // Taps as long as a user's: Korvel masks the lone Alt while it is down.
        const auto userTap = [this] {
            key(XK_Alt_R, true);
            pumpFor(150ms);
            key(XK_Alt_R, false);
        };
        log.restart();
        userTap();
        ASSERT_TRUE(waitForLog(log, "Recording into ", 30s)) << log.messages().join('\n').toStdString();
        ASSERT_NO_FATAL_FAILURE(say(*paragraph));
        userTap();
        const auto line = ending();
        ASSERT_TRUE(line && line->startsWith("[")) << log.messages().join('\n').toStdString();
        EXPECT_EQ(text(c.expected).toStdString(), c.expected.toStdString()) << line->toStdString();
        korvel.stop();
        field.reset();
    }
}

// "Delete last word" said as a dictation of its own takes the last word of the text that was in
// the field, with its punctuation and the space before it, as it takes a word said in the same
// dictation: in a Qt 6 field, a GTK entry and KWrite (Qt 5 KTextEditor, which keeps a line's
// trailing spaces here, so that a space left behind would show), left to right and right to
// left. Words said after it follow with one space. The field is read afterwards.
TEST_F(Dictation, deleteLastWordTakesTheLastWordOfTheTextInTheField)
{
    enum class Editor { qt, gtk, kwrite };
    struct Case {
        const char* name;
        Editor editor;
        QString before;
        QString said;
        QString after;
    };
    const QString english = "Hello there big world.";
    const QString hebrew = QString::fromUtf8("שלום לך עולם גדול.");
    const QString arabic = QString::fromUtf8("مرحبا بك يا عالم.");
    const QString deleteWord = "Delete last word.";
    const Case cases[] = {
        {"Qt", Editor::qt, english, deleteWord, "Hello there big"},
        {"Qt, Hebrew", Editor::qt, hebrew, deleteWord, QString::fromUtf8("שלום לך עולם")},
        {"Qt, Arabic", Editor::qt, arabic, deleteWord, QString::fromUtf8("مرحبا بك يا")},
        {"Qt, words after it", Editor::qt, "Hello there big world", "Delete last word wonderful.", "Hello there big wonderful."},
        {"GTK", Editor::gtk, english, deleteWord, "Hello there big"},
        {"GTK, Hebrew", Editor::gtk, hebrew, deleteWord, QString::fromUtf8("שלום לך עולם")},
        {"GTK, Arabic", Editor::gtk, arabic, deleteWord, QString::fromUtf8("مرحبا بك يا")},
        {"KWrite", Editor::kwrite, english, deleteWord, "Hello there big"},
        {"KWrite, Hebrew", Editor::kwrite, hebrew, deleteWord, QString::fromUtf8("שלום לך עולם")},
        {"KWrite, Arabic", Editor::kwrite, arabic, deleteWord, QString::fromUtf8("مرحبا بك يا")},
    };
    ASSERT_NO_FATAL_FAILURE(writeOnReleaseSettings());
    Scripts scripts;
    ASSERT_NO_FATAL_FAILURE(launch(scripts.environment()));
    const auto userTap = [this] {
        key(XK_Alt_R, true);
        pumpFor(150ms);
        key(XK_Alt_R, false);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(scripts.hear(c.said));
        std::unique_ptr<testing::KWriteDocument> editor;
        std::function<QString(const QString&)> text;
        if (c.editor == Editor::kwrite) {
            editor = std::make_unique<testing::KWriteDocument>();
            ASSERT_TRUE(editor->start(testing::makeTempDir("kwrite"), c.before, true)) << "KWrite did not come up";
            text = [&](const QString& expected) { return editor->save(expected); };
        } else {
            field = std::make_unique<FieldWindow>();
            FieldWindow::Options options;
            if (c.editor == Editor::gtk)
                options.gtk();
            ASSERT_TRUE(field->start(options.holding(c.before)));
            ASSERT_TRUE(field->waitFor([](const FieldWindow::State& s) { return s.focus; }, 15s));
            text = [&](const QString& expected) { return field->waitForText(expected, 15s).value_or(FieldWindow::State{}).text; };
        }
        log.restart();
        userTap();
        ASSERT_TRUE(waitForLog(log, "Recording into ", 30s)) << log.messages().join('\n').toStdString();
        ASSERT_NO_FATAL_FAILURE(say());
        userTap();
        const auto line = ending();
        ASSERT_TRUE(line && line->startsWith("[")) << log.messages().join('\n').toStdString();
        EXPECT_EQ(text(c.after).toStdString(), c.after.toStdString()) << log.messages().join('\n').toStdString();
        field.reset();
    }
}

// Command mode over a selection in a real Qt field: holding right Ctrl, the user says how to change
// it, and the text model's answer (scripted) takes the selection's place.
TEST_F(Dictation, commandModeRewritesTheSelectionOfARealField)
{
    const QString original = "the meeting is on tuesday";
    ASSERT_NO_FATAL_FAILURE(openField(original));
    ASSERT_TRUE(field->set(original, int(original.size()), 15)); // "on tuesday"
    Scripts scripts;
    ASSERT_NO_FATAL_FAILURE(scripts.hear("Make it Wednesday instead."));
    ASSERT_NO_FATAL_FAILURE(scripts.answerWith("on Wednesday"));
    ASSERT_NO_FATAL_FAILURE(launch(scripts.environment()));
    log.restart();
    key(XK_Control_R, true);
    ASSERT_TRUE(waitForLog(log, "Command mode into ", 30s)) << log.messages().join('\n').toStdString();
    ASSERT_NO_FATAL_FAILURE(say());
    key(XK_Control_R, false);
    const auto state = field->waitForText("the meeting is on Wednesday", 60s);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->text.toStdString(), "the meeting is on Wednesday") << log.messages().join('\n').toStdString();
}

// Command mode over a selection in a real Qt field whose window closes while the text model runs:
// the answer is typed nowhere, the window that has the focus then keeps its text, and the answer
// waits on the clipboard for a paste. Once the model is warm, its scripted answer comes through a
// pipe, so the edit's run lasts from its read of the pipe until the test has moved the focus.
TEST_F(Dictation, commandModeTypesNothingOnceItsFieldsWindowHasClosed)
{
    FieldWindow other; // gets the focus back when the field's window closes
    ASSERT_TRUE(other.start(FieldWindow::Options()));
    ASSERT_TRUE(other.waitFor([](const FieldWindow::State& s) { return s.focus; }, 15s));
    const QString original = "the meeting is on tuesday";
    ASSERT_NO_FATAL_FAILURE(openField(original));
    ASSERT_TRUE(field->set(original, int(original.size()), 15)); // "on tuesday"
    Scripts scripts;
    ASSERT_NO_FATAL_FAILURE(scripts.hear("Make it Wednesday instead."));
    ASSERT_NO_FATAL_FAILURE(scripts.answerWith("on Wednesday"));
    const QByteArray answer = QFile::encodeName(scripts.answer);
    const QByteArray pipe = answer + ".pipe", plain = answer + ".plain";
    ASSERT_TRUE(QFile::copy(scripts.answer, QFile::decodeName(plain)));
    ASSERT_EQ(::mkfifo(pipe.constData(), 0600), 0);
    ASSERT_NO_FATAL_FAILURE(launch(scripts.environment()));
    log.restart();
    key(XK_Control_R, true);
    ASSERT_TRUE(waitForLog(log, "Command mode into ", 30s)) << log.messages().join('\n').toStdString();
    ASSERT_NO_FATAL_FAILURE(say());
    // The recording's start loads and warms the model; the edit's reads come after the release.
    ASSERT_TRUE(waitForLog(log, "Text model ", 60s)) << log.messages().join('\n').toStdString();
    ASSERT_EQ(::rename(pipe.constData(), answer.constData()), 0);
    std::atomic<bool> modelRuns{false}, moved{false}, done{false};
    std::thread answers([&] {
        int fd = -1;
        while (!done && (fd = ::open(answer.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
            std::this_thread::sleep_for(5ms); // ENXIO until the model opens the pipe
        if (fd < 0)
            return;
        modelRuns = true;
        while (!moved && !done)
            std::this_thread::sleep_for(5ms);
        (void)!::write(fd, "on Wednesday", 12);
        ::rename(plain.constData(), answer.constData()); // later reads find the answer at once
        ::close(fd);
    });
    struct Join {
        std::atomic<bool>& done;
        std::thread& thread;
        ~Join() { done = true; thread.join(); }
    } join{done, answers};
    key(XK_Control_R, false);
    ASSERT_TRUE(pumpUntil([&] { return modelRuns.load(); }, 60s)) << log.messages().join('\n').toStdString();
    field.reset();
    ASSERT_TRUE(other.waitFor([](const FieldWindow::State& s) { return s.focus; }, 15s));
    moved = true;
    const auto line = waitForLog(log, "Command mode: the focus left the field's window", 60s);
    ASSERT_TRUE(line) << log.messages().join('\n').toStdString();
    EXPECT_EQ(line->toStdString(),
              "Command mode: the focus left the field's window, the result is on the clipboard (\"Make it Wednesday instead.\")");
    EXPECT_FALSE(logged(log, "Command (\"")) << log.messages().join('\n').toStdString();
    EXPECT_EQ(other.state().value_or(FieldWindow::State{}).text, "");
    key(XK_Control_L, true);
    tap(XK_v);
    key(XK_Control_L, false);
    const auto pasted = other.waitForText("on Wednesday", 15s);
    EXPECT_TRUE(pasted) << other.state().value_or(FieldWindow::State{}).text.toStdString();
}

// A password field has the keyboard, in GTK and then in Qt: a right-Alt tap starts nothing, the
// shortcut keeps nothing; the pill says why, once a gesture; nothing is typed, recorded or kept in
// the history.
TEST_F(Dictation, aPasswordFieldKeepsDictationOff)
{
    const auto recordings = [] { return QDir(Paths::recordingsFolder()).entryList(QDir::Files); };
    const QStringList before = recordings();
    const int entries = int(historyEntries().size());
    const QString notice = "Won't listen while a password field has the keyboard";
    field = std::make_unique<FieldWindow>();
    ASSERT_TRUE(field->start(FieldWindow::Options().gtk().secret()));
    ASSERT_TRUE(field->waitFor([](const FieldWindow::State& s) { return s.focus; }, 15s));
    ASSERT_NO_FATAL_FAILURE(launch());
    for (const char* toolkit : {"GTK", "Qt"}) {
        SCOPED_TRACE(toolkit);
        if (QString(toolkit) == "Qt") {
            field = std::make_unique<FieldWindow>();
            ASSERT_TRUE(field->start(FieldWindow::Options().secret()));
            ASSERT_TRUE(field->waitFor([](const FieldWindow::State& s) { return s.focus; }, 15s));
        }
        log.restart();
        tap(XK_Alt_R);
        ASSERT_TRUE(pumpUntil([&] { return log.messages().count(notice) == 1; }, 30s)) << log.messages().join('\n').toStdString();
        ASSERT_NO_FATAL_FAILURE(say());
        tap(XK_Alt_R);
        ASSERT_TRUE(pumpUntil([&] { return log.messages().count(notice) == 2; }, 30s)) << log.messages().join('\n').toStdString();
        EXPECT_FALSE(logged(log, "Recording into ")) << log.messages().join('\n').toStdString();
        // GTK hides its focus while the shortcut's grab lasts: a recording may begin at the press,
        // and it ends unkept at the release.
        shortcut(true);
        pumpFor(300ms);
        shortcut(false);
        ASSERT_TRUE(pumpUntil([&] { return log.messages().count(notice) == 3; }, 30s)) << log.messages().join('\n').toStdString();
        pumpFor(1s);
        EXPECT_EQ(log.messages().count(notice), 3) << log.messages().join('\n').toStdString();
        EXPECT_FALSE(logged(log, "[")) << log.messages().join('\n').toStdString();
        EXPECT_FALSE(logged(log, "(no speech detected)")) << log.messages().join('\n').toStdString();
        EXPECT_EQ(field->state().value_or(FieldWindow::State{}).text, "");
    }
    EXPECT_EQ(recordings(), before);
    EXPECT_EQ(int(historyEntries().size()), entries);
    EXPECT_TRUE(korvel.running());
}

// Settings of the password-field dictations: no cleanup, so the field and the clipboard hold
// exactly what the script renders, and the extra ones given.
void writeSettings(const QJsonObject& extra = {})
{
    QJsonObject settings{{"aiCleanup", false}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        settings[it.key()] = it.value();
    QFile file(Paths::preferencesFolder() + "/local.stt.Korvel.json");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(settings).toJson());
}

// The text a summary line gives as heard: what follows its tag.
QString summaryText(const QString& line) { return line.mid(line.indexOf("] ") + 2); }

// A sign-in form in GTK: a field with a password entry below it. A live dictation is started with a
// tap of right Alt and types the first words into the field; then the user presses Tab, and the
// password entry has the keyboard.
class PasswordBelow : public Dictation {
protected:
    void SetUp() override
    {
        Dictation::SetUp();
        field = std::make_unique<FieldWindow>();
        ASSERT_TRUE(field->start(FieldWindow::Options().gtk().withPasswordBelow()));
        ASSERT_TRUE(field->waitFor([](const FieldWindow::State& s) { return s.focus; }, 15s));
    }

    // Taps as long as a user's: Korvel masks the lone Alt while it is down.
    void userTap()
    {
        key(XK_Alt_R, true);
        pumpFor(150ms);
        key(XK_Alt_R, false);
    }

    void dictateThenTab()
    {
        ASSERT_NO_FATAL_FAILURE(scripts.hear("Hello there."));
        ASSERT_NO_FATAL_FAILURE(launch(scripts.environment()));
        log.restart();
        userTap();
        ASSERT_TRUE(waitForLog(log, "Recording into ", 30s)) << log.messages().join('\n').toStdString();
        ASSERT_NO_FATAL_FAILURE(say());
        // Live typing leaves a sentence's last period to the final pass.
        const auto typed = field->waitForText("Hello there", 30s);
        ASSERT_TRUE(typed && typed->text == "Hello there") << log.messages().join('\n').toStdString();
        tap(XK_Tab);
        ASSERT_TRUE(field->waitFor([](const FieldWindow::State& s) { return s.belowFocus; }, 15s));
    }

    // What the password entry holds once every key sent to it so far has arrived: a key of the
    // test's own, sent after them, arrives after them.
    QString passwordText()
    {
        tap(XK_x);
        const auto state = field->waitFor([](const FieldWindow::State& s) { return s.below.endsWith('x'); }, 15s);
        if (!state)
            return "(no answer)";
        return state->below.endsWith('x') ? state->below.chopped(1) : state->below + " (the test's key never came)";
    }

    // Back in the emptied field, a paste gives what the clipboard holds.
    QString pasted(const QString& expected)
    {
        key(XK_Shift_L, true);
        tap(XK_Tab);
        key(XK_Shift_L, false);
        if (!field->waitFor([](const FieldWindow::State& s) { return s.focus; }, 15s) || !field->set(QString()))
            return "(the field has no focus)";
        key(XK_Control_L, true);
        tap(XK_v);
        key(XK_Control_L, false);
        return field->waitForText(expected, 15s).value_or(FieldWindow::State{}).text;
    }

    Scripts scripts;
};

// The user goes on speaking after the Tab: nothing more is typed, into the password entry or
// anywhere, the field keeps what was typed before, and the whole text waits on the clipboard.
TEST_F(PasswordBelow, aLiveDictationTypesNothingIntoThePasswordEntryTabReaches)
{
    ASSERT_NO_FATAL_FAILURE(writeSettings());
    ASSERT_NO_FATAL_FAILURE(dictateThenTab());
    ASSERT_NO_FATAL_FAILURE(scripts.hear("Hello there.\nMy secret is safe."));
    ASSERT_NO_FATAL_FAILURE(say());
    // The shortcut stops it (a tap of right Alt would be the other fault's case).
    shortcut(true);
    pumpFor(100ms);
    shortcut(false);
    const auto line = ending(60s);
    ASSERT_TRUE(line && line->startsWith("[")) << log.messages().join('\n').toStdString();
    EXPECT_TRUE(line->contains(", copied to clipboard, a password field has the keyboard] ")) << line->toStdString();
    EXPECT_TRUE(logged(log, "A password field has the keyboard: typing stopped, the text goes to the clipboard"))
        << log.messages().join('\n').toStdString();
    EXPECT_EQ(passwordText().toStdString(), "");
    EXPECT_EQ(field->state().value_or(FieldWindow::State{}).text.toStdString(), "Hello there");
    // Words came after the Tab (the speech gate may drop one that the script puts in the pause
    // between the two utterances).
    EXPECT_TRUE(summaryText(*line).startsWith("Hello there. ")) << line->toStdString();
    EXPECT_EQ(pasted(summaryText(*line)).toStdString(), summaryText(*line).toStdString());
}

// A tap of right Alt stops the dictation while the password entry has the keyboard (it only ends
// a recording), rather than being refused as a start would be; nothing is typed into the entry.
// The silence stop is off, so nothing else would end the recording.
TEST_F(PasswordBelow, aStopTapIsHonouredWhileThePasswordEntryHasTheKeyboard)
{
    ASSERT_NO_FATAL_FAILURE(writeSettings({{"silenceStop", 0}}));
    ASSERT_NO_FATAL_FAILURE(dictateThenTab());
    userTap();
    const auto line = ending(60s);
    ASSERT_TRUE(line && line->startsWith("[")) << log.messages().join('\n').toStdString();
    EXPECT_FALSE(logged(log, "Won't listen")) << log.messages().join('\n').toStdString();
    EXPECT_EQ(passwordText().toStdString(), "");
    EXPECT_EQ(field->state().value_or(FieldWindow::State{}).text.toStdString(), "Hello there");
}

// Holding right Alt over a field, the user says the words; before the release a password prompt
// opens and takes the focus. The words are typed nowhere, and wait on the clipboard.
TEST_F(Dictation, aHoldTypesNothingIntoAPasswordPromptThatTookTheFocus)
{
    ASSERT_NO_FATAL_FAILURE(writeSettings());
    field = std::make_unique<FieldWindow>();
    ASSERT_TRUE(field->start(FieldWindow::Options().gtk()));
    ASSERT_TRUE(field->waitFor([](const FieldWindow::State& s) { return s.focus; }, 15s));
    Scripts scripts;
    ASSERT_NO_FATAL_FAILURE(scripts.hear("My secret is safe."));
    ASSERT_NO_FATAL_FAILURE(launch(scripts.environment()));
    log.restart();
    key(XK_Alt_R, true);
    ASSERT_TRUE(waitForLog(log, "Recording into ", 30s)) << log.messages().join('\n').toStdString();
    ASSERT_NO_FATAL_FAILURE(say());
    auto prompt = std::make_unique<FieldWindow>();
    ASSERT_TRUE(prompt->start(FieldWindow::Options().gtk().secret()));
    ASSERT_TRUE(prompt->waitFor([](const FieldWindow::State& s) { return s.focus; }, 15s));
    key(XK_Alt_R, false);
    const auto line = ending(60s);
    ASSERT_TRUE(line && line->startsWith("[")) << log.messages().join('\n').toStdString();
    EXPECT_TRUE(line->contains(", copied to clipboard, a password field has the keyboard] ")) << line->toStdString();
    EXPECT_EQ(summaryText(*line).toStdString(), "My secret is safe.");
    // Every key sent to the prompt has arrived once the test's own has.
    tap(XK_x);
    const auto state = prompt->waitFor([](const FieldWindow::State& s) { return s.text.endsWith('x'); }, 15s);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->text.toStdString(), "x");
    // The prompt closes; back in the field, a paste gives the words.
    prompt.reset();
    ASSERT_TRUE(field->waitFor([](const FieldWindow::State& s) { return s.focus; }, 15s));
    EXPECT_EQ(field->state().value_or(FieldWindow::State{}).text, "");
    key(XK_Control_L, true);
    tap(XK_v);
    key(XK_Control_L, false);
    const auto pasted = field->waitForText("My secret is safe.", 15s);
    EXPECT_EQ(pasted.value_or(FieldWindow::State{}).text.toStdString(), "My secret is safe.");
}

// GTK hides its focused field while the shortcut's keyboard grab lasts, so a hold over a password
// field begins a recording that only the release can drop. Korvel killed during that hold (a power
// cut, the out-of-memory killer) must leave nothing of what was said on the disk, for the next
// launch to recover and recognise into the history.
TEST_F(Dictation, aKillDuringAShortcutHoldOverAPasswordFieldLeavesNothingOnTheDisk)
{
    const auto onDisk = [] {
        return QDir(Paths::recordingsFolder()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    };
    const QStringList before = onDisk();
    const int entries = int(historyEntries().size());
    field = std::make_unique<FieldWindow>();
    ASSERT_TRUE(field->start(FieldWindow::Options().gtk().secret()));
    ASSERT_TRUE(field->waitFor([](const FieldWindow::State& s) { return s.focus; }, 15s));
    ASSERT_NO_FATAL_FAILURE(launch());

    ASSERT_NO_FATAL_FAILURE(speakAfter([this] { shortcut(true); }));
    EXPECT_EQ(onDisk(), before) << "what was said into the password field is on the disk";
    ::kill(pid_t(korvel.process()->processId()), SIGKILL);
    ASSERT_TRUE(pumpUntil([&] { return !korvel.running(); }, 10s));
    shortcut(false);
    EXPECT_EQ(onDisk(), before);

    log.restart();
    ASSERT_NO_FATAL_FAILURE(launch());
    pumpFor(1s);
    EXPECT_FALSE(logged(log, "Recovered recording ")) << log.messages().join('\n').toStdString();
    EXPECT_EQ(int(historyEntries().size()), entries);
    EXPECT_EQ(onDisk(), before);
}

} // namespace
} // namespace korvel
