// The lone right-modifier trigger's taps, holds and cancels, on virtual time.
#include "app/right_modifier_trigger.h"
#include "engine/async/manual_main_executor.h"
#include "platform/sim/sim_clock.h"
#include "platform/sim/sim_raw_input.h"
#include "tests/support/log_lines.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using namespace std::chrono_literals;

// Feeds simulated raw input to a RightModifierTrigger and records which callbacks fire, with a
// simulated clock and a manual executor standing in for time. The parameterised fixture builds one
// trigger for right Alt or right Control, plays scripts of Op steps through run, and compares the
// recorded event names. wait moves the clock and the executor together, while clockOnly moves only
// the clock, so a release can land before the hold timer has run. Further tests cover secure
// input, masking of lone presses, two triggers on one input source, a monitor that refuses to
// start, and a stop from inside a callback.
enum class Op {
    press,         // the watched key goes down alone (its own kind in the flags, as X reports it)
    pressWithShift,
    pressWithSuper,
    release,
    wait,          // time passes and timers run
    clockOnly,     // time passes but the hold timer has not run yet
    letter,
    letterUp,      // a letter key goes up
    click,
    scroll,
    shiftDown,     // another modifier goes down
    shiftUp,
    stop,
};

struct Step {
    Op op;
    // Milliseconds for wait and clockOnly; the other ops ignore it.
    int ms = 0;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    // Expected callback names in order; an empty list means the script must fire nothing.
    std::vector<std::string> events;
};

class RightModifierTriggerTest : public ::testing::TestWithParam<RawKey> {
protected:
    void SetUp() override
    {
        // Passes rightAltOthers or rightControlOthers to match the watched key, then hands the
        // trigger a monitor created from the simulated input.
        trigger = std::make_unique<RightModifierTrigger>(
            GetParam(), GetParam() == RawKey::rightAlt ? RightModifierTrigger::rightAltOthers
                                                        : RightModifierTrigger::rightControlOthers,
            input.create(), main, clock);
        record(*trigger, "");
        trigger->start();
        ASSERT_TRUE(trigger->isRunning());
    }

    // The prefix is put in front of each event name. It is empty in SetUp, so the names match the
    // cases as written.
    void record(RightModifierTrigger& t, const std::string& prefix)
    {
        t.onTap = [this, prefix] { events.push_back(prefix + "tap"); };
        t.onHoldStart = [this, prefix] { events.push_back(prefix + "hold start"); };
        t.onHoldEnd = [this, prefix] { events.push_back(prefix + "hold end"); };
        t.onCancelHold = [this, prefix] { events.push_back(prefix + "cancel"); };
    }

    // The flag the watched key itself sets while down, so a press that carries only this flag
    // counts as alone.
    ModifierFlags own() const { return GetParam() == RawKey::rightAlt ? ModifierFlag::option : ModifierFlag::control; }

    void pass(std::chrono::milliseconds time)
    {
        // The clock moves first, so when the executor's timers run the clock already shows the
        // elapsed time.
        clock.advance(time);
        main.advance(time);
    }

    void run(const Step& step)
    {
        const RawKey key = GetParam();
        switch (step.op) {
        // The press carries only own(), so the key is down alone.
        case Op::press: input.keyPress(key, own()); break;
        case Op::pressWithShift: input.keyPress(key, own() | ModifierFlag::shift); break;
        case Op::pressWithSuper: input.keyPress(key, own() | ModifierFlag::command); break;
        case Op::release: input.keyRelease(key); break;
        case Op::wait: pass(std::chrono::milliseconds(step.ms)); break;
        case Op::clockOnly: clock.advance(std::chrono::milliseconds(step.ms)); break;
        case Op::letter: input.letter(); break;
        // The release keeps only the watched key's own flag, so no other modifier changes.
        case Op::letterUp: input.keyRelease(RawKey::other, own(), false); break;
        case Op::click: input.click(); break;
        case Op::scroll: input.scroll(); break;
        // Another key goes down with shift added to the flags, which the trigger sees as another
        // modifier going down while its key is held.
        case Op::shiftDown: input.keyPress(RawKey::other, own() | ModifierFlag::shift); break;
        // Another key goes up with flags that no longer include shift, which reads as a modifier
        // going up.
        case Op::shiftUp: input.keyRelease(RawKey::other, own()); break;
        case Op::stop: trigger->stop(); break;
        }
    }

