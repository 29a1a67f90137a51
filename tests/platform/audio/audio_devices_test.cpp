// The default microphone's name from a real sound server of the test's own.
#include "platform/audio_devices.h"
#include "tests/support/private_sound_server.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(AudioDevices, TheDefaultSourceIsNamedByItsDescriptionAndAMonitorIsNoMicrophone)
{
    testing::PrivateSoundServer server;
    ASSERT_TRUE(server.isRunning()) << server.error().toStdString();
    const std::shared_ptr<AudioDevices> devices = AudioDevices::makeDefault();

    EXPECT_EQ(devices->defaultInputDescription(), QString("TestMic"));
    ASSERT_TRUE(server.pactl({"set-default-source", "vmic"}));
    EXPECT_EQ(devices->defaultInputDescription(), QString("VirtualMic"));
    // The monitor of an output hears what is played, not the user.
    ASSERT_TRUE(server.pactl({"set-default-source", "feed.monitor"}));
    EXPECT_EQ(devices->defaultInputDescription(), std::nullopt);
    ASSERT_TRUE(server.pactl({"set-default-source", "mic"}));
    EXPECT_EQ(devices->defaultInputDescription(), QString("TestMic"));

    // No server at all: no microphone, and no wait.
    server.stop();
    EXPECT_EQ(devices->defaultInputDescription(), std::nullopt);
}

} // namespace
} // namespace korvel
