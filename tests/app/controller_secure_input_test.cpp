// While the keyboard is private (a password field has the focus, a password prompt holds the
// keyboard), the shortcut and the right-modifier keys start nothing; the pill says why, once a
// gesture, and nothing is recorded, typed or kept.
#include "tests/app/controller_rig.h"

#include "engine/settings.h"
#include "platform/paths.h"
#include "tests/support/qt_printers.h"
#include "tests/support/standard_wav_reader.h"

#include <QDir>

namespace korvel {
namespace {

using testing::ControllerRig;
using State = AppDelegate::State;

TEST(ControllerSecureInput, NoGestureStartsADictationAndThePillSaysWhyOnce)
{
    ControllerRig rig;
    rig.launch();
    const QStringList recordings = QDir(Paths::recordingsFolder()).entryList(QDir::Files);
    const QString password = "Won't listen while a password field has the keyboard";
    const QString grab = "Won't listen while another window holds the keyboard";

    rig.field.setPassword(true);
    rig.say("My secret words.", 0.3);
    rig.pressShortcut();
    rig.run(1);
    rig.releaseShortcut();
    rig.rightAltKeys.setSecureInput(SecureInput::passwordField);
    rig.rightAltKeys.keyPress(RawKey::rightAlt, ModifierFlag::option);
    rig.rightAltKeys.keyRelease(RawKey::rightAlt);
    rig.rightControlKeys.setSecureInput(SecureInput::keyboardGrabbed);
    rig.rightControlKeys.keyPress(RawKey::rightControl, ModifierFlag::control);
    rig.main.advance(std::chrono::milliseconds(400));
    rig.rightControlKeys.keyRelease(RawKey::rightControl);
    rig.settle();
    rig.run(1);

    EXPECT_EQ(rig.delegate->state(), State::idle);
    EXPECT_EQ(rig.pill.flashes(), (QStringList{password, password, grab}));
    EXPECT_EQ(rig.loggedStartingWith("Won't listen"), (QStringList{password, password, grab}));
    EXPECT_TRUE(rig.loggedStartingWith("Recording into").isEmpty());
    EXPECT_TRUE(rig.loggedStartingWith("Command mode into").isEmpty());
    EXPECT_EQ(rig.field.text(), "");
    EXPECT_TRUE(rig.history().isEmpty());
    EXPECT_EQ(QDir(Paths::recordingsFolder()).entryList(QDir::Files), recordings);

    // Out of the password field, the same shortcut dictates again.
    rig.field.setPassword(false);
    rig.pressShortcut();
    rig.releaseShortcut();
    EXPECT_EQ(rig.delegate->state(), State::recording);
}

// The user moves on to a password field while a dictation still has words to type (Tab from a user
// name to its password within the window, a password prompt that takes the focus before an
// on-release text is typed): nothing more is typed, even once the focus comes back, and the words
// wait on the clipboard, the pill saying so. The window check alone would let them through.
TEST(ControllerSecureInput, WordsMeantForAFieldAreNeverTypedIntoAPasswordFieldTheFocusMovesTo)
{
    const QString said = "Hello world this is a test.";
    const QString stopped = "A password field has the keyboard: typing stopped, the text goes to the clipboard";
    const QString flash = "A password field has the keyboard. The text is on the clipboard.";
    enum class Gesture { liveTap, hold };
    struct Case {
        const char* name;
        Gesture gesture;
        bool back; // the focus returns to the field before the recording ends
    };
    const std::vector<Case> cases{
        {"a live tap dictation", Gesture::liveTap, false},
        {"a live tap dictation, the focus back in the field before the end", Gesture::liveTap, true},
        {"a right-Alt hold, on release", Gesture::hold, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig rig({{Settings::aiCleanupKey, false}});
        rig.launch();
        if (c.gesture == Gesture::liveTap) {
            rig.rightAltKeys.keyPress(RawKey::rightAlt, ModifierFlag::option);
            rig.rightAltKeys.keyRelease(RawKey::rightAlt);
        } else {
            rig.rightAltKeys.keyPress(RawKey::rightAlt, ModifierFlag::option);
            rig.main.drain();
            rig.main.advance(std::chrono::milliseconds(260));
        }
        rig.settle();
        ASSERT_EQ(rig.delegate->state(), State::recording);
        rig.say(said, 0.5);
        rig.run(2);
        const QString before = rig.field.text();
        EXPECT_EQ(before.isEmpty(), c.gesture == Gesture::hold) << before.toStdString();
        rig.field.setPassword(true);
        rig.run(2.5);
        if (c.back)
            rig.field.setPassword(false);
        if (c.gesture == Gesture::liveTap) {
            rig.menuToggle();
        } else {
            rig.rightAltKeys.keyRelease(RawKey::rightAlt);
            rig.main.drain();
        }
        rig.run(0.5);

        ASSERT_EQ(rig.delegate->state(), State::idle);
        EXPECT_EQ(rig.field.text(), before);
        EXPECT_EQ(rig.clipboard.text(), said);
        EXPECT_EQ(rig.log().count(stopped), 1) << rig.log().join('\n').toStdString();
        EXPECT_TRUE(rig.loggedStartingWith("Won't listen").isEmpty());
        const QStringList summary = rig.loggedStartingWith("[");
        ASSERT_EQ(summary.size(), 1);
        EXPECT_TRUE(summary[0].endsWith(", copied to clipboard, a password field has the keyboard] " + said))
            << summary[0].toStdString();
        EXPECT_EQ(rig.pill.flashes(), QStringList{flash});
        ASSERT_EQ(rig.history().size(), 1);
        EXPECT_EQ(rig.history()[0].text, said);
    }
}

// The password field is looked for only before keys go: a live pass with nothing new to type
// reads no field, so an application that hangs does not stall every pass.
TEST(ControllerSecureInput, ALivePassWithNothingToTypeReadsNoField)
{
    ControllerRig rig({{Settings::aiCleanupKey, false}, {Settings::silenceStopKey, 0}});
    rig.launch();
    rig.menuToggle();
    rig.say("Hello world.", 0.5);
    rig.run(3);
    ASSERT_EQ(rig.field.text(), "Hello world");
    const int reads = rig.field.reads();
    rig.run(3);
    EXPECT_EQ(rig.field.reads(), reads);
    EXPECT_EQ(rig.delegate->state(), State::recording);
}

// Command mode read its field at the start; when the focus has gone on to a password field by the
// time the edit is typed, nothing is typed or pressed there: an edited text goes to the clipboard,
// and the pill says why.
TEST(ControllerSecureInput, CommandModeTypesNothingIntoAPasswordFieldTheFocusMovesTo)
{
    const QString copied = "A password field has the keyboard. The result is on the clipboard.";
    const QString unchanged = "A password field has the keyboard, so nothing was changed there.";
    const QString met = "Command mode: a password field has the keyboard, ";
    struct Case {
        const char* said;
        std::optional<QString> clipboard;
        QString flash;
        QString logged;
        int entries;
    };
    const std::vector<Case> cases{
        {"Make it formal.", "Hello there.", copied, met + "the result is on the clipboard (\"Make it formal.\")", 1},
        {"Remove the word there.", "hey", copied, met + "the result is on the clipboard (\"Remove the word there.\")", 1},
        {"Delete that.", std::nullopt, unchanged, met + "nothing changed (\"Delete that.\")", 0},
        {"Press enter.", std::nullopt, unchanged, met + "nothing changed (\"Press enter.\")", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        ControllerRig rig;
        rig.generator->answer = [](const auto&) { return TextChatAnswer{"Hello there.", true}; };
        rig.launch();
        rig.field.setText("hey there");
        rig.delegate->rightCommandTap();
        rig.settle();
        rig.say(c.said, 0.3);
        rig.run(3);
        rig.field.setPassword(true);
        rig.field.clearEvents();
        rig.delegate->rightCommandTap();
        rig.settle();
        rig.run(0.5);
        EXPECT_EQ(rig.delegate->state(), State::idle);
        EXPECT_EQ(rig.field.text(), "hey there");
        EXPECT_EQ(rig.field.events(), QStringList{});
        EXPECT_EQ(rig.clipboard.text(), c.clipboard);
        EXPECT_EQ(rig.pill.flashes(), QStringList{c.flash});
        EXPECT_TRUE(rig.logged(c.logged)) << rig.log().join('\n').toStdString();
        EXPECT_EQ(rig.history().size(), c.entries);
    }
}

// A private keyboard keeps a recording from starting, never from ending: every gesture that stops
// a recording still does while a password field has the keyboard, and a press that could start
// nothing says nothing about not listening.
TEST(ControllerSecureInput, AGestureThatEndsARecordingIsHonouredWhileAPasswordFieldHasTheKeyboard)
{
    enum class Gesture { rightAltTap, rightCtrlTap, shortcut, menu };
    struct Case {
        const char* name;
        Gesture start;
        Gesture stop;
        bool ends; // false: the gesture does nothing to this recording
    };
    const std::vector<Case> cases{
        {"a right-Alt tap ends a dictation", Gesture::rightAltTap, Gesture::rightAltTap, true},
        {"a right-Ctrl tap ends command mode", Gesture::rightCtrlTap, Gesture::rightCtrlTap, true},
        {"a right-Alt tap ends command mode", Gesture::rightCtrlTap, Gesture::rightAltTap, true},
        {"the shortcut ends a dictation", Gesture::rightAltTap, Gesture::shortcut, true},
        {"the menu ends a dictation", Gesture::menu, Gesture::menu, true},
        {"a right-Ctrl tap leaves a dictation alone", Gesture::rightAltTap, Gesture::rightCtrlTap, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig rig({{Settings::aiCleanupKey, false}});
        rig.generator->answer = [](const auto&) { return TextChatAnswer{"Hello there.", true}; };
        rig.launch();
        rig.field.setText("hey there");
        const auto gesture = [&rig](Gesture g) {
            switch (g) {
            case Gesture::rightAltTap:
                rig.rightAltKeys.keyPress(RawKey::rightAlt, ModifierFlag::option);
                rig.rightAltKeys.keyRelease(RawKey::rightAlt);
                break;
            case Gesture::rightCtrlTap:
                rig.rightControlKeys.keyPress(RawKey::rightControl, ModifierFlag::control);
                rig.rightControlKeys.keyRelease(RawKey::rightControl);
                break;
            case Gesture::shortcut:
                rig.pressShortcut();
                rig.releaseShortcut();
                break;
            case Gesture::menu: rig.menuToggle(); break;
            }
            rig.main.drain();
            rig.settle();
        };
        gesture(c.start);
        ASSERT_EQ(rig.delegate->state(), State::recording);
        const bool command = rig.delegate->fields().commandMode;
        rig.say(command ? "Make it formal." : "Keep these words.", 0.3);
        rig.run(2.5);
        // The focus moves on to a password field.
        const QString before = rig.field.text();
        rig.field.setPassword(true);
        rig.rightAltKeys.setSecureInput(SecureInput::passwordField);
        rig.rightControlKeys.setSecureInput(SecureInput::passwordField);
        gesture(c.stop);
        rig.run(0.5);

        EXPECT_EQ(rig.delegate->state(), c.ends ? State::idle : State::recording);
        EXPECT_TRUE(rig.loggedStartingWith("Won't listen").isEmpty()) << rig.log().join('\n').toStdString();
        EXPECT_FALSE(rig.pill.flashes().contains("Won't listen while a password field has the keyboard"));
        EXPECT_EQ(rig.history().size(), c.ends ? 1 : 0);
        EXPECT_EQ(rig.field.text(), before);
    }
}

// A GTK field hides behind the shortcut's keyboard grab, so the press cannot tell that it is a
// password field: until the release has looked, what is heard stays in memory, and a crash
// during the hold leaves nothing of it on the disk. The release sees the password field and drops
// it all. Out of a password field, the release lets the recording through whole.
TEST(ControllerSecureInput, NothingHeardInAShortcutHoldReachesTheDiskBeforeTheReleaseHasLooked)
{
    ControllerRig rig;
    rig.launch();
    rig.field.setToolkit(SimTextField::Toolkit::gtk);
    const QString folder = Paths::recordingsFolder();
    const auto onDisk = [&] { return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot); };
    const QStringList before = onDisk();

    rig.field.setPassword(true);
    rig.pressShortcut();
    ASSERT_EQ(rig.delegate->state(), State::recording); // the grab hid the field from the press
    rig.say("My secret words.", 0.3);
    rig.run(2);
    EXPECT_EQ(onDisk(), before) << "what was said into a password field is on the disk";
    rig.releaseShortcut();
    rig.run(0.5);
    EXPECT_TRUE(rig.logged("Cancelled: a password field has the keyboard"));
    EXPECT_EQ(onDisk(), before);
    EXPECT_TRUE(rig.history().isEmpty());

    rig.forget();
    rig.field.setPassword(false);
    rig.pressShortcut();
    rig.say("Held down while speaking.", 0.3);
    rig.run(2);
    EXPECT_EQ(onDisk(), before);
    rig.releaseShortcut();
    rig.run(0.5);
    ASSERT_EQ(rig.history().size(), 1);
    ASSERT_TRUE(rig.history()[0].wav);
    const std::optional<double> seconds = testing::standardReaderSeconds(folder + "/" + *rig.history()[0].wav);
    ASSERT_TRUE(seconds) << "no valid WAV file";
    EXPECT_NEAR(*seconds, rig.history()[0].duration, 0.001);
    EXPECT_GE(*seconds, 2.0);
}

} // namespace
} // namespace korvel