    SimRawInput input;
    ManualMainExecutor main;
    SimClock clock;
    std::unique_ptr<RightModifierTrigger> trigger;
    std::vector<std::string> events;
};

TEST_P(RightModifierTriggerTest, TapsHoldsAndCancels)
{
    // The hold threshold is 250 ms: 249 ms is still a tap, and 250 ms starts a hold once the timer
    // runs. With the clock at 250 ms but the timer not yet run, a release gives neither. Other
    // input or a modifier change before the hold spoils the press. After hold start, the first
    // such input gives one cancel, and the release reports nothing more. A stop drops the press
    // silently.
    const std::vector<Case> cases{
        {"tap", {{Op::press}, {Op::wait, 100}, {Op::release}}, {"tap"}},
        {"tap just under the threshold", {{Op::press}, {Op::wait, 249}, {Op::release}}, {"tap"}},
        {"hold at the threshold", {{Op::press}, {Op::wait, 250}, {Op::wait, 400}, {Op::release}},
         {"hold start", "hold end"}},
        {"release at the threshold before the timer ran", {{Op::press}, {Op::clockOnly, 250}, {Op::release}, {Op::wait, 300}},
         {}},
        {"letter cancels a hold once", {{Op::press}, {Op::wait, 300}, {Op::letter}, {Op::letter}, {Op::release}},
         {"hold start", "cancel"}},
        {"click cancels a hold", {{Op::press}, {Op::wait, 300}, {Op::click}, {Op::release}}, {"hold start", "cancel"}},
        {"scroll cancels a hold", {{Op::press}, {Op::wait, 300}, {Op::scroll}, {Op::release}}, {"hold start", "cancel"}},
        {"letter before the hold: no hold, no tap", {{Op::press}, {Op::wait, 100}, {Op::letter}, {Op::wait, 300}, {Op::release}},
         {}},
        {"click during a tap spoils it", {{Op::press}, {Op::click}, {Op::release}}, {}},
        {"another modifier down spoils the press", {{Op::press}, {Op::shiftDown}, {Op::wait, 300}, {Op::release}}, {}},
        {"another modifier going up spoils the press", {{Op::press}, {Op::shiftUp}, {Op::release}}, {}},
        {"a letter going up does not", {{Op::press}, {Op::letterUp}, {Op::release}}, {"tap"}},
        {"Shift already down", {{Op::pressWithShift}, {Op::wait, 300}, {Op::release}}, {}},
        {"Super already down", {{Op::pressWithSuper}, {Op::wait, 100}, {Op::release}}, {}},
        {"key repeat is one press", {{Op::press}, {Op::wait, 100}, {Op::press}, {Op::wait, 100}, {Op::release}}, {"tap"}},
        {"a release without a press", {{Op::release}, {Op::wait, 300}}, {}},
        {"other input with no press", {{Op::letter}, {Op::click}, {Op::press}, {Op::release}}, {"tap"}},
        {"switched off mid-hold", {{Op::press}, {Op::wait, 300}, {Op::stop}, {Op::letter}, {Op::release}}, {"hold start"}},
        {"switched off before the hold begins", {{Op::press}, {Op::wait, 100}, {Op::stop}, {Op::wait, 300}, {Op::release}},
         {}},
        {"two presses in a row", {{Op::press}, {Op::release}, {Op::wait, 50}, {Op::press}, {Op::wait, 300}, {Op::release}},
         {"tap", "hold start", "hold end"}},
    };
    // Stopping and starting between cases clears any state the previous script left. The closing
    // pass(1s) lets every due timer run, and afterwards no timer may remain pending.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        trigger->stop();
        trigger->start();
        events.clear();
        for (const Step& step : c.steps)
            run(step);
        pass(1s);
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(main.pendingTimers(), 0u);
    }
}

