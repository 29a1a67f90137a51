// Typing into a real Qt text field on a private X server, through XTest.
#include "engine/text_inserter.h"
#include "platform/linux/atspi_focused_field.h"
#include "platform/linux/x11_display.h"
#include "platform/linux/x11_key_synthesizer.h"
#include "platform/linux/x11_modifier_state.h"
#include "platform/sim/sim_clock.h"
#include "tests/support/desktop_session.h"
#include "tests/support/empty_keycodes.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>
#include <csignal>
#include <map>
#include <thread>

namespace korvel {
namespace {

using testing::FieldWindow;
using namespace std::chrono_literals;

using testing::emptyKeycodes;

class X11TypingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // This program talks to no session bus, and must not make one appear.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
        qputenv("ASAN_OPTIONS", "detect_leaks=0");
        server = new testing::XvfbServer;
        ASSERT_TRUE(server->start()) << "Xvfb did not start";
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(server && server->running());
        x = X11Display::open(server->display());
        ASSERT_TRUE(x && x->hasXTest());
        keys = std::make_unique<X11KeySynthesizer>(x);
        modifiers = std::make_unique<X11ModifierState>(x);
        reads = std::make_unique<AtspiFocusedField>(x);
        typing = TextInserter({keys.get(), modifiers.get(), reads.get(), &Clock::system()});
    }

    void openField(FieldWindow::Options options = {})
    {
        options.accessible = false;
        ASSERT_TRUE(field.start(options)) << field.standardError().toStdString();
    }

    static testing::XvfbServer* server;
    std::shared_ptr<X11Display> x;
    std::unique_ptr<X11KeySynthesizer> keys;
    std::unique_ptr<X11ModifierState> modifiers;
    std::unique_ptr<AtspiFocusedField> reads;
    TextInserter typing;
    FieldWindow field;
};

testing::XvfbServer* X11TypingTest::server = nullptr;

TEST_F(X11TypingTest, TypedTextArrivesExactly)
{
    openField();
    const int spareBefore = emptyKeycodes(x->handle());
    const QString texts[] = {
        "Hello, World! 0123456789 ~`@#$%^&*()_+-={}[]|\\:;\"'<>,.?/",
        QString::fromUtf8("café naïve Ærøskøbing"),
        QString::fromUtf8("go → there"),
        QString::fromUtf8("smile 😀 thumbs 👍🏽 done"),
        // More distinct characters than there are spare keys, so that keys are rebound mid-text.
        QString::fromUtf8("αβγδεζηθικλμνξοπρστυφχψω ΑΒΓΔΕΖΗΘΙΚΛΜΝΞΟΠΡΣΤΥΦΧΨΩ"),
    };
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        ASSERT_TRUE(field.set({}));
        typing.type(text);
        const auto state = field.waitForText(text);
        ASSERT_TRUE(state);
        EXPECT_EQ(state->text, text);
        // Borrowed keys are given back, and nothing else was changed.
        keys->releaseBorrowedKeys();
        EXPECT_EQ(emptyKeycodes(x->handle()), spareBefore);
    }
    EXPECT_GT(keys->remapCount(), 0);
}

TEST_F(X11TypingTest, BorrowedKeysServeLaterBurstsUntilTheyAreReleased)
{
    openField();
    const int spareBefore = emptyKeycodes(x->handle());
    typing.type(QString::fromUtf8("é"));
    const int remaps = keys->remapCount();
    EXPECT_EQ(emptyKeycodes(x->handle()), spareBefore - 1); // still bound after the burst
    typing.type(QString::fromUtf8("é"));
    EXPECT_EQ(keys->remapCount(), remaps);
    EXPECT_EQ(field.waitForText(QString::fromUtf8("éé"))->text, QString::fromUtf8("éé"));

    // A burst that finds them idle for long enough gives them back first.
    SimClock clock;
    X11KeySynthesizer later(x, clock);
    typing = TextInserter({&later, modifiers.get(), reads.get(), &Clock::system()});
    typing.type(QString::fromUtf8("ü"));
    ASSERT_EQ(field.waitForText(QString::fromUtf8("ééü"))->text, QString::fromUtf8("ééü"));
    clock.advance(X11KeySynthesizer::Options{}.releaseAfter);
    typing.type("x");
    EXPECT_EQ(field.waitForText(QString::fromUtf8("ééüx"))->text, QString::fromUtf8("ééüx"));
    EXPECT_EQ(emptyKeycodes(x->handle()), spareBefore - 1); // only the first synthesizer's key
    keys->releaseBorrowedKeys();
    EXPECT_EQ(emptyKeycodes(x->handle()), spareBefore);
}

