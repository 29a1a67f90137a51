#include "engine/recorder.h"
#include "tests/support/log_lines.h"
#include "tests/support/small_tmpfs.h"
#include "tests/support/standard_wav_reader.h"
#include "tests/support/temp_home.h"
#include "tests/support/wav_file.h"

#include "engine/async/manual_main_executor.h"
#include "engine/debug_log.h"
#include "engine/recording_recovery.h"
#include "platform/audio_converter.h"
#include "platform/paths.h"
#include "platform/sim/sim_microphone.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <sndfile.h>

#include <cmath>
#include <numeric>

#include <sys/stat.h>

namespace korvel {
namespace {

using namespace std::chrono_literals;

std::vector<float> ramp(std::int64_t from, std::int64_t count)
{
    std::vector<float> out(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i)
        out[std::size_t(i)] = float((from + i) % 20000) / 40000.0f;
    return out;
}

std::vector<float> sine(std::size_t frames, double rate, double hz, std::size_t offset = 0, int channels = 1)
{
    std::vector<float> out(frames * std::size_t(channels));
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            out[i * std::size_t(channels) + std::size_t(c)] = float(0.5 * std::sin(2 * M_PI * hz * double(offset + i) / rate));
    return out;
}

using testing::Wav;
using testing::readWav;

void expectClose(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i)
        ASSERT_NEAR(actual[i], expected[i], tolerance) << "at " << i;
}

class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QDir(Paths::recordingsFolder()).removeRecursively();
        QFile::remove(Paths::recordingsFolder()); // a test may have left a plain file there
        log_.restart();
    }

    // Log messages written since the test began, without their times.
    QStringList logged() const { return log_.messages(); }

    int loggedCount(const QString& message) const { return int(logged().count(message)); }

    std::unique_ptr<Recorder> makeRecorder()
    {
        return std::make_unique<Recorder>(microphone, main, [this] { return clock; });
    }

    ManualMainExecutor main;
    std::shared_ptr<SimMicrophone> microphone = std::make_shared<SimMicrophone>();
    QDateTime clock = QDateTime(QDate(2026, 3, 1), QTime(14, 3, 7), Qt::UTC);
    testing::LogLines log_;
};