TEST_P(RightModifierTriggerTest, SecureInputIgnoresPresses)
{
    std::vector<SecureInput> ignored;
    // Called when secure input makes the trigger ignore a press; the vector keeps each reason in
    // order.
    trigger->onSecureInput = [&](SecureInput secure) { ignored.push_back(secure); };
    input.setSecureInput(SecureInput::passwordField);
    input.keyPress(GetParam(), own());
    input.keyRelease(GetParam());
    input.setSecureInput(SecureInput::keyboardGrabbed);
    input.keyPress(GetParam(), own());
    // Held past the threshold under secure input: still no hold start, and still one report for
    // the press, not two.
    pass(500ms);
    input.keyRelease(GetParam());
    EXPECT_TRUE(events.empty());
    // Once per press, with the reason; a press that is no gesture anyway is not reported.
    input.keyPress(GetParam(), own() | ModifierFlag::shift);
    input.keyRelease(GetParam());
    EXPECT_EQ(ignored, (std::vector<SecureInput>{SecureInput::passwordField, SecureInput::keyboardGrabbed}));

    input.setSecureInput(SecureInput::off);
    input.keyPress(GetParam(), own());
    input.keyRelease(GetParam());
    // Once secure input is off, the same lone press is a tap again.
    EXPECT_EQ(events, std::vector<std::string>{"tap"});
}

// While the owner has something running that a press can at most end, presses count as ever
// during secure input: taps and holds are reported and nothing is said about ignoring them.
TEST_P(RightModifierTriggerTest, PressesThatCanStartNothingCountDuringSecureInput)
{
    std::vector<SecureInput> ignored;
    bool startsNothing = true;
    trigger->onSecureInput = [&](SecureInput secure) { ignored.push_back(secure); };
    // The trigger asks countsWhilePrivate during secure input; true lets presses through as if
    // secure input were off.
    trigger->countsWhilePrivate = [&] { return startsNothing; };
    for (const SecureInput secure : {SecureInput::passwordField, SecureInput::keyboardGrabbed}) {
        input.setSecureInput(secure);
        input.keyPress(GetParam(), own());
        input.keyRelease(GetParam());
        input.keyPress(GetParam(), own());
        pass(300ms);
        input.keyRelease(GetParam());
    }
    EXPECT_EQ(events, (std::vector<std::string>{"tap", "hold start", "hold end", "tap", "hold start", "hold end"}));
    EXPECT_TRUE(ignored.empty());

    // With countsWhilePrivate false, the keyboardGrabbed state left by the loop still holds, so
    // the next tap is dropped and reported once.
    startsNothing = false;
    events.clear();
    input.keyPress(GetParam(), own());
    input.keyRelease(GetParam());
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(ignored, std::vector<SecureInput>{SecureInput::keyboardGrabbed});
}

// The focused application's view: a lone Alt that goes down and up opens its menu bar, unless
// the trigger masked the press. Every lone press is masked, whatever it becomes; a press that is
// a chord from the start is left alone, as the application takes it for one anyway.
TEST(RightModifierTriggers, LonePressesAreMaskedSoTheFocusedApplicationOpensNoMenu)
{
    SimRawInput input;
    ManualMainExecutor main;
    SimClock clock;
    input.keyPress(RawKey::rightAlt, ModifierFlag::option);
    input.keyRelease(RawKey::rightAlt);
    // The simulated input counts a menu opening for an unmasked lone Alt press and release; this
    // is the baseline for the final count.
    ASSERT_EQ(input.menusOpened(), 1) << "without Korvel a lone Alt opens the menu";

    auto trigger = RightModifierTrigger::rightAlt(input.create(), main, clock);
    int taps = 0, holds = 0;
    trigger->onTap = [&] { ++taps; };
    trigger->onHoldEnd = [&] { ++holds; };
    trigger->start();
    const auto hold = [&](std::chrono::milliseconds time) {
        input.keyPress(RawKey::rightAlt, ModifierFlag::option);
        clock.advance(time);
        main.advance(time);
        input.keyRelease(RawKey::rightAlt);
    };
    hold(100ms);
    hold(400ms);
    input.setSecureInput(SecureInput::passwordField);
    hold(100ms);
    input.setSecureInput(SecureInput::off);
    // Three lone presses were masked: the 100 ms tap, the 400 ms hold and the tap ignored under
    // secure input.
    EXPECT_EQ(input.masks(), 3);
    input.keyPress(RawKey::rightAlt, ModifierFlag::option | ModifierFlag::shift);
    input.keyRelease(RawKey::rightAlt);
    // The Shift chord is not masked, yet it opens no menu, since it is not a lone Alt.
    EXPECT_EQ(input.masks(), 3);
    EXPECT_EQ(input.menusOpened(), 1);
    // The press made under secure input counts among the masks but not among the taps.
    EXPECT_EQ(taps, 1);
    EXPECT_EQ(holds, 1);
}

