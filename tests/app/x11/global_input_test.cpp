// The global shortcut and the right-modifier triggers on a private X server, driven with XTest as
// a user at the keyboard would.
#include "app/hot_key.h"
#include "app/right_modifier_trigger.h"
#include "tests/app/controller_rig.h"
#include "engine/async/manual_main_executor.h"
#include "platform/linux/x11_display.h"
#include "platform/sim/sim_clock.h"
#include "tests/support/desktop_session.h"
#include "tests/support/log_lines.h"
#include "tests/support/pump_until.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QRegularExpression>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::pumpFor;
using testing::pumpUntil;

// Shared fixture: the suite owns one QCoreApplication and one Xvfb server, and each test opens its
// own connection `user` to that server to send fake key and button events through XTest.
class GlobalInputTest : public ::testing::Test {
protected:
    // argc and argv are static because QCoreApplication keeps referring to them for as long as it
    // exists, so they must outlive `app`.
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "test_app_x11";
        static char* argv[] = {name, nullptr};
        app = new QCoreApplication(argc, argv);
        server = new testing::XvfbServer;
        // A failed start only ends this function, so SetUp checks `running()` again and each test
        // fails on its own instead of using a dead server.
        ASSERT_TRUE(server->start()) << "Xvfb did not start";
    }
    static void TearDownTestSuite()
    {
        // The server goes before the application, the reverse of their creation.
        delete server;
        server = nullptr;
        delete app;
        app = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(server && server->running());
        user = X11Display::open(server->display());
        ASSERT_TRUE(user && user->hasXTest());
        // Repeat a held key soon and often, so that a short hold repeats many times.
        XkbSetAutoRepeatRate(d(), XkbUseCoreKbd, 100, 20);
        XAutoRepeatOn(d());
        user->sync();
    }

    Display* d() const { return user->handle(); }
    unsigned keycode(KeySym keysym) const { return XKeysymToKeycode(d(), keysym); }

    // Delay 0 sends the event at once; XFlush pushes the request out of the client's buffer, which
    // would otherwise wait for a later call.
    void key(KeySym keysym, bool down)
    {
        XTestFakeKeyEvent(d(), keycode(keysym), down, 0);
        XFlush(d());
    }
    void tap(KeySym keysym)
    {
        key(keysym, true);
        key(keysym, false);
    }
    // Ctrl and Alt go down, then D; up in the other order.
    void shortcut(bool down)
    {
        if (down) {
            key(XK_Control_L, true);
            key(XK_Alt_L, true);
            key(XK_d, true);
        } else {
            key(XK_d, false);
            key(XK_Alt_L, false);
            key(XK_Control_L, false);
        }
    }

    // Every event sent so far has reached us: a round trip of the driving client, then the loop.
    void settle()
    {
        // The round trip on the driving connection means the server has handled every fake event;
        // the 50 ms pump then lets the Qt loop take in what the other connections received.
        user->sync();
        pumpFor(50ms);
    }

    static QCoreApplication* app;
    static testing::XvfbServer* server;
    std::shared_ptr<X11Display> user;
};

QCoreApplication* GlobalInputTest::app = nullptr;
testing::XvfbServer* GlobalInputTest::server = nullptr;