TEST_F(RecorderTest, StartAndStopGuardsAndTheFileHoldsWhatWasCaptured)
{
    auto recorder = makeRecorder();
    const Recorder::Stopped idle = recorder->stop();
    EXPECT_FALSE(idle.file);
    EXPECT_EQ(idle.count, 0);

    recorder->start();
    recorder->start(); // already recording: nothing happens
    EXPECT_EQ(microphone->startCount(), 1);
    EXPECT_TRUE(recorder->isRecording());
    EXPECT_TRUE(recorder->hasFile());
    EXPECT_EQ(logged(), QStringList{"Input: Sim Microphone, 16000 Hz, 1 ch"});

    const std::vector<float> captured = ramp(0, 10000);
    ASSERT_TRUE(microphone->push(captured, 1, 16000));
    const Recorder::Stopped stopped = recorder->stop();
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_FALSE(microphone->isRunning());
    EXPECT_EQ(stopped.count, 10000);
    ASSERT_TRUE(stopped.file);
    EXPECT_EQ(*stopped.file, Paths::recordingsFolder() + "/2026-03-01T14-03-07Z.wav");

    const Wav wav = readWav(*stopped.file);
    EXPECT_EQ(wav.info.samplerate, 16000);
    EXPECT_EQ(wav.info.channels, 1);
    EXPECT_EQ(wav.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    expectClose(wav.samples, captured, 1.0f / 32000);

    // The samples stay readable after the stop, and a new start begins afresh.
    EXPECT_EQ(recorder->samples(0), captured);
    EXPECT_FALSE(microphone->push(captured, 1, 16000));
    clock = clock.addSecs(1);
    recorder->start();
    EXPECT_TRUE(recorder->samples(0).empty());
    EXPECT_EQ(recorder->sampleCount(), 0);
}

TEST_F(RecorderTest, DiscardKeepsAbsoluteIndices)
{
    auto recorder = makeRecorder();
    recorder->start();
    ASSERT_TRUE(microphone->push(ramp(0, 50000), 1, 16000));

    struct Case {
        std::int64_t before;
        std::int64_t start; // the first held index afterwards
    };
    // Steps of one second or less are not worth it; indices at or before the start change nothing.
    for (const Case& c : {Case{16000, 0}, Case{-5, 0}, Case{16001, 16001}, Case{20000, 16001},
                          Case{32002, 32002}}) {
        recorder->discard(c.before);
        const std::vector<float> held = recorder->samples(0);
        EXPECT_EQ(held, ramp(c.start, 50000 - c.start)) << "discard before " << c.before;
        EXPECT_EQ(recorder->sampleCount(), 50000);
    }

    // Reads go by absolute index whatever was dropped.
    EXPECT_EQ(recorder->samples(40000), ramp(40000, 10000));
    EXPECT_EQ(recorder->samples(32002), ramp(32002, 17998));
    EXPECT_EQ(recorder->samples(100), ramp(32002, 17998)); // before the start: all that is held
    EXPECT_TRUE(recorder->samples(50000).empty());

    // New samples follow on; a drop far past the end empties the buffer when that pays off.
    ASSERT_TRUE(microphone->push(ramp(50000, 1000), 1, 16000));
    EXPECT_EQ(recorder->samples(50500), ramp(50500, 500));
    recorder->discard(1'000'000);
    EXPECT_TRUE(recorder->samples(0).empty());
    EXPECT_EQ(recorder->sampleCount(), 51000);
    ASSERT_TRUE(microphone->push(ramp(51000, 10), 1, 16000));
    EXPECT_EQ(recorder->samples(51005), ramp(51005, 5));

    // The file is not touched by drops from memory.
    const Recorder::Stopped stopped = recorder->stop();
    ASSERT_TRUE(stopped.file);
    EXPECT_EQ(readWav(*stopped.file).samples.size(), 51010u);
}

TEST_F(RecorderTest, WatchdogRestartsASilentInputTwiceThenLeavesIt)
{
    const QString noAudio = "No audio from the microphone after 1.5 s, restarting input";
    auto recorder = makeRecorder();
    microphone->setSilent(true);
    recorder->start();

    main.advance(1499ms);
    EXPECT_EQ(microphone->startCount(), 1);
    main.advance(1ms);
    EXPECT_EQ(loggedCount(noAudio), 1);
    EXPECT_EQ(microphone->startCount(), 2);
    main.advance(1500ms);
    EXPECT_EQ(loggedCount(noAudio), 2);
    EXPECT_EQ(microphone->startCount(), 3);
    main.advance(10s);
    EXPECT_EQ(loggedCount(noAudio), 2);
    EXPECT_EQ(microphone->startCount(), 3);
    EXPECT_EQ(main.pendingTimers(), 0u);
    EXPECT_TRUE(recorder->isRecording());
    EXPECT_EQ(loggedCount("Input: Sim Microphone, 16000 Hz, 1 ch"), 3);

    // The next recording gets its two restarts again.
    recorder->stop();
    recorder->start();
    main.advance(3s);
    EXPECT_EQ(loggedCount(noAudio), 4);
}

TEST_F(RecorderTest, WatchdogLeavesAnInputAloneOnceAudioArrived)
{
    auto recorder = makeRecorder();
    recorder->start();
    ASSERT_TRUE(microphone->push(ramp(0, 4096), 1, 16000));
    main.advance(5s);
    EXPECT_EQ(microphone->startCount(), 1);
    recorder->stop();

    // After a stop the pending check is gone.
    microphone->setSilent(true);
    recorder->start();
    recorder->stop();
    main.advance(5s);
    EXPECT_EQ(loggedCount("No audio from the microphone after 1.5 s, restarting input"), 0);
}

TEST_F(RecorderTest, RestartsShareOneLimitAndAFailedRestartIsLogged)
{
    auto recorder = makeRecorder();
    microphone->setSilent(true);
    recorder->start();
    microphone->changeConfiguration();
    main.drain();
    EXPECT_EQ(loggedCount("Microphone changed, restarting input"), 1);
    EXPECT_EQ(microphone->startCount(), 2);
    main.advance(10s); // one restart left for the watchdog
    EXPECT_EQ(loggedCount("No audio from the microphone after 1.5 s, restarting input"), 1);
    EXPECT_EQ(microphone->startCount(), 3);

    // A restart that fails leaves the recorder recording; the input is tried again, and that
    // attempt takes none of the restarts the watchdog has left.
    microphone->failNextStarts(1, "The device went away.");
    microphone->changeConfiguration();
    main.drain();
    EXPECT_EQ(loggedCount("Couldn't restart input: The device went away."), 1);
    EXPECT_TRUE(recorder->isRecording());
    main.advance(Recorder::inputRetryDelay);
    EXPECT_EQ(microphone->startCount(), 4);
    main.advance(10s); // the limit was reached before the input went down
    EXPECT_EQ(microphone->startCount(), 4);
    EXPECT_EQ(main.pendingTimers(), 0u);

    // A change while stopped does nothing.
    recorder->stop();
    microphone->changeConfiguration();
    main.drain();
    EXPECT_EQ(loggedCount("Microphone changed, restarting input"), 2);
}

// The sound server goes away under a recording and comes back: the input is tried again every
// half second while the recording lasts, each reason it is down is logged once, and what the
// input hears once it is back goes on in the same recording and file.
TEST_F(RecorderTest, AnInputThatCannotRestartIsTriedAgainUntilItIsBack)
{
    const QString noMicrophone = "Couldn't restart input: There is no microphone to record from.";
    const QString busy = "Couldn't restart input: The microphone is busy.";
    auto recorder = makeRecorder();
    recorder->start();
    ASSERT_TRUE(microphone->push(ramp(0, 8000), 1, 16000));

    microphone->setReachable(false);
    microphone->changeConfiguration();
    main.drain();
    EXPECT_EQ(loggedCount("Input: ?, 0 Hz, 0 ch"), 1);
    EXPECT_EQ(loggedCount(noMicrophone), 1);
    main.advance(1s); // two quiet attempts
    EXPECT_EQ(loggedCount("Input: ?, 0 Hz, 0 ch"), 1);
    EXPECT_EQ(loggedCount(noMicrophone), 1);
    EXPECT_FALSE(microphone->isRunning());

    // Back, but still refusing for a moment: a new reason is a new line.
    microphone->setReachable(true);
    microphone->failNextStarts(2, "The microphone is busy.");
    main.advance(1s);
    EXPECT_EQ(loggedCount(busy), 1);
    EXPECT_EQ(microphone->startCount(), 1);
    main.advance(499ms);
    EXPECT_EQ(microphone->startCount(), 1);
    main.advance(1ms);
    EXPECT_EQ(microphone->startCount(), 2);
    EXPECT_EQ(loggedCount("Input: Sim Microphone, 16000 Hz, 1 ch"), 2);
    EXPECT_EQ(loggedCount(noMicrophone), 1);
    EXPECT_EQ(loggedCount(busy), 1);
    EXPECT_EQ(loggedCount("Microphone changed, restarting input"), 1);

    ASSERT_TRUE(microphone->push(ramp(8000, 8000), 1, 16000));
    const Recorder::Stopped stopped = recorder->stop();
    EXPECT_EQ(stopped.count, 16000);
    EXPECT_EQ(recorder->samples(0), ramp(0, 16000));
    ASSERT_TRUE(stopped.file);
    expectClose(readWav(*stopped.file).samples, ramp(0, 16000), 1.0f / 32000);

    // The stop ends the attempts.
    clock = clock.addSecs(1);
    recorder->start();
    microphone->setReachable(false);
    microphone->changeConfiguration();
    main.drain();
    recorder->stop();
    EXPECT_EQ(main.pendingTimers(), 0u);
    microphone->setReachable(true);
    main.advance(5s);
    EXPECT_EQ(microphone->startCount(), 3);
    EXPECT_FALSE(microphone->isRunning());
}

TEST_F(RecorderTest, ConfigurationChangeLeavesNoGapOrDuplicate)
{
    // Same format on both sides: the resampler's state carries over the restart, so the whole
    // is what one conversion of the whole input gives.
    auto recorder = makeRecorder();
    recorder->start();
    const std::size_t buffers = 12;
    std::vector<float> input;
    for (std::size_t b = 0; b < buffers; ++b) {
        if (b == 5) {
            microphone->changeConfiguration();
            main.drain();
            ASSERT_EQ(microphone->startCount(), 2);
        }
        const std::vector<float> buffer = sine(4096, 48000, 440, b * 4096, 2);
        input.insert(input.end(), buffer.begin(), buffer.end());
        ASSERT_TRUE(microphone->push(buffer, 2, 48000));
    }
    const Recorder::Stopped stopped = recorder->stop();
    const std::vector<float> whole = AudioConverter::convert(input.data(), buffers * 4096, 2, 48000);
    EXPECT_EQ(stopped.count, std::int64_t(whole.size()));
    expectClose(recorder->samples(0), whole, 1e-4f);

    // A new format after the change: the old stream is finished first, then the new one follows.
    clock = clock.addSecs(1);
    recorder->start();
    const std::vector<float> before = ramp(0, 8000);
    ASSERT_TRUE(microphone->push(before, 1, 16000));
    microphone->changeConfiguration();
    main.drain();
    const std::vector<float> after = sine(4096 * 3, 44100, 300, 0, 1);
    ASSERT_TRUE(microphone->push(after, 1, 44100));
    const Recorder::Stopped second = recorder->stop();
    std::vector<float> expected = before;
    const std::vector<float> resampled = AudioConverter::convert(after.data(), after.size(), 1, 44100);
    expected.insert(expected.end(), resampled.begin(), resampled.end());
    EXPECT_EQ(second.count, std::int64_t(expected.size()));
    expectClose(recorder->samples(0), expected, 1e-4f);
    ASSERT_TRUE(second.file);
    expectClose(readWav(*second.file).samples, expected, 1.0f / 30000);
}

TEST_F(RecorderTest, LevelIsTheRmsOnASixtyDecibelScale)
{
    struct Case {
        const char* name;
        std::vector<float> samples;
        float level;
    };
    std::vector<float> square(4096);
    for (std::size_t i = 0; i < square.size(); ++i)
        square[i] = (i / 20) % 2 ? 1.0f : -1.0f;
    const std::vector<Case> cases = {
        {"silence", std::vector<float>(4096, 0.0f), 0.0f},
        {"full-scale square", square, 1.0f},
        {"-60 dBFS", std::vector<float>(4096, 0.001f), 0.0f},
        {"-20 dBFS", std::vector<float>(4096, 0.1f), 2.0f / 3.0f},
    };
    auto recorder = makeRecorder();
    std::vector<float> levels;
    recorder->setOnLevel([&levels](float level) { levels.push_back(level); });
    recorder->start();
    for (const Case& c : cases)
        ASSERT_TRUE(microphone->push(c.samples, 1, 16000));
    ASSERT_EQ(levels.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_NEAR(levels[i], cases[i].level, 1e-5) << cases[i].name;
}

TEST_F(RecorderTest, ABufferThatCannotBeConvertedIsSkippedAlone)
{
    auto recorder = makeRecorder();
    int levels = 0;
    recorder->setOnLevel([&levels](float) { ++levels; });
    recorder->start();
    ASSERT_TRUE(microphone->push(ramp(0, 4096), 1, 16000));
    ASSERT_TRUE(microphone->push(ramp(0, 4096), 0, 16000)); // no channels: conversion fails
    ASSERT_TRUE(microphone->push(ramp(4096, 4096), 1, 0));  // no rate
    ASSERT_TRUE(microphone->push(ramp(4096, 4096), 1, 16000));
    EXPECT_EQ(levels, 2);
    const Recorder::Stopped stopped = recorder->stop();
    EXPECT_EQ(stopped.count, 8192);
    EXPECT_EQ(recorder->samples(0), ramp(0, 8192));
    ASSERT_TRUE(stopped.file);
    expectClose(readWav(*stopped.file).samples, ramp(0, 8192), 1.0f / 32000);
}

TEST_F(RecorderTest, WithoutAFileTheRecordingGoesOnInMemory)
{
    // A plain file where the recordings folder should be: nothing can be created in it.
    QDir().mkpath(Paths::logsFolder());
    QFile blocker(Paths::recordingsFolder());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    auto recorder = makeRecorder();
    recorder->start();
    EXPECT_TRUE(recorder->isRecording());
    EXPECT_FALSE(recorder->hasFile());
    EXPECT_EQ(loggedCount("Couldn't open 2026-03-01T14-03-07Z.wav for recording"), 1);
    ASSERT_TRUE(microphone->push(ramp(0, 30000), 1, 16000));
    const Recorder::Stopped stopped = recorder->stop();
    EXPECT_FALSE(stopped.file);
    EXPECT_EQ(stopped.count, 30000);
    EXPECT_EQ(recorder->samples(0), ramp(0, 30000));
    QFile::remove(Paths::recordingsFolder());
}

TEST_F(RecorderTest, AFailedStartLeavesNoFileBehind)
{
    auto recorder = makeRecorder();
    microphone->failNextStarts(1, "The microphone is busy.");
    EXPECT_THROW(recorder->start(), MicrophoneError);
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_FALSE(recorder->hasFile());
    EXPECT_TRUE(QDir(Paths::recordingsFolder()).entryList(QDir::Files).isEmpty());
    EXPECT_EQ(main.pendingTimers(), 0u);
    const Recorder::Stopped stopped = recorder->stop();
    EXPECT_FALSE(stopped.file);

    recorder->start();
    EXPECT_TRUE(recorder->isRecording());
    EXPECT_EQ(recorder->stop().file, Paths::recordingsFolder() + "/2026-03-01T14-03-07Z.wav");
}

TEST_F(RecorderTest, RecordingsOfTheSameSecondGetTheirOwnFilesInTimeOrder)
{
    auto recorder = makeRecorder();
    QStringList names;
    for (int i = 0; i < 3; ++i) {
        recorder->start();
        ASSERT_TRUE(microphone->push(ramp(0, 1000 * (i + 1)), 1, 16000));
        const Recorder::Stopped stopped = recorder->stop();
        ASSERT_TRUE(stopped.file);
        names << QFileInfo(*stopped.file).fileName();
    }
    clock = clock.addSecs(1);
    recorder->start();
    names << QFileInfo(*recorder->stop().file).fileName();

    EXPECT_EQ(names, (QStringList{"2026-03-01T14-03-07Z.wav", "2026-03-01T14-03-07Z_002.wav",
                                  "2026-03-01T14-03-07Z_003.wav", "2026-03-01T14-03-08Z.wav"}));
    QStringList sorted = names;
    sorted.sort();
    EXPECT_EQ(sorted, names);
    // The earlier recordings of that second were not replaced.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(readWav(Paths::recordingsFolder() + '/' + names[i]).samples.size(), std::size_t(1000 * (i + 1)));
}

// Pushes `seconds` of audio in the input's buffer size and waits until the writer has it in the file.
void pushAndWaitForTheFile(SimMicrophone& microphone, const QString& file, double seconds)
{
    const auto total = std::int64_t(seconds * 16000);
    for (std::int64_t at = 0; at < total; at += std::int64_t(Microphone::bufferFrames))
        ASSERT_TRUE(microphone.push(sine(std::size_t(std::min<std::int64_t>(Microphone::bufferFrames, total - at)), 16000, 440, std::size_t(at)), 1, 16000));
    QDeadlineTimer deadline(10000);
    while (QFileInfo(file).size() < 44 + 2 * total && !deadline.hasExpired())
        QThread::msleep(5);
}

mode_t permissions(const QString& path)
{
    struct stat st{};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 0777;
}

// What a killed process leaves is the file as it is on disk mid-recording: a copy of it must be
// a valid WAV file holding all but the last moments, marked as not yet in the history; the stop
// then closes it whole, and the mark stays until the recording is settled (its history entry is
// on the disk). Only the user may read what was said.
TEST_F(RecorderTest, AnOpenRecordingIsAValidWavShortOfHalfASecondAtMostAndOwnerOnly)
{
    auto recorder = makeRecorder();
    recorder->start();
    const QString file = Paths::recordingsFolder() + "/2026-03-01T14-03-07Z.wav";
    EXPECT_EQ(permissions(file), 0600u);
    EXPECT_EQ(permissions(Paths::recordingsFolder()), 0700u);
    EXPECT_TRUE(QFile::exists(RecordingRecovery::markerPath(file)));

    ASSERT_NO_FATAL_FAILURE(pushAndWaitForTheFile(*microphone, file, 3.0));
    const QString killed = testing::makeTempDir("killed") + "/copy.wav";
    ASSERT_TRUE(QFile::copy(file, killed));
    const std::optional<double> readable = testing::standardReaderSeconds(killed);
    ASSERT_TRUE(readable) << "no valid WAV file";
    EXPECT_GE(*readable, 3.0 - double(Recorder::headerInterval + Microphone::bufferFrames) / 16000);
    EXPECT_LE(*readable, 3.0);
    EXPECT_EQ(RecordingRecovery::headerAgrees(killed), std::optional<bool>(*readable == 3.0));

    const Recorder::Stopped stopped = recorder->stop();
    EXPECT_FALSE(stopped.cutShort);
    EXPECT_EQ(stopped.kept, stopped.count);
    EXPECT_EQ(testing::standardReaderSeconds(file), std::optional<double>(3.0));
    EXPECT_TRUE(QFile::exists(RecordingRecovery::markerPath(file)));
    Recorder::settleFile(file);
    EXPECT_FALSE(QFile::exists(RecordingRecovery::markerPath(file)));
    EXPECT_TRUE(QFile::exists(file));
    // The header updates on the way left every sample where it belongs.
    expectClose(readWav(file).samples, sine(48000, 16000, 440), 1.0f / 32000);
}

// The disk fills mid-recording: the file keeps what fitted, with a header that says so, the
// recording goes on in memory, and the cut is told once (log and callback) and at the stop.
TEST_F(RecorderTest, AFullDiskCutsTheFileShortAndSaysSo)
{
    testing::SmallTmpfs disk(Paths::recordingsFolder(), 64 * 1024); // about two seconds of audio
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error().toStdString();
    auto recorder = makeRecorder();
    std::vector<std::pair<QString, std::int64_t>> told;
    recorder->setOnCutShort([&](const QString& reason, std::int64_t kept) { told.emplace_back(reason, kept); });
    recorder->start();
    const QString file = Paths::recordingsFolder() + "/2026-03-01T14-03-07Z.wav";
    for (std::int64_t at = 0; at < 5 * 16000; at += 4000)
        ASSERT_TRUE(microphone->push(sine(4000, 16000, 440, std::size_t(at)), 1, 16000));
    ASSERT_TRUE(main.runUntil([&] { return !told.empty(); })) << "the cut was not told";
    ASSERT_TRUE(microphone->push(sine(4000, 16000, 440, 80000), 1, 16000)); // the disk is still full

    const Recorder::Stopped stopped = recorder->stop();
    main.drain();
    EXPECT_TRUE(stopped.cutShort);
    EXPECT_EQ(stopped.count, 84000);
    EXPECT_EQ(recorder->samples(0).size(), 84000u) << "memory keeps the whole recording";
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, "No space left on device");
    EXPECT_EQ(told[0].second, stopped.kept);
    EXPECT_GT(stopped.kept, 16000);
    EXPECT_LT(stopped.kept, 48000);
    EXPECT_EQ(testing::standardReaderSeconds(file), std::optional<double>(double(stopped.kept) / 16000));
    const QString line = QString::asprintf("Recording 2026-03-01T14-03-07Z.wav cut short after %.1f s: No space left on device",
                                           double(stopped.kept) / 16000);
    EXPECT_EQ(loggedCount(line), 1) << logged().join('\n').toStdString();
    recorder.reset();
}

// Pushes `seconds` of the 440 Hz tone, going on from sample `from`.
void pushTone(SimMicrophone& microphone, std::int64_t from, double seconds)
{
    const auto end = from + std::int64_t(seconds * 16000);
    for (std::int64_t at = from; at < end; at += std::int64_t(Microphone::bufferFrames))
        ASSERT_TRUE(microphone.push(sine(std::size_t(std::min<std::int64_t>(Microphone::bufferFrames, end - at)), 16000, 440,
                                         std::size_t(at)),
                                    1, 16000));
}

bool waitForSize(const QString& file, qint64 size)
{
    QDeadlineTimer deadline(10000);
    while (QFileInfo(file).size() < size && !deadline.hasExpired())
        QThread::msleep(5);
    return QFileInfo(file).size() >= size;
}

QStringList onDisk(const QString& folder) { return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot); }