// Runs each parameterised test once per key, with names ending in RightAlt or RightControl.
INSTANTIATE_TEST_SUITE_P(BothKeys, RightModifierTriggerTest, ::testing::Values(RawKey::rightAlt, RawKey::rightControl),
                         [](const auto& info) { return info.param == RawKey::rightAlt ? "RightAlt" : "RightControl"; });

TEST(RightModifierTriggers, EachWatchesItsOwnKeyAndTheOtherCancels)
{
    SimRawInput input;
    ManualMainExecutor main;
    SimClock clock;
    auto alt = RightModifierTrigger::rightAlt(input.create(), main, clock);
    // Both triggers read the same simulated input, each through its own monitor from create.
    auto control = RightModifierTrigger::rightControl(input.create(), main, clock);
    std::vector<std::string> events;
    alt->onTap = [&] { events.push_back("alt tap"); };
    alt->onHoldStart = [&] { events.push_back("alt hold start"); };
    alt->onCancelHold = [&] { events.push_back("alt cancel"); };
    control->onTap = [&] { events.push_back("control tap"); };
    control->onHoldStart = [&] { events.push_back("control hold start"); };
    alt->start();
    control->start();

    input.keyPress(RawKey::rightControl, ModifierFlag::control);
    input.keyRelease(RawKey::rightControl);
    input.keyPress(RawKey::rightAlt, ModifierFlag::option);
    clock.advance(300ms);
    main.advance(300ms);
    // Right Ctrl going down during the right-Alt hold is other input for the Alt trigger, and
    // not alone (Alt is down) for the Ctrl trigger.
    input.keyPress(RawKey::rightControl, ModifierFlag::option | ModifierFlag::control);
    clock.advance(300ms);
    main.advance(300ms);
    input.keyRelease(RawKey::rightControl, ModifierFlag::option);
    input.keyRelease(RawKey::rightAlt);
    // Control's first press is a lone tap. Right Ctrl going down cancels Alt's hold, and since
    // that Ctrl press carries the option flag it is not alone for the Control trigger, so it fires
    // nothing there.
    EXPECT_EQ(events, (std::vector<std::string>{"control tap", "alt hold start", "alt cancel"}));
}

TEST(RightModifierTriggers, AMonitorThatCannotStartLeavesTheTriggerStopped)
{
    SimRawInput input;
    ManualMainExecutor main;
    SimClock clock;
    // The next monitor start fails with this message.
    input.refuseStart("no X display");
    auto trigger = RightModifierTrigger::rightAlt(input.create(), main, clock);
    int taps = 0;
    trigger->onTap = [&] { ++taps; };
    testing::LogLines log;
    trigger->start();
    EXPECT_FALSE(trigger->isRunning());
    // The failure is kept as error() and logged once with the key's name.
    EXPECT_EQ(trigger->error(), "no X display");
    EXPECT_EQ(log.messages(), QStringList{"Could not watch the right Alt key: no X display"});
    input.keyPress(RawKey::rightAlt, ModifierFlag::option);
    input.keyRelease(RawKey::rightAlt);
    // A failed start leaves the trigger deaf, so the press gives no tap.
    EXPECT_EQ(taps, 0);

    // An empty message lets starts succeed again. A second start() then works on the same trigger
    // and clears the error.
    input.refuseStart({});
    trigger->start();
    EXPECT_TRUE(trigger->isRunning());
    EXPECT_TRUE(trigger->error().isEmpty());
}

TEST(RightModifierTriggers, AnOwnerMayStopTheTriggerFromItsAction)
{
    SimRawInput input;
    ManualMainExecutor main;
    SimClock clock;
    auto trigger = RightModifierTrigger::rightAlt(input.create(), main, clock);
    int ends = 0;
    trigger->onHoldEnd = [&] {
        ++ends;
        // Stops from inside the hold-end callback, while the trigger is still handling the
        // release.
        trigger->stop();
    };
    trigger->start();
    input.keyPress(RawKey::rightAlt, ModifierFlag::option);
    clock.advance(300ms);
    main.advance(300ms);
    input.keyRelease(RawKey::rightAlt);
    EXPECT_EQ(ends, 1);
    EXPECT_FALSE(trigger->isRunning());
    // The stop also let go of the input monitor.
    EXPECT_EQ(input.runningMonitors(), 0);
}

} // namespace
} // namespace korvel
