// The right-modifier trigger on a real desktop (Xvfb, openbox, a session bus) with Debian's KWrite,
// a Qt 5 / KDE Frameworks editor with a menu bar: a right-Alt tap or hold that Korvel takes leaves
// the editor typing, not in its menus, while Alt chords and AltGr characters work as before; and
// another client's keyboard grab (a password prompt) keeps the trigger quiet.
#include "app/right_modifier_trigger.h"
#include "engine/async/manual_main_executor.h"
#include "platform/linux/x11_display.h"
#include "platform/sim/sim_clock.h"
#include "tests/support/desktop_session.h"
#include "tests/support/kwrite_document.h"
#include "tests/support/pump_until.h"
#include "tests/support/temp_home.h"
#include "tests/support/window_manager.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::pumpFor;
using testing::pumpUntil;

class LoneModifierTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "test_app_x11";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            app = new QCoreApplication(argc, argv);
        server = new testing::XvfbServer;
        ASSERT_TRUE(server->start()) << "Xvfb did not start";
        buses = new testing::AccessibilityBuses;
        ASSERT_TRUE(buses->start(testing::makeTempDir("bus")));
        windowManager = new testing::ChildProcess;
        ASSERT_TRUE(testing::startWindowManager(*windowManager));
    }
    // The server stays up until the program ends: the trigger's secure-input check opened the
    // process-wide desktop connection to it, which is closed only at exit.
    static void TearDownTestSuite()
    {
        delete windowManager;
        delete buses;
        delete app;
        windowManager = nullptr;
        buses = nullptr;
        app = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(server && server->running());
        user = X11Display::open(server->display());
        ASSERT_TRUE(user && user->hasXTest());
        trigger = RightModifierTrigger::rightAlt(RawInputMonitor::create(), main, clock);
        trigger->onTap = [this] { events.push_back("tap"); };
        trigger->onHoldStart = [this] { events.push_back("hold start"); };
        trigger->onHoldEnd = [this] { events.push_back("hold end"); };
        trigger->onCancelHold = [this] { events.push_back("cancel"); };
        trigger->onSecureInput = [this](SecureInput secure) {
            events.push_back(secure == SecureInput::keyboardGrabbed ? "ignored: grab" : "ignored: password");
        };
        trigger->start();
        ASSERT_TRUE(trigger->isRunning()) << trigger->error().toStdString();
    }

    Display* d() const { return user->handle(); }
    void keycode(unsigned code, bool down)
    {
        XTestFakeKeyEvent(d(), code, down, 0);
        user->sync(); // in order with the keys the editor's helper sends on its own connection
    }
    void key(KeySym keysym, bool down) { keycode(XKeysymToKeycode(d(), keysym), down); }

    bool saw(std::size_t count) { return pumpUntil([&] { return events.size() >= count; }, 10s); }

    // A user's tap of the key: down for a tenth of a second (the trigger hears the press
    // meanwhile), then up.
    void tapRightAlt(unsigned code)
    {
        keycode(code, true);
        pumpFor(100ms);
        keycode(code, false);
    }
    // Down past the hold threshold (virtual time), then up.
    void holdRightAlt(unsigned code)
    {
        keycode(code, true);
        pumpFor(100ms);
        clock.advance(300ms);
        main.advance(300ms);
        keycode(code, false);
    }

    static QCoreApplication* app;
    static testing::XvfbServer* server;
    static testing::AccessibilityBuses* buses;
    static testing::ChildProcess* windowManager;
    std::shared_ptr<X11Display> user;
    ManualMainExecutor main;
    SimClock clock;
    std::unique_ptr<RightModifierTrigger> trigger;
    std::vector<std::string> events;
};

QCoreApplication* LoneModifierTest::app = nullptr;
testing::XvfbServer* LoneModifierTest::server = nullptr;
testing::AccessibilityBuses* LoneModifierTest::buses = nullptr;
testing::ChildProcess* LoneModifierTest::windowManager = nullptr;

