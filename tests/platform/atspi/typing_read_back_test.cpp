// Typing characters the keyboard layout lacks into real Qt and GTK fields that can be read back over
// a private accessibility bus: spare keys are rebound as soon as the field shows it has read them.
#include "engine/text_inserter.h"
#include "platform/linux/atspi_focused_field.h"
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_key_synthesizer.h"
#include "platform/linux/x11_modifier_state.h"
#include "tests/support/desktop_session.h"
#include "tests/support/empty_keycodes.h"
#include "tests/support/kwrite_window.h"
#include "tests/support/qt_printers.h"
#include "tests/support/temp_home.h"
#include "tests/support/typing_texts.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <csignal>
#include <cstdlib>
#include <thread>

namespace korvel {
namespace {

using testing::FieldWindow;
using namespace std::chrono_literals;

// The system clock, with a hook run at one of its sleeps (the pause after a chunk of typed text).
class HookedClock final : public Clock {
public:
    int hookAt = -1;
    std::function<void()> hook;
    TimePoint now() const override { return Clock::system().now(); }
    void sleep(Duration duration) override
    {
        if (++sleeps_ == hookAt && hook)
            hook();
        Clock::system().sleep(duration);
    }

private:
    int sleeps_ = 0;
};

class TypingReadBackTest : public ::testing::Test {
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
        ASSERT_TRUE(x && x->hasXTest());
        reads = std::make_unique<AtspiFocusedField>(x);
        modifiers = std::make_unique<X11ModifierState>(x);
        keys = std::make_unique<X11KeySynthesizer>(x, Clock::system(), X11KeySynthesizer::Options{.field = reads.get()});
        typing = TextInserter({keys.get(), modifiers.get(), reads.get(), &Clock::system()});
    }
    void TearDown() override
    {
        keys.reset();
    }

    // Opens the field and waits until the reader sees it (a toolkit publishes its widgets a while
    // after the window has the focus).
    void open(FieldWindow& window, FieldWindow::Options options)
    {
        options.text = "";
        ASSERT_TRUE(window.start(options)) << window.standardError().toStdString();
        const QDeadlineTimer deadline(20s);
        while (!deadline.hasExpired()) {
            const auto element = reads->focusedElement();
            if (element && element->value == QString() && element->selectedTextRange)
                return;
            QThread::msleep(20);
        }
        FAIL() << "the field was never readable";
    }