// The recordings folder removed mid-recording (a clean-up script, the user's rm -r): the file is
// made again in a new owner-only folder, from everything the open file held, and takes the rest
// of the recording; the log says what happened, and the stop's file is a whole recording.
TEST_F(RecorderTest, AFolderRemovedDuringARecordingIsMadeAgainWithEverythingHeard)
{
    auto recorder = makeRecorder();
    recorder->start();
    const QString file = Paths::recordingsFolder() + "/2026-03-01T14-03-07Z.wav";
    ASSERT_NO_FATAL_FAILURE(pushAndWaitForTheFile(*microphone, file, 1.0));
    ASSERT_TRUE(QDir(Paths::recordingsFolder()).removeRecursively());
    ASSERT_NO_FATAL_FAILURE(pushTone(*microphone, 16000, 2.0));
    EXPECT_TRUE(waitForSize(file, 44 + 2 * 16000)) << "not made again while recording";

    const Recorder::Stopped stopped = recorder->stop();
    ASSERT_EQ(stopped.file, std::optional<QString>(file));
    EXPECT_EQ(testing::standardReaderSeconds(file), std::optional<double>(3.0));
    expectClose(readWav(file).samples, sine(48000, 16000, 440), 1.0f / 32000);
    EXPECT_EQ(permissions(Paths::recordingsFolder()), 0700u);
    EXPECT_EQ(permissions(file), 0600u);
    EXPECT_TRUE(QFile::exists(RecordingRecovery::markerPath(file))) << "it still waits for its history entry";
    EXPECT_EQ(loggedCount("The recordings folder or 2026-03-01T14-03-07Z.wav was removed during the recording; made "
                          "2026-03-01T14-03-07Z.wav again from what was recorded"),
              1)
        << logged().join('\n').toStdString();
}

