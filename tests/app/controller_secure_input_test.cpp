// While the keyboard is private (a password field has the focus, a password prompt holds the
// keyboard), the shortcut and the right-modifier keys start nothing; the pill says why, once a
// gesture, and nothing is recorded, typed or kept.
#include "tests/app/controller_rig.h"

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
