// The gesture bookkeeping alone: sequences of key events and start-sequence steps, and what each
// transition answers, on a simulated clock.
#include "app/controller/gesture_state.h"

#include "platform/sim/sim_clock.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace korvel {
namespace {

using Key = GestureState::Key;

// The hold threshold handed to shortcutReleased. In the cases a release after "wait 400" still
// answers tap and one after "wait 401" answers hold, so a press held exactly 0.4 s counts as a
// tap.
constexpr double holdSeconds = 0.4;

// Turns each Press answer into the word the case strings use after " -> ", so a step's answer is
// compared as plain text.
const char* name(GestureState::Press press)
{
    switch (press) {
    case GestureState::Press::ignored: return "ignored";
    case GestureState::Press::refused: return "refused";
    case GestureState::Press::toggles: return "toggles";
    }
    // Reached only for a value that is none of the listed enumerators. Its "?" matches no expected
    // answer, so such a value fails the comparison visibly.
    return "?";
}

// The names of several words keep their spaces. The step line is split only on " -> ", so an
// answer such as "cancel private when started+asked" stays whole.
const char* name(GestureState::Release release)
{
    using Release = GestureState::Release;
    switch (release) {
    case Release::ignored: return "ignored";
    case Release::cancelPrivate: return "cancel private";
    case Release::cancelPrivateWhenStarted: return "cancel private when started";
    case Release::decidedWhileStarting: return "decided while starting";
    case Release::hold: return "hold";
    case Release::tap: return "tap";
    case Release::other: return "other";
    }
    return "?";
}

// "now" means the hold ended a running recording; "when started" means the end waits until
// recordingBegan, and the "pending" step reads it back then.
const char* name(GestureState::HoldEnd end)
{
    switch (end) {
    case GestureState::HoldEnd::ignored: return "ignored";
    case GestureState::HoldEnd::now: return "now";
    case GestureState::HoldEnd::whenStarted: return "when started";
    }
    return "?";
}

// Read by the "pending" step through takePending. In the cases a second take answers "none", so
// taking clears what was pending.
const char* name(GestureState::Pending pending)
{
    switch (pending) {
    case GestureState::Pending::none: return "none";
    case GestureState::Pending::stop: return "stop";
    case GestureState::Pending::cancel: return "cancel";
    }
    return "?";
}

// Only "alt" picks rightOption. Every other word, "ctrl" among them, picks rightCommand.
Key keyNamed(const QString& word) { return word == "alt" ? Key::rightOption : Key::rightCommand; }

// Runs one step and answers what the transition said ("" for steps that answer nothing). A
// transition that asked whether the keyboard is private says "+asked".
//   start | began [Tap|Hold] | pending | failed | ended | quit      the start sequence
//   press [busy|private] | release [private] | wait <ms>          the shortcut
//   hold <alt|ctrl> [busy] | end <alt|ctrl> [command] | cancel <alt|ctrl> [command]
//   gesture | down                                                  what it holds
QString step(GestureState& g, SimClock& clock, const QString& line)
{
    // Splits on single spaces, so "wait 100" gives op "wait" and arg "100". An empty line gives
    // one empty word, which matches no op and reaches ADD_FAILURE.
    const QStringList words = line.split(' ');
    const QString op = words.first();
    // value(1) answers an empty string when the word is missing, so a bare "began" passes
    // std::nullopt rather than a gesture name.
    const QString arg = words.value(1);
    // True when "command" appears anywhere in the line, as in "end ctrl command".
    const bool command = words.contains("command");
    // Set by the callback below, so the answer shows whether GestureState consulted the keyboard.
    // "press busy -> toggles" shows a press that never asked.
    bool asked = false;
    // Builds the callback handed to shortcutPressed and shortcutReleased. It answers whether the
    // keyboard is private and notes that it was called.
    const auto privateKeyboard = [&](bool answer) {
        // answer is captured by value because the outer lambda's parameter is gone once it
        // returns. asked is captured by reference, so the call inside GestureState reaches this
        // step's flag.
        return [&asked, answer] {
            asked = true;
            return answer;
        };
    };
    // Runs only after the inner call has been evaluated as its argument, so asked already holds
    // whether the callback fired.
    const auto withAsked = [&](const char* answer) { return QString(answer) + (asked ? "+asked" : ""); };

    // A start while one already waits answers false, shown as "dropped"; after "ended" a new start
    // answers "begun" again.
    if (op == "start")
        return g.startBegun() ? "begun" : "dropped";
    // A word after "began" is passed as the gesture, and the answer is the gesture name
    // GestureState settles on. After a tap release, "began Hold" still reads back as the gesture
    // decided earlier.
    if (op == "began")
        return g.recordingBegan(arg.isEmpty() ? std::nullopt : std::optional<QString>(arg));
    // Pending holds at most one of stop or cancel. In the cases a cancel wins over a quit's stop.
    if (op == "pending")
        return name(g.takePending());
    // failed, ended, quit and wait answer nothing and fall through to the empty answer at the end.
    if (op == "failed")
        g.startFailed();
    else if (op == "ended")
        g.startEnded();
    else if (op == "quit")
        g.stopWhenStarted();
    else if (op == "press")
        return withAsked(name(g.shortcutPressed(clock, arg != "busy", privateKeyboard(arg == "private"))));
    else if (op == "release")
        return withAsked(name(g.shortcutReleased(clock, holdSeconds, privateKeyboard(arg == "private"))));
    else if (op == "wait")
        clock.advance(std::chrono::milliseconds(words.value(1).toInt()));
    else if (op == "hold")
        return g.holdBegan(keyNamed(arg), clock, words.value(2) != "busy") ? "starts" : "ignored";
    else if (op == "end")
        return name(g.holdEnded(keyNamed(arg), command));
    else if (op == "cancel")
        return name(g.holdCancelled(keyNamed(arg), command));
    else if (op == "gesture")
        return g.gesture();
    else if (op == "down")
        return g.keyDown() ? "down" : "up";
    else
        ADD_FAILURE() << "no step " << line.toStdString();
    // An empty answer matches parts.value(1) for a line without " -> ", which is also empty.
    return {};
}

// One scenario: the name is shown by SCOPED_TRACE when an answer differs.
struct Case {
    const char* name;
    // Each step with its answer after " -> " (steps that answer nothing have none).
    std::vector<const char*> steps;
};

// A recording the shortcut began with a quick press, running live.
#define TAP_STARTED "press -> toggles+asked", "start -> begun", "began -> Tap", "ended"

// Each case replays its steps in order on a fresh GestureState and SimClock and compares every
// answer word for word.
TEST(GestureState, AnswersEachSequenceOfEventsAsTheControllerActsOnThem)
{
    // TAP_STARTED expands to four steps inside a brace list, so a case can follow a tap-started
    // recording with steps of its own.
    const Case cases[] = {
        {"the menu starts a recording without a key",
         {"gesture -> Menu", "start -> begun", "began -> Menu", "pending -> none", "ended", "down -> up"}},
        {"a second start while one waits is dropped", {"start -> begun", "start -> dropped", "ended", "start -> begun"}},
        {"a quick shortcut press is a tap and the recording goes on",
         {TAP_STARTED, "down -> down", "wait 100", "release -> tap+asked", "gesture -> Tap", "down -> up"}},
        {"a press held past the threshold is a hold and stops the recording",
         {"press -> toggles+asked", "start -> begun", "began -> Tap", "ended", "wait 401", "release -> hold+asked",
          "gesture -> Hold"}},
        {"a press held exactly the threshold is still a tap",
         {TAP_STARTED, "wait 400", "release -> tap+asked"}},
        {"a press that stops a recording never asks about the keyboard and begins nothing",
         {TAP_STARTED, "release -> tap+asked", "press busy -> toggles", "wait 900", "release -> other",
          "gesture -> Tap"}},
        {"a press while a key is held is ignored", {"press -> toggles+asked", "press -> ignored", "hold alt -> ignored"}},
        {"a press into a password field holds nothing", {"press private -> refused+asked", "down -> up", "release -> ignored"}},
        {"a release over a password field ends the press's recording unkept",
         {TAP_STARTED, "release private -> cancel private+asked", "down -> up", "cancel alt -> ignored"}},
        {"a release over a password field during the start cancels once the recording has begun",
         {"press -> toggles+asked", "start -> begun", "release private -> cancel private when started+asked",
          "began -> Menu", "pending -> cancel", "pending -> none"}},
        {"a hold released during the start stops the recording once it has begun, as a hold",
         {"press -> toggles+asked", "start -> begun", "wait 600", "release -> decided while starting+asked",
          "began -> Hold", "pending -> stop", "ended", "gesture -> Hold"}},
        {"a tap released during the start only names the gesture",
         {"press -> toggles+asked", "start -> begun", "wait 100", "release -> decided while starting+asked",
          "began -> Tap", "pending -> none"}},
        {"a tap released during the start keeps a quit's stop",
         {"press -> toggles+asked", "start -> begun", "quit", "wait 100", "release -> decided while starting+asked",
          "began -> Tap", "pending -> stop"}},
        {"a quit outside a start leaves the next start alone", {"quit", "start -> begun", "began -> Menu", "pending -> none"}},
        {"a right-modifier hold starts a recording only when idle, and ends it",
         {"hold alt busy -> ignored", "hold alt -> starts", "start -> begun", "began Hold -> Hold", "ended",
          "down -> down", "end alt -> now", "down -> up", "end alt -> ignored", "gesture -> Hold"}},
        {"a hold ended during the start stops once the recording has begun",
         {"hold alt -> starts", "start -> begun", "end alt -> when started", "began Hold -> Hold", "pending -> stop"}},
        {"a hold cancelled during the start cancels, whatever else was asked",
         {"hold alt -> starts", "start -> begun", "quit", "cancel alt -> when started", "began Hold -> Hold",
          "pending -> cancel"}},
        {"a hold acts only on its own key",
         {"hold alt -> starts", "start -> begun", "began Hold -> Hold", "ended", "end ctrl command -> ignored",
          "cancel ctrl command -> ignored", "release -> ignored", "cancel alt -> now"}},
        {"right Ctrl ends only a command-mode recording or the one still starting for it",
         {"hold ctrl -> starts", "start -> begun", "began Hold -> Hold", "ended", "end ctrl -> ignored",
          "cancel ctrl -> ignored", "end ctrl command -> now"}},
        {"right Ctrl ends the recording still starting for it",
         {"hold ctrl -> starts", "start -> begun", "end ctrl -> when started", "began Hold -> Hold", "pending -> stop"}},
        {"a failed start ends the hold, so the keys work again",
         {"hold alt -> starts", "start -> begun", "failed", "ended", "down -> up", "end alt -> ignored",
          "press -> toggles+asked", "start -> begun", "began -> Tap"}},
        {"the press's flag after a tap's release never lets another key cancel the recording",
         {TAP_STARTED, "release -> tap+asked", "hold alt busy -> ignored", "cancel alt -> ignored", "end alt -> ignored"}},
        {"no key can begin a hold while a start waits", {"start -> begun", "hold alt -> ignored", "press -> toggles"}},
    };
    // Cases are independent: nothing carries from one to the next, because state and clock are
    // rebuilt inside the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new GestureState per case, so a key left down or a pending stop cannot leak into the
        // next scenario.
        GestureState gestures;
        // The clock moves only through "wait" steps, so hold lengths are exact in milliseconds.
        SimClock clock;
        for (const char* line : c.steps) {
            // "release -> tap+asked" gives the step and its expected answer. A line like "ended"
            // gives one part, and its expected answer is the empty string.
            const QStringList parts = QString(line).split(" -> ");
            const QString answer = step(gestures, clock, parts.first());
            // The failure message names the whole step line, so the failing step within a case is
            // found at once.
            EXPECT_EQ(answer.toStdString(), parts.value(1).toStdString()) << "at " << line;
        }
    }
}

} // namespace
} // namespace korvel