    static testing::AccessibleDesktop* desktop;
    static testing::XvfbServer* server;
    std::shared_ptr<X11Display> x;
    std::unique_ptr<AtspiFocusedField> reads;
    TextInserter typing;
    std::unique_ptr<X11ModifierState> modifiers;
    std::unique_ptr<X11KeySynthesizer> keys;
};

testing::AccessibleDesktop* TypingReadBackTest::desktop = nullptr;
testing::XvfbServer* TypingReadBackTest::server = nullptr;

FieldWindow::Options in(bool gtk)
{
    FieldWindow::Options options;
    if (gtk)
        options.gtk();
    return options;
}

// Far more distinct characters than the spare keys hold: keys are rebound all through the text,
// several with one keymap change.
TEST_F(TypingReadBackTest, TextsOutsideTheLayoutArriveExactly)
{
    for (const bool gtk : {false, true}) {
        FieldWindow window;
        open(window, in(gtk));
        for (const QString& text : {testing::russianParagraph(), testing::emojiAndCjk()}) {
            SCOPED_TRACE(std::string(gtk ? "GTK: " : "Qt: ") + text.left(12).toStdString());
            keys->releaseBorrowedKeys();
            ASSERT_TRUE(window.set({}));
            const int remapsBefore = keys->remapCount();
            EXPECT_EQ(typing.typeable(text), text); // Qt 6 and GTK take every character
            typing.type(text);
            EXPECT_EQ(window.waitForText(text, 20s)->text, text);
            QSet<uint> distinct;
            for (const uint c : text.toUcs4())
                if (c > 0x7F)
                    distinct.insert(c);
            EXPECT_LT(keys->remapCount() - remapsBefore, distinct.size());
        }
    }
}

// A field whose application stops for 3 s in the middle of a burst reads the keys sent meanwhile
// only once it goes on, with the keymap as it stands then: no key may have been rebound before.
TEST_F(TypingReadBackTest, AFieldStoppedMidBurstStillGetsExactText)
{
    for (const bool gtk : {false, true}) {
        SCOPED_TRACE(gtk ? "GTK" : "Qt");
        keys->releaseBorrowedKeys();
        FieldWindow window;
        open(window, in(gtk));
        const pid_t pid = pid_t(window.processId());
        ASSERT_GT(pid, 0);
        HookedClock clock;
        typing = TextInserter({keys.get(), modifiers.get(), reads.get(), &clock});
        std::thread resume;
        clock.hookAt = 2; // after the second chunk
        clock.hook = [&] {
            ::kill(pid, SIGSTOP);
            resume = std::thread([pid] {
                std::this_thread::sleep_for(3s);
                ::kill(pid, SIGCONT);
            });
        };
        const QString text = testing::greekAlphabet() + " " + testing::russianParagraph().left(60);
        typing.type(text);
        if (resume.joinable())
            resume.join();
        EXPECT_EQ(window.waitForText(text, 20s)->text, text);
        typing = TextInserter({keys.get(), modifiers.get(), reads.get(), &Clock::system()});
    }
}

// Shift+Left moves visually, so a selection for a deletion would grow the wrong way in right-to-left
// text; BackSpace presses counted from the field's text delete in logical order, whole characters
// however much of one a press takes (GTK takes a whole emoji, Qt one code point of it).
TEST_F(TypingReadBackTest, ErasingTakesTheLastCharactersInLogicalOrderInAnyDirection)
{
    struct Case {
        QString text;
        int erase;
        QString remains;
    } cases[] = {
        {QString::fromUtf8("שלום עולם"), 5, QString::fromUtf8("שלום")},
        {QString::fromUtf8("مرحبا بالعالم"), 8, QString::fromUtf8("مرحبا")},
        {QString::fromUtf8("send שלום now"), 8, QString::fromUtf8("send ")},
        {QString::fromUtf8("ok 👍🏽 🇫🇷 e\u0301 שָׁ"), 8, "ok"},
    };
    for (const bool gtk : {false, true}) {
        FieldWindow window;
        open(window, in(gtk));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(gtk ? "GTK: " : "Qt: ") + c.text.toStdString());
            ASSERT_TRUE(window.set(c.text));
            typing.deleteBackward(c.erase);
            EXPECT_EQ(window.waitForText(c.remains)->text, c.remains);
        }
    }
}

using testing::emptyKeycodes;

// Runs this program's typing process (below) on a text: it types it with the desktop's own services
// and ends at once, reading the field or (without a session bus) not. Its exit status.
int typeInAnotherProcessAndEnd(const QString& text, bool reads)
{
    const QString file = testing::makeTempDir("typed") + "/text.txt";
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(text.toUtf8()) < 0)
        return -1;
    out.close();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("KORVEL_TEXT_TO_TYPE", file);
    if (!reads)
        environment.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    QProcess child;
    child.setProcessEnvironment(environment);
    child.start(QFile::symLinkTarget("/proc/self/exe"),
                {"--gtest_also_run_disabled_tests", "--gtest_filter=TypingProcess.DISABLED_TypesAndEndsAtOnce"});
    if (!child.waitForFinished(60000)) {
        child.kill();
        child.waitForFinished();
        return -1;
    }
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        ADD_FAILURE() << child.readAllStandardOutput().toStdString() << child.readAllStandardError().toStdString();
    return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
}

