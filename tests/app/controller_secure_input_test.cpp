// While the keyboard is private (a password field has the focus, a password prompt holds the
// keyboard), the shortcut and the right-modifier keys start nothing; the pill says why, once a
// gesture, and nothing is recorded, typed or kept.
#include "tests/app/controller_rig.h"

#include "platform/paths.h"
#include "tests/support/qt_printers.h"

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

} // namespace
} // namespace korvel
