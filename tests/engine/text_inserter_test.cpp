#include "engine/text_inserter.h"

#include "platform/sim/sim_clock.h"
#include "platform/sim/sim_modifier_state.h"
#include "platform/sim/sim_text_field.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

namespace korvel {
// Failure messages show a context as the debug log does (found by argument-dependent lookup).
static void PrintTo(const TextInserter::CursorContext& context, std::ostream* out)
{
    *out << context.toString().toStdString();
}
} // namespace korvel

namespace korvel {
namespace {

using CursorContext = TextInserter::CursorContext;

// A simulated focused field and user on virtual time; pauses show up in the field's event log
// between the keys, as "(2ms)".
class TextInserterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        typing = TextInserter({&field, &modifiers, &field, &clock});
        clock.onSleep([this](Clock::Duration d) {
            field.note("(" + QString::number(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms)");
        });
    }

    std::chrono::milliseconds elapsed() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - Clock::TimePoint{});
    }

    SimClock clock;
    SimTextField field;
    SimModifierState modifiers{clock};
    TextInserter typing;
};

QStringList repeated(const QStringList& tokens, int times)
{
    QStringList out;
    for (int i = 0; i < times; ++i)
        out += tokens;
    return out;
}

// Deleting n characters in a field that cannot be read: n Shift+Left presses select them whole,
// one Delete takes them.
QStringList erasing(int characters)
{
    if (characters <= 0)
        return {};
    return repeated({"{Shift+Left}", "(1ms)"}, characters) + QStringList{"{Delete}", "(1ms)"};
}

TEST_F(TextInserterTest, TypesInChunksOfTwentyUnitsWithLineFeedsAsShiftReturn)
{
    const QString emoji = QString::fromUtf8("😀");
    struct Case {
        QString text;
        QStringList events;
    } cases[] = {
        {"", {}},
        {"\n", {"{Shift+Return}", "(2ms)"}},
        {QString(45, u'x'), {QString(20, u'x'), "(2ms)", QString(20, u'x'), "(2ms)", "xxxxx", "(2ms)"}},
        {"a\n\nb", {"a", "(2ms)", "{Shift+Return}", "(2ms)", "{Shift+Return}", "(2ms)", "b", "(2ms)"}},
        {"end\n", {"end", "(2ms)", "{Shift+Return}", "(2ms)"}},
        // The 20th unit would be the first half of the emoji: the chunk ends before it.
        {QString(19, u'x') + emoji + "y", {QString(19, u'x'), "(2ms)", emoji + "y", "(2ms)"}},
        {QString(18, u'x') + emoji + "y", {QString(18, u'x') + emoji, "(2ms)", "y", "(2ms)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        field.setText({});
        field.clearEvents();
        const int bursts = field.bursts();
        typing.type(c.text);
        EXPECT_EQ(field.events(), c.events);
        EXPECT_EQ(field.text(), c.text);
        EXPECT_EQ(field.bursts(), bursts + 1); // borrowed keys are given back once the text is in
    }
}

// The field's window loses the focus after the first chunk (it closed, another took the focus):
// the rest of the text is held back, not typed into the window that has the focus now, and the
// next burst types where the focus is. With the window named as the target, keys wait until it
// is named again, even once the focus is back.
TEST_F(TextInserterTest, TypingStopsWhenTheFocusLeavesTheWindowItIsFor)
{
    constexpr quint64 otherWindow = 2;
    const QString text = QString("word ").repeated(12);
    int sleeps = 0;
    clock.onSleep([&](Clock::Duration) {
        if (++sleeps == 1)
            field.setFocusWindow(otherWindow);
    });
    typing.type(text);
    EXPECT_EQ(field.text(), text.left(20));
    EXPECT_EQ(field.elsewhere(), "");
    EXPECT_TRUE(typing.focusLeft());
    typing.type("next");
    EXPECT_EQ(field.elsewhere(), "next");
    EXPECT_FALSE(typing.focusLeft());

    typing.setTargetWindow(SimTextField::fieldWindow);
    typing.type("held");
    EXPECT_TRUE(typing.focusLeft());
    field.setFocusWindow(SimTextField::fieldWindow);
    typing.type("back");
    EXPECT_TRUE(typing.focusLeft());
    typing.setTargetWindow(SimTextField::fieldWindow);
    typing.type("!");
    EXPECT_FALSE(typing.focusLeft());
    EXPECT_EQ(field.text(), text.left(20) + "!");
    EXPECT_EQ(field.elsewhere(), "next");
}

TEST_F(TextInserterTest, ErasesBackToTheFirstChangedCharacterAndTypesTheRest)
{
    struct Case {
        QString typed;
        int erase;
        QString insert;
        QString result;
    } cases[] = {
        {"I scream", 7, "ce cream is", "Ice cream is"},
        {"cafe", 1, QString::fromUtf8("é"), QString::fromUtf8("café")},
        // Whole user-perceived characters, however many code points they have and however much
        // of them one BackSpace takes: skin tones, ZWJ sequences, flags, decomposed accents,
        // Hebrew points, Devanagari conjuncts.
        {QString::fromUtf8("ok 👍🏽"), 1, "now", "ok now"},
        {QString::fromUtf8("e\u0301t\u00e9"), 3, "x", "x"},
        {QString::fromUtf8("us 👨\u200D👩\u200D👧 🇫🇷"), 3, "!", "us !"},
        {QString::fromUtf8("שָׁלוֹם"), 2, QString::fromUtf8("ם"), QString::fromUtf8("שָׁלם")},
        {QString::fromUtf8("क्षमा"), 2, "", ""},
        // Right to left and mixed: deletions go in logical order from the caret.
        {QString::fromUtf8("שלום עולם"), 4, QString::fromUtf8("חבר"), QString::fromUtf8("שלום חבר")},
        {QString::fromUtf8("مرحبا بالعالم"), 8, "", QString::fromUtf8("مرحبا")},
        {QString::fromUtf8("send שלום now"), 8, "", QString::fromUtf8("send ")},
    };
    for (const auto toolkit : {SimTextField::Toolkit::qt, SimTextField::Toolkit::gtk}) {
        field.setToolkit(toolkit);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.typed.toStdString() + (toolkit == SimTextField::Toolkit::gtk ? " (GTK)" : " (Qt)"));
            field.setText({});
            typing.type(c.typed);
            field.clearEvents();
            typing.deleteBackward(c.erase);
            for (const QString& event : field.events())
                EXPECT_TRUE(event == "{Delete}" || event.startsWith('(')) << event.toStdString();
            typing.type(c.insert);
            EXPECT_EQ(field.text(), c.result);
        }
    }
}

