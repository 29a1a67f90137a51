// The recorder on a real sound server: a private PulseAudio whose null sink is fed with espeak-ng
// speech and whose monitor is the default microphone.
#include "engine/async/qt_main_executor.h"
#include "engine/debug_log.h"
#include "engine/recorder.h"
#include "tests/support/log_lines.h"
#include "tests/support/wav_file.h"
#include "platform/audio_converter.h"
#include "platform/paths.h"
#include "tests/support/private_sound_server.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include <unistd.h>

namespace korvel {
namespace {

using testing::PrivateSoundServer;

QCoreApplication& application()
{
    static int argc = 1;
    static char name[] = "test_platform_audio";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool runUntil(const std::function<bool()>& done, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        runFor(20);
    }
    return true;
}

using testing::Wav;
using testing::readWav;

bool writeFloatWav(const QString& path, const std::vector<float>& samples)
{
    return testing::writeWav(path, samples, SF_FORMAT_FLOAT);
}

std::size_t onset(const std::vector<float>& x)
{
    std::size_t i = 0;
    while (i < x.size() && std::fabs(x[i]) < 0.05f)
        ++i;
    return i;
}

// The best Pearson correlation of the captured speech with the fed speech, over lags near the
// one at which their onsets line up.
double correlation(const std::vector<float>& fed, const std::vector<float>& captured)
{
    const std::ptrdiff_t guess = std::ptrdiff_t(onset(captured)) - std::ptrdiff_t(onset(fed));
    double best = -1;
    for (std::ptrdiff_t lag = guess - 800; lag <= guess + 800; ++lag) {
        if (lag < 0)
            continue;
        const std::size_t n = std::min<std::size_t>(fed.size(), captured.size() - std::min<std::size_t>(captured.size(), std::size_t(lag)));
        if (n < 8000)
            continue;
        double xy = 0, xx = 0, yy = 0, sx = 0, sy = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double x = fed[i], y = captured[std::size_t(lag) + i];
            sx += x;
            sy += y;
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        const double cov = xy - sx * sy / double(n);
        const double vx = xx - sx * sx / double(n), vy = yy - sy * sy / double(n);
        if (vx > 0 && vy > 0)
            best = std::max(best, cov / std::sqrt(vx * vy));
    }
    return best;
}

class RecorderCaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        application();
        log_.restart();
    }

    // Log messages written since the test began, without their times.
    QStringList logged() const { return log_.messages(); }

    // espeak-ng speech at 16 kHz mono, as a float WAV to feed and as samples to compare with.
    std::vector<float> makeSpeech(const QString& folder, QString* feedPath)
    {
        const QString spoken = folder + "/speech.wav";
        if (!testing::speak("Hello world. This is a dictation test of the microphone recorder.", spoken))
            return {};
        std::vector<float> speech = AudioConverter::readFile(spoken.toStdString());
        *feedPath = folder + "/feed.wav";
        if (!writeFloatWav(*feedPath, speech))
            return {};
        return speech;
    }

    testing::LogLines log_;
};