TEST_F(X11TypingTest, LineFeedsBecomeLineBreaksInAMultilineField)
{
    openField(FieldWindow::Options().editor());
    typing.type("first\nsecond\n\nlast");
    const auto state = field.waitForText("first\nsecond\n\nlast");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->text, "first\nsecond\n\nlast");
}

TEST_F(X11TypingTest, EditingKeysArrive)
{
    openField(FieldWindow::Options().editor().holding("Hello world"));

    typing.deleteBackward(5);
    ASSERT_EQ(field.waitForText("Hello ")->text, "Hello ");

    typing.type("there");
    ASSERT_EQ(field.waitForText("Hello there")->text, "Hello there");
    typing.selectBackward(3, 2); // "there": skip "re", select "the"
    const auto selected = field.waitFor([](const FieldWindow::State& s) { return s.cursor == 6 && s.anchor == 9; });
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->cursor, 6);
    EXPECT_EQ(selected->anchor, 9);
    typing.type("whe");
    ASSERT_EQ(field.waitForText("Hello where")->text, "Hello where");
    typing.pressKey(VirtualKey::RightArrow, ModifierFlag::command, 2ms); // to the line end

    typing.pressKey(VirtualKey::Return, ModifierFlag::none, 2ms);
    typing.type("next line");
    ASSERT_EQ(field.waitForText("Hello where\nnext line")->text, "Hello where\nnext line");

    // Option-Delete takes the word before the caret, Command-Delete the rest of the line.
    typing.pressKey(VirtualKey::Delete, ModifierFlag::option, 2ms);
    ASSERT_EQ(field.waitForText("Hello where\nnext ")->text, "Hello where\nnext ");
    typing.pressKey(VirtualKey::Delete, ModifierFlag::command, 2ms);
    ASSERT_EQ(field.waitForText("Hello where\n")->text, "Hello where\n");

    // Command-A selects everything; typing replaces it.
    typing.pressKey(VirtualKey::A, ModifierFlag::command, 20ms);
    typing.type("all new");
    ASSERT_EQ(field.waitForText("all new")->text, "all new");
}

TEST_F(X11TypingTest, SentenceDeletionWithoutReadsDeletesToTheLineStart)
{
    // No accessibility here, so the field cannot be read and Command-Delete is the fallback.
    openField(FieldWindow::Options().holding("Keep nothing of this"));
    typing.deleteSentenceBackward();
    ASSERT_EQ(field.waitForText("")->text, "");
    EXPECT_EQ(typing.cursorContext(), TextInserter::CursorContext::unknown());
}

TEST_F(X11TypingTest, CapsLockDoesNotChangeTypedText)
{
    openField();
    Display* d = x->handle();
    const KeyCode caps = XKeysymToKeycode(d, XK_Caps_Lock);
    ASSERT_NE(caps, 0);
    auto capsOn = [&] {
        XkbStateRec state{};
        XkbGetState(d, XkbUseCoreKbd, &state);
        return (state.locked_mods & LockMask) != 0;
    };
    XTestFakeKeyEvent(d, caps, True, CurrentTime);
    XTestFakeKeyEvent(d, caps, False, CurrentTime);
    XSync(d, False);
    ASSERT_TRUE(capsOn());

    const QString text = QString::fromUtf8("Mixed Case é ü");
    typing.type(text);
    EXPECT_EQ(field.waitForText(text)->text, text);
    EXPECT_TRUE(capsOn()); // as the user left it

    XTestFakeKeyEvent(d, caps, True, CurrentTime);
    XTestFakeKeyEvent(d, caps, False, CurrentTime);
    XSync(d, False);
}

bool keyDown(Display* d, KeyCode keycode)
{
    char keys[32] = {};
    XQueryKeymap(d, keys);
    return keys[keycode / 8] & (1 << (keycode % 8));
}

FieldWindow::Options inToolkit(FieldWindow::Options options, bool gtk)
{
    options.accessible = false;
    if (gtk)
        options.gtk();
    return options;
}