TEST_F(GlobalInputTest, AHeldShortcutGivesOnePressAndOneReleaseWhateverTheLocks)
{
    // The lambdas capture these counters by reference, so the registration counts into them across
    // all cases.
    int presses = 0, releases = 0;
    auto hotKey = HotKey::registerHotKey(
        GlobalShortcut::create(), HotKey::defaultKeyCode, HotKey::defaultModifiers, [&] { ++presses; },
        [&] { ++releases; });
    ASSERT_TRUE(hotKey);

    const struct {
        const char* name;
        std::vector<KeySym> locks;
    } cases[] = {{"no lock", {}}, {"Caps Lock", {XK_Caps_Lock}}, {"Num Lock", {XK_Num_Lock}},
                 {"both", {XK_Caps_Lock, XK_Num_Lock}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each tap toggles that lock on; the loop at the end taps again so the next case starts
        // with every lock off.
        for (KeySym lock : c.locks)
            tap(lock);
        // Reset after the lock taps, so only the shortcut's own events are counted.
        presses = releases = 0;
        shortcut(true);
        ASSERT_TRUE(pumpUntil([&] { return presses > 0; }, 5s));
        pumpFor(600ms); // the key repeats meanwhile
        // The roughly 25 auto-repeated presses during the 600 ms must not count as further
        // presses.
        EXPECT_EQ(presses, 1);
        EXPECT_EQ(releases, 0);
        shortcut(false);
        ASSERT_TRUE(pumpUntil([&] { return releases > 0; }, 5s));
        settle();
        EXPECT_EQ(presses, 1);
        EXPECT_EQ(releases, 1);
        for (KeySym lock : c.locks)
            tap(lock);
    }
}

// Registering the default shortcut first lets the test check that a refused second registration
// leaves the first one working.
TEST_F(GlobalInputTest, ACombinationAnotherClientHoldsIsRefusedAtOnceAndTheOldOneStays)
{
    int presses = 0;
    auto hotKey = HotKey::registerHotKey(GlobalShortcut::create(), HotKey::defaultKeyCode, HotKey::defaultModifiers,
                                         [&] { ++presses; }, {});
    ASSERT_TRUE(hotKey);

    // Another application takes Ctrl+Alt+F (key 3).
    auto other = X11Display::open(server->display());
    ASSERT_TRUE(other);
    XGrabKey(other->handle(), int(XKeysymToKeycode(other->handle(), XK_f)), ControlMask | Mod1Mask,
             DefaultRootWindow(other->handle()), False, GrabModeAsync, GrabModeAsync);
    // The round trip makes the other client's grab reach the server before the registration with
    // key code 3 is tried.
    ASSERT_EQ(other->sync(), 0);

    QString error;
    bool heldElsewhere = false;
    // The error text and the heldElsewhere flag are filled through the out-pointers, and the
    // result is null.
    EXPECT_EQ(HotKey::registerHotKey(GlobalShortcut::create(), 3, HotKey::defaultModifiers, {}, {}, &error,
                                     &heldElsewhere),
              nullptr);
    EXPECT_EQ(error, "another application holds this combination");
    EXPECT_TRUE(heldElsewhere);

    shortcut(true);
    shortcut(false);
    // The first registration still fires after the refused one.
    ASSERT_TRUE(pumpUntil([&] { return presses == 1; }, 5s));

    // Once the other application lets go, the combination can be had.
    XUngrabKey(other->handle(), int(XKeysymToKeycode(other->handle(), XK_f)), ControlMask | Mod1Mask,
               DefaultRootWindow(other->handle()));
    ASSERT_EQ(other->sync(), 0);
    // After the ungrab the same call gives a registration.
    EXPECT_NE(HotKey::registerHotKey(GlobalShortcut::create(), 3, HotKey::defaultModifiers, {}, {}), nullptr);
}

TEST_F(GlobalInputTest, TheDefaultLabelReadsInLinuxNamesOnAUsLayout)
{
    EXPECT_EQ(HotKey::label(HotKey::defaultKeyCode, HotKey::defaultModifiers), "Ctrl+Alt+D");
    EXPECT_EQ(HotKey::label(49, 0x100), "Super+Space");
    EXPECT_EQ(HotKey::label(0x1B, 0x200), "Shift+-");
    EXPECT_EQ(HotKey::label(0x0C, 0x1000), "Ctrl+Q");
}

TEST_F(GlobalInputTest, WithoutADisplayRegistrationFailsWithAClearReason)
{
    // DISPLAY is saved and removed only around the two attempts and put back before any check, so
    // the environment is restored whatever the checks find.
    const QByteArray display = qgetenv("DISPLAY");
    qunsetenv("DISPLAY");
    testing::LogLines log;
    // Starts true so the check on heldElsewhere shows the call cleared it, instead of leaving it
    // as it was.
    bool heldElsewhere = true;
    const bool registered = HotKey::registerHotKey(GlobalShortcut::create(), HotKey::defaultKeyCode,
                                                   HotKey::defaultModifiers, {}, {}, nullptr, &heldElsewhere) != nullptr;
    // The trigger needs an executor; it is never advanced here, since start is expected to fail at
    // once.
    ManualMainExecutor main;
    auto trigger = RightModifierTrigger::rightAlt(RawInputMonitor::create(), main, Clock::system());
    trigger->start();
    qputenv("DISPLAY", display);

    EXPECT_FALSE(registered);
    EXPECT_FALSE(heldElsewhere);
    EXPECT_FALSE(trigger->isRunning());
    EXPECT_TRUE(trigger->error().startsWith("no X display")) << trigger->error().toStdString();
    const QStringList lines = log.messages();
    // Each failure must be logged exactly once, and the message must begin the line.
    EXPECT_EQ(lines.filter(QRegularExpression("^Could not register the shortcut Ctrl\\+Alt\\+D: no X display")).size(), 1)
        << lines.join('\n').toStdString();
    EXPECT_EQ(lines.filter(QRegularExpression("^Could not watch the right Alt key: no X display")).size(), 1);
}

// `name` names each parameterized test; `alt` picks the right-Alt or the right-Control trigger.
struct TriggerKey {
    const char* name;
    KeySym keysym;
    bool alt;
};

// `main` and `clock` are handed to the trigger and, declared before `trigger`, are destroyed after
// it.
class RightModifierOnX11 : public GlobalInputTest, public ::testing::WithParamInterface<TriggerKey> {
protected:
    void SetUp() override
    {
        GlobalInputTest::SetUp();
        // Real events, virtual time: the hold begins when the test says so, however loaded the machine.
        auto monitor = RawInputMonitor::create();
        trigger = GetParam().alt ? RightModifierTrigger::rightAlt(std::move(monitor), main, clock)
                                 : RightModifierTrigger::rightControl(std::move(monitor), main, clock);
        trigger->onTap = [this] { events.push_back("tap"); };
        trigger->onHoldStart = [this] { events.push_back("hold start"); };
        trigger->onHoldEnd = [this] { events.push_back("hold end"); };
        trigger->onCancelHold = [this] { events.push_back("cancel"); };
        trigger->start();
        ASSERT_TRUE(trigger->isRunning()) << trigger->error().toStdString();
        // Settling lets any events left from setup reach the trigger before the test starts
        // sending keys.
        settle();
    }

    void holdPast()
    {
        // Both move together: the clock for the time the trigger reads, the executor for work it
        // scheduled. 300 ms is enough for a hold, as the expected "hold start" events show.
        clock.advance(300ms);
        main.advance(300ms);
    }
    // Waits for at least `count` events, up to 5 s of real time.
    bool saw(std::size_t count) { return pumpUntil([&] { return events.size() >= count; }, 5s); }

    ManualMainExecutor main;
    SimClock clock;
    std::unique_ptr<RightModifierTrigger> trigger;
    std::vector<std::string> events;
};

TEST_P(RightModifierOnX11, TapHoldAndCancel)
{
    const KeySym watched = GetParam().keysym;
    tap(watched);
    // A press and release with no virtual time between them counts as a tap.
    ASSERT_TRUE(saw(1));

    key(watched, true);
    // The press must reach the trigger before virtual time moves, or the hold would not be
    // measured from it.
    settle();
    holdPast();
    key(watched, false);
    // Release after the hold gives "hold end", for three events in all.
    ASSERT_TRUE(saw(3));

    key(watched, true);
    settle();
    holdPast();
    // Another key during a hold cancels it, and the later release adds nothing, as the final list
    // shows.
    tap(XK_x);
    ASSERT_TRUE(saw(5));
    key(watched, false);
    settle();
    EXPECT_EQ(events, (std::vector<std::string>{"tap", "hold start", "hold end", "hold start", "cancel"}));
}

TEST_P(RightModifierOnX11, ShiftDownMakesThePressNoGesture)
{
    key(XK_Shift_L, true);
    tap(GetParam().keysym);
    key(GetParam().keysym, true);
    // With left Shift down, neither the tap nor the hold may give any event.
    settle();
    holdPast();
    key(GetParam().keysym, false);
    key(XK_Shift_L, false);
    settle();
    // The left key of the same kind does not spoil it.
    const KeySym left = GetParam().alt ? XK_Alt_L : XK_Control_L;
    key(left, true);
    tap(GetParam().keysym);
    key(left, false);
    // The only expected event is the tap under the left modifier; the settle after it catches any
    // late extra event before the comparison.
    ASSERT_TRUE(saw(1));
    settle();
    EXPECT_EQ(events, std::vector<std::string>{"tap"});
}

TEST_P(RightModifierOnX11, AClickOrAScrollCancelsAHold)
{
    // In X, button 1 is the primary click and button 4 is one step of scrolling up.
    for (unsigned button : {1u, 4u}) {
        key(GetParam().keysym, true);
        settle();
        holdPast();
        XTestFakeButtonEvent(d(), button, True, 0);
        XTestFakeButtonEvent(d(), button, False, 0);
        XFlush(d());
        key(GetParam().keysym, false);
        settle();
    }
    ASSERT_TRUE(saw(4));
    // Each pass gives a hold start and then a cancel from the button, and the release after it
    // gives no "hold end".
    EXPECT_EQ(events, (std::vector<std::string>{"hold start", "cancel", "hold start", "cancel"}));
}

// The name generator makes the test names end in RightAlt or RightControl.
INSTANTIATE_TEST_SUITE_P(BothKeys, RightModifierOnX11,
                         ::testing::Values(TriggerKey{"RightAlt", XK_Alt_R, true},
                                           TriggerKey{"RightControl", XK_Control_R, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The real shortcut and right-Alt trigger drive the dictation controller (simulated microphone and
// recognizer, virtual time): a tap starts a dictation and the next tap ends it.
class ControllerOnX11 : public GlobalInputTest {
protected:
    using State = AppDelegate::State;

    // Until the controller is in the state with the gesture's key up again: X events come through
    // the Qt loop, the controller's own work through the rig's queue. (A shortcut press starts the
    // recording before its release arrives; virtual time must not pass in between.)
    bool reach(testing::ControllerRig& rig, const std::function<bool(State)>& state)
    {
        // Every poll runs the rig's queue, so the controller's work keeps pace with the X events
        // the pump delivers.
        return pumpUntil([&] {
            rig.settle();
            // Waiting for the key to be up too means the gesture's release has been handled before
            // virtual time moves on.
            return state(rig.delegate->state()) && !rig.delegate->fields().gestures.keyDown();
        }, 5s);
    }

    void dictate(testing::ControllerRig& rig, const std::function<void()>& gesture)
    {
        // The simulated recognizer is given this text before the first gesture, so the recording
        // that gesture starts picks it up.
        rig.say("Hello from the keyboard.", 0.3);
        gesture();
        ASSERT_TRUE(reach(rig, [](State state) { return state == State::recording; }));
        rig.run(2.5);
        gesture();
        ASSERT_TRUE(reach(rig, [](State state) { return state != State::recording; }));
        // At most 40 steps of 0.1, or 4.0 in all, for the controller to finish and return to idle.
        for (int i = 0; i < 40 && rig.delegate->state() != State::idle; ++i)
            rig.run(0.1);
        ASSERT_EQ(rig.delegate->state(), State::idle);
        const QList<HistoryEntry> history = rig.history();
        ASSERT_EQ(history.size(), 1);
        EXPECT_EQ(history[0].text, "Hello from the keyboard.");
        // Both gestures are short presses, so each entry is recorded as a tap.
        EXPECT_EQ(history[0].gesture, "Tap");
    }
};

TEST_F(ControllerOnX11, RightAltTapsStartAndStopADictation)
{
    testing::ControllerRig rig;
    // The trigger must be set before launch, which then reports it active.
    rig.rightOption = std::make_unique<ModifierTriggerPort>(
        RightModifierTrigger::rightAlt(RawInputMonitor::create(), rig.main, rig.clock));
    rig.launch();
    ASSERT_TRUE(rig.model->rightOptionActive());
    dictate(rig, [this] { tap(XK_Alt_R); });
}

TEST_F(ControllerOnX11, ShortcutTapsStartAndStopADictation)
{
    testing::ControllerRig rig;
    rig.hotKeys = std::make_unique<HotKeyRegistrar>([] { return GlobalShortcut::create(); });
    rig.launch();
    ASSERT_EQ(rig.statusItem.shortcutHint(), "Ctrl+Alt+D");
    dictate(rig, [this] {
        shortcut(true);
        shortcut(false);
    });
}

// The launch tells a real conflict from a missing display: another client holding Ctrl+Alt+D is
// "already uses it", no DISPLAY is said as such.
TEST_F(ControllerOnX11, TheLaunchReportsAHeldShortcutAndAMissingDisplayEachForWhatItIs)
{
    auto other = X11Display::open(server->display());
    ASSERT_TRUE(other);
    const int keycode = int(XKeysymToKeycode(other->handle(), XK_d));
    // Another client grabs the default combination before launch, so the launch meets a real
    // conflict.
    XGrabKey(other->handle(), keycode, ControlMask | Mod1Mask, DefaultRootWindow(other->handle()), False,
             GrabModeAsync, GrabModeAsync);
    ASSERT_EQ(other->sync(), 0);
    {
        testing::ControllerRig rig;
        rig.hotKeys = std::make_unique<HotKeyRegistrar>([] { return GlobalShortcut::create(); });
        rig.launch();
        EXPECT_EQ(rig.loggedStartingWith("Couldn't register"),
                  QStringList{"Couldn't register Ctrl+Alt+D: another app already uses it. Use the menu instead."});
    }
    XUngrabKey(other->handle(), keycode, ControlMask | Mod1Mask, DefaultRootWindow(other->handle()));
    ASSERT_EQ(other->sync(), 0);

    const QByteArray display = qgetenv("DISPLAY");
    qunsetenv("DISPLAY");
    // Declared outside the block so the logged lines survive the rig's destruction; DISPLAY is put
    // back before any check.
    QStringList lines;
    {
        testing::ControllerRig rig;
        rig.hotKeys = std::make_unique<HotKeyRegistrar>([] { return GlobalShortcut::create(); });
        rig.launch();
        lines = rig.loggedStartingWith("Couldn't register");
    }
    qputenv("DISPLAY", display);
    ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].startsWith("Couldn't register Ctrl+Alt+D: no X display")) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith(". Use the menu instead.")) << lines[0].toStdString();
    EXPECT_FALSE(lines[0].contains("already uses it"));
}

} // namespace
} // namespace korvel
