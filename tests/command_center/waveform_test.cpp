// The waveform's bars from real WAV files, and the widget that decodes them off the main thread.
#include "command_center/waveform.h"
#include "engine/async/manual_main_executor.h"
#include "tests/command_center/center_fixture.h"
#include "tests/support/temp_home.h"
#include "tests/support/wav_file.h"

#include <gtest/gtest.h>

#include <QFile>

#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <numbers>

namespace korvel {
namespace {

// Counts what other threads hand back, so a test can wait for an answer that changes nothing.
class CountingMain final : public ManualMainExecutor {
public:
    void post(std::function<void()> work) override
    {
        ++posted;
        ManualMainExecutor::post(std::move(work));
    }
    std::atomic<int> posted{0};
};

QString wavPath(const QString& name) { return testing::makeTempDir("wave") + "/" + name + ".wav"; }

QString writeMono(const QString& name, const std::vector<float>& samples, int format = SF_FORMAT_FLOAT)
{
    const QString path = wavPath(name);
    EXPECT_TRUE(testing::writeWav(path, samples, format));
    return path;
}

std::vector<float> ramp(std::size_t frames)
{
    std::vector<float> samples(frames);
    for (std::size_t i = 0; i < frames; ++i)
        samples[i] = float(i + 1) / float(frames);
    return samples;
}

TEST(WaveformLoad, SilenceGivesSixtyZerosAndTooShortAFileGivesNone)
{
    const std::vector<float> silent = Waveform::load(writeMono("silence", std::vector<float>(16000, 0.0f)));
    EXPECT_EQ(silent, std::vector<float>(60, 0.0f));
    EXPECT_TRUE(Waveform::load(writeMono("sixty", std::vector<float>(60, 0.5f))).empty());
    EXPECT_EQ(Waveform::load(writeMono("sixtyone", std::vector<float>(61, 0.5f))).size(), 60u);
}

TEST(WaveformLoad, ARampRisesSpanBySpanAndTheLeftoverFramesAreNotLookedAt)
{
    // 6005 frames: spans of 100, the last five frames (the loudest) are past the last span.
    const std::vector<float> bars = Waveform::load(writeMono("ramp", ramp(6005)));
    ASSERT_EQ(bars.size(), 60u);
    const float loudestLooked = 6000.0f / 6005.0f;
    for (int k = 0; k < 60; ++k)
        EXPECT_NEAR(bars[std::size_t(k)], (float((k + 1) * 100) / 6005.0f) / loudestLooked, 1e-6) << k;
    EXPECT_FLOAT_EQ(bars.back(), 1.0f);
}

TEST(WaveformLoad, ASineIsEvenAndScaledToItsPeakWhateverItsLoudness)
{
    std::vector<float> sine(16000);
    for (std::size_t i = 0; i < sine.size(); ++i)
        sine[i] = 0.25f * float(std::sin(2 * std::numbers::pi * 440.0 * double(i) / 16000.0));
    // 16-bit samples, as the recorder stores them.
    const std::vector<float> bars = Waveform::load(writeMono("sine", sine, SF_FORMAT_PCM_16));
    ASSERT_EQ(bars.size(), 60u);
    for (float bar : bars)
        EXPECT_GT(bar, 0.98f);
    EXPECT_FLOAT_EQ(*std::max_element(bars.begin(), bars.end()), 1.0f);
}

TEST(WaveformLoad, OnlyTheFirstChannelCounts)
{
    const QString path = wavPath("stereo");
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    std::vector<float> frames(2 * 6000);
    for (std::size_t i = 0; i < 6000; ++i) {
        frames[2 * i] = i < 3000 ? 0.1f : 0.2f; // left: half as loud in the first half
        frames[2 * i + 1] = i < 3000 ? 0.9f : 0.0f;
    }
    sf_writef_float(file, frames.data(), 6000);
    sf_close(file);
    const std::vector<float> bars = Waveform::load(path);
    ASSERT_EQ(bars.size(), 60u);
    EXPECT_FLOAT_EQ(bars.front(), 0.5f);
    EXPECT_FLOAT_EQ(bars.back(), 1.0f);
}

TEST(WaveformLoad, ATruncatedFileShowsWhatIsThereAndAnUnreadableOneNothing)
{
    // A recording cut off mid-write: the header promises 16000 frames, 6000 are there, and the
    // loud part was never written.
    std::vector<float> samples(16000, 0.1f);
    std::fill(samples.begin() + 8000, samples.end(), 0.9f);
    const QString path = writeMono("truncated", samples, SF_FORMAT_PCM_16);
    QFile file(path);
    const qint64 headerBytes = file.size() - 16000 * 2;
    ASSERT_TRUE(file.resize(headerBytes + 6000 * 2));
    const std::vector<float> bars = Waveform::load(path);
    EXPECT_EQ(bars, std::vector<float>(60, 1.0f));

    // Nothing but a header, a file that is no sound at all, and no file.
    ASSERT_TRUE(file.resize(headerBytes));
    EXPECT_TRUE(Waveform::load(path).empty());
    const QString text = wavPath("text");
    QFile notSound(text);
    ASSERT_TRUE(notSound.open(QIODevice::WriteOnly));
    notSound.write("RIFF this is not a recording at all, only words.");
    notSound.close();
    EXPECT_TRUE(Waveform::load(text).empty());
    EXPECT_TRUE(Waveform::load(wavPath("missing")).empty());
}

TEST(WaveformWidget, BarsArriveOnTheMainThreadForTheLatestFileOnly)
{
    testing::widgetsApp();
    CountingMain main;
    const QString quiet = writeMono("quiet", std::vector<float>(16000, 0.0f));
    const QString loud = writeMono("loud", ramp(16000));

    Waveform waveform(main);
    waveform.setUrl(quiet);
    waveform.setUrl(loud); // chosen before the first answer is in
    EXPECT_TRUE(waveform.bars().empty());
    int loaded = 0;
    QObject::connect(&waveform, &Waveform::loaded, [&] { ++loaded; });
    ASSERT_TRUE(main.runUntil([&] { return loaded == 1; }));
    EXPECT_EQ(waveform.bars(), Waveform::load(loud));
    // The quiet file's answer, whenever it came, was dropped.
    ASSERT_TRUE(main.runUntil([&] { return main.posted == 2; }));
    main.drain();
    EXPECT_EQ(loaded, 1);
    EXPECT_EQ(waveform.bars(), Waveform::load(loud));
    EXPECT_EQ(waveform.sizeHint(), QSize(60 * 3 + 59 * 2, 38));
}

TEST(WaveformWidget, AWidgetGoneBeforeItsBarsArriveIsLeftAlone)
{
    testing::widgetsApp();
    CountingMain main;
    const QString path = writeMono("gone", ramp(160000));
    {
        Waveform waveform(main);
        waveform.setUrl(path);
    }
    // The answer of the widget that went is not handed back; ASan watches the late decode.
    Waveform next(main);
    next.setUrl(path);
    ASSERT_TRUE(main.runUntil([&] { return !next.bars().empty(); }));
    EXPECT_EQ(main.posted, 1);
}

} // namespace
} // namespace korvel