// A process that types and ends at once (a dictation that a SIGTERM finishes, say) gives its
// borrowed keys back as it ends. A field still reading the last keys then would read them with the
// keymap as it stands after: it must have read them first (its text says so, or, where it cannot be
// read, the keys have been idle for a while). The keys are given back all the same.
TEST_F(TypingReadBackTest, AProcessThatTypesAndEndsAtOnceLosesNoCharacter)
{
    Display* d = x->handle();
    struct Case {
        bool gtk;
        QString text;
        bool reads;
    } cases[] = {
        {false, testing::emojiAndCjk(), true},
        {false, testing::russianParagraph(), true},
        {true, testing::emojiAndCjk(), true},
        {true, testing::russianParagraph(), true},
        {false, testing::emojiAndCjk(), false},
        {true, testing::russianParagraph(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.gtk ? "GTK: " : "Qt: ") + (c.reads ? "read back: " : "not read: ")
                     + c.text.left(12).toStdString());
        FieldWindow window;
        open(window, in(c.gtk));
        keys->releaseBorrowedKeys();
        const int spare = emptyKeycodes(d);
        EXPECT_EQ(typeInAnotherProcessAndEnd(c.text, c.reads), 0);
        const auto state = window.waitForText(c.text, 20s);
        ASSERT_TRUE(state);
        EXPECT_EQ(state->text, c.text);
        EXPECT_EQ(emptyKeycodes(d), spare);
    }
}

// The typing process of the test above, run only by it: what a dictation does as its process ends.
TEST(TypingProcess, DISABLED_TypesAndEndsAtOnce)
{
    QFile file(qEnvironmentVariable("KORVEL_TEXT_TO_TYPE"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    TextInserter().type(QString::fromUtf8(file.readAll()));
    std::exit(0); // as when main returns: static objects go, the desktop's synthesizer among them
}

} // namespace
} // namespace korvel

namespace korvel {
namespace {

// The same faults in KWrite, a Qt 5 editor that cannot be read back (the time rule keeps its
// borrowed keys): a modifier pressed in the middle of a burst, text outside the layout, erasing
// right-to-left text, and characters beyond U+FFFF. One editor for all, as it takes seconds to start.
TEST_F(TypingReadBackTest, KWriteGetsExactTextAndErasesInLogicalOrder)
{
    if (!testing::KWriteWindow::installed())
        GTEST_SKIP() << "KWrite is not installed";
    testing::KWriteWindow kwrite;
    ASSERT_TRUE(kwrite.start(testing::makeTempDir("kwrite"))) << kwrite.standardError().toStdString();
    Display* d = x->handle();
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    auto saved = [&](const QString& expected) {
        typing.pressKey(VirtualKey::S, ModifierFlag::command, 20ms);
        return kwrite.waitForSaved(expected).value_or("<unreadable>");
    };
    QString expected;

    QString words;
    for (int i = 1; words.size() < 240; ++i)
        words += QString("word%1 ").arg(i);
    words.chop(1); // the editor drops spaces at the end of a line when it saves
    HookedClock clock;
    clock.hookAt = 2;
    clock.hook = [&] {
        XTestFakeKeyEvent(d, shift, True, CurrentTime);
        XSync(d, False);
    };
    typing = TextInserter({keys.get(), modifiers.get(), reads.get(), &clock});
    typing.type(words);
    typing = TextInserter({keys.get(), modifiers.get(), reads.get(), &Clock::system()});
    XTestFakeKeyEvent(d, shift, False, CurrentTime);
    XSync(d, False);
    expected += words;
    EXPECT_EQ(saved(expected), expected) << "Shift pressed in the middle of the burst";

    const QString russian = testing::russianParagraph();
    typing.type(russian);
    expected += russian;
    EXPECT_EQ(saved(expected), expected);

    const QString hebrew = QString::fromUtf8(" שלום עולם");
    typing.type(hebrew);
    EXPECT_EQ(saved(expected + hebrew), expected + hebrew);
    typing.deleteBackward(5, expected + hebrew);
    expected += QString::fromUtf8(" שלום");
    EXPECT_EQ(saved(expected), expected) << "erasing right-to-left text";

    // It loses every character beyond U+FFFF whoever types it: those are left out, so what typing
    // says the field holds is what it saves.
    const QString emoji = QString::fromUtf8(" ok 😀 👍🏽 🇫🇷 fine");
    const QString kept = typing.typeable(emoji);
    EXPECT_EQ(kept, QString::fromUtf8(" ok    fine"));
    typing.type(emoji);
    expected += kept;
    EXPECT_EQ(saved(expected), expected) << "characters beyond U+FFFF";
}

} // namespace
} // namespace korvel
