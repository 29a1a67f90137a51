// A user's dictations from start to delivery on the simulated desktop: the menu, the shortcut,
// the field's final text, the history and the summary lines that the history rebuild reads.
#include "tests/app/controller_rig.h"

#include "app/history_store.h"
#include "engine/settings.h"
#include "tests/support/qt_printers.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace korvel {
namespace {

using testing::ControllerRig;
using State = AppDelegate::State;
using namespace std::chrono_literals;

TEST(ControllerDictation, MenuDictationTypesLiveAndTheFinalPassLeavesTheFieldAsSaid)
{
    ControllerRig rig;
    rig.launch();
    EXPECT_EQ(rig.statusItem.toggleTitle(), "Start Dictation  (" + HotKey::label(2, 6144) + ")");
    EXPECT_TRUE(rig.statusItem.toggleEnabled());
    EXPECT_EQ(rig.statusItem.icon(), StatusItem::Icon::idle);

    rig.menuToggle();
    ASSERT_EQ(rig.delegate->state(), State::recording);
    EXPECT_EQ(rig.statusItem.toggleTitle(), "Stop Dictation  (" + HotKey::label(2, 6144) + ")");
    EXPECT_EQ(rig.statusItem.icon(), StatusItem::Icon::recording);
    EXPECT_EQ(rig.pill.calls().value(0), "show");
    rig.say("Hello world this is a test.", 0.5);
    rig.run(4);
    // Settled words are in the field before the stop.
    EXPECT_TRUE(rig.field.text().startsWith("Hello world this is a")) << rig.field.text().toStdString();

    rig.menuToggle();
    EXPECT_EQ(rig.statusItem.toggleTitles().contains("Transcribing…"), true);
    rig.run(0.5);
    ASSERT_EQ(rig.delegate->state(), State::idle);
    EXPECT_EQ(rig.field.text(), "Hello world this is a test.");
    EXPECT_FALSE(rig.pill.visible());
    EXPECT_EQ(rig.statusItem.lastItemTitle(), "Hello world this is a test.");

    const QList<HistoryEntry> history = rig.history();
    ASSERT_EQ(history.size(), 1);
    EXPECT_EQ(history[0].text, "Hello world this is a test.");
    EXPECT_EQ(history[0].mode, "Live");
    EXPECT_EQ(history[0].gesture, "Menu");
    EXPECT_EQ(history[0].app, "Text Editor");
    EXPECT_TRUE(history[0].wav.has_value());
    const QStringList summary = rig.loggedStartingWith("[");
    ASSERT_EQ(summary.size(), 1);
    EXPECT_TRUE(QRegularExpression(R"(^\[4\.\ds audio, final pass \d\.\d\ds, typed live, final pass corrected 0 chars\] Hello world this is a test\.$)")
                    .match(summary[0]).hasMatch())
        << summary[0].toStdString();
    EXPECT_TRUE(rig.logged("Recording into org.gnome.TextEditor, can type: true"));
}

// A Qt 5 application loses every typed character beyond U+FFFF (most emoji): none is typed there,
// logged as typed or counted as in the field, so what is erased later is what the field holds.
// The history keeps what was said.
TEST(ControllerDictation, CharactersTheFieldLosesAreNeitherTypedNorCountedAsTyped)
{
    ControllerRig rig;
    rig.field.setDropsSupplementaryCharacters(true);
    rig.launch();
    rig.menuToggle();
    rig.say(QString::fromUtf8("Nice 👍🏽 work 🚀 today."), 0.5);
    rig.run(4);
    rig.menuToggle();
    rig.run(0.5);
    ASSERT_EQ(rig.delegate->state(), State::idle);
    EXPECT_EQ(rig.field.text(), "Nice  work  today.");
    for (const QString& event : rig.field.events())
        EXPECT_FALSE(event.contains(QChar::highSurrogate(0x1F44D))) << event.toStdString();
    const QStringList typed = rig.loggedStartingWith("Type: ");
    ASSERT_FALSE(typed.isEmpty());
    for (const QString& line : typed) {
        EXPECT_FALSE(line.contains(QChar::highSurrogate(0x1F44D))) << line.toStdString();
        EXPECT_TRUE(line.startsWith("Type: delete 0, type ")) << line.toStdString();
    }
    EXPECT_FALSE(rig.loggedStartingWith("Left out, as the field loses them: ").isEmpty());
    const QStringList summary = rig.loggedStartingWith("[");
    ASSERT_EQ(summary.size(), 1);
    EXPECT_TRUE(summary[0].contains("final pass corrected 0 chars")) << summary[0].toStdString();
    ASSERT_EQ(rig.history().size(), 1);
    EXPECT_EQ(rig.history()[0].text, QString::fromUtf8("Nice 👍🏽 work 🚀 today."));
}

TEST(ControllerDictation, TheHistoryRebuildReadsBackWhatTheDictationsLogged)
{
    ControllerRig rig({{Settings::holdModeKey, "onRelease"}});
    rig.launch();
    rig.menuToggle();
    rig.say("First one.", 0.5);
    rig.run(2);
    rig.menuToggle();
    rig.run(0.5);
    rig.forget();
    rig.pressShortcut();
    rig.say("Second one here.", 0.5);
    rig.run(3.5);
    rig.releaseShortcut();
    rig.run(0.5);
    ASSERT_EQ(rig.history().size(), 2);

    const QList<HistoryEntry> rebuilt = HistoryStore::importFromLog();
    ASSERT_GE(rebuilt.size(), 2);
    // Newest first, with the application and the mode as the dictation logged them.
    const HistoryEntry& hold = rebuilt[0];
    const HistoryEntry& menu = rebuilt[1];
    EXPECT_EQ(hold.text, rig.history()[0].text);
    EXPECT_EQ(hold.mode, "On release");
    EXPECT_EQ(menu.text, "First one.");
    EXPECT_EQ(menu.mode, "Live");
    EXPECT_EQ(hold.wav, rig.history()[0].wav);
}

TEST(ControllerDictation, ShortcutHoldRecordsUntilReleaseAndTypesOnceInOnReleaseMode)
{
    ControllerRig rig;
    rig.launch();
    rig.pressShortcut();
    ASSERT_EQ(rig.delegate->state(), State::recording);
    rig.say("Held down while speaking.", 0.5);
    rig.run(3.5);
    EXPECT_EQ(rig.field.text(), ""); // nothing is typed while the key is held
    rig.releaseShortcut();
    EXPECT_TRUE(rig.statusItem.toggleTitles().contains("Transcribing…"));
    rig.run(0.5);
    ASSERT_EQ(rig.delegate->state(), State::idle);
    EXPECT_EQ(rig.field.text(), "Held down while speaking.");
    ASSERT_EQ(rig.history().size(), 1);
    EXPECT_EQ(rig.history()[0].mode, "On release");
    EXPECT_EQ(rig.history()[0].gesture, "Hold");
    const QStringList summary = rig.loggedStartingWith("[");
    ASSERT_EQ(summary.size(), 1);
    EXPECT_TRUE(summary[0].contains(", hold-to-talk, typed on release] Held down while speaking.")) << summary[0].toStdString();
}

// The caret is read at the press of the shortcut: held down, its keyboard grab leaves a Qt window
// inactive 400 ms later, and a start that takes longer (a loaded machine, a slow sound server)
// would find no field and keep the first word as heard. A field that cannot be read at the press
// is read again once the recording starts, and a GTK one, hidden for as long as the grab lasts,
// once the key is up.
TEST(ControllerDictation, AHeldShortcutCasesTheFirstWordAsTheCaretStoodAtThePress)
{
    constexpr auto qt = SimTextField::Toolkit::qt;
    constexpr auto gtk = SimTextField::Toolkit::gtk;
    struct Case {
        const char* name;
        QString before; // the field's text, the caret at its end
        SimTextField::Toolkit toolkit;
        bool readableAtThePress;
        std::chrono::milliseconds startTakes;
        QString typed;
    };
    const std::vector<Case> cases{
        {"a quick start", "", qt, true, 0ms, "Hello there."},
        {"a slow start", "", qt, true, 600ms, "Hello there."},
        {"a slow start, mid-sentence", "We said", qt, true, 600ms, "We said hello there."},
        {"readable only once started", "We said", qt, false, 100ms, "We said hello there."},
        {"GTK", "", gtk, true, 0ms, "Hello there."},
        {"GTK, mid-sentence", "We said", gtk, true, 0ms, "We said hello there."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig rig({{Settings::aiCleanupKey, false}});
        rig.launch();
        rig.field.setText(c.before);
        rig.field.setToolkit(c.toolkit);
        rig.field.setExposed(c.readableAtThePress);
        rig.pressShortcut([&] {
            rig.clock.sleep(c.startTakes);
            rig.field.setExposed(true);
        });
        ASSERT_EQ(rig.delegate->state(), State::recording);
        rig.say("hello there.", 0.5);
        rig.run(2.5);
        rig.releaseShortcut();
        rig.run(0.5);
        ASSERT_EQ(rig.delegate->state(), State::idle);
        EXPECT_EQ(rig.field.text(), c.typed);
    }
}

TEST(ControllerDictation, ShortcutTapRecordsUntilTheNextPressAndTypesWhatWasHeldBack)
{
    ControllerRig rig;
    rig.launch();
    rig.pressShortcut();
    rig.say("Tapped then spoken.", 0.3);
    rig.run(0.3);
    rig.releaseShortcut();
    EXPECT_EQ(rig.delegate->state(), State::recording);
    EXPECT_EQ(rig.delegate->fields().gestures.gesture(), "Tap");
    rig.run(3);
    EXPECT_TRUE(rig.field.text().startsWith("Tapped then")) << rig.field.text().toStdString();
    rig.pressShortcut();
    rig.releaseShortcut();
    rig.run(0.5);
    EXPECT_EQ(rig.field.text(), "Tapped then spoken.");
    ASSERT_EQ(rig.history().size(), 1);
    EXPECT_EQ(rig.history()[0].gesture, "Tap");
    EXPECT_EQ(rig.history()[0].mode, "Live");
}

TEST(ControllerDictation, WithoutTypingTrustTheTextGoesToTheClipboardOnlyWhenThereIsSome)
{
    ControllerRig rig;
    rig.trusted = false;
    rig.launch();
    rig.clipboard.preset("what the user copied");
    rig.menuToggle();
    rig.say("Copy this please.", 0.5);
    rig.run(3);
    rig.menuToggle();
    rig.run(0.5);
    EXPECT_EQ(rig.field.text(), "");
    EXPECT_EQ(rig.clipboard.text(), "Copy this please.");
    const QStringList summary = rig.loggedStartingWith("[");
    ASSERT_EQ(summary.size(), 1);
    EXPECT_TRUE(summary[0].contains("copied to clipboard, no Accessibility access] Copy this please."));

    // Only a command said: nothing to copy, and what the user had copied stays.
    rig.clipboard.preset("what the user copied");
    rig.forget();
    rig.menuToggle();
    rig.say("press enter", 0.5);
    rig.run(2.5);
    rig.menuToggle();
    rig.run(0.5);
    EXPECT_EQ(rig.clipboard.text(), "what the user copied");
    EXPECT_EQ(rig.clipboard.writes().size(), 1);
}

// The window being dictated into closes, or the user moves on, during a live dictation: nothing
// more is typed into whatever has the focus then, and the words are kept on the clipboard. That
// holds too when the window closes after the controller's look at the active window and before
// the keys. An on-release dictation types where the focus is at the end, and a desktop that
// cannot tell which window has the focus types as before.
TEST(ControllerDictation, LiveTypingStaysInTheWindowItBeganIn)
{
    const QString said = "Hello world this is a test.";
    const QString lost = "The focus left the dictation's window: typing stopped, the text goes to the clipboard";
    enum class Ends { inTheField, inTheOtherWindow, onTheClipboard };
    struct Case {
        const char* name;
        std::optional<quint64> focusFrom2s; // window 1 has it before
        bool seen;                          // the active window tells of it before the next keys
        bool onRelease;
        Ends ends;
    };
    const std::vector<Case> cases{
        {"another window", 2, true, false, Ends::onTheClipboard},
        {"no window", 0, true, false, Ends::onTheClipboard},
        {"the same window", 1, true, false, Ends::inTheField},
        {"a desktop that cannot tell", std::nullopt, true, false, Ends::inTheField},
        {"on release", 2, true, true, Ends::inTheOtherWindow},
        {"another window, after the look", 2, false, false, Ends::onTheClipboard},
        {"on release, after the look", 2, false, true, Ends::onTheClipboard},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig rig({{Settings::tapModeKey, c.onRelease ? "onRelease" : "live"}, {Settings::aiCleanupKey, false}});
        rig.launch();
        rig.menuToggle();
        rig.say(said, 0.5);
        rig.run(2);
        const QString before = rig.field.text();
        rig.focus(c.focusFrom2s, c.seen);
        rig.run(2.5);
        rig.menuToggle();
        rig.run(0.5);
        ASSERT_EQ(rig.delegate->state(), State::idle);
        ASSERT_EQ(rig.history().size(), 1);
        EXPECT_EQ(rig.history()[0].text, said);
        const QStringList summary = rig.loggedStartingWith("[");
        ASSERT_EQ(summary.size(), 1);
        if (c.ends != Ends::onTheClipboard) {
            EXPECT_EQ(c.ends == Ends::inTheField ? rig.field.text() : rig.field.elsewhere(), said);
            EXPECT_TRUE(rig.clipboard.writes().isEmpty());
            EXPECT_FALSE(rig.logged(lost));
            continue;
        }
        EXPECT_EQ(rig.field.elsewhere(), "");
        EXPECT_TRUE(c.onRelease || before.startsWith("Hello")) << before.toStdString();
        EXPECT_EQ(rig.field.text(), before);
        EXPECT_EQ(rig.clipboard.text(), said);
        EXPECT_EQ(rig.log().count(lost), 1);
        EXPECT_TRUE(summary[0].endsWith(", copied to clipboard, the focus left the dictation's window] " + said))
            << summary[0].toStdString();
    }

    // A spoken stop still ends the recording once the focus has gone; nothing is typed for it.
    ControllerRig rig;
    rig.launch();
    rig.menuToggle();
    rig.say("Keep this. Stop dictation.", 0.5);
    rig.run(1.2);
    const QString before = rig.field.text();
    rig.focus(2);
    rig.run(3);
    EXPECT_TRUE(rig.logged("Stopped by voice command"));
    EXPECT_EQ(rig.delegate->state(), State::idle);
    EXPECT_EQ(rig.field.text(), before);
    EXPECT_EQ(rig.clipboard.text(), "Keep this.");
}

TEST(ControllerDictation, ShortAndSilentRecordings)
{
    ControllerRig rig;
    rig.launch();
    // Stopped at once: too short to keep, no line, no entry, and the file is gone.
    rig.menuToggle();
    rig.menuToggle();
    rig.run(0.3);
    EXPECT_EQ(rig.delegate->state(), State::idle);
    EXPECT_TRUE(rig.history().isEmpty());
    EXPECT_FALSE(rig.delegate->fields().savedWav.has_value());
    EXPECT_TRUE(rig.loggedStartingWith("[").isEmpty());
    EXPECT_FALSE(rig.logged("(no speech detected)"));

    // Long enough but nothing said.
    rig.menuToggle();
    rig.run(2);
    rig.menuToggle();
    rig.run(0.5);
    EXPECT_TRUE(rig.logged("(no speech detected)"));
    EXPECT_TRUE(rig.history().isEmpty());
    EXPECT_EQ(rig.statusItem.lastItemTitle(), StatusItem::noTranscriptTitle);
}

TEST(ControllerDictation, NoAudioStopsAfterFiveSecondsAndNamesTheMicrophone)
{
    ControllerRig rig;
    rig.silent = true;
    rig.launch();
    rig.menuToggle();
    rig.run(5);
    EXPECT_EQ(rig.delegate->state(), State::recording);
    rig.run(0.5);
    EXPECT_TRUE(rig.logged("No audio from the microphone, stopped"));
    rig.run(0.5);
    EXPECT_EQ(rig.delegate->state(), State::idle);
    EXPECT_TRUE(rig.pill.flashes().contains("No sound from Sim Microphone. Try again or pick another mic."));
}

TEST(ControllerDictation, SilenceStopCountsFromTheLastNewWord)
{
    struct Case {
        double silenceStop;
        bool gate;
        bool stops;
        const char* line;
    };
    for (const Case& c : {Case{3, false, true, "Stopped after 3 s without new words"},
                          Case{3, true, true, "Stopped after 3 s without new words"},
                          Case{0, false, false, ""}}) {
        SCOPED_TRACE(c.line);
        ControllerRig rig({{Settings::silenceStopKey, c.silenceStop}});
        rig.withGate = c.gate;
        rig.launch();
        rig.menuToggle();
        rig.say("Then silence.", 0.5);
        rig.run(2.5); // the last word is heard by about 1.6 s
        EXPECT_EQ(rig.delegate->state(), State::recording);
        rig.run(3.5);
        if (c.stops) {
            EXPECT_TRUE(rig.logged(c.line));
            rig.run(0.5);
            EXPECT_EQ(rig.delegate->state(), State::idle);
            EXPECT_EQ(rig.field.text(), "Then silence.");
        } else {
            EXPECT_EQ(rig.delegate->state(), State::recording);
            EXPECT_TRUE(rig.loggedStartingWith("Stopped after").isEmpty());
        }
    }
}

TEST(ControllerDictation, AFailedFinalPassIsReportedAndTypesNothingMore)
{
    ControllerRig rig({{Settings::tapModeKey, "onRelease"}});
    rig.launch();
    rig.menuToggle();
    rig.say("Never typed.", 0.5);
    rig.run(2);
    rig.failNextPass = true;
    rig.menuToggle();
    rig.run(0.5);
    EXPECT_EQ(rig.delegate->state(), State::idle);
    EXPECT_TRUE(rig.logged("Transcription failed: The recognizer failed.")) << rig.log().join('\n').toStdString();
    EXPECT_EQ(rig.field.text(), "");
    EXPECT_TRUE(rig.history().isEmpty());
    EXPECT_FALSE(rig.pill.visible());
}

} // namespace
} // namespace korvel
