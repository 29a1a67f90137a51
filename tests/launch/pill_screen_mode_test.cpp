// "--pill-screen" through the built executable, where no display exists.
#include "tests/support/run_korvel.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(PillScreenMode, noDisplayMeansNoScreen)
{
    QProcessEnvironment env;
    env.insert("DISPLAY", "");
    env.insert("WAYLAND_DISPLAY", "");
    env.insert("QT_QPA_PLATFORM", "");
    const testing::KorvelRun run = testing::runKorvel({"--pill-screen"}, env);
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "none\n");
}

TEST(PillScreenMode, namesTheScreenAndStartsNoApplication)
{
    // Offscreen has one unnamed screen; the mode still ends at once with its line.
    QProcessEnvironment env;
    env.insert("QT_QPA_PLATFORM", "offscreen");
    const testing::KorvelRun run = testing::runKorvel({"--transcribe", "--pill-screen"}, env);
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "screen 1\n");
}

} // namespace
} // namespace korvel
