// Spoken actions in the middle of a live dictation and at its end, the text model's polish, and
// interleavings forced by leaving a model's work pending.
#include "tests/app/controller_rig.h"

#include "commands/voice_commands.h"
#include "engine/async/thread_pool_executor.h"
#include "engine/settings.h"
#include "platform/sim/sim_text_field.h"
#include "tests/support/qt_printers.h"

#include <condition_variable>
#include <mutex>

namespace korvel {
namespace {

// The function's answer, from another thread, to a task on the main thread.
template <class F>
Task<QString> runOnThread(Executor& thread, const F& function)
{
    co_return co_await runOn(thread, function);
}

using testing::ControllerRig;
using State = AppDelegate::State;

double seconds(Clock::Duration d) { return std::chrono::duration<double>(d).count(); }

void useFirefox(ControllerRig& rig)
{
    rig.lookups.findApp = [](const QString& name) -> std::optional<QUrl> {
        if (name.compare("firefox", Qt::CaseInsensitive) == 0)
            return QUrl("file:///usr/share/applications/firefox.desktop");
        return std::nullopt;
    };
}

TEST(ControllerVoiceActions, EachActionWaitsItsDelayThenStartsTheNextSegment)
{
    struct Case {
        const char* name;
        QString first;   // said from 0.3 s, ends with the action
        QString second;  // said from 4 s
        const char* done; // the line that says the action was carried out
        double delay;
        QString field;   // at the end
    };
    const std::vector<Case> cases{
        {"Return", "Hello there press enter", "how are you.", "Pressed Return, still listening", 0.3,
         "Hello there\nHow are you."},
        {"selection", "First part. Select that", "replaced.", "Selected 11 chars (0 before the end), still listening", 0.3,
         "replaced."},
        {"rewrite", "hey there friend. Rewrite this make it formal", "and more.", "Rewrote, still listening", 1.0,
         "Hello there, friend.and more."},
        {"open", "Notes here. Open Firefox.", "typed there.", "Opened app(file:///usr/share/applications/firefox.desktop)",
         0.3, "Notes here.typed there."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig rig;
        rig.generator->answer = [](const auto&) { return TextChatAnswer{"Hello there, friend.", true}; };
        useFirefox(rig);
        rig.launch();
        rig.menuToggle();
        rig.say(c.first, 0.3);
        rig.say(c.second, 4.0);
        std::optional<Clock::TimePoint> since;
        std::optional<Clock::TimePoint> done;
        for (int step = 0; step < 80 && !done; ++step) {
            rig.run(0.05);
            if (!since && rig.delegate->fields().actionSince)
                since = rig.delegate->fields().actionSince;
            if (rig.logged(c.done))
                done = rig.clock.now();
        }
        ASSERT_TRUE(since && done);
        // At the first pass at least the delay after the rendering first showed the action.
        EXPECT_GE(seconds(*done - *since), c.delay);
        EXPECT_LE(seconds(*done - *since), c.delay + 0.3);
        rig.run(3);
        rig.menuToggle();
        rig.run(1.5);
        EXPECT_EQ(rig.field.text(), c.field);
        EXPECT_EQ(rig.delegate->state(), State::idle);
    }
}

// "Delete last word" said before anything else takes the field's last word as it takes one the
// dictation typed: with its punctuation and the spaces around it, in either direction of writing,
// live and on release; words said after it follow with one space. Where the field cannot be read
// (or text is selected) the toolkit's own word deletion runs, as it would for a user.
TEST(ControllerVoiceActions, DeletingTheLastWordOfOlderTextTakesItAsTheDictationTakesItsOwn)
{
    using Toolkit = SimTextField::Toolkit;
    struct Case {
        const char* name;
        QString field;
        qsizetype caret = -1; // the end by default
        QString said;
        QString after;
        Toolkit toolkit = Toolkit::qt;
        bool readable = true;
        qsizetype anchor = -1;
        const char* onlyIn = nullptr; // the one mode the case is for
    };
    const QString hebrew = QString::fromUtf8("שלום לך עולם גדול.");
    const QString arabic = QString::fromUtf8("مرحبا بك يا عالم.");
    const std::vector<Case> cases{
        {"a sentence", "Hello there big world.", -1, "Delete last word.", "Hello there big"},
        {"GTK", "Hello there big world.", -1, "Delete last word.", "Hello there big", Toolkit::gtk},
        {"Hebrew", hebrew, -1, "Delete last word.", QString::fromUtf8("שלום לך עולם")},
        {"Arabic in GTK", arabic, -1, "Delete last word.", QString::fromUtf8("مرحبا بك يا"), Toolkit::gtk},
        {"spaces after the word", "Hello there big world!  ", -1, "Delete last word.", "Hello there big"},
        {"a line just begun", "One two\n", -1, "Delete last word.", "One"},
        {"the word on a line of its own", "One two\nthree", -1, "Delete last word.", "One two\n"},
        {"the only word", "world.", -1, "Delete last word.", ""},
        {"before the caret only", "Hello world, more", 12, "Delete last word.", "Hello more"},
        {"twice", "Hello there big world.", -1, "Delete last word delete last word.", "Hello there"},
        {"words after it", "Hello there big world", -1, "Delete last word wonderful.", "Hello there big wonderful."},
        {"words after the only word", "world", -1, "Delete last word wonderful.", "wonderful."},
        // Ctrl+BackSpace: Qt takes the period alone, GTK the word and leaves the space.
        {"unreadable Qt field", "Hello there big world.", -1, "Delete last word.", "Hello there big world", Toolkit::qt, false},
        {"unreadable GTK field", "Hello there big world.", -1, "Delete last word.", "Hello there big ", Toolkit::gtk, false},
        // (Live typing has put the first words in the selection's place by then.)
        {"a selection", "Hello there big world.", 15, "Delete last word.", "Hello there  world.", Toolkit::qt, true, 12,
         "onRelease"},
    };
    for (const char* mode : {"live", "onRelease"}) {
        for (const Case& c : cases) {
            if (c.onlyIn && QString(c.onlyIn) != mode)
                continue;
            SCOPED_TRACE(std::string(mode) + ": " + c.name);
            ControllerRig rig({{Settings::tapModeKey, mode}, {Settings::aiCleanupKey, false}});
            rig.launch();
            rig.field.setToolkit(c.toolkit);
            rig.field.setText(c.field, c.caret, c.anchor);
            rig.field.setValueReadable(c.readable);
            rig.menuToggle();
            rig.say(c.said, 0.3);
            rig.run(3);
            rig.menuToggle();
            rig.run(1.5);
            EXPECT_EQ(rig.field.text(), c.after);
            EXPECT_TRUE(rig.logged("Delete word from text that was already in the field"));
        }
    }
}

TEST(ControllerVoiceActions, AnActionThatDisappearsBeforeItsDelayIsNotCarriedOut)
{
    ControllerRig rig({{Settings::pressEnterDelayKey, 3.0}});
    rig.launch();
    rig.menuToggle();
    rig.say("Hello there press enter", 0.3); // then "now" follows, so Return is no longer at the end
    rig.say("now.", 2.2);
    rig.run(5);
    EXPECT_FALSE(rig.logged("Pressed Return, still listening"));
    rig.menuToggle();
    rig.run(0.5);
    EXPECT_FALSE(rig.field.text().contains('\n'));
}

TEST(ControllerVoiceActions, OnReleaseAndHeldKeysLeaveActionsToTheEnd)
{
    ControllerRig rig({{Settings::tapModeKey, "onRelease"}, {Settings::aiCleanupKey, false}});
    rig.launch();
    rig.menuToggle();
    rig.say("Hello there press enter", 0.3);
    rig.run(3);
    EXPECT_EQ(rig.field.text(), "");
    EXPECT_FALSE(rig.logged("Pressed Return, still listening"));
    rig.menuToggle();
    rig.run(0.5);
    EXPECT_EQ(rig.field.text(), "Hello there\n");
}

TEST(ControllerVoiceActions, AnOpenAtTheEndTypesTheWordsBeforeItAndTheRestIntoTheNextField)
{
    ControllerRig rig({{Settings::tapModeKey, "onRelease"}, {Settings::aiCleanupKey, false}});
    useFirefox(rig);
    rig.launch();
    rig.menuToggle();
    rig.say("Notes here. Open Firefox. search this", 0.3);
    rig.run(3);
    rig.menuToggle();
    rig.run(1.5);
    ASSERT_EQ(rig.opened.size(), 1);
    EXPECT_EQ(rig.field.text(), "Notes here.search this"); // the simulated field stays focused
    EXPECT_EQ(rig.history().value(0).text, "Notes here.");

    // Without typing trust nothing is opened and the text goes to the clipboard.
    rig.forget();
    rig.trusted = false;
    rig.opened.clear();
    rig.menuToggle();
    rig.say("Notes here. Open Firefox.", 0.3);
    rig.run(3);
    rig.menuToggle();
    rig.run(1.5);
    EXPECT_TRUE(rig.opened.isEmpty());
    EXPECT_EQ(rig.clipboard.text(), "Notes here.");
}

// Opening something moves the focus on purpose: the words after it are typed where it went.
TEST(ControllerVoiceActions, AfterAnOpenLiveTypingFollowsTheFocus)
{
    ControllerRig rig;
    useFirefox(rig);
    rig.launch();
    rig.menuToggle();
    rig.say("Notes here. Open Firefox.", 0.3);
    rig.say("typed there.", 4.0);
    for (int step = 0; step < 80 && rig.opened.isEmpty(); ++step)
        rig.run(0.05);
    ASSERT_EQ(rig.opened.size(), 1);
    rig.focus(2); // the browser's window
    rig.run(3);
    rig.menuToggle();
    rig.run(1.5);
    EXPECT_EQ(rig.field.text(), "Notes here.");
    EXPECT_EQ(rig.field.elsewhere(), "typed there.");
    EXPECT_TRUE(rig.clipboard.writes().isEmpty());
}

// A browser that takes its time to answer holds neither the main thread nor the order of the
// dictation: timers run meanwhile, and the words said after the action are typed once it is done.
TEST(ControllerVoiceActions, TheMainThreadGoesOnWhileTheBrowserIsAsked)
{
    ControllerRig rig;
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false, answered = false;
    ThreadPoolExecutor browserThread(1, "test-browser");
    const auto slowAnswer = [&] {
        std::unique_lock lock(mutex);
        asked = true;
        changed.notify_all();
        changed.wait(lock, [&] { return answered; });
        return QString("Switched to tab");
    };
    rig.browser = [&](const VoiceCommands::TabAction&) -> Task<QString> { return runOnThread(browserThread, slowAnswer); };
    rig.launch();
    rig.menuToggle();
    rig.say("Notes here. Next tab.", 0.3);
    rig.say("typed after.", 4.0);
    for (int step = 0; step < 80 && rig.browsed.isEmpty(); ++step)
        rig.run(0.05);
    ASSERT_EQ(rig.browsed.size(), 1);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return asked; }));
    }
    bool timerRan = false;
    rig.main.postAfter(std::chrono::milliseconds(200), [&] { timerRan = true; });
    rig.run(6);
    EXPECT_TRUE(timerRan);
    EXPECT_EQ(rig.field.text(), "Notes here.");
    EXPECT_FALSE(rig.logged("Switched to tab"));
    {
        std::lock_guard lock(mutex);
        answered = true;
        changed.notify_all();
    }
    rig.settle();
    rig.run(3);
    rig.menuToggle();
    rig.run(1.5);
    EXPECT_TRUE(rig.logged("Switched to tab"));
    // As with a browser that answers at once: the words after the action start a sentence.
    EXPECT_EQ(rig.field.text(), "Notes here.Typed after.");
}