// A modifier still down (the shortcut's, or one the user holds) would turn "1" into "!" with
// Shift, letters into shortcuts with Control, and a deletion into word deletions. Keys held only
// through XTEST, as here, cannot be told released later, so they stay up afterwards.
TEST_F(X11TypingTest, HeldModifiersDoNotChangeWhatIsTypedOrDeleted)
{
    Display* d = x->handle();
    const KeySym held[] = {XK_Shift_L, XK_Control_L, XK_Alt_L, XK_Super_L, XK_ISO_Level3_Shift};
    for (const bool gtk : {false, true}) {
        FieldWindow window;
        ASSERT_TRUE(window.start(inToolkit(FieldWindow::Options().holding("keep"), gtk)))
            << window.standardError().toStdString();
        QString expected = "keep";
        for (const KeySym key : held) {
            SCOPED_TRACE(std::string(gtk ? "GTK, " : "Qt, ") + XKeysymToString(key));
            const KeyCode keycode = XKeysymToKeycode(d, key);
            ASSERT_NE(keycode, 0);
            XTestFakeKeyEvent(d, keycode, True, CurrentTime);
            XSync(d, False);
            ASSERT_TRUE(keyDown(d, keycode));
            typing.type(QString::fromUtf8(" hello, World 1 é x"));
            typing.deleteBackward(2);
            expected += QString::fromUtf8(" hello, World 1 é");
            EXPECT_EQ(window.waitForText(expected)->text, expected);
            EXPECT_FALSE(keyDown(d, keycode));
            XTestFakeKeyEvent(d, keycode, False, CurrentTime);
            XSync(d, False);
        }
    }
}

// A BackSpace takes one code point in Qt and GTK fields; erasing takes whole characters.
TEST_F(X11TypingTest, ErasingTakesWholeCharactersInQtAndGtk)
{
    const QString text = QString::fromUtf8("ok 👍🏽 👨\u200D👩\u200D👧 🇫🇷 e\u0301");
    for (const bool gtk : {false, true}) {
        SCOPED_TRACE(gtk ? "GTK" : "Qt");
        FieldWindow window;
        ASSERT_TRUE(window.start(inToolkit(FieldWindow::Options().holding(text), gtk)))
            << window.standardError().toStdString();
        typing.deleteBackward(8);
        EXPECT_EQ(window.waitForText("ok")->text, "ok");
        typing.type(" fine");
        EXPECT_EQ(window.waitForText("ok fine")->text, "ok fine");
    }
}

// A clock that plays a busy application: the field's process is stopped while the burst begins,
// and goes on only when typing waits for a long while (as for a key to be idle before it is
// rebound), then has read everything sent so far before the wait ends.
class StallingClock final : public Clock {
public:
    std::function<void()> onLongWait;
    TimePoint now() const override { return Clock::system().now(); }
    void sleep(Duration duration) override
    {
        if (duration >= std::chrono::milliseconds(100) && onLongWait) {
            auto hook = std::move(onLongWait);
            onLongWait = nullptr;
            hook();
        }
        Clock::system().sleep(duration);
    }
};

TEST_F(X11TypingTest, BorrowedKeysAreNotReboundWhileABusyFieldMayStillReadThem)
{
    const int spare = emptyKeycodes(x->handle());
    ASSERT_GT(spare, 2);
    // One more character outside the layout than the spare keys' two levels hold, so that one key
    // is rebound; the keys of the first chunk were sent while the field was stopped, and the
    // second chunk, which holds the extra character, waits before it is sent. The field cannot be
    // read here, so only the time rule keeps the key from being rebound too soon.
    const QString greek = QString::fromUtf8("αβγδεζηθικλμνξοπρστυφχψωΑΒΓΔΕΖΗΘΙΚΛΜΝΞΟΠΡΣΤΥΦΧΨΩ");
    const int places = 2 * spare;
    ASSERT_GT(greek.size(), places);
    const QString before = greek.left(places) + " ";
    const QString text = before + greek.at(places) + greek.at(0);
    for (const bool gtk : {false, true}) {
        SCOPED_TRACE(gtk ? "GTK" : "Qt");
        FieldWindow window;
        ASSERT_TRUE(window.start(inToolkit({}, gtk))) << window.standardError().toStdString();
        StallingClock clock;
        X11KeySynthesizer stalled(x, clock);
        typing = TextInserter({&stalled, modifiers.get(), reads.get(), &Clock::system()});
        const pid_t pid = pid_t(window.processId());
        ASSERT_GT(pid, 0);
        bool resumed = false;
        clock.onLongWait = [&] {
            ::kill(pid, SIGCONT);
            resumed = true;
            EXPECT_EQ(window.waitForText(text.left(20))->text, text.left(20));
        };
        ::kill(pid, SIGSTOP);
        typing.type(text);
        if (!resumed)
            ::kill(pid, SIGCONT);
        EXPECT_TRUE(resumed); // the rebinding waited for the key to be idle
        EXPECT_EQ(window.waitForText(text)->text, text);
        stalled.releaseBorrowedKeys();
        typing = TextInserter({keys.get(), modifiers.get(), reads.get(), &Clock::system()});
    }
    EXPECT_EQ(emptyKeycodes(x->handle()), spare);
}

