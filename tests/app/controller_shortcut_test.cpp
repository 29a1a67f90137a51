// The controller's global shortcut: the menu's hint follows what is registered, a refused new
// shortcut gives the stored one back, and when neither holds the hint goes.
#include "tests/app/controller_rig.h"

#include "tests/support/qt_printers.h"

namespace korvel {
namespace {

using testing::ControllerRig;
using State = AppDelegate::State;

constexpr ModifierFlags ctrlAlt = ModifierFlag::control | ModifierFlag::option;

// Only a combination another application holds is reported as taken; a desktop that cannot take
// shortcuts at all says why in the same place.
TEST(ControllerShortcut, TheLaunchSaysWhyTheShortcutCouldNotBeRegistered)
{
    const QString noDisplay = "no X display (DISPLAY is not set); global input needs an X11 session";
    const struct {
        const char* name;
        std::function<void(SimShortcutDesktop&)> refuse;
        QString line;
    } cases[] = {
        {"held by another application", [](SimShortcutDesktop& d) { d.holdElsewhere(2, ctrlAlt); },
         "Couldn't register Ctrl+Alt+D: another app already uses it. Use the menu instead."},
        {"no display", [&](SimShortcutDesktop& d) { d.refuseAll(noDisplay); },
         "Couldn't register Ctrl+Alt+D: " + noDisplay + ". Use the menu instead."},
    };
    for (const auto& c : cases) {
        ControllerRig rig;
        c.refuse(rig.shortcuts);
        rig.launch();
        EXPECT_EQ(rig.loggedStartingWith("Couldn't register"), QStringList{c.line}) << c.name;
        EXPECT_TRUE(rig.statusItem.shortcutHint().isEmpty()) << c.name;
    }
}

TEST(ControllerShortcut, ARefusedNewShortcutKeepsTheStoredOneAndItsHint)
{
    ControllerRig rig;
    rig.launch();
    ASSERT_EQ(rig.statusItem.shortcutHint(), "Ctrl+Alt+D");

    rig.shortcuts.holdElsewhere(3, ModifierFlag::control);
    rig.model->setShortcut(3, HotKey::controlMask);
    rig.settle();
    EXPECT_TRUE(rig.model->shortcutConflict());
    EXPECT_EQ(rig.statusItem.shortcutHint(), "Ctrl+Alt+D");
    EXPECT_EQ(rig.shortcuts.grabbed(), (std::vector<SimShortcutDesktop::Combination>{{2, ctrlAlt}}));

    ASSERT_TRUE(rig.shortcuts.press(2, ctrlAlt));
    rig.settle();
    EXPECT_EQ(rig.delegate->state(), State::recording);
}

TEST(ControllerShortcut, WhenNeitherTheNewNorTheStoredShortcutHoldsTheHintIsCleared)
{
    ControllerRig rig;
    rig.launch();
    ASSERT_EQ(rig.statusItem.shortcutHint(), "Ctrl+Alt+D");

    // Another application holds the new combination, and takes the stored one the moment we let
    // it go to try the new one.
    rig.shortcuts.holdElsewhere(3, ModifierFlag::control);
    rig.shortcuts.holdElsewhere(2, ctrlAlt);
    rig.model->setShortcut(3, HotKey::controlMask);
    rig.settle();

    EXPECT_TRUE(rig.model->shortcutConflict());
    EXPECT_TRUE(rig.shortcuts.grabbed().empty());
    EXPECT_TRUE(rig.delegate->fields().shortcutHint.isEmpty());
    EXPECT_TRUE(rig.statusItem.shortcutHint().isEmpty());
    EXPECT_FALSE(rig.statusItem.toggleTitle().contains("Ctrl+Alt+D")) << rig.statusItem.toggleTitle().toStdString();

    // Once it is given back, recording a shortcut again brings the hint back.
    rig.shortcuts.releaseElsewhere(2, ctrlAlt);
    rig.model->setShortcut(2, HotKey::defaultModifiers);
    rig.settle();
    EXPECT_EQ(rig.statusItem.shortcutHint(), "Ctrl+Alt+D");
}

} // namespace
} // namespace korvel