// When the folder cannot be made again (a file stands at its name), the stop says truthfully that
// the recording's file is lost and hands over no file: the samples in memory are all there is.
TEST_F(RecorderTest, AFolderThatCannotBeMadeAgainLosesTheFileAndSaysSo)
{
    auto recorder = makeRecorder();
    recorder->start();
    const QString file = Paths::recordingsFolder() + "/2026-03-01T14-03-07Z.wav";
    ASSERT_NO_FATAL_FAILURE(pushAndWaitForTheFile(*microphone, file, 1.0));
    ASSERT_TRUE(QDir(Paths::recordingsFolder()).removeRecursively());
    {
        QFile blocker(Paths::recordingsFolder());
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    ASSERT_NO_FATAL_FAILURE(pushTone(*microphone, 16000, 1.0));
    const Recorder::Stopped stopped = recorder->stop();
    EXPECT_FALSE(stopped.file);
    EXPECT_FALSE(recorder->hasFile());
    EXPECT_EQ(stopped.count, 32000);
    EXPECT_EQ(recorder->samples(0).size(), 32000u);
    EXPECT_EQ(loggedCount("Lost recording 2026-03-01T14-03-07Z.wav: it was removed during the recording and could not "
                          "be made again"),
              1)
        << logged().join('\n').toStdString();
}

// A withheld recording puts nothing on the disk, not even an empty file or its marker: stopped so,
// it never had a file. Let through, its file holds everything from the first sample on.
TEST_F(RecorderTest, AWithheldRecordingReachesTheDiskOnlyOnceLetThrough)
{
    auto recorder = makeRecorder();
    const QString folder = Paths::recordingsFolder();
    const QString file = folder + "/2026-03-01T14-03-07Z.wav";

    recorder->start(true);
    ASSERT_NO_FATAL_FAILURE(pushTone(*microphone, 0, 1.0));
    EXPECT_TRUE(onDisk(folder).isEmpty()) << onDisk(folder).join(' ').toStdString();
    Recorder::Stopped stopped = recorder->stop();
    EXPECT_FALSE(stopped.file);
    EXPECT_EQ(stopped.count, 16000);
    EXPECT_EQ(recorder->samples(0).size(), 16000u);
    EXPECT_TRUE(onDisk(folder).isEmpty()) << onDisk(folder).join(' ').toStdString();

    recorder->start(true);
    ASSERT_NO_FATAL_FAILURE(pushTone(*microphone, 0, 1.0));
    EXPECT_FALSE(recorder->hasFile());
    EXPECT_TRUE(onDisk(folder).isEmpty());
    recorder->commitFile();
    EXPECT_TRUE(recorder->hasFile());
    EXPECT_TRUE(QFile::exists(RecordingRecovery::markerPath(file)));
    ASSERT_NO_FATAL_FAILURE(pushTone(*microphone, 16000, 1.0));
    stopped = recorder->stop();
    ASSERT_EQ(stopped.file, std::optional<QString>(file));
    EXPECT_EQ(testing::standardReaderSeconds(file), std::optional<double>(2.0));
    expectClose(readWav(file).samples, sine(32000, 16000, 440), 1.0f / 32000);
}

// Something already at the marker's name (a link put there to a file of the user's, or to where
// no file is yet) is replaced, and what it led to is left as it was: no file outside the
// recordings folder is ever written or made.
TEST_F(RecorderTest, ALinkAtTheMarkersNameIsReplacedNeverFollowed)
{
    const QString elsewhere = testing::makeTempDir("elsewhere");
    const QString file = Paths::recordingsFolder() + "/2026-03-01T14-03-07Z.wav";
    for (const bool targetExists : {true, false}) {
        SCOPED_TRACE(targetExists ? "a link to a file" : "a link to no file");
        QDir(Paths::recordingsFolder()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(Paths::recordingsFolder()));
        const QString target = elsewhere + (targetExists ? "/notes.txt" : "/new.txt");
        if (targetExists) {
            QFile notes(target);
            ASSERT_TRUE(notes.open(QIODevice::WriteOnly | QIODevice::Truncate));
            notes.write("the user's notes\n");
        }
        const QString marker = RecordingRecovery::markerPath(file);
        ASSERT_TRUE(QFile::link(target, marker));
        log_.restart();

        auto recorder = makeRecorder();
        recorder->start();
        if (targetExists) {
            QFile notes(target);
            ASSERT_TRUE(notes.open(QIODevice::ReadOnly));
            EXPECT_EQ(notes.readAll(), "the user's notes\n");
        } else {
            EXPECT_FALSE(QFileInfo::exists(target)) << "a file was made outside the recordings folder";
        }
        const QFileInfo made(marker);
        EXPECT_FALSE(made.isSymLink());
        EXPECT_TRUE(made.isFile());
        EXPECT_EQ(permissions(marker), 0600u);
        EXPECT_EQ(loggedCount("Replaced the link at " + marker + " with a recording marker; the link was not followed"), 1)
            << logged().join('\n').toStdString();
        recorder->stop();
    }
}

TEST_F(RecorderTest, MicrophoneAccessIsAReachableDevice)
{
    for (bool reachable : {true, false}) {
        microphone->setReachable(reachable);
        auto handle = spawn(Recorder::requestMicrophoneAccess(microphone), main);
        ASSERT_TRUE(main.runUntil([&] { return handle.isDone(); }));
        EXPECT_EQ(handle.result(), reachable);
    }
}

} // namespace
} // namespace korvel
