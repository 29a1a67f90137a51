// A recording replayed through a real sound server of the test's own: what the null sink's
// monitor hears is the recording, from start to end, and the end is reported once.
#include "platform/audio_output.h"
#include "platform/microphone.h"
#include "tests/support/private_sound_server.h"
#include "tests/support/temp_home.h"
#include "tests/support/wav_file.h"

#include <gtest/gtest.h>

#include <QFile>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>

namespace korvel {
namespace {

// A 440 Hz tone of 0.8 s between 0.2 s of silence at each end.
std::vector<float> tone()
{
    std::vector<float> samples(16000 * 6 / 5, 0.0f);
    for (std::size_t i = 3200; i < 3200 + 12800; ++i)
        samples[i] = 0.5f * float(std::sin(2 * std::numbers::pi * 440.0 * double(i) / 16000.0));
    return samples;
}

TEST(Replay, TheSoundServerPlaysTheWholeRecordingAndReportsTheEndOnce)
{
    testing::PrivateSoundServer server;
    ASSERT_TRUE(server.isRunning()) << server.error().toStdString();
    const QString path = testing::makeTempDir("replay") + "/tone.wav";
    ASSERT_TRUE(testing::writeWav(path, tone()));

    // Listen on the monitor of the sink the playback goes to.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<float> heard;
    int finishes = 0;
    const std::shared_ptr<Microphone> monitor = Microphone::makeDefault();
    monitor->start([&](const float* samples, std::size_t frames, int channels, double) {
        std::lock_guard lock(mutex);
        for (std::size_t frame = 0; frame < frames; ++frame)
            heard.push_back(samples[frame * std::size_t(channels)]);
        changed.notify_all();
    });

    std::unique_ptr<AudioPlayback> playback = AudioOutput::system().open(path);
    ASSERT_NE(playback, nullptr);
    EXPECT_DOUBLE_EQ(playback->duration(), 1.2);
    EXPECT_EQ(playback->currentTime(), 0.0);
    playback->setOnFinished([&] {
        std::lock_guard lock(mutex);
        ++finishes;
        changed.notify_all();
    });
    ASSERT_TRUE(playback->play());
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return finishes > 0; }));
    }
    EXPECT_DOUBLE_EQ(playback->currentTime(), 1.2);
    monitor->stop();

    // The tone arrived whole: about 0.8 s of it at its own loudness and pitch.
    std::size_t loud = 0;
    std::size_t first = heard.size();
    std::size_t last = 0;
    float peak = 0;
    for (std::size_t i = 0; i < heard.size(); ++i) {
        peak = std::max(peak, std::fabs(heard[i]));
        if (std::fabs(heard[i]) > 0.05f) {
            ++loud;
            first = std::min(first, i);
            last = i;
        }
    }
    ASSERT_LT(first, last);
    std::size_t crossings = 0;
    for (std::size_t i = first + 1; i <= last; ++i)
        if ((heard[i - 1] < 0) != (heard[i] < 0))
            ++crossings;
    EXPECT_NEAR(peak, 0.5f, 0.02f);
    EXPECT_GT(loud, 12800u * 8 / 10);
    EXPECT_LT(loud, 12800u * 11 / 10);
    EXPECT_NEAR(double(crossings), 2 * 440 * 0.8, 2 * 440 * 0.8 * 0.05);

    std::lock_guard lock(mutex);
    EXPECT_EQ(finishes, 1);
}

TEST(Replay, PauseKeepsThePlaceAndAFileThatIsNoSoundDoesNotOpen)
{
    testing::PrivateSoundServer server;
    ASSERT_TRUE(server.isRunning()) << server.error().toStdString();
    const QString path = testing::makeTempDir("replay") + "/tone.wav";
    ASSERT_TRUE(testing::writeWav(path, tone()));
    std::unique_ptr<AudioPlayback> playback = AudioOutput::system().open(path);
    ASSERT_NE(playback, nullptr);
    playback->setCurrentTime(0.9);
    ASSERT_TRUE(playback->play());
    playback->pause();
    const double paused = playback->currentTime();
    EXPECT_GE(paused, 0.9);
    EXPECT_LE(paused, 1.2);
    EXPECT_DOUBLE_EQ(playback->currentTime(), paused);

    const QString notSound = testing::makeTempDir("replay") + "/words.wav";
    QFile file(notSound);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("only words");
    file.close();
    EXPECT_EQ(AudioOutput::system().open(notSound), nullptr);

    // No sound server: the recording opens, but it does not play.
    server.stop();
    std::unique_ptr<AudioPlayback> silent = AudioOutput::system().open(path);
    ASSERT_NE(silent, nullptr);
    EXPECT_FALSE(silent->play());
}

} // namespace
} // namespace korvel
