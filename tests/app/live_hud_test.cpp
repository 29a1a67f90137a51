// The pill window's timing on virtual time: placeholder on show, flashed messages 0.4 s later
// for 4 s, and following the focused window to its screen.
#include "app/pill/live_hud.h"
#include "app/pill/pill_window.h"
#include "engine/async/manual_main_executor.h"
#include "platform/sim/sim_focused_window_frame.h"
#include "tests/support/gui_application.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using namespace std::chrono_literals;

// Drives a LiveHUD on a manual executor, so every delay runs only when the test advances virtual
// time. The fixture gives the HUD its executor, a simulated focused-window source, and lambdas
// that read the fixture's screens and pointer on each call, so a test can move the pointer and the
// HUD sees the change. Tests look only at the HUD's visibility, the pill's plain text, its command
// flag, its dot and its window position.
class LiveHUDTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testing::ensureGuiApplication();
        // The lambdas capture this rather than copies, so later changes to screens or pointer
        // reach the HUD's next placement. The last placement test relies on that when it moves the
        // pointer.
        hud = std::make_unique<LiveHUD>(
            LiveHUD::Options{&main, &focused, false, [this] { return screens; }, [this] { return pointer; }});
    }

    QString text() const { return hud->window().content().plainText(); }
    bool shown() const { return hud->visible(); }

    ManualMainExecutor main;
    SimFocusedWindowFrame focused;
    // Each screen has a name, its geometry and its usable area. Here the last two are equal, so
    // placement works from full screen heights of 800 and 1080.
    QList<PillPlacement::Screen> screens{{"left", {0, 0, 1280, 800}, {0, 0, 1280, 800}},
                                         {"right", {1280, 0, 1920, 1080}, {1280, 0, 1920, 1080}}};
    QPoint pointer{10, 10};
    // Declared last so it is destroyed first, while main and focused, which it holds by pointer,
    // still exist.
    std::unique_ptr<LiveHUD> hud;
};

TEST_F(LiveHUDTest, showOpensWithThePlaceholderOfTheMode)
{
    // These words do not survive: show opens on the mode's placeholder, whatever was set before.
    hud->update(QStringList{"old"}, QStringList{});
    hud->show(false);
    EXPECT_TRUE(shown());
    EXPECT_EQ(text(), "Listening…");
    EXPECT_FALSE(hud->window().command());
    hud->update(QStringList{"delete"}, QStringList{"that"});
    hud->show(true);
    EXPECT_EQ(text(), "Say how to change the text…");
    EXPECT_TRUE(hud->window().command());
    EXPECT_TRUE(hud->window().content().showDot);
}

TEST_F(LiveHUDTest, flashShowsAfterADelayAndHidesFourSecondsLater)
{
    hud->flash("Copied to the clipboard");
    // A flash appears 400 ms after the call, so at 399 ms it is still hidden.
    main.advance(399ms);
    EXPECT_FALSE(shown());
    main.advance(1ms);
    EXPECT_TRUE(shown());
    EXPECT_EQ(text(), "✦ Copied to the clipboard");
    EXPECT_FALSE(hud->window().content().showDot);
    // Shown at 400 ms, it stays until 4400 ms: after 3999 ms more it is still up, and the next
    // millisecond hides it.
    main.advance(3999ms);
    EXPECT_TRUE(shown());
    main.advance(1ms);
    EXPECT_FALSE(shown());
}

TEST_F(LiveHUDTest, aSecondFlashReplacesTheFirstButTheFirstHideStillRuns)
{
    hud->flash("first");
    main.advance(1000ms);
    // The first flash showed at 400 ms and queued its hide for 4400 ms. This one, shown at 1400
    // ms, only replaces the text and does not push that hide back.
    hud->flash("second");
    main.advance(400ms);
    EXPECT_EQ(text(), "✦ second");
    main.advance(2999ms); // 4.399 s
    EXPECT_TRUE(shown());
    main.advance(1ms); // 4 s after the first one showed
    EXPECT_FALSE(shown());
}