// Without a read of the field there is no count of code points: whole characters are selected,
// which is right in left-to-right text.
TEST_F(TextInserterTest, ErasingInAnUnreadableFieldSelectsWholeCharacters)
{
    field.setText(QString::fromUtf8("ok 👍🏽 🇫🇷"));
    field.setValueReadable(false);
    typing.deleteBackward(3);
    EXPECT_EQ(field.events(), erasing(3));
    EXPECT_EQ(field.text(), "ok ");

    // With the typed text known, characters of one code point each go with one BackSpace each,
    // which is right in right-to-left text too.
    const QString hebrew = QString::fromUtf8("שלום עולם");
    field.setText(hebrew);
    field.clearEvents();
    typing.deleteBackward(5, hebrew);
    EXPECT_EQ(field.events(), repeated({"{Delete}", "(1ms)"}, 5));
    EXPECT_EQ(field.text(), QString::fromUtf8("שלום"));
}

TEST_F(TextInserterTest, SelectsBackwardAfterSkippingCharacters)
{
    field.setText("Hello world");
    typing.selectBackward(0, 5);
    EXPECT_TRUE(field.events().isEmpty());
    EXPECT_EQ(modifiers.queries(), 0); // nothing to do: not even the modifier wait

    typing.selectBackward(3, 2);
    EXPECT_EQ(field.events(), repeated({"{Left}", "(1ms)"}, 2) + repeated({"{Shift+Left}", "(1ms)"}, 3));
    EXPECT_EQ(field.selectedText(), "wor");

    // Characters, not UTF-16 units: the emoji with its skin tone is one.
    field.setText(QString::fromUtf8("a👍🏽b"));
    typing.selectBackward(1, 1);
    EXPECT_EQ(field.selectedText(), QString::fromUtf8("👍🏽"));
}

TEST_F(TextInserterTest, SelectingWaitsForHeldModifiersFirst)
{
    field.setText("one two");
    modifiers.holdFor(ModifierFlag::command, 50ms);
    typing.selectBackward(3, 0);
    EXPECT_EQ(field.events(),
              QStringList({"(20ms)", "(20ms)", "(20ms)"}) + repeated({"{Shift+Left}", "(1ms)"}, 3));
    EXPECT_EQ(field.selectedText(), "two");
}