TEST_F(RecorderCaptureTest, RecordsTheSpeechThatIsFedIntoAKeptWavFile)
{
    PrivateSoundServer server;
    ASSERT_TRUE(server.isRunning()) << server.error().toStdString();
    QString feed;
    const std::vector<float> speech = makeSpeech(server.folder(), &feed);
    ASSERT_GT(speech.size(), 48000u);

    QtMainExecutor main;
    Recorder recorder(Microphone::makeDefault(), main);
    recorder.start();
    ASSERT_TRUE(recorder.hasFile());
    auto player = server.play(feed);
    runFor(3000);
    const Recorder::Stopped stopped = recorder.stop();
    player->kill();
    player->waitForFinished();

    const QStringList lines = logged();
    EXPECT_TRUE(lines.contains("Input: TestMic, 16000 Hz, 1 ch")) << lines.join('\n').toStdString();
    EXPECT_FALSE(lines.join('\n').contains("restarting input")) << lines.join('\n').toStdString();

    ASSERT_TRUE(stopped.file);
    const Wav wav = readWav(*stopped.file);
    EXPECT_EQ(wav.info.samplerate, 16000);
    EXPECT_EQ(wav.info.channels, 1);
    EXPECT_EQ(wav.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_NEAR(double(wav.info.frames), 48000.0, 4800.0);
    EXPECT_EQ(wav.info.frames, stopped.count);
    EXPECT_GT(correlation(speech, wav.samples), 0.95);

    // Keeping it logs it and prunes the folder: an older recording over the budget goes.
    const QString older = Paths::recordingsFolder() + "/2020-01-01T00-00-00Z.wav";
    {
        QFile big(older);
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        ASSERT_EQ(::ftruncate(big.handle(), DebugLog::recordingsBudget), 0); // sparse: no disk used
    }
    const QString name = DebugLog::keepRecording(*stopped.file);
    EXPECT_EQ(name, QFileInfo(*stopped.file).fileName());
    EXPECT_TRUE(logged().contains("Saved recording " + name));
    EXPECT_TRUE(QFileInfo::exists(*stopped.file));
    EXPECT_FALSE(QFileInfo::exists(older));
}

TEST_F(RecorderCaptureTest, ASwitchOfTheDefaultSourceRestartsTheInputWithoutLosingTheRecording)
{
    // A 48 kHz stereo device: the recorder converts what it captures.
    PrivateSoundServer server(48000, 2);
    ASSERT_TRUE(server.isRunning()) << server.error().toStdString();

    QtMainExecutor main;
    Recorder recorder(Microphone::makeDefault(), main);
    recorder.start();
    ASSERT_TRUE(runUntil([&] { return recorder.sampleCount() >= 8000; }, 5000));
    ASSERT_TRUE(server.pactl({"set-default-source", "vmic"}));
    ASSERT_TRUE(runUntil([&] { return logged().contains("Microphone changed, restarting input"); }, 5000));
    const std::int64_t atChange = recorder.sampleCount();
    ASSERT_TRUE(runUntil([&] { return recorder.sampleCount() >= atChange + 8000; }, 5000));
    const Recorder::Stopped stopped = recorder.stop();

    const QStringList lines = logged();
    EXPECT_TRUE(lines.contains("Input: TestMic, 48000 Hz, 2 ch")) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.contains("Input: VirtualMic, 48000 Hz, 2 ch")) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.count("Microphone changed, restarting input"), 1);
    ASSERT_TRUE(stopped.file);
    EXPECT_EQ(readWav(*stopped.file).info.frames, stopped.count);
}

// With no capture device the sound server's default source is the monitor of its output (what
// the speakers play): that is no microphone, at the start or when it becomes the default while
// recording. An input that is down keeps listening, so a microphone that comes back is heard.
TEST_F(RecorderCaptureTest, AMonitorIsNoMicrophoneAndAMicrophoneThatComesBackIsHeard)
{
    PrivateSoundServer server;
    ASSERT_TRUE(server.isRunning()) << server.error().toStdString();
    QtMainExecutor main;
    ASSERT_TRUE(server.pactl({"set-default-source", "feed.monitor"}));
    auto access = spawn(Recorder::requestMicrophoneAccess(), main);
    ASSERT_TRUE(runUntil([&] { return access.isDone(); }, 5000));
    EXPECT_FALSE(access.result());
    Recorder recorder(Microphone::makeDefault(), main);
    try {
        recorder.start();
        ADD_FAILURE() << "recorded the monitor of the output";
        recorder.stop();
    } catch (const MicrophoneError& error) {
        EXPECT_STREQ(error.what(), "There is no microphone to record from.");
    }
    EXPECT_TRUE(logged().contains("Input: ?, 0 Hz, 0 ch"));

    ASSERT_TRUE(server.pactl({"set-default-source", "mic"}));
    recorder.start();
    ASSERT_TRUE(runUntil([&] { return recorder.sampleCount() >= 8000; }, 5000));
    ASSERT_TRUE(server.pactl({"set-default-source", "feed.monitor"})); // the microphone is unplugged
    ASSERT_TRUE(runUntil([&] {
        return logged().contains("Couldn't restart input: There is no microphone to record from.");
    }, 5000)) << logged().join('\n').toStdString();
    const std::int64_t whileDown = recorder.sampleCount();
    runFor(300);
    EXPECT_EQ(recorder.sampleCount(), whileDown); // the speakers are not recorded

    ASSERT_TRUE(server.pactl({"set-default-source", "mic"})); // and plugged in again
    ASSERT_TRUE(runUntil([&] { return recorder.sampleCount() >= whileDown + 8000; }, 5000))
        << logged().join('\n').toStdString();
    // The return is noticed by the change it makes or by the next attempt, whichever is first.
    const qsizetype changes = logged().count("Microphone changed, restarting input");
    EXPECT_TRUE(changes == 1 || changes == 2) << changes;
    EXPECT_EQ(logged().count("Input: TestMic, 16000 Hz, 1 ch"), 2);
    const Recorder::Stopped stopped = recorder.stop();
    ASSERT_TRUE(stopped.file);
    EXPECT_EQ(readWav(*stopped.file).info.frames, stopped.count);
}

