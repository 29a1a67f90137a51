// The replay's states on virtual time: a simulated output and the manual main executor.
#include "command_center/wav_player.h"
#include "engine/async/manual_main_executor.h"
#include "platform/sim/sim_audio_output.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using std::chrono::milliseconds;

class WavPlayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        output_.addFile("a.wav", 2.0);
        output_.addFile("b.wav", 1.0);
    }
    // One tick of real playback: the sound plays on, then the progress timer fires.
    void play(double seconds)
    {
        output_.advance(seconds);
        main_.advance(milliseconds(int(seconds * 1000)));
        main_.drain();
    }

    ManualMainExecutor main_;
    SimAudioOutput output_;
};

TEST_F(WavPlayerTest, PauseKeepsThePlaceAndPlayResumesFromIt)
{
    WavPlayer player(output_, main_);
    int changes = 0;
    QObject::connect(&player, &WavPlayer::changed, [&] { ++changes; });
    player.toggle("a.wav");
    EXPECT_TRUE(player.isPlaying());
    EXPECT_TRUE(player.timerRunning());
    EXPECT_EQ(player.progress(), 0.0);
    play(0.05);
    play(0.45);
    EXPECT_DOUBLE_EQ(player.progress(), 0.25);
    EXPECT_GE(changes, 3);

    player.toggle("a.wav");
    EXPECT_FALSE(player.isPlaying());
    EXPECT_FALSE(player.timerRunning());
    EXPECT_EQ(main_.pendingTimers(), 0u);
    play(1.0); // nothing plays while paused
    EXPECT_DOUBLE_EQ(player.progress(), 0.25);

    player.toggle("a.wav");
    EXPECT_EQ(output_.opened(), 1); // the same playback, resumed
    play(0.5);
    EXPECT_DOUBLE_EQ(player.progress(), 0.5);
    EXPECT_DOUBLE_EQ(output_.last()->currentTime(), 1.0);
}

TEST_F(WavPlayerTest, TheEndReturnsToTheStartAndTheNextPlayBeginsThere)
{
    WavPlayer player(output_, main_);
    player.toggle("b.wav");
    play(0.5);
    EXPECT_DOUBLE_EQ(player.progress(), 0.5);
    play(0.6); // past the end: reported from the output, handled on the main thread
    EXPECT_FALSE(player.isPlaying());
    EXPECT_FALSE(player.timerRunning());
    EXPECT_EQ(player.progress(), 0.0);
    EXPECT_EQ(output_.last()->currentTime(), 0.0);
    EXPECT_EQ(main_.pendingTimers(), 0u);

    player.toggle("b.wav");
    EXPECT_TRUE(player.isPlaying());
    play(0.25);
    EXPECT_DOUBLE_EQ(player.progress(), 0.25);
    EXPECT_EQ(output_.opened(), 1);
}

TEST_F(WavPlayerTest, AnotherFileReplacesThePlaybackAndOneThatFailsLeavesEverythingIdle)
{
    WavPlayer player(output_, main_);
    player.toggle("a.wav");
    play(1.0);
    player.toggle("a.wav"); // pause
    player.toggle("b.wav");
    EXPECT_EQ(output_.opened(), 2);
    EXPECT_EQ(player.url(), QString("b.wav"));
    play(0.5);
    EXPECT_DOUBLE_EQ(player.progress(), 0.5);
    player.toggle("b.wav");

    // A file that does not open, and one that opens but will not play: silent, no timer.
    player.toggle("missing.wav");
    EXPECT_FALSE(player.isPlaying());
    EXPECT_TRUE(player.url().isEmpty());
    output_.setPlayable(false);
    player.toggle("a.wav");
    EXPECT_FALSE(player.isPlaying());
    EXPECT_FALSE(player.timerRunning());
    EXPECT_EQ(main_.pendingTimers(), 0u);
}

TEST_F(WavPlayerTest, StoppingOrGoingAwayEndsPlaybackAndTheLateEndReportFindsNothing)
{
    auto player = std::make_unique<WavPlayer>(output_, main_);
    player->toggle("a.wav");
    play(0.5);
    player->stop();
    EXPECT_FALSE(player->isPlaying());
    EXPECT_FALSE(output_.last()->isPlaying());
    EXPECT_EQ(main_.pendingTimers(), 0u);
    EXPECT_DOUBLE_EQ(player->progress(), 0.25);

    // The end is reported, then the player goes before the main thread handles the report.
    player->toggle("a.wav");
    output_.advance(2.0);
    player.reset();
    main_.drain(); // ASan watches the report that finds the player gone
    EXPECT_EQ(main_.pendingTimers(), 0u);
}

} // namespace
} // namespace korvel