TEST(ControllerVoiceActions, AnActionThatConsumesNoWordRunsOnce)
{
    ControllerRig rig;
    rig.launch();
    VoiceCommands::Rendered rendered;
    rendered.text = "Done.";
    rendered.tab = VoiceCommands::TabAction::of(VoiceCommands::TabAction::Kind::nextTab);
    rendered.resumeAt = 0;
    rig.delegate->toggleRecording();
    rig.settle();
    auto finished = spawn(rig.delegate->runFinalActions(rendered, {"Done.", "next", "tab"}), rig.main);
    for (int step = 0; step < 40 && !finished.isDone(); ++step)
        rig.run(0.05);
    ASSERT_TRUE(finished.isDone());
    EXPECT_EQ(rig.browsed.size(), 1);
    EXPECT_FALSE(finished.result().tab.has_value());

    // In the middle of a dictation such an action ends its segment.
    spawn(rig.delegate->runSegmentAction(rendered), rig.main);
    rig.run(0.5);
    EXPECT_EQ(rig.browsed.size(), 2);
    EXPECT_EQ(rig.delegate->fields().segmentStart, rig.delegate->fields().live.committed().size());
}

TEST(ControllerVoiceActions, OnReleaseCleanupPolishesLongParagraphsOnly)
{
    struct Case {
        const char* name;
        QStringList said;
        QString field;
        int cleanups; // text-model sessions of the cleanup
    };
    const std::vector<Case> cases{
        {"three words", {"Red words only."}, "Red words only.", 0},
        {"two paragraphs", {"Um this is the first line new line short one here."},
         "This is the first line.\nShort one here.", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig rig({{Settings::tapModeKey, "onRelease"}});
        rig.generator->answer = [](const auto& session) {
            // The cleanup drops the filler and adds the period.
            return TextChatAnswer{session.message.find("Um this") != std::string::npos ? "This is the first line." : "?", true};
        };
        rig.launch();
        rig.settle();
        const std::size_t warmUp = rig.generator->sessions().size();
        rig.menuToggle();
        for (const QString& sentence : c.said)
            rig.say(sentence, 0.3);
        rig.run(5);
        rig.menuToggle();
        rig.run(0.5);
        EXPECT_EQ(rig.field.text(), c.field);
        EXPECT_EQ(int(rig.generator->sessions().size() - warmUp), c.cleanups);
        EXPECT_EQ(rig.loggedStartingWith("Cleaned up in ").size(), c.cleanups ? 1u : 0u);
        // The history keeps what was said, not what the text model made of it.
        EXPECT_EQ(rig.history().value(0).text, c.cleanups ? "Um this is the first line\nShort one here." : c.field);
    }
}

TEST(ControllerVoiceActions, ATextModelErrorTypesAsDictated)
{
    ControllerRig rig({{Settings::tapModeKey, "onRelease"}});
    rig.generator->failingLoads = 100;
    rig.launch();
    rig.menuToggle();
    rig.say("This stays exactly as said.", 0.3);
    rig.run(4);
    rig.menuToggle();
    rig.run(0.5);
    EXPECT_EQ(rig.field.text(), "This stays exactly as said.");
    EXPECT_TRUE(rig.logged("Text model error, typing as dictated: no network"));
    EXPECT_EQ(rig.history().size(), 1);
}

TEST(ControllerVoiceActions, AStopDuringALiveRewriteStillDeliversTheRewrite)
{
    ControllerRig rig({{Settings::aiCleanupKey, false}}); // nothing else loads the text model
    rig.generator->answer = [](const auto&) { return TextChatAnswer{"Hello there, friend.", true}; };
    rig.launch();
    rig.settle();
    rig.generator->holdLoads = true; // the first use loads the text model, and the load is held
    ASSERT_FALSE(rig.delegate->rewriter().isLoaded());
    rig.menuToggle();
    rig.say("hey there friend. Rewrite this make it formal", 0.3);
    // Run until the rewrite waits for the load.
    for (int step = 0; step < 80 && !rig.pill.statuses().contains("Rewriting…"); ++step) {
        rig.microphone->push(std::vector<float>(800, 0.01f), 1, 16000);
        rig.main.advance(std::chrono::milliseconds(50));
        rig.main.runUntil([&] { return rig.delegate->awaitingWork() == 0 || rig.pill.statuses().contains("Rewriting…"); });
    }
    ASSERT_TRUE(rig.pill.statuses().contains("Rewriting…"));
    rig.delegate->toggleRecording(); // the user stops while the text model loads
    EXPECT_EQ(rig.delegate->state(), State::transcribing);
    rig.delegate->toggleRecording(); // ignored while transcribing
    rig.generator->release();
    rig.settle();
    rig.run(1);
    EXPECT_EQ(rig.delegate->state(), State::idle);
    EXPECT_EQ(rig.field.text(), "Hello there, friend.");
    EXPECT_EQ(rig.history().size(), 1);
}

TEST(ControllerVoiceActions, TheIdleReleaseWaitsFor15MinutesOfIdleAndAnEarlyRequestStillGetsAModel)
{
    ControllerRig rig;
    rig.launch();
    rig.settle();
    ASSERT_EQ(rig.model->llmState(), AppModel::ModelState::ready());
    const int loads = rig.generator->loads();
    // Ticks within 900 s of the last request release nothing.
    for (int minute = 0; minute < 14; ++minute) {
        rig.main.advance(std::chrono::seconds(60));
        rig.settle();
    }
    EXPECT_TRUE(rig.delegate->rewriter().isLoaded());
    // The tick past 900 s releases it; a request that comes while the unload runs loads again.
    rig.main.advance(std::chrono::seconds(120));
    spawn(rig.delegate->prepareRewriter(), rig.main);
    rig.settle();
    EXPECT_TRUE(rig.logged("Text model unloaded after 15 minutes unused"));
    EXPECT_EQ(rig.model->llmState(), AppModel::ModelState::ready());
    EXPECT_TRUE(rig.delegate->rewriter().isLoaded());
    EXPECT_EQ(rig.generator->loads(), loads + 1);
}

TEST(ControllerVoiceActions, ACancelDuringAPassLetsTheNextRecordingStartCleanly)
{
    ControllerRig rig;
    rig.launch();
    rig.delegate->rightOptionHoldStart();
    rig.settle();
    rig.say("Cancelled words.", 0.3);
    rig.run(1.5);
    // A pass in flight: the recognizer is held until the cancel has happened.
    rig.holdPasses(true);
    rig.microphone->push(std::vector<float>(4000, 0.01f), 1, 16000);
    rig.main.advance(std::chrono::milliseconds(260));
    rig.main.drain();
    ASSERT_GT(rig.delegate->awaitingWork(), 0);
    rig.delegate->rightOptionCancelHold();
    EXPECT_EQ(rig.delegate->state(), State::idle);
    rig.forget();
    rig.delegate->toggleRecording(); // the next recording waits for the old pass first
    rig.holdPasses(false);
    rig.settle();
    rig.say("Fresh start.", 0.3);
    rig.run(3);
    rig.menuToggle();
    rig.run(0.5);
    EXPECT_EQ(rig.field.text(), "Fresh start.");
}

} // namespace
} // namespace korvel