TEST_F(TextInserterTest, DeletesTheSentenceBeforeTheCaret)
{
    struct Case {
        QString text;
        qsizetype cursor;
        QString remains;
        int presses;
    } cases[] = {
        {"Hello there. How are you. ", -1, "Hello there.", 14},
        {"Hello there", 0, "Hello there", 0}, // caret at the very start
        {"", -1, "", 0},
        {"One. Two", -1, "One.", 4},
        {"What? Yes!", -1, "What?", 5},
        {"First line\nsecond part", -1, "First line\n", 11},
        {"No full stop at all", -1, "", 19},
        {"A. B. C", 5, "A. C", 3},
        {QString::fromUtf8("Hi. 👍🏽👍🏽"), -1, "Hi.", 3},
        {QString::fromUtf8("Great. Love it 👍🏽. "), -1, "Great.", 12},
        {QString::fromUtf8("Ok. Caf\u0065\u0301 🇯🇵 👩\u200D💻"), -1, "Ok.", 9},
        {"Spaces only after.   ", -1, "", 21},
        // A long field, and a sentence longer than a first look at the end of it.
        {QString("Earlier text here. ").repeated(2000) + "Last one.", -1, QString("Earlier text here. ").repeated(2000).chopped(1), 10},
        {QString::fromUtf8("Intro. ") + QString::fromUtf8("a long sentence 👍🏽 with é ").repeated(12), -1, "Intro.", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        field.setText(c.text, c.cursor);
        field.clearEvents();
        typing.deleteSentenceBackward();
        EXPECT_EQ(field.text(), c.remains);
        EXPECT_EQ(field.events().count("{Delete}") > 0, c.presses > 0);
    }
}

// The word before the caret goes as a dictation's own word does: with its punctuation and the
// spaces on either side; what is left says whether the next word needs a space.
TEST_F(TextInserterTest, DeletesTheWordBeforeTheCaret)
{
    struct Case {
        QString text;
        qsizetype cursor;
        QString remains;
        bool spaceNext;
    } cases[] = {
        {"Hello there big world.", -1, "Hello there big", true},
        {"Hello, big world!  ", -1, "Hello, big", true},
        {"Hello, ", -1, "", false},
        {"world.", -1, "", false},
        {"", -1, "", false},
        {"Hello there", 0, "Hello there", false}, // caret at the very start
        {"Hello world, more", 12, "Hello more", true},
        {"One two\nthree", -1, "One two\n", false},
        {"One two\n", -1, "One", true},            // a line just begun goes with the word before it
        {"One two\r\n  ", -1, "One", true},        // as the field reports its break
        {"tab\tinside", -1, "", false},            // only spaces part words, as in a dictation
        {QString::fromUtf8("Love it 👍🏽👍🏽. "), -1, "Love it", true},
        {QString::fromUtf8("שלום לך עולם גדול."), -1, QString::fromUtf8("שלום לך עולם"), true},
        {QString::fromUtf8("Done. next"), -1, "", false}, // a no-break space does not part words
        // A long field, and spaces far longer than a first look at the end of it.
        {QString("word ").repeated(3000) + "last.", -1, QString("word ").repeated(3000).chopped(1), true},
        {"Keep" + QString(" ").repeated(500) + "gone", -1, "Keep", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.left(40).toStdString());
        field.setText(c.text, c.cursor);
        field.clearEvents();
        EXPECT_EQ(typing.deleteWordBackward(), c.spaceNext);
        EXPECT_EQ(field.text(), c.remains);
        EXPECT_FALSE(field.events().join("").contains("Opt+")); // counted BackSpaces, not the toolkit's word
    }
}

// Where the field cannot be read, or text is selected, the toolkit's own word deletion runs: what
// Ctrl+BackSpace takes differs (Qt takes a word's punctuation on its own, GTK the word with it).
TEST_F(TextInserterTest, DeletingAWordUnreadOrOverASelectionIsTheToolkitsOwn)
{
    struct Case {
        SimTextField::Toolkit toolkit;
        bool readable;
        qsizetype anchor;
        QString remains;
    } cases[] = {
        {SimTextField::Toolkit::qt, false, -1, "Hello there big world"},
        {SimTextField::Toolkit::gtk, false, -1, "Hello there big "},
        {SimTextField::Toolkit::qt, true, 16, "Hello there big "},
    };
    for (const Case& c : cases) {
        field.setToolkit(c.toolkit);
        field.setText("Hello there big world.", -1, c.anchor);
        field.setValueReadable(c.readable);
        field.clearEvents();
        EXPECT_FALSE(typing.deleteWordBackward());
        EXPECT_EQ(field.events(), QStringList({"{Opt+Delete}", "(2ms)"}));
        EXPECT_EQ(field.text(), c.remains);
    }
}

TEST_F(TextInserterTest, DeletingASentenceWithTextSelectedDeletesTheSelection)
{
    field.setText("Keep this. Drop that", 20, 11);
    typing.deleteSentenceBackward();
    EXPECT_EQ(field.events(), QStringList({"{Delete}", "(2ms)"}));
    EXPECT_EQ(field.text(), "Keep this. ");
}

TEST_F(TextInserterTest, DeletingASentenceInAnUnreadableFieldPressesCommandDelete)
{
    field.setText("First line\nKeep this. Drop that");
    field.setValueReadable(false);
    typing.deleteSentenceBackward();
    EXPECT_EQ(field.events(), QStringList({"{Cmd+Delete}", "(2ms)"}));
    EXPECT_EQ(field.text(), "First line\n"); // to the start of the line

    field.clearEvents();
    field.setExposed(false);
    typing.deleteSentenceBackward();
    EXPECT_EQ(field.events(), QStringList({"{Cmd+Delete}", "(2ms)"}));
}

TEST_F(TextInserterTest, CaretContext)
{
    struct Case {
        QString text;
        qsizetype cursor;
        CursorContext expected;
    } cases[] = {
        {"Hello world", -1, CursorContext::midSentence(true)},
        {"Hello world ", -1, CursorContext::midSentence(false)},
        {"Done.", -1, CursorContext::sentenceStart(true)},
        {"Done. ", -1, CursorContext::sentenceStart(false)},
        {"Really?", -1, CursorContext::sentenceStart(true)},
        {"Line\n", -1, CursorContext::sentenceStart(false)},
        {"Line\r\n", -1, CursorContext::sentenceStart(false)},
        {QString::fromUtf8("Done.\u00a0"), -1, CursorContext::sentenceStart(false)},
        {"   \n  ", -1, CursorContext::sentenceStart(false)},
        {"", -1, CursorContext::sentenceStart(false)},
        {"Hello", 0, CursorContext::sentenceStart(false)},
        {"Done. Next", 6, CursorContext::sentenceStart(false)},
        {"Hello world", 5, CursorContext::midSentence(true)},
        {QString::fromUtf8("Hi 😀"), -1, CursorContext::midSentence(true)},
        {QString::fromUtf8("Wow 😀."), -1, CursorContext::sentenceStart(true)},
        {QString::fromUtf8("Wow.\n😀"), -1, CursorContext::midSentence(true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        field.setText(c.text, c.cursor);
        EXPECT_EQ(typing.cursorContext(), c.expected);
    }
}

TEST_F(TextInserterTest, CaretContextOfASelectionIsThatOfItsStart)
{
    field.setText("Hello world", 11, 6);
    EXPECT_EQ(typing.cursorContext(), CursorContext::midSentence(false));
}

TEST_F(TextInserterTest, CaretContextOfAFieldShowingItsPlaceholderIsASentenceStart)
{
    field.setText("Search", 0);
    field.setPlaceholder("Search");
    EXPECT_EQ(typing.cursorContext(), CursorContext::sentenceStart(false));
}

TEST_F(TextInserterTest, CaretContextIsUnknownWhenTheFieldCannotBeRead)
{
    field.setText("Hello");
    field.reportRange(TextRange{6, 0}); // beyond the value's 5 units
    EXPECT_EQ(typing.cursorContext(), CursorContext::unknown());
    field.reportRange(std::nullopt);
    EXPECT_EQ(typing.cursorContext(), CursorContext::unknown());

    SimTextField noValue;
    noValue.setText("Hello");
    noValue.setValueReadable(false);
    typing = TextInserter({&field, &modifiers, &noValue, &clock});
    EXPECT_EQ(typing.cursorContext(), CursorContext::unknown());

    field.setExposed(false);
    typing = TextInserter({&field, &modifiers, &field, &clock});
    EXPECT_EQ(typing.cursorContext(), CursorContext::unknown());
    // Typing goes on without reads.
    typing.type("still typed");
    EXPECT_EQ(field.text(), "Hellostill typed");
}

TEST_F(TextInserterTest, CursorContextTextualForm)
{
    EXPECT_EQ(CursorContext::sentenceStart(true).toString(), "sentenceStart(needsSpace: true)");
    EXPECT_EQ(CursorContext::midSentence(false).toString(), "midSentence(needsSpace: false)");
    EXPECT_EQ(CursorContext::unknown().toString(), "unknown");
    EXPECT_NE(CursorContext::sentenceStart(true), CursorContext::midSentence(true));
}

TEST_F(TextInserterTest, FocusedTextReadsSelectionAndValue)
{
    field.setText("Hello world", 11, 6);
    EXPECT_EQ(typing.focusedText(), (TextInserter::FocusedText{"world", "Hello world"}));
    field.setText("Hello");
    EXPECT_EQ(typing.focusedText(), (TextInserter::FocusedText{"", "Hello"}));
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_EQ(field.exposeRequests(), 0);
}

TEST_F(TextInserterTest, FocusedTextOfAnApplicationThatExposesItsFieldOnlyOnRequest)
{
    field.setText("Later");
    field.exposeOnRequestAfterReads(3);
    EXPECT_EQ(typing.focusedText(), (TextInserter::FocusedText{"", "Later"}));
    EXPECT_EQ(field.exposeRequests(), 1);
    EXPECT_EQ(field.events(), QStringList({"(80ms)", "(80ms)", "(80ms)"}));

    // Never exposed: 15 tries 80 ms apart, then nothing.
    field.clearEvents();
    field.setExposed(false);
    EXPECT_EQ(typing.focusedText(), TextInserter::FocusedText{});
    EXPECT_EQ(field.events(), repeated({"(80ms)"}, 15));

    // No application in front: no request, no wait.
    field.clearEvents();
    field.setFrontmostApplication(false);
    EXPECT_EQ(typing.focusedText(), TextInserter::FocusedText{});
    EXPECT_TRUE(field.events().isEmpty());
}

TEST_F(TextInserterTest, ModifierWaitPollsEvery20msForAtMostOneAndAHalfSeconds)
{
    EXPECT_TRUE(typing.waitForModifierRelease());
    EXPECT_TRUE(clock.sleeps().empty());

    modifiers.hold(ModifierFlag::shift); // Shift is not waited for
    EXPECT_TRUE(typing.waitForModifierRelease());
    EXPECT_TRUE(clock.sleeps().empty());

    for (const ModifierFlags held : {ModifierFlag::control, ModifierFlag::option, ModifierFlag::command}) {
        modifiers.holdFor(held | ModifierFlag::shift, 45ms);
        clock.clearSleeps();
        EXPECT_TRUE(typing.waitForModifierRelease());
        EXPECT_EQ(clock.sleeps(), std::vector<Clock::Duration>(3, 20ms));
    }

    modifiers.hold(ModifierFlag::option);
    clock.clearSleeps();
    const auto start = elapsed();
    EXPECT_FALSE(typing.waitForModifierRelease());
    EXPECT_EQ(clock.sleeps(), std::vector<Clock::Duration>(75, 20ms));
    EXPECT_EQ(elapsed() - start, 1500ms);

    // The operation goes on regardless.
    field.setText("Stuck. Key");
    field.clearEvents();
    typing.deleteSentenceBackward();
    EXPECT_EQ(field.text(), "Stuck.");
}

} // namespace
} // namespace korvel

namespace korvel {
namespace {

// A field known to lose characters beyond U+FFFF (a Qt 5 application's) is sent none: a character
// that holds one goes whole, joiners and variation selectors with it, while characters of the
// Basic Multilingual Plane stay, emoji among them. Elsewhere the text goes as it is.
TEST_F(TextInserterTest, CharactersAFieldLosesAreLeftOutWhole)
{
    struct Case {
        QString text;
        QString kept;
    } cases[] = {
        {QString::fromUtf8("ok 😀 done"), "ok  done"},
        {QString::fromUtf8("a👨\u200D👩\u200D👧b"), "ab"},
        {QString::fromUtf8("x👍🏽y🇫🇷z"), "xyz"},
        {QString::fromUtf8("❤️ ☺ ™ é ✓"), QString::fromUtf8("❤️ ☺ ™ é ✓")},
        {QString::fromUtf8("line 🚀\nnext 🌸"), "line \nnext "},
    };
    for (const bool drops : {true, false}) {
        field.setDropsSupplementaryCharacters(drops);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.text.toStdString());
            field.setText({});
            field.clearEvents();
            const QString expected = drops ? c.kept : c.text;
            EXPECT_EQ(typing.typeable(c.text), expected);
            typing.type(c.text);
            EXPECT_EQ(field.text(), expected);
            EXPECT_FALSE(drops && field.events().join(QString()).contains(QChar(0xD83D)));
        }
    }
}

} // namespace
} // namespace korvel