// The sound server goes away under a recording and comes back: the input is tried again while
// it is down (said once), and speech played after its return is in the same recording.
TEST_F(RecorderCaptureTest, SpeechAfterTheSoundServerComesBackIsInTheSameRecording)
{
    PrivateSoundServer server;
    ASSERT_TRUE(server.isRunning()) << server.error().toStdString();
    QString feed;
    const std::vector<float> speech = makeSpeech(server.folder(), &feed);
    ASSERT_GT(speech.size(), 48000u);
    const QString unreachable = "Couldn't restart input: Couldn't reach the sound server";
    auto downLines = [&] {
        return logged().filter(QRegularExpression("^" + QRegularExpression::escape(unreachable))).size();
    };

    QtMainExecutor main;
    Recorder recorder(Microphone::makeDefault(), main);
    recorder.start();
    ASSERT_TRUE(runUntil([&] { return recorder.sampleCount() >= 8000; }, 5000));
    server.stop();
    ASSERT_TRUE(runUntil([&] { return downLines() == 1; }, 10000)) << logged().join('\n').toStdString();
    runFor(1200); // a few attempts while it is down
    const std::int64_t whileDown = recorder.sampleCount();
    ASSERT_TRUE(server.restart()) << server.error().toStdString();
    ASSERT_TRUE(runUntil([&] { return recorder.sampleCount() >= whileDown + 4000; }, 15000))
        << logged().join('\n').toStdString();
    auto player = server.play(feed);
    ASSERT_TRUE(runUntil([&] { return player->state() == QProcess::NotRunning; }, 30000));
    runFor(500);
    const Recorder::Stopped stopped = recorder.stop();

    const QStringList lines = logged();
    EXPECT_EQ(downLines(), 1) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.count("Microphone changed, restarting input"), 1) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.count("Input: TestMic, 16000 Hz, 1 ch"), 2) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.count("Input: ?, 0 Hz, 0 ch"), 1) << lines.join('\n').toStdString();
    ASSERT_TRUE(stopped.file);
    const Wav wav = readWav(*stopped.file);
    ASSERT_EQ(wav.info.frames, stopped.count);
    ASSERT_GT(wav.samples.size(), std::size_t(whileDown));
    const std::vector<float> after(wav.samples.begin() + whileDown, wav.samples.end());
    EXPECT_GT(correlation(speech, after), 0.95);
}

// The input hands over its last buffer from inside the stop; the meter's last level is the
// stop's 0, and nothing comes after it.
TEST_F(RecorderCaptureTest, TheLevelEndsAtZeroWithTheStop)
{
    PrivateSoundServer server;
    ASSERT_TRUE(server.isRunning()) << server.error().toStdString();
    QString feed;
    ASSERT_GT(makeSpeech(server.folder(), &feed).size(), 48000u);
    QtMainExecutor main;
    Recorder recorder(Microphone::makeDefault(), main);
    std::mutex mutex;
    std::vector<float> levels;
    recorder.setOnLevel([&](float level) {
        std::lock_guard guard(mutex);
        levels.push_back(level);
    });
    recorder.start();
    auto player = server.play(feed);
    ASSERT_TRUE(runUntil([&] {
        std::lock_guard guard(mutex);
        return !levels.empty() && *std::max_element(levels.begin(), levels.end()) > 0.3f;
    }, 5000));
    recorder.stop();
    std::size_t atStop = 0;
    {
        std::lock_guard guard(mutex);
        atStop = levels.size();
        EXPECT_EQ(levels.back(), 0.0f);
    }
    runFor(200);
    player->kill();
    player->waitForFinished();
    std::lock_guard guard(mutex);
    EXPECT_EQ(levels.size(), atStop);
}

TEST_F(RecorderCaptureTest, WithoutASoundServerThereIsNoMicrophone)
{
    PrivateSoundServer server;
    ASSERT_TRUE(server.isRunning()) << server.error().toStdString();
    QtMainExecutor main;
    {
        auto access = spawn(Recorder::requestMicrophoneAccess(), main);
        ASSERT_TRUE(runUntil([&] { return access.isDone(); }, 5000));
        EXPECT_TRUE(access.result());
    }
    server.stop();
    auto access = spawn(Recorder::requestMicrophoneAccess(), main);
    ASSERT_TRUE(runUntil([&] { return access.isDone(); }, 5000));
    EXPECT_FALSE(access.result());

    // A start that fails keeps no empty file.
    QDir(Paths::recordingsFolder()).removeRecursively();
    Recorder recorder(Microphone::makeDefault(), main);
    EXPECT_THROW(recorder.start(), MicrophoneError);
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_TRUE(QDir(Paths::recordingsFolder()).entryList(QDir::Files).isEmpty());
    EXPECT_TRUE(logged().contains("Input: ?, 0 Hz, 0 ch"));
}

} // namespace
} // namespace korvel
