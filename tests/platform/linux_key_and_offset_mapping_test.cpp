/*
 * Checks the Linux key and text helpers without a display: chords of a VirtualKey and
 * ModifierFlags become X11 keysym strokes, characters become keysyms, and AT-SPI text offsets
 * become UTF-16 indices. The mapping and offset functions take plain values, so each case is a
 * direct input-to-output check. The key synthesizer and modifier reader given a null display must
 * send nothing and report no modifiers.
 */
#include "platform/linux/atspi_focused_field.h"
#include "platform/linux/x11_key_mapping.h"
#include "platform/linux/x11_key_synthesizer.h"
#include "platform/linux/x11_modifier_state.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

namespace korvel {
namespace {

TEST(X11KeyMapping, ChordsBecomeTheKeysOfThisDesktop)
{
    using F = ModifierFlags;
    struct Case {
        VirtualKey key;
        F flags;
        // Each stroke is a keysym with the modifier keysyms held while it is pressed. Option
        // becomes Control; command becomes Control on letters, digits, Grave and Tab chords but
        // Home or End on arrows, and command with Delete becomes two strokes, Shift+Home to select
        // to the line start, then BackSpace.
        std::vector<X11Stroke> strokes;
    } cases[] = {
        {VirtualKey::Return, ModifierFlag::shift, {{XK_Return, {XK_Shift_L}}}},
        {VirtualKey::Delete, ModifierFlag::none, {{XK_BackSpace, {}}}},
        {VirtualKey::Delete, ModifierFlag::option, {{XK_BackSpace, {XK_Control_L}}}},
        {VirtualKey::Delete, ModifierFlag::command, {{XK_Home, {XK_Shift_L}}, {XK_BackSpace, {}}}},
        {VirtualKey::ForwardDelete, ModifierFlag::option, {{XK_Delete, {XK_Control_L}}}},
        {VirtualKey::LeftArrow, ModifierFlag::shift, {{XK_Left, {XK_Shift_L}}}},
        {VirtualKey::LeftArrow, ModifierFlag::option | ModifierFlag::shift, {{XK_Left, {XK_Control_L, XK_Shift_L}}}},
        {VirtualKey::RightArrow, ModifierFlag::command, {{XK_End, {}}}},
        {VirtualKey::UpArrow, ModifierFlag::command | ModifierFlag::shift, {{XK_Home, {XK_Control_L, XK_Shift_L}}}},
        {VirtualKey::A, ModifierFlag::command, {{XK_a, {XK_Control_L}}}},
        {VirtualKey::T, ModifierFlag::command | ModifierFlag::shift, {{XK_t, {XK_Control_L, XK_Shift_L}}}},
        {VirtualKey::Digit9, ModifierFlag::command, {{XK_9, {XK_Control_L}}}},
        {VirtualKey::Tab, ModifierFlag::control | ModifierFlag::shift, {{XK_Tab, {XK_Control_L, XK_Shift_L}}}},
        {VirtualKey::Grave, ModifierFlag::command, {{XK_grave, {XK_Control_L}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.key));
        EXPECT_EQ(x11Strokes(c.key, c.flags), c.strokes);
    }
}

TEST(X11KeyMapping, CharactersAndTheirKeysyms)
{
    EXPECT_EQ(x11KeySymForCharacter(U'a'), X11KeySym(XK_a));
    EXPECT_EQ(x11KeySymForCharacter(U'é'), X11KeySym(XK_eacute)); // Latin-1 keysyms are code points
    // Beyond Latin-1 the keysym is 0x1000000 plus the code point, as X11 defines: U+2192 gives
    // 0x1002192.
    EXPECT_EQ(x11KeySymForCharacter(U'→'), X11KeySym(0x1002192));
    EXPECT_EQ(x11KeySymForCharacter(U'😀'), X11KeySym(0x101F600));
    EXPECT_EQ(x11KeySymForCharacter(U'\t'), X11KeySym(XK_Tab));
    // Zero means no keysym: carriage return, a C1 control and a lone surrogate are not typed this
    // way.
    EXPECT_EQ(x11KeySymForCharacter(U'\r'), 0u);
    EXPECT_EQ(x11KeySymForCharacter(0x85), 0u);
    EXPECT_EQ(x11KeySymForCharacter(0xD800), 0u);
}

TEST(AtspiOffsets, CodePointAndUtf16OffsetsBecomeUtf16Units)
{
    const QString text = QString::fromUtf8("a😀b😀"); // 4 code points, 6 UTF-16 units
    // The unit is chosen by comparing the reported length with the text: 4 matches the code-point
    // count, 6 the UTF-16 length, 5 neither; for plain ASCII both agree and code points are
    // chosen.
    EXPECT_EQ(atspiOffsetUnit(text, 4), AtspiOffsetUnit::codePoints);
    EXPECT_EQ(atspiOffsetUnit(text, 6), AtspiOffsetUnit::utf16);
    EXPECT_EQ(atspiOffsetUnit(text, 5), AtspiOffsetUnit::unknown);
    EXPECT_EQ(atspiOffsetUnit("plain", 5), AtspiOffsetUnit::codePoints);

    // Two code points, the letter and the emoji, span 3 UTF-16 units; offsets past the text or
    // negative give nullopt, and an unknown unit converts nothing.
    EXPECT_EQ(atspiOffsetToUtf16(text, 2, AtspiOffsetUnit::codePoints), 3);
    EXPECT_EQ(atspiOffsetToUtf16(text, 4, AtspiOffsetUnit::codePoints), 6);
    EXPECT_EQ(atspiOffsetToUtf16(text, 5, AtspiOffsetUnit::codePoints), std::nullopt);
    EXPECT_EQ(atspiOffsetToUtf16(text, 3, AtspiOffsetUnit::utf16), 3);
    EXPECT_EQ(atspiOffsetToUtf16(text, 7, AtspiOffsetUnit::utf16), std::nullopt);
    EXPECT_EQ(atspiOffsetToUtf16(text, -1, AtspiOffsetUnit::utf16), std::nullopt);
    EXPECT_EQ(atspiOffsetToUtf16(text, 1, AtspiOffsetUnit::unknown), std::nullopt);
}

TEST(X11Services, WithoutADisplayNothingIsSentAndNothingIsHeld)
{
    X11KeySynthesizer keys(nullptr);
    EXPECT_FALSE(keys.isAvailable());
    keys.typeText("ignored");
    keys.press(VirtualKey::Return, ModifierFlag::shift);
    keys.finishTyping();
    EXPECT_EQ(keys.remapCount(), 0);
    EXPECT_EQ(X11ModifierState(nullptr).current(), ModifierFlag::none);
}

} // namespace
} // namespace korvel
