// Reads of real Qt and GTK text fields over a private accessibility bus.
#include "engine/text_inserter.h"
#include "platform/linux/atspi_focused_field.h"
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_key_synthesizer.h"
#include "platform/linux/x11_modifier_state.h"
#include "tests/support/desktop_session.h"
#include "tests/support/kwrite_window.h"
#include "tests/support/qt_printers.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <X11/Xlib.h>


namespace korvel {
// Failure messages show a context as the debug log does (found by argument-dependent lookup).
static void PrintTo(const TextInserter::CursorContext& context, std::ostream* out)
{
    *out << context.toString().toStdString();
}
} // namespace korvel

namespace korvel {
namespace {

using testing::FieldWindow;
using CursorContext = TextInserter::CursorContext;


class AtspiReadsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        qputenv("ASAN_OPTIONS", "detect_leaks=0");
        desktop = testing::AccessibleDesktop::shared();
        ASSERT_TRUE(desktop) << "Xvfb or the accessibility bus did not start";
        server = &desktop->server;
    }

    void SetUp() override
    {
        ASSERT_TRUE(server && server->running());
        x = X11Display::open(server->display());
        ASSERT_TRUE(x);
        keys = std::make_unique<X11KeySynthesizer>(x);
        modifiers = std::make_unique<X11ModifierState>(x);
        reads = std::make_unique<AtspiFocusedField>(x);
        typing = TextInserter({keys.get(), modifiers.get(), reads.get(), &Clock::system()});
    }

    void openField(const FieldWindow::Options& options)
    {
        ASSERT_TRUE(field.start(options)) << field.standardError().toStdString();
        ASSERT_EQ(published(options.text).value, options.text);
    }

    // One read of the focused element; an absent element reads as one whose every value is absent.
    FocusedField::Element focused() const { return reads->focusedElement().value_or(FocusedField::Element{}); }

    // The focused element once the reader sees it hold `text`. A window has the X focus before its
    // toolkit has published the field on the accessibility bus, and on a busy machine the field
    // may be unreadable for a while after that; the read is given up after a generous deadline.
    FocusedField::Element published(const QString& text) const
    {
        const QDeadlineTimer deadline(std::chrono::seconds(20));
        for (;;) {
            const FocusedField::Element element = focused();
            if (element.value == text || deadline.hasExpired())
                return element;
            QThread::msleep(20);
        }
    }

    static bool accessibilityStatus(const char* property)
    {
        QProcess get;
        get.start("dbus-send", {"--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                                "org.freedesktop.DBus.Properties.Get", "string:org.a11y.Status",
                                QString("string:") + property});
        return get.waitForFinished(5000) && get.readAllStandardOutput().contains("boolean true");
    }

    static testing::AccessibleDesktop* desktop;
    static testing::XvfbServer* server;
    std::shared_ptr<X11Display> x;
    std::unique_ptr<X11KeySynthesizer> keys;
    std::unique_ptr<X11ModifierState> modifiers;
    std::unique_ptr<AtspiFocusedField> reads;
    TextInserter typing;
    FieldWindow field;
};

testing::AccessibleDesktop* AtspiReadsTest::desktop = nullptr;
testing::XvfbServer* AtspiReadsTest::server = nullptr;

