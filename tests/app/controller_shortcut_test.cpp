// The controller's global shortcut: the menu's hint follows what is registered, a refused new
// shortcut gives the stored one back, and when neither holds the hint goes.
#include "tests/app/controller_rig.h"

#include "tests/support/qt_printers.h"

namespace korvel {
namespace {

using testing::ControllerRig;
using State = AppDelegate::State;

constexpr ModifierFlags ctrlAlt = ModifierFlag::control | ModifierFlag::option;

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
