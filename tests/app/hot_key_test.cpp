// The global shortcut's labels and its registration on a simulated desktop.
#include "app/hot_key.h"
#include "platform/sim/sim_keyboard_layout.h"
#include "platform/sim/sim_shortcut_desktop.h"
#include "tests/support/log_lines.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using Combination = SimShortcutDesktop::Combination;

// The layout maps key codes to the text they type, and labels upper-case that text: code 2 shows
// as D and 0 as A. A code missing here, such as 7, is named "Key 7".
const SimKeyboardLayout us{{{2, "d"}, {0, "a"}, {0x1B, "-"}, {0x12, "1"}}};

TEST(HotKeyLabel, NamesModifiersInLinuxTermsThenTheKey)
{
    // Read across the rows, the modifier bits are 0x1000 Ctrl, 0x800 Alt, 0x200 Shift and 0x100
    // Super, and the label lists them in that order. So 0x1B00 yields Ctrl+Alt+Shift+Super before
    // the key.
    const struct {
        std::uint32_t keyCode, modifiers;
        const char* label;
    } cases[] = {
        {HotKey::defaultKeyCode, HotKey::defaultModifiers, "Ctrl+Alt+D"},
        {49, 0x100, "Super+Space"},
        {36, 0x1200, "Ctrl+Shift+↩"},
        {0x1B, 0x1B00, "Ctrl+Alt+Shift+Super+-"},
        {122, 0, "F1"},
        {123, 0x800, "Alt+←"},
        {0, 0x10000 | 0x200, "Shift+A"}, // bits that are no modifier are left out
        {7, 0x1000, "Ctrl+Key 7"},      // a key this layout types nothing with
        {70000, 0x1000, "Ctrl+Key 70000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HotKey::label(c.keyCode, c.modifiers, us), QString::fromUtf8(c.label)) << c.label;
}

TEST(HotKeyModifiers, TranslateBothWaysAndIgnoreOtherFlags)
{
    // carbonModifiers and modifierFlags convert between ModifierFlags and the bit values used in
    // the labels. Command plus option gives 0x100 + 0x800 = 0x900, and the caps lock flag or the
    // low bit 0x1 is dropped in either direction.
    EXPECT_EQ(HotKey::carbonModifiers(ModifierFlag::command | ModifierFlag::option), 0x900u);
    EXPECT_EQ(HotKey::carbonModifiers(ModifierFlag::control | ModifierFlag::shift | 0x10000 /* caps lock */), 0x1200u);
    EXPECT_EQ(HotKey::modifierFlags(HotKey::defaultModifiers), ModifierFlag::control | ModifierFlag::option);
    EXPECT_EQ(HotKey::modifierFlags(0x1B00 | 0x1), ModifierFlag::control | ModifierFlag::option | ModifierFlag::shift |
                                                       ModifierFlag::command);
}

class HotKeyRegistrationTest : public ::testing::Test {
protected:
    // Each call registers on a fresh backend from the simulated desktop and records presses and
    // releases in events in the order they arrive. When error is given, it receives the refusal
    // reason.
    std::unique_ptr<HotKey> registerKey(std::uint32_t keyCode, std::uint32_t modifiers, QString* error = nullptr)
    {
        return HotKey::registerHotKey(
            desktop.create(), keyCode, modifiers, [this] { events.push_back("press"); },
            [this] { events.push_back("release"); }, error);
    }

    static constexpr ModifierFlags ctrlAlt = ModifierFlag::control | ModifierFlag::option;
    SimShortcutDesktop desktop;
    std::vector<std::string> events;
};

TEST_F(HotKeyRegistrationTest, PressAndReleaseReachTheActions)
{
    auto hotKey = registerKey(HotKey::defaultKeyCode, HotKey::defaultModifiers);
    ASSERT_TRUE(hotKey);
    // The default shortcut grabs key code 2 with Ctrl and Alt, which is 0x1800 in the bit form.
    EXPECT_EQ(desktop.grabbed(), (std::vector<Combination>{{2, ctrlAlt}}));
    EXPECT_TRUE(desktop.press(2, ctrlAlt));
    EXPECT_TRUE(desktop.release(2, ctrlAlt));
    EXPECT_FALSE(desktop.press(2, ModifierFlag::control)); // another combination is not ours
    EXPECT_EQ(events, (std::vector<std::string>{"press", "release"}));
}

TEST_F(HotKeyRegistrationTest, ReleasingTheHotKeyFreesItsCombinationForTheNextOne)
{
    // 6144 is 0x1800, Ctrl 0x1000 plus Alt 0x800, the same combination as ctrlAlt.
    auto first = registerKey(2, 6144);
    ASSERT_TRUE(first);
    // Destroying the HotKey has to ungrab its combination, otherwise the second registration of
    // the same keys could not succeed.
    first.reset();
    EXPECT_TRUE(desktop.grabbed().empty());
    auto again = registerKey(2, 6144);
    ASSERT_TRUE(again);
    EXPECT_EQ(desktop.grabbed().size(), 1u);
    EXPECT_EQ(again->keyCode(), 2u);
    EXPECT_EQ(again->modifiers(), 6144u);
}

TEST_F(HotKeyRegistrationTest, ARefusedCombinationIsLoggedWithItsReasonAndLeavesOthersAlone)
{
    auto stored = registerKey(2, 6144);
    ASSERT_TRUE(stored);
    desktop.holdElsewhere(3, ModifierFlag::control);
    testing::LogLines log;

    QString error;
    // 0x1000 is Ctrl alone, exactly the combination held elsewhere on key 3, so registration
    // returns null and fills error.
    EXPECT_EQ(registerKey(3, 0x1000, &error), nullptr);
    EXPECT_EQ(error, "another application holds this combination");
    ASSERT_FALSE(log.messages().isEmpty());
    EXPECT_TRUE(log.messages().last().startsWith("Could not register the shortcut Ctrl+")) << log.messages().last().toStdString();
    EXPECT_TRUE(log.messages().last().endsWith(": another application holds this combination"));
    // The refused attempt leaves the earlier grab and its actions working.
    EXPECT_EQ(desktop.grabbed(), (std::vector<Combination>{{2, ctrlAlt}}));
    EXPECT_TRUE(desktop.press(2, ctrlAlt));
    EXPECT_EQ(events, std::vector<std::string>{"press"});
}

TEST_F(HotKeyRegistrationTest, ADesktopWithoutShortcutsRefusesWithItsReason)
{
    desktop.refuseAll("no X display (DISPLAY is not set)");
    testing::LogLines log;
    EXPECT_EQ(registerKey(2, 6144), nullptr);
    ASSERT_FALSE(log.messages().isEmpty());
    EXPECT_TRUE(log.messages().last().endsWith(": no X display (DISPLAY is not set)")) << log.messages().last().toStdString();
    // A null backend is refused as well, here with empty actions and no error out-parameter.
    EXPECT_EQ(HotKey::registerHotKey(nullptr, 2, 6144, {}, {}), nullptr);
}

TEST_F(HotKeyRegistrationTest, ReleasingTheHotKeyFromItsOwnPressIsSafe)
{
    std::unique_ptr<HotKey> hotKey;
    // The press action destroys the very HotKey dispatching it. The press must still report
    // handled, and the grab must be gone afterwards.
    hotKey = HotKey::registerHotKey(desktop.create(), 2, 6144, [&] { hotKey.reset(); }, {});
    ASSERT_TRUE(hotKey);
    EXPECT_TRUE(desktop.press(2, ctrlAlt));
    EXPECT_EQ(hotKey, nullptr);
    EXPECT_TRUE(desktop.grabbed().empty());
}

} // namespace
} // namespace korvel
