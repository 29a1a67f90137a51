// Gestures and the state machine: the right-modifier triggers, cancels, gestures that arrive
// while a recording is still starting, failed starts, quitting mid-recording, the tray's titles.
#include "tests/app/controller_rig.h"

#include "engine/settings.h"
#include "platform/paths.h"
#include "tests/support/qt_printers.h"
#include "tests/support/wav_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace korvel {
namespace {

using testing::ControllerRig;
using State = AppDelegate::State;

// Lists only the .wav files in the recordings folder, sorted by name, so two snapshots taken
// around a dictation compare equal exactly when no file was added or removed.
QStringList recordings()
{
    return QDir(Paths::recordingsFolder()).entryList({"*.wav"}, QDir::Files, QDir::Name);
}

// Holds a right-hand modifier on the simulated desktop until the trigger has called it a hold.
void hold(ControllerRig& rig, SimRawInput& keys, RawKey key)
{
    keys.keyPress(key);
    // The press is delivered before the clock moves, so the 260 ms are counted from it; settle
    // then lets the recording that the hold begins come up before the caller checks the state.
    rig.main.drain();
    rig.main.advance(std::chrono::milliseconds(260));
    rig.settle();
}

TEST(ControllerGestures, RightAltHoldRecordsAndALetterDuringItCancelsAndDeletesTheFile)
{
    ControllerRig rig;
    rig.launch();
    // Taken before the hold, so the check after the cancel proves the cancelled recording's file
    // was removed, not merely that no new entry appeared.
    const QStringList before = recordings();
    hold(rig, rig.rightAltKeys, RawKey::rightAlt);
    ASSERT_EQ(rig.delegate->state(), State::recording);
    EXPECT_EQ(rig.delegate->fields().gestures.gesture(), "Hold");
    rig.say("Never mind.", 0.3);
    rig.run(2);
    EXPECT_EQ(rig.field.text(), ""); // held: nothing typed yet
    // A letter while right Alt is down makes it a chord, so the recording this hold began is
    // cancelled rather than transcribed.
    rig.rightAltKeys.letter();
    rig.main.drain();
    rig.settle();
    EXPECT_EQ(rig.delegate->state(), State::idle);
    EXPECT_TRUE(rig.logged("Cancelled: Right Alt was used with another key"));
    // Time for any final pass or file removal to happen, so the empty field, history and folder
    // are checked after they could have changed, not before.
    rig.run(0.5);
    EXPECT_EQ(recordings(), before);
    EXPECT_TRUE(rig.history().isEmpty());
    EXPECT_EQ(rig.field.text(), "");
    EXPECT_FALSE(rig.pill.visible());
}

TEST(ControllerGestures, RightAltHoldReleaseTranscribesInTheHoldMode)
{
    ControllerRig rig; // hold mode on release by default
    rig.launch();
    hold(rig, rig.rightAltKeys, RawKey::rightAlt);
    rig.say("Spoken while holding.", 0.3);
    rig.run(2.5);
    rig.rightAltKeys.keyRelease(RawKey::rightAlt);
    rig.main.drain();
    rig.run(0.5);
    EXPECT_EQ(rig.field.text(), "Spoken while holding.");
    ASSERT_EQ(rig.history().size(), 1);
    EXPECT_EQ(rig.history()[0].mode, "On release");
    EXPECT_EQ(rig.history()[0].gesture, "Hold");
}

TEST(ControllerGestures, ACancelDuringAHoldThatStartedNothingLeavesTheRecordingAlone)
{
    ControllerRig rig;
    rig.launch();
    // The shortcut tap started this recording; its flag stays set after the release.
    rig.pressShortcut();
    rig.releaseShortcut();
    ASSERT_EQ(rig.delegate->state(), State::recording);
    rig.say("Keep this one.", 0.3);
    rig.run(2);
    // A right-Alt hold during it, then a letter: the hold began no recording, so nothing is cancelled.
    hold(rig, rig.rightAltKeys, RawKey::rightAlt);
    rig.rightAltKeys.letter();
    rig.main.drain();
    rig.settle();
    // The flag that lets a letter cancel belongs to the press that began a recording; this hold
    // began none, so the tap-started recording keeps running.
    EXPECT_EQ(rig.delegate->state(), State::recording);
    EXPECT_FALSE(rig.logged("Cancelled: Right Alt was used with another key"));
    rig.rightAltKeys.keyRelease(RawKey::rightAlt);
    rig.run(0.5);
    // A second tap ends the tap-started recording; the full text in the field shows the chord lost
    // none of its words.
    rig.pressShortcut();
    rig.releaseShortcut();
    rig.run(0.5);
    EXPECT_EQ(rig.field.text(), "Keep this one.");
    EXPECT_EQ(rig.history().size(), 1);
}

TEST(ControllerGestures, ARefusedMicrophoneEndsTheHoldSoTheShortcutAndLiveTypingStillWork)
{
    ControllerRig rig;
    rig.launch();
    // With the microphone refused, the hold's start fails; the gesture tracker must come out of it
    // with no key down and no press marked as starting a recording, or the later shortcut would
    // meet stale state.
    rig.microphone->setReachable(false);
    hold(rig, rig.rightControlKeys, RawKey::rightControl);
    EXPECT_EQ(rig.delegate->state(), State::idle);
    EXPECT_TRUE(rig.logged("Microphone access denied. Connect a microphone or pick another input in the sound settings."));
    EXPECT_EQ(rig.commandCenterShown, 1);
    EXPECT_FALSE(rig.delegate->fields().gestures.keyDown());
    EXPECT_FALSE(rig.delegate->fields().gestures.pressStartedRecording());
    rig.rightControlKeys.keyRelease(RawKey::rightControl);
    rig.main.drain();

    rig.microphone->setReachable(true);
    rig.pressShortcut();
    rig.releaseShortcut();
    ASSERT_EQ(rig.delegate->state(), State::recording);
    rig.say("Typed live again.", 0.3);
    rig.run(2.5);
    EXPECT_TRUE(rig.field.text().startsWith("Typed live")) << rig.field.text().toStdString();

    // A recorder that cannot start ends the same way.
    rig.pressShortcut();
    // Ends the live recording first, so the failing start below begins from idle.
    rig.releaseShortcut();
    rig.run(0.5);
    // Only the next start fails; calling rightOptionHoldStart on the delegate skips the raw keys,
    // and settle lets the failure be reported.
    rig.microphone->failNextStarts(1);
    rig.delegate->rightOptionHoldStart();
    rig.settle();
    EXPECT_EQ(rig.delegate->state(), State::idle);
    EXPECT_TRUE(rig.logged("Could not start recording: The microphone is busy."));
    EXPECT_FALSE(rig.delegate->fields().gestures.keyDown());
}

TEST(ControllerGestures, AHoldEndOrCancelBeforeTheRecordingBeganIsAppliedOnceItBegins)
{
    struct Case {
        const char* name;
        // Runs after the start is asked for and before settle lets it finish; stopped says whether
        // the case counts as a stop or as a cancel.
        std::function<void(AppDelegate&, ControllerRig&)> during; // while the microphone is asked for
        bool stopped;
    };
    const std::vector<Case> cases{
        {"right Alt released", [](AppDelegate& d, ControllerRig&) { d.rightOptionHoldEnd(); }, true},
        {"right Alt cancelled", [](AppDelegate& d, ControllerRig&) { d.rightOptionCancelHold(); }, false},
        {"shortcut held and released",
         [](AppDelegate& d, ControllerRig& rig) {
             // A press and release close together is a tap, which leaves the recording running;
             // 600 ms on the rig's clock makes it a hold, whose release stops.
             rig.clock.sleep(std::chrono::milliseconds(600));
             d.hotKeyReleased();
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig rig;
        rig.launch();
        // Only the shortcut case starts through hotKeyPressed; the two right-Alt cases start
        // through the hold start.
        if (std::string(c.name).starts_with("shortcut"))
            rig.delegate->hotKeyPressed();
        else
            rig.delegate->rightOptionHoldStart();
        // The start is not complete until settle, so the delegate still reports idle and the end
        // or cancel below arrives before recording has begun.
        ASSERT_EQ(rig.delegate->state(), State::idle); // still starting
        c.during(*rig.delegate, rig);
        rig.settle();
        rig.run(0.5);
        // Not left recording: stopped (and too short to keep) or cancelled.
        EXPECT_EQ(rig.delegate->state(), State::idle);
        EXPECT_FALSE(rig.microphone->isRunning());
        // Only the cancelled case logs the cancel line; a stop that arrived early logs none.
        EXPECT_EQ(rig.logged("Cancelled: Right Alt was used with another key"), !c.stopped);
    }
}

TEST(ControllerGestures, TriggersAreIgnoredWhileTranscribingAndRightControlTapOnlyEndsCommandMode)
{
    ControllerRig rig;
    rig.launch();
    rig.menuToggle();
    rig.say("Not a command.", 0.3);
    rig.run(2);
    rig.delegate->rightCommandTap(); // a dictation is not ended by the command key
    EXPECT_EQ(rig.delegate->state(), State::recording);
    // This tap ends the menu recording, moving to transcribing; the three triggers after it arrive
    // while transcribing, and one history entry with the microphone off shows none began a
    // recording.
    rig.delegate->rightOptionTap();
    EXPECT_EQ(rig.delegate->state(), State::transcribing);
    rig.delegate->rightOptionTap();
    rig.delegate->hotKeyPressed();
    rig.delegate->toggleRecording();
    rig.settle();
    rig.run(0.5);
    EXPECT_EQ(rig.delegate->state(), State::idle);
    EXPECT_EQ(rig.history().size(), 1);
    EXPECT_FALSE(rig.microphone->isRunning());
}

TEST(ControllerGestures, OnReleaseWithoutARecordingFileKeepsEveryWordForTheFinalPass)
{
    // No file can be made: the folder's name is taken by a file.
    const QString folder = Paths::recordingsFolder();
    QDir().mkpath(folder);
    // The real folder is set aside and a file takes its name, so the recorder cannot create its
    // file; both are put back at the end.
    ASSERT_TRUE(QDir().rename(folder, folder + ".aside"));
    {
        QFile blocker(folder);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    {
        ControllerRig rig({{Settings::tapModeKey, "onRelease"}, {Settings::aiCleanupKey, false}});
        rig.launch();
        rig.menuToggle();
        // Confirms the setup took effect: the recorder keeps its samples only in memory.
        ASSERT_FALSE(rig.delegate->recorder().hasFile());
        rig.say("Apples and pears grow here.", 0.5);
        rig.say("Rivers run to the sea.", 3.0);
        rig.say("Birds sing in the morning.", 6.0);
        rig.say("Clouds drift over hills.", 9.0);
        rig.say("The end.", 12.0);
        rig.run(13.5);
        // Every sample is still held: the live window moved on, but nothing was dropped.
        EXPECT_EQ(std::int64_t(rig.delegate->recorder().samples(0).size()), rig.delegate->recorder().sampleCount());
        EXPECT_GT(rig.delegate->fields().liveWindow.start(), AppDelegate::keepBeforeWindow + Recorder::discardStep);
        rig.menuToggle();
        rig.run(0.5);
        EXPECT_EQ(rig.field.text(), "Apples and pears grow here. Rivers run to the sea. Birds sing in the morning. "
                                    "Clouds drift over hills. The end.");
        // With no file there is nothing to name in the entry.
        EXPECT_FALSE(rig.history().value(0).wav.has_value());
    }
    QFile::remove(folder);
    ASSERT_TRUE(QDir().rename(folder + ".aside", folder));
}

// Quitting mid-dictation ends it as a stop does, and only then quits: the words are typed, the
// recording is closed whole (or removed when recordings are not kept) and the history has it.
TEST(ControllerGestures, QuittingWhileRecordingFinishesTheDictationFirst)
{
    for (bool save : {true, false}) {
        SCOPED_TRACE(save ? "recordings kept" : "recordings not kept");
        // Taken per iteration, so the file the kept-recordings pass leaves is not counted as added
        // by the next pass.
        const QStringList before = recordings();
        ControllerRig rig({{Settings::saveRecordingsKey, save}});
        rig.launch();
        rig.menuToggle();
        rig.say("Quit after these words.", 0.3);
        rig.run(3);
        rig.delegate->quit();
        // quit only asks: the app stays up until the final pass and typing are done, which the
        // following second of run allows.
        EXPECT_EQ(rig.quits, 0) << "the dictation is not done yet";
        rig.run(1);
        EXPECT_EQ(rig.quits, 1);
        EXPECT_FALSE(rig.microphone->isRunning());
        EXPECT_TRUE(rig.logged("Quitting during a dictation: finishing it first"));
        EXPECT_EQ(rig.field.text(), "Quit after these words.");
        ASSERT_FALSE(rig.history().isEmpty());
        const HistoryEntry entry = rig.history().first();
        EXPECT_EQ(entry.text, "Quit after these words.");
        QStringList added = recordings();
        for (const QString& name : before)
            added.removeAll(name);
        if (save) {
            ASSERT_EQ(added.size(), 1);
            EXPECT_EQ(entry.wav, added[0]);
            const testing::Wav wav = testing::readWav(Paths::recordingsFolder() + "/" + added[0]);
            EXPECT_EQ(wav.info.samplerate, 16000);
            // run(3) gives about 3 s at 16 kHz, 48000 samples, with 1600 samples (0.1 s) of slack;
            // the entry's duration must match the file, for example 48000 / 16000 = 3.0 s within
            // 0.01 s.
            EXPECT_NEAR(double(wav.samples.size()), 3 * 16000, 1600);
            EXPECT_NEAR(entry.duration, double(wav.samples.size()) / 16000, 0.01);
        } else {
            EXPECT_TRUE(added.isEmpty());
            EXPECT_FALSE(entry.wav);
        }
        // The app has already quit once; a second request must not quit again.
        rig.delegate->quit(); // asked again: once is enough
        rig.run(0.2);
        EXPECT_EQ(rig.quits, 1);
    }
}

TEST(ControllerGestures, TheTrayShowsEachStateAndTheLastTranscript)
{
    ControllerRig rig;
    // Before launch the model is still loading, and the toggle says so.
    EXPECT_EQ(rig.statusItem.toggleTitle(), "Loading model…");
    rig.launch();
    struct Step {
        State state;
        const char* title;
        bool enabled;
        StatusItem::Icon icon;
    };
    const QString hint = "  (" + HotKey::label(2, 6144) + ")";
    rig.menuToggle();
    EXPECT_EQ(rig.statusItem.toggleTitle(), "Stop Dictation" + hint);
    EXPECT_EQ(rig.statusItem.icon(), StatusItem::Icon::recording);
    rig.say("A sentence that is long enough to need cutting in the tray's menu item.", 0.3);
    rig.run(6);
    rig.menuToggle();
    // The shortcut hint is added only to the start and stop titles, not to the transcribing one.
    EXPECT_EQ(rig.statusItem.toggleTitles().filter("Transcribing").value(0), "Transcribing…"); // no hint
    rig.run(0.5);
    EXPECT_EQ(rig.statusItem.toggleTitle(), "Start Dictation" + hint);
    // The 71-character transcript is cut to its first 57 characters, ending in "the tra", plus one
    // ellipsis.
    EXPECT_EQ(rig.statusItem.lastItemTitle(), "A sentence that is long enough to need cutting in the tra…");
    EXPECT_EQ(rig.statusItem.lastItemTitle().size(), 58); // 57 characters and the ellipsis

    // Copies the whole transcript, not the cut menu title.
    rig.delegate->copyLast();
    EXPECT_EQ(rig.clipboard.text(), "A sentence that is long enough to need cutting in the tray's menu item.");
    rig.trusted = false;
    // Trust is read each time the menu opens, so the access item follows the latest value both
    // ways.
    rig.delegate->menuWillOpen();
    EXPECT_TRUE(rig.statusItem.accessItemVisible());
    rig.trusted = true;
    rig.delegate->menuWillOpen();
    EXPECT_FALSE(rig.statusItem.accessItemVisible());

    // Command mode tints the icon violet.
    rig.forget();
    // A tap on right Command starts a command-mode recording, shown by its own icon.
    rig.delegate->rightCommandTap();
    rig.settle();
    EXPECT_EQ(rig.statusItem.icon(), StatusItem::Icon::recordingCommand);
}

} // namespace
} // namespace korvel

namespace korvel {
namespace {

// Recognizes no words, and its load always throws, so launch meets a model that fails to load with
// a known message.
class UnloadableRecognizer final : public testing::ScriptedSpeechRecognizer {
public:
    UnloadableRecognizer() : ScriptedSpeechRecognizer([](const std::vector<float>&) { return std::vector<RecognizedWord>{}; }) {}
    std::shared_ptr<SpeechModels> load(const std::filesystem::path&, int) override
    {
        throw std::runtime_error("no model here");
    }
};

TEST(ControllerGestures, ASpeechModelThatFailsToLoadLeavesTheTrayFailedAndEveryTriggerIgnored)
{
    testing::ControllerRig rig;
    rig.recognizer = std::make_shared<UnloadableRecognizer>();
    rig.launch();
    // A failed load leaves the delegate in failed, not idle, and the message reaches the model
    // state and the log.
    EXPECT_EQ(rig.delegate->state(), AppDelegate::State::failed);
    EXPECT_EQ(rig.statusItem.toggleTitle(), "Model failed to load");
    EXPECT_FALSE(rig.statusItem.toggleEnabled());
    EXPECT_EQ(rig.statusItem.icon(), StatusItem::Icon::failed);
    EXPECT_EQ(rig.model->modelState(), AppModel::ModelState::failed("no model here"));
    EXPECT_TRUE(rig.logged("Model failed to load: no model here"));
    // Three triggers of different kinds; none leaves the failed state or starts the microphone.
    rig.delegate->toggleRecording();
    rig.delegate->rightOptionTap();
    rig.delegate->rightCommandHoldStart();
    rig.settle();
    EXPECT_EQ(rig.delegate->state(), AppDelegate::State::failed);
    EXPECT_FALSE(rig.microphone->isRunning());
}

} // namespace
} // namespace korvel