// First in this program: once the desktop's accessibility switch is on, it stays on for the bus.
TEST_F(AtspiReadsTest, AWindowWithoutReadableFieldMakesTheReaderAskOnceAndGiveUp)
{
    const bool wasOn = accessibilityStatus("IsEnabled");

    // Nothing in front: nothing to ask, no wait.
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(typing.focusedText(), TextInserter::FocusedText{});
    EXPECT_LT(timer.elapsed(), 1000);
    EXPECT_EQ(accessibilityStatus("IsEnabled"), wasOn);

    // A plain X window with the focus and nothing published: the reader turns the general switch on
    // (never the screen reader's), tries again for a while and gives up.
    Display* d = x->handle();
    const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
    XMapWindow(d, window);
    XSync(d, False);
    XSetInputFocus(d, window, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
    timer.restart();
    EXPECT_EQ(typing.focusedText(), TextInserter::FocusedText{});
    EXPECT_GE(timer.elapsed(), 15 * 80);
    EXPECT_TRUE(accessibilityStatus("IsEnabled"));
    EXPECT_FALSE(accessibilityStatus("ScreenReaderEnabled"));
    XDestroyWindow(d, window);
    XSync(d, False);
}

TEST_F(AtspiReadsTest, CaretContextOfAQtField)
{
    openField(FieldWindow::Options());
    struct Case {
        QString text;
        std::optional<int> cursor; // UTF-16 units
        CursorContext expected;
    } cases[] = {
        {"Done. ", {}, CursorContext::sentenceStart(false)},
        {"Done.", {}, CursorContext::sentenceStart(true)},
        {"Hello world", {}, CursorContext::midSentence(true)},
        {"Hello world ", {}, CursorContext::midSentence(false)},
        {"", {}, CursorContext::sentenceStart(false)},
        {"Hello", 0, CursorContext::sentenceStart(false)},
        {"Done. Next", 6, CursorContext::sentenceStart(false)},
        {QString::fromUtf8("Hi 😀"), {}, CursorContext::midSentence(true)},
        {QString::fromUtf8("😀 Done. "), {}, CursorContext::sentenceStart(false)},
        // The caret right after the emoji, with more text behind it.
        {QString::fromUtf8("So 😀. And"), 5, CursorContext::midSentence(true)},
        {QString::fromUtf8("So 😀. And"), 6, CursorContext::sentenceStart(true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        ASSERT_TRUE(field.set(c.text, c.cursor));
        EXPECT_EQ(typing.cursorContext(), c.expected);
    }
}

// A shortcut held down grabs the keyboard: the Qt window takes the focus-out as a focus change
// and, with no focus-in 400 ms later, goes inactive, so its field can no longer be read; read at
// the grab's start, it still can. The grab's end makes it readable again.
TEST_F(AtspiReadsTest, AKeyboardGrabLeavesAQtFieldReadableOnlyAtFirst)
{
    openField(FieldWindow::Options().holding("Done."));
    Display* d = x->handle();
    ASSERT_EQ(XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
    XSync(d, False);
    EXPECT_EQ(typing.cursorContext(), CursorContext::sentenceStart(true));
    const QDeadlineTimer deadline(std::chrono::seconds(10));
    while (!deadline.hasExpired() && typing.cursorContext() != CursorContext::unknown())
        QThread::msleep(50);
    EXPECT_EQ(typing.cursorContext(), CursorContext::unknown());
    XUngrabKeyboard(d, CurrentTime);
    XSync(d, False);
    EXPECT_EQ(published("Done.").value, "Done.");
}

TEST_F(AtspiReadsTest, TypedTextIsReadBack)
{
    openField(FieldWindow::Options());
    typing.type("Done. ");
    ASSERT_EQ(field.waitForText("Done. ")->text, "Done. ");
    EXPECT_EQ(typing.cursorContext(), CursorContext::sentenceStart(false));

    typing.type(QString::fromUtf8("Then 😀 smiled"));
    const QString all = QString::fromUtf8("Done. Then 😀 smiled");
    ASSERT_EQ(field.waitForText(all)->text, all);
    EXPECT_EQ(typing.cursorContext(), CursorContext::midSentence(true));
    const auto element = reads->focusedElement();
    ASSERT_TRUE(element);
    EXPECT_EQ(element->value, all);
    EXPECT_EQ(element->selectedTextRange, (TextRange{all.size(), 0}));
}

TEST_F(AtspiReadsTest, FocusedTextReadsTheSelectionInUtf16Units)
{
    openField(FieldWindow::Options().holding("Hello wonderful world"));
    typing.selectBackward(5, 0);
    const auto selected = field.waitFor([](const FieldWindow::State& s) { return s.anchor - s.cursor == 5; });
    ASSERT_TRUE(selected && selected->anchor - selected->cursor == 5);
    EXPECT_EQ(typing.focusedText(), (TextInserter::FocusedText{"world", "Hello wonderful world"}));

    const QString text = QString::fromUtf8("a😀b😀c");
    ASSERT_TRUE(field.set(text, 6, 1)); // "😀b😀"
    EXPECT_EQ(typing.focusedText(), (TextInserter::FocusedText{QString::fromUtf8("😀b😀"), text}));
    EXPECT_EQ(focused().selectedTextRange, (TextRange{1, 5}));
    // A selection starts at its start: what precedes it is 'a'.
    EXPECT_EQ(typing.cursorContext(), CursorContext::midSentence(true));
    // With text selected the sentence deletion cannot read before the caret.
    ASSERT_TRUE(field.set("One. Two", 8, 5));
    typing.deleteSentenceBackward();
    EXPECT_EQ(field.waitForText("One. ")->text, "One. ");
}

TEST_F(AtspiReadsTest, SentenceDeletionReadsTheFieldAndPressesBackSpace)
{
    openField(FieldWindow::Options().holding(QString::fromUtf8("Hello there. How are 😀 you. ")));
    typing.deleteSentenceBackward();
    EXPECT_EQ(field.waitForText("Hello there.")->text, "Hello there.");
}

// A BackSpace takes one code point in both toolkits; the deletion takes whole characters.
TEST_F(AtspiReadsTest, SentenceDeletionTakesWholeCharactersInQtAndGtk)
{
    struct Case {
        const char* before;
        const char* remains;
    } cases[] = {
        {"Great. Love it 👍🏽. ", "Great."},
        {"Ok. Cafe\u0301 🇯🇵 👩\u200D💻", "Ok."},
    };
    for (const bool gtk : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(gtk ? "GTK: " : "Qt: ") + c.before);
            FieldWindow window;
            FieldWindow::Options options = FieldWindow::Options().holding(QString::fromUtf8(c.before));
            if (gtk)
                options.gtk();
            ASSERT_TRUE(window.start(options)) << window.standardError().toStdString();
            ASSERT_EQ(published(QString::fromUtf8(c.before)).value, QString::fromUtf8(c.before));
            typing.deleteSentenceBackward();
            EXPECT_EQ(window.waitForText(QString::fromUtf8(c.remains))->text, QString::fromUtf8(c.remains));
        }
    }
}

// KTextEditor reports the focus on its view as well as on the document inside it, and the view
// comes first: the document is the field that is read.
TEST_F(AtspiReadsTest, KWritesDocumentIsReadInsideItsFocusedView)
{
    if (!testing::KWriteWindow::installed())
        GTEST_SKIP() << "KWrite is not installed";
    testing::KWriteWindow kwrite;
    ASSERT_TRUE(kwrite.start(testing::makeTempDir("kwrite"))) << kwrite.standardError().toStdString();
    typing.type("Hello there big world.");
    const FocusedField::Element element = published("Hello there big world.");
    EXPECT_EQ(element.value, "Hello there big world.");
    EXPECT_EQ(element.selectedTextRange, std::optional(TextRange{22, 0}));
    EXPECT_EQ(typing.cursorContext(), CursorContext::sentenceStart(true));
}

// The last word goes with its punctuation and the space before it in every toolkit, in either
// direction of writing: the field's text says how many characters, and BackSpace presses take
// them in logical order. (Ctrl+BackSpace takes only the period in Qt and KWrite, and leaves the
// space everywhere.)
TEST_F(AtspiReadsTest, WordDeletionTakesTheWordWithItsPunctuationAndTheSpaceBeforeIt)
{
    const std::pair<QString, QString> cases[] = {
        {"Hello there big world.", "Hello there big"},
        {QString::fromUtf8("שלום לך עולם גדול."), QString::fromUtf8("שלום לך עולם")},
        {QString::fromUtf8("مرحبا بك يا عالم."), QString::fromUtf8("مرحبا بك يا")},
    };
    for (const bool gtk : {false, true}) {
        for (const auto& [before, remains] : cases) {
            SCOPED_TRACE(std::string(gtk ? "GTK: " : "Qt: ") + before.toStdString());
            FieldWindow window;
            FieldWindow::Options options = FieldWindow::Options().holding(before);
            if (gtk)
                options.gtk();
            ASSERT_TRUE(window.start(options)) << window.standardError().toStdString();
            ASSERT_EQ(published(before).value, before);
            EXPECT_TRUE(typing.deleteWordBackward());
            EXPECT_EQ(window.waitForText(remains)->text, remains);
        }
    }
    if (!testing::KWriteWindow::installed())
        GTEST_SKIP() << "KWrite is not installed";
    testing::KWriteWindow kwrite;
    ASSERT_TRUE(kwrite.start(testing::makeTempDir("kwrite"))) << kwrite.standardError().toStdString();
    for (const auto& [before, remains] : cases) {
        SCOPED_TRACE("KWrite: " + before.toStdString());
        typing.pressKey(VirtualKey::A, ModifierFlag::command, std::chrono::milliseconds(20));
        typing.type(before);
        ASSERT_EQ(published(before).value, before);
        EXPECT_TRUE(typing.deleteWordBackward());
        EXPECT_EQ(published(remains).value, remains);
    }
}

TEST_F(AtspiReadsTest, LineBreaksOfAMultilineField)
{
    openField(FieldWindow::Options().editor());
    typing.type("First line\n");
    ASSERT_EQ(field.waitForText("First line\n")->text, "First line\n");
    EXPECT_EQ(focused().value, "First line\n");
    EXPECT_EQ(typing.cursorContext(), CursorContext::sentenceStart(false));
    typing.type("second");
    ASSERT_EQ(field.waitForText("First line\nsecond")->text, "First line\nsecond");
    typing.deleteSentenceBackward();
    EXPECT_EQ(field.waitForText("First line\n")->text, "First line\n");
}

TEST_F(AtspiReadsTest, GtkOffsetsInCodePointsBecomeUtf16Units)
{
    const QString text = QString::fromUtf8("😀😀 ok. ");
    openField(FieldWindow::Options().gtk().holding(text, 2)); // after both emoji
    const auto element = reads->focusedElement();
    ASSERT_TRUE(element);
    EXPECT_EQ(element->value, text);
    EXPECT_EQ(element->selectedTextRange, (TextRange{4, 0}));
    EXPECT_EQ(typing.cursorContext(), CursorContext::midSentence(true));

    typing.pressKey(VirtualKey::End, ModifierFlag::none, std::chrono::milliseconds(2));
    const auto atEnd = field.waitFor([](const FieldWindow::State& s) { return s.cursor == 7; }); // code points
    ASSERT_TRUE(atEnd && atEnd->cursor == 7);
    EXPECT_EQ(focused().selectedTextRange, (TextRange{text.size(), 0}));
    EXPECT_EQ(typing.cursorContext(), CursorContext::sentenceStart(false));
}

// A password field says so in its accessible role ("password text"), which is what keeps the
// right-modifier triggers and the shortcut quiet there (the whole application is tested on it
// end to end).
TEST_F(AtspiReadsTest, APasswordFieldIsReadAsOne)
{
    const struct {
        const char* name;
        FieldWindow::Options options;
        bool password;
    } cases[] = {
        {"GTK password entry", FieldWindow::Options().gtk().secret(), true},
        {"Qt password field", FieldWindow::Options().secret(), true},
        {"GTK entry", FieldWindow::Options().gtk(), false},
        {"Qt field", FieldWindow::Options(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(openField(c.options));
        EXPECT_EQ(focused().password, c.password);
        // The read of the role alone, which a dictation makes before it types, says the same.
        EXPECT_EQ(reads->focusedPassword(), std::optional<bool>(c.password));
    }
}

} // namespace
} // namespace korvel