// Right Alt's place on the keyboard (evdev), whatever the layout calls it.
constexpr unsigned rightAltKey = 108;

TEST_F(LoneModifierTest, KWriteKeepsTypingAfterATapOrAHoldAndItsAltChordsStillWork)
{
    testing::KWriteDocument editor;
    ASSERT_TRUE(editor.start(testing::makeTempDir("kwrite"))) << "KWrite did not come up";

    tapRightAlt(rightAltKey);
    ASSERT_TRUE(saw(1));
    // In menu navigation these letters would pick menus, not reach the document.
    editor.type("ab");
    holdRightAlt(rightAltKey);
    ASSERT_TRUE(saw(3));
    editor.type("cd");
    // Right Alt+F opens the File menu and S picks Save there: the chord is untouched.
    keycode(rightAltKey, true);
    pumpFor(100ms);
    editor.tap(XK_f);
    keycode(rightAltKey, false);
    ASSERT_TRUE(pumpUntil([&] { return editor.menuOpen(); }, 10s)) << "no menu opened";
    editor.tap(XK_s);
    QString saved;
    pumpUntil([&] {
        QFile file(editor.file());
        return file.open(QIODevice::ReadOnly) && (saved = QString::fromUtf8(file.readAll()).trimmed()) == "abcd";
    }, 10s);
    EXPECT_EQ(saved.toStdString(), "abcd");
    EXPECT_EQ(events, (std::vector<std::string>{"tap", "hold start", "hold end"}));
}

// On a layout where right Alt is AltGr, a tap of it is still Korvel's, and AltGr with a letter
// still types the letter's third level.
TEST_F(LoneModifierTest, AltGrCharactersStillTypeWhereRightAltIsAltGr)
{
    ASSERT_EQ(QProcess::execute("setxkbmap", {"-display", server->display(), "-layout", "de"}), 0);
    struct Restore {
        QString display;
        ~Restore() { QProcess::execute("setxkbmap", {"-display", display, "-layout", "us"}); }
    } restore{server->display()};
    testing::KWriteDocument editor;
    ASSERT_TRUE(editor.start(testing::makeTempDir("kwrite"))) << "KWrite did not come up";

    tapRightAlt(rightAltKey);
    ASSERT_TRUE(saw(1));
    keycode(rightAltKey, true);
    pumpFor(100ms);
    keycode(24, true); // Q: "@" on AltGr
    keycode(24, false);
    keycode(rightAltKey, false);
    keycode(24, true);
    keycode(24, false);
    EXPECT_EQ(editor.save("@q").toStdString(), "@q");
    EXPECT_EQ(events, std::vector<std::string>{"tap"});
}

// A password prompt grabs the keyboard; the trigger hears the key (raw events pass any grab) and
// ignores it, saying why, until the grab ends.
TEST_F(LoneModifierTest, AnotherClientsKeyboardGrabKeepsTheTriggerQuiet)
{
    auto prompt = X11Display::open(server->display());
    ASSERT_TRUE(prompt);
    const Window window = XCreateSimpleWindow(prompt->handle(), DefaultRootWindow(prompt->handle()), 0, 0, 10, 10, 0, 0, 0);
    XMapWindow(prompt->handle(), window);
    prompt->sync();
    ASSERT_TRUE(pumpUntil([&] {
        return XGrabKeyboard(prompt->handle(), window, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
    }, 10s)) << "the prompt could not grab the keyboard";
    prompt->sync();

    tapRightAlt(rightAltKey);
    holdRightAlt(rightAltKey);
    ASSERT_TRUE(saw(2));
    XUngrabKeyboard(prompt->handle(), CurrentTime);
    prompt->sync();
    tapRightAlt(rightAltKey);
    ASSERT_TRUE(saw(3));
    pumpFor(50ms);
    EXPECT_EQ(events, (std::vector<std::string>{"ignored: grab", "ignored: grab", "tap"}));
    XDestroyWindow(prompt->handle(), window);
    prompt->sync();
}

} // namespace
} // namespace korvel