// The system clock, with hooks run at given sleeps (the pauses after chunks of typed text).
class HookedClock final : public Clock {
public:
    std::map<int, std::function<void()>> hooks;
    TimePoint now() const override { return Clock::system().now(); }
    void sleep(Duration duration) override
    {
        if (auto hook = hooks.find(++sleeps_); hook != hooks.end())
            hook->second();
        Clock::system().sleep(duration);
    }

private:
    int sleeps_ = 0;
};

// The user presses Shift (or Control) a few chunks into a long burst and lets go a few chunks
// later: what is typed meanwhile must not change ("word9" must not become "WORD(").
TEST_F(X11TypingTest, AModifierPressedDuringABurstDoesNotChangeTheRestOfIt)
{
    Display* d = x->handle();
    QString text;
    for (int i = 1; text.size() < 240; ++i)
        text += QString("word%1 ").arg(i);
    for (const KeySym modifier : {XK_Shift_L, XK_Control_L}) {
        for (const bool gtk : {false, true}) {
            SCOPED_TRACE(std::string(gtk ? "GTK, " : "Qt, ") + XKeysymToString(modifier));
            FieldWindow window;
            ASSERT_TRUE(window.start(inToolkit({}, gtk))) << window.standardError().toStdString();
            const KeyCode keycode = XKeysymToKeycode(d, modifier);
            HookedClock clock;
            clock.hooks[2] = [&] {
                XTestFakeKeyEvent(d, keycode, True, CurrentTime);
                XSync(d, False);
            };
            clock.hooks[5] = [&] {
                XTestFakeKeyEvent(d, keycode, False, CurrentTime);
                XSync(d, False);
            };
            typing = TextInserter({keys.get(), modifiers.get(), reads.get(), &clock});
            typing.type(text);
            EXPECT_EQ(window.waitForText(text)->text, text);
            EXPECT_FALSE(keyDown(d, keycode));
            typing = TextInserter({keys.get(), modifiers.get(), reads.get(), &Clock::system()});
        }
    }
}

// The user holds Shift (or Control) for 60 ms, now and then, all through a long burst: another
// client presses it at moments the typing cannot foresee, also in the middle of a chunk of text.
// No key may go with it ("6 word7" must not become "^ WORD&", nor letters shortcuts).
TEST_F(X11TypingTest, AModifierHeldByAnotherClientChangesNoKeyOfALongBurst)
{
    QString text;
    for (int i = 1; text.size() < 1200; ++i)
        text += QString("%1 word%2 ").arg(i % 10).arg(i + 1);
    text.truncate(1200);
    for (const KeySym modifier : {XK_Shift_L, XK_Control_L}) {
        for (const bool gtk : {true, false}) {
            SCOPED_TRACE(std::string(gtk ? "GTK, " : "Qt, ") + XKeysymToString(modifier));
            FieldWindow window;
            ASSERT_TRUE(window.start(inToolkit({}, gtk))) << window.standardError().toStdString();
            // Connected before the burst: a connection is not set up while the server is held.
            Display* other = XOpenDisplay(server->display().toLocal8Bit().constData());
            ASSERT_TRUE(other);
            const KeyCode keycode = XKeysymToKeycode(other, modifier);
            std::atomic<bool> typed{false};
            std::atomic<int> holds{0};
            std::thread user([&] {
                while (!typed) {
                    XTestFakeKeyEvent(other, keycode, True, CurrentTime);
                    XFlush(other);
                    std::this_thread::sleep_for(60ms);
                    XTestFakeKeyEvent(other, keycode, False, CurrentTime);
                    XSync(other, False);
                    ++holds;
                    std::this_thread::sleep_for(7ms);
                }
            });
            typing.type(text);
            typed = true;
            user.join();
            XCloseDisplay(other);
            EXPECT_GE(holds, 1);
            const auto state = window.waitForText(text);
            ASSERT_TRUE(state);
            EXPECT_EQ(state->text, text);
            EXPECT_FALSE(keyDown(x->handle(), XKeysymToKeycode(x->handle(), modifier)));
        }
    }
}