TEST_F(LiveHUDTest, hideCancelsTheNewestFlashHide)
{
    hud->flash("note");
    main.advance(400ms);
    // Hiding at 400 ms, with the flash's hide still due at 4400 ms, must drop that hide. Otherwise
    // the recording shown next would vanish during the 5000 ms advance.
    hud->hide();
    EXPECT_FALSE(shown());
    hud->show(false);
    main.advance(5000ms);
    EXPECT_TRUE(shown());
}

// A message flashed just before a new recording must not replace its placeholder, nor hide it.
TEST_F(LiveHUDTest, showInvalidatesFlashStepsIssuedBeforeIt)
{
    struct Flashes {
        const char* name;
        int count;                        // flashed one second apart
        std::chrono::milliseconds showAfter; // from the last flash
    };
    // Each case shows while one flash step is still pending: at 200 ms the flash's own show, at
    // 1000 ms its hide, and with two flashes also the first one's hide. The 6000 ms advance lets
    // every pending step run.
    for (const Flashes& c : {Flashes{"before the message shows", 1, 200ms}, Flashes{"while it shows", 1, 1000ms},
                             Flashes{"an earlier flash's hide still pending", 2, 1000ms}}) {
        // Each case starts hidden, and by now the previous case's timers have all run.
        hud->hide();
        for (int i = 0; i < c.count; ++i) {
            if (i > 0)
                main.advance(1000ms);
            hud->flash("No speech detected");
        }
        main.advance(c.showAfter);
        hud->show(false);
        main.advance(6000ms);
        EXPECT_TRUE(shown()) << c.name;
        EXPECT_EQ(text(), "Listening…") << c.name;
    }
    // A flash after the show works as before.
    hud->flash("later");
    main.advance(400ms);
    EXPECT_EQ(text(), "✦ later");
    main.advance(4000ms);
    EXPECT_FALSE(shown());
}

TEST_F(LiveHUDTest, placedOnTheFocusedWindowsScreenAndFollowsItThereLater)
{
    focused.place(QRect(1400, 100, 500, 400));
    hud->show(false);
    EXPECT_EQ(hud->window().pos(), QPoint(1280 + 640, 1080 - 80 - 56));

    focused.activate(QRect(100, 100, 500, 400));
    // The HUD follows a newly active window after 150 ms, not at once.
    main.advance(149ms);
    EXPECT_EQ(hud->window().pos(), QPoint(1280 + 640, 1080 - 80 - 56));
    main.advance(1ms);
    // On the left screen, (1280 - 640) / 2 = 320 across and 800 - 80 - 56 down. This is the same
    // centring that gave 1280 + 640 on the right screen.
    EXPECT_EQ(hud->window().pos(), QPoint(320, 800 - 80 - 56));

    // Hidden, it stays where it was.
    hud->hide();
    focused.activate(QRect(1400, 100, 500, 400));
    main.advance(1000ms);
    EXPECT_EQ(hud->window().pos(), QPoint(320, 800 - 80 - 56));

    // Without a focused window the pointer decides.
    focused.place(std::nullopt);
    // The pointer is read when show places the pill, so it must be set before the call; (2000,
    // 700) lies on the right screen.
    pointer = {2000, 700};
    hud->show(true);
    EXPECT_EQ(hud->window().pos(), QPoint(1280 + 640, 1080 - 80 - 56));
}

TEST_F(LiveHUDTest, goneBeforeItsTimersFire)
{
    hud->flash("bye");
    // At 400 ms the flash is shown and its hide is still queued.
    main.advance(400ms);
    hud.reset();
    main.advance(5000ms); // nothing runs on the destroyed pill
    EXPECT_EQ(main.pendingTimers(), 0u);
}

} // namespace
} // namespace korvel