TEST_F(X11TypingTest, ModifierWaitSeesKeysHeldThroughXTest)
{
    Display* d = x->handle();
    struct Case {
        KeySym key;
        ModifierFlags flag;
    } cases[] = {
        {XK_Control_L, ModifierFlag::control},
        {XK_Alt_L, ModifierFlag::option},
        {XK_Super_L, ModifierFlag::command},
        {XK_Shift_L, ModifierFlag::shift},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XKeysymToString(c.key));
        const KeyCode keycode = XKeysymToKeycode(d, c.key);
        ASSERT_NE(keycode, 0);
        XTestFakeKeyEvent(d, keycode, True, CurrentTime);
        XSync(d, False);
        EXPECT_EQ(modifiers->current(), c.flag);

        // The user lets go after the third look.
        SimClock clock;
        int looks = 0;
        clock.onSleep([&](Clock::Duration) {
            if (++looks == 3) {
                XTestFakeKeyEvent(d, keycode, False, CurrentTime);
                XSync(d, False);
            }
        });
        typing = TextInserter({keys.get(), modifiers.get(), reads.get(), &clock});
        EXPECT_TRUE(typing.waitForModifierRelease());
        const auto expectedLooks = c.flag == ModifierFlag::shift ? 0u : 3u;
        EXPECT_EQ(clock.sleeps().size(), expectedLooks);
        XTestFakeKeyEvent(d, keycode, False, CurrentTime);
        XSync(d, False);
        EXPECT_EQ(modifiers->current(), ModifierFlag::none);
    }
}

// The window the keys are for loses the focus part way into a burst (it closed, and another took
// the focus): the rest of the burst is held back, and the window that took the focus gets none of
// it. The next burst types where the focus is then. With the window named as the target, nothing
// is typed while the focus is elsewhere (nor after it comes back, until the target is named
// again), and nothing at all for a target that has gone.
TEST_F(X11TypingTest, KeysStopWhenTheFocusLeavesTheWindowTheyAreFor)
{
    Display* d = x->handle();
    const auto focusNow = [d] {
        Window window = 0;
        int revert = 0;
        XGetInputFocus(d, &window, &revert);
        return window;
    };
    const auto focusOn = [d](Window window) {
        XSetInputFocus(d, window, RevertToParent, CurrentTime);
        XSync(d, False);
    };
    FieldWindow other;
    ASSERT_TRUE(other.start(inToolkit({}, true))) << other.standardError().toStdString();
    const Window otherWindow = focusNow();
    openField();
    const Window fieldWindow = focusNow();
    ASSERT_NE(fieldWindow, otherWindow);

    QString text;
    for (int i = 1; text.size() < 240; ++i)
        text += QString("word%1 ").arg(i);
    HookedClock clock;
    clock.hooks[2] = [&] { focusOn(otherWindow); };
    typing = TextInserter({keys.get(), modifiers.get(), reads.get(), &clock});
    typing.type(text);
    typing = TextInserter({keys.get(), modifiers.get(), reads.get(), &Clock::system()});
    EXPECT_TRUE(keys->focusLeft());
    typing.type("next");
    EXPECT_FALSE(keys->focusLeft());
    EXPECT_EQ(other.waitForText("next")->text, "next");

    keys->setTargetWindow(fieldWindow);
    typing.type("held");
    EXPECT_TRUE(keys->focusLeft());
    focusOn(fieldWindow);
    typing.type("back");
    EXPECT_TRUE(keys->focusLeft());
    keys->setTargetWindow(fieldWindow);
    typing.type("!");
    EXPECT_FALSE(keys->focusLeft());
    const Window gone = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(d, gone);
    XSync(d, False);
    keys->setTargetWindow(gone);
    typing.type("gone");
    EXPECT_TRUE(keys->focusLeft());
    keys->setTargetWindow(0);
    typing.type("?");
    // The field holds the start of the first burst and the two marks, nothing else.
    const auto typed = field.waitFor([](const FieldWindow::State& s) { return s.text.endsWith("!?"); });
    ASSERT_TRUE(typed && typed->text.endsWith("!?")) << (typed ? typed->text.toStdString() : "");
    const QString start = typed->text.chopped(2);
    EXPECT_FALSE(start.isEmpty());
    EXPECT_LT(start.size(), text.size());
    EXPECT_TRUE(text.startsWith(start)) << start.toStdString();
    focusOn(otherWindow);
    typing.type(" end");
    EXPECT_EQ(other.waitForText("next end")->text, "next end");
}

} // namespace
} // namespace korvel
