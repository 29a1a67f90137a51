/*
 * Tests the speech gate, which splits growing 16 kHz audio into 4096-sample chunks (0.256 s each)
 * and scores each chunk with a voice activity detector. The detector's recurrent state is carried
 * from chunk to chunk. A scripted detector and an indexed sample source show which chunks are
 * read, in what order and with which state, and that a failure stops an update so the next update
 * retries the same chunk. Queries take seconds, widen the range by 0.25 s on each side and map it
 * to chunks. Anything past the analysed chunks counts as speech with peak 1. Probabilities of 0.5
 * or more are speech, and NaN is not. A real-detector fixture checks the same behaviour on
 * synthesised speech and the loading errors for missing or damaged weights.
 */
#include "engine/speech_gate.h"
#include "tests/support/run_blocking.h"
#include "tests/support/scripted_voice_activity_detector.h"
#include "tests/support/spoken_audio.h"
#include "tests/support/temp_home.h"

#include "platform/paths.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <cmath>
#include <limits>

namespace korvel {
namespace {

using testing::runBlocking;
using testing::ScriptedVoiceActivityDetector;

// Every fixture takes the same detector object; runBlocking waits for the asynchronous creation.
std::shared_ptr<SpeechGate> makeGate(std::shared_ptr<VoiceActivityDetector> detector)
{
    return runBlocking(SpeechGate::create([detector] { return detector; }));
}

// A source that holds `held` samples, each equal to its own index, and records what was asked.
struct Source {
    std::int64_t held = 0;
    std::vector<std::int64_t> asked;
    // Each sample equals its own index, so the first sample a detector call sees shows which
    // offset it was read from.
    AudioFrom reader()
    {
        return [this](std::int64_t from) {
            asked.push_back(from);
            std::vector<float> samples;
            // Returns samples from `from` up to `held` only, so a source can hold less than the
            // total the gate was told about.
            for (std::int64_t i = from; i < held; ++i)
                samples.push_back(float(i));
            return samples;
        };
    }
};

struct Fixture {
    std::shared_ptr<ScriptedVoiceActivityDetector> detector;
    std::shared_ptr<SpeechGate> gate;
    // Each update consumes scripted probabilities in order, one per analysed chunk.
    explicit Fixture(std::vector<float> probabilities)
        : detector(ScriptedVoiceActivityDetector::returning(std::move(probabilities))), gate(makeGate(detector))
    {
    }
    // Analyses exactly as many chunks as there are probabilities.
    void analyse(std::size_t chunks) { runBlocking(gate->update(std::vector<float>(chunks * 4096, 0.0f))); }
    std::vector<float> probabilities() { return runBlocking(gate->probabilities()); }
};

// With no chunks analysed, any range, even a negative one, lies past the analysed audio. So it
// counts as speech with peak 1 and no silence at the end. Creating the gate took one fresh
// detector state.
TEST(SpeechGate, WithNothingAnalysedEveryStretchCountsAsSpeech)
{
    Fixture f({});
    EXPECT_TRUE(runBlocking(f.gate->hasSpeech(0, 1)));
    EXPECT_TRUE(runBlocking(f.gate->hasSpeech(-3, -2)));
    EXPECT_EQ(runBlocking(f.gate->peak(0, 1)), 1.0f);
    EXPECT_EQ(runBlocking(f.gate->silenceAtEnd()), 0.0);
    EXPECT_EQ(f.detector->freshStates(), 1);
}

TEST(SpeechGate, UpdateAnalysesOnlyNewWholeChunks)
{
    struct Case {
        const char* name;
        std::int64_t analysedBefore; // whole chunks
        std::int64_t total;
        std::int64_t held; // what the source holds when asked
        std::size_t chunksAfter;
        bool asked;
    };
    // The gate reads only from its first unanalysed sample and analyses only whole 4096-sample
    // chunks. A total that adds no whole chunk doesn't read the source at all. Once the source is
    // read, every whole chunk it returns is analysed, more or fewer than the total says.
    const Case cases[] = {
        {"4095 new samples", 0, 4095, 4095, 0, false},
        {"4096 new samples", 0, 4096, 4096, 1, true},
        {"4095 new after two chunks", 2, 2 * 4096 + 4095, 3 * 4096, 2, false},
        {"4096 new after two chunks", 2, 3 * 4096, 3 * 4096, 3, true},
        {"source already holds more", 0, 4096, 3 * 4096 + 100, 3, true},
        {"source holds less than total", 1, 3 * 4096, 4096 + 4095, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(std::vector<float>(10, 0.7f));
        Source source;
        // The first update sets up analysedBefore chunks, and clearing `asked` afterwards leaves
        // only the reads made by the second update.
        source.held = c.analysedBefore * 4096;
        runBlocking(f.gate->update(source.held, source.reader()));
        ASSERT_EQ(f.probabilities().size(), std::size_t(c.analysedBefore));
        source.asked.clear();
        source.held = c.held;
        runBlocking(f.gate->update(c.total, source.reader()));
        EXPECT_EQ(f.probabilities().size(), c.chunksAfter);
        if (c.asked)
            EXPECT_EQ(source.asked, std::vector<std::int64_t>{c.analysedBefore * 4096});
        else
            EXPECT_TRUE(source.asked.empty());
    }
}

TEST(SpeechGate, ChunksAreAnalysedOnceInOrderWithTheStateCarried)
{
    // Two updates, the first ending ten samples into chunk 2, must still give four chunks scored
    // once each and in order.
    Fixture f({0.1f, 0.2f, 0.3f, 0.4f});
    Source source;
    source.held = 2 * 4096 + 10;
    runBlocking(f.gate->update(source.held, source.reader()));
    source.held = 4 * 4096;
    runBlocking(f.gate->update(source.held, source.reader()));
    EXPECT_EQ(f.probabilities(), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
    const auto calls = f.detector->calls();
    ASSERT_EQ(calls.size(), 4u);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(calls[k].index, k);                    // the state from chunk k-1 came back
        EXPECT_EQ(calls[k].firstSample, float(4096 * k)); // chunk k starts at sample 4096 k
        EXPECT_EQ(calls[k].length, 4096u);
    }
}

TEST(SpeechGate, ADetectorFailureEndsTheUpdateAndTheNextOneRetriesTheChunk)
{
    // The detector fails once, on chunk 1: the first update keeps chunk 0's score and stops. The
    // second update reads again from 4096 and finishes chunks 1 and 2. That makes four detector
    // calls in all.
    Fixture f({0.1f, 0.9f, 0.3f});
    f.detector->failOnceAt(1);
    Source source;
    source.held = 3 * 4096;
    runBlocking(f.gate->update(source.held, source.reader()));
    EXPECT_EQ(f.probabilities(), std::vector<float>{0.1f});
    runBlocking(f.gate->update(source.held, source.reader()));
    EXPECT_EQ(f.probabilities(), (std::vector<float>{0.1f, 0.9f, 0.3f}));
    EXPECT_EQ(source.asked, (std::vector<std::int64_t>{0, 4096}));
    const auto calls = f.detector->calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1].index, 1);
    // The retry is given the state left by chunk 0, not a state changed by the failed call.
    EXPECT_EQ(calls[2].index, 1); // same state as the failed attempt
    EXPECT_EQ(calls[2].firstSample, 4096.0f);
}

TEST(SpeechGate, ResetStartsAgainAtChunkZeroWithAFreshState)
{
    // After reset, analysis restarts at sample 0 with a second fresh state. The scripted detector
    // reports it as stream 2.
    Fixture f({0.9f, 0.9f});
    f.analyse(2);
    runBlocking(f.gate->reset());
    EXPECT_TRUE(f.probabilities().empty());
    EXPECT_EQ(runBlocking(f.gate->silenceAtEnd()), 0.0);
    Source source;
    source.held = 4096;
    runBlocking(f.gate->update(source.held, source.reader()));
    EXPECT_EQ(source.asked, std::vector<std::int64_t>{0});
    const auto calls = f.detector->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].index, 0);
    EXPECT_EQ(calls[2].stream, 2);
    EXPECT_EQ(f.detector->freshStates(), 2);
}

TEST(SpeechGate, SilenceAtEnd)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> probabilities;
        double silence;
    };
    // Silence is counted in whole trailing chunks below 0.5. For example, 0.2 and 0.1 after 0.9
    // give 2 × 0.256 = 0.512. An exact 0.5 is speech, so 0.4999 after it gives one chunk, and a
    // trailing NaN counts as silence.
    const Case cases[] = {
        {{0.9f, 0.2f, 0.1f}, 0.512}, {{0.2f, 0.1f}, 0.512}, {{0.1f, 0.9f}, 0.0},
        {{0.9f, 0.5f}, 0.0},         {{0.5f, 0.4999f}, 0.256}, {{0.9f, nan}, 0.256},
        {{}, 0.0},
    };
    for (const Case& c : cases) {
        Fixture f(c.probabilities);
        f.analyse(c.probabilities.size());
        EXPECT_DOUBLE_EQ(runBlocking(f.gate->silenceAtEnd()), c.silence) << ::testing::PrintToString(c.probabilities);
    }
}

TEST(SpeechGate, StretchesAreWidenedByAQuarterSecondAndCutToTheAnalysedChunks)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Chunks 0..5 cover 0 to 1.536 s.
    Fixture f({0.2f, 0.1f, 0.3f, 0.5f, 0.4f, nan});
    f.analyse(6);
    struct Case {
        double from, to;
        bool speech;
        float peak;
    };
    // Each second is 16000 samples. The start is widened down by 4000 samples and the end up by
    // 4000, then both are divided by 4096 with truncation. For example, 1.00..1.20 gives
    // 12000/4096 = chunk 2 and 23200/4096 = chunk 5. The end is cut to the last analysed chunk.
    const Case cases[] = {
        {1.00, 1.20, true, 0.5f},  // 12000..23200 samples: chunks 2 through 5
        {0.00, 0.10, false, 0.2f}, // -4000 truncates to chunk 0; 5600 is chunk 1
        {0.27, 0.30, false, 0.3f}, // 320..8800 samples: chunks 0 through 2
        {0.80, 0.85, true, 0.5f},  // 8800..17600 samples: chunks 2 through 4, with exactly 0.5
        {1.78, 1.90, false, 0.0f}, // 24480 samples is chunk 5, still analysed (NaN is not speech)
        {1.80, 1.90, true, 1.0f},  // 24800 samples is chunk 6: past the analysed audio
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.from << ".." << c.to);
        EXPECT_EQ(runBlocking(f.gate->hasSpeech(c.from, c.to)), c.speech);
        EXPECT_EQ(runBlocking(f.gate->peak(c.from, c.to)), c.peak);
    }
}

TEST(SpeechGate, CreationPassesTheDetectorsErrorOn)
{
    // A detector factory that throws, to show that create passes the same exception through.
    const auto failing = [] () -> std::shared_ptr<VoiceActivityDetector> { throw std::runtime_error("no detector"); };
    try {
        runBlocking(SpeechGate::create(failing));
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "no detector");
    }
}

// The real detector, from the weights the set-up installs.
class RealSpeechGate : public ::testing::Test {
protected:
    static std::shared_ptr<VoiceActivityDetector> detector()
    {
        // Loads the weights from the path the test setup installed.
        return VoiceActivityDetector::fromFile(testing::voiceActivityWeightsPath().toStdString());
    }
};

TEST_F(RealSpeechGate, FindsTheSpokenStretchAndTheSilenceAfterIt)
{
    auto gate = runBlocking(SpeechGate::create(&RealSpeechGate::detector));
    // 8000 samples is half a second at 16 kHz.
    std::vector<float> audio(8000, 0.0f); // half a second of silence first
    const auto speech = testing::spokenAudio("Meet me at the station at nine tomorrow morning.");
    audio.insert(audio.end(), speech.begin(), speech.end());
    const double speechEnd = double(audio.size()) / 16000;
    audio.insert(audio.end(), 32000, 0.0f); // two seconds of silence

    // Fed the way the live loop feeds it: the recording grows by a quarter second per pass.
    for (std::size_t total = 4000; total < audio.size() + 4000; total += 4000) {
        const std::size_t held = std::min(total, audio.size());
        runBlocking(gate->update(std::int64_t(held), [&](std::int64_t from) {
            // The source returns only from `from` to the current end, so the gate sees the same
            // partial data a growing recording would give.
            return std::vector<float>(audio.begin() + from, audio.begin() + std::int64_t(held));
        }));
    }
    const auto probabilities = runBlocking(gate->probabilities());
    // Only whole chunks are scored; the samples left over at the end are never analysed.
    EXPECT_EQ(probabilities.size(), audio.size() / 4096);

    // Two seconds of trailing silence, counted in whole 0.256 s chunks, must measure at least 1.7
    // s.
    EXPECT_GE(runBlocking(gate->silenceAtEnd()), 1.7);
    EXPECT_TRUE(runBlocking(gate->hasSpeech(0.6, speechEnd - 0.2)));
    EXPECT_TRUE(runBlocking(gate->hasSpeech(1.2, 1.5)));
    EXPECT_GE(runBlocking(gate->peak(0.6, speechEnd)), 0.9f);
    // A phantom word in the silence at the end is not speech.
    EXPECT_FALSE(runBlocking(gate->hasSpeech(speechEnd + 1.0, speechEnd + 1.3)));
    // The first 0.1 s, widened, stays within the half second of leading silence, so it has no
    // speech.
    EXPECT_FALSE(runBlocking(gate->hasSpeech(0.0, 0.1)));

    // Whole-array updates after a reset give the same analysis.
    runBlocking(gate->reset());
    // The one-call overload, given the whole array, must give probabilities identical to the
    // incremental feed.
    runBlocking(gate->update(audio));
    EXPECT_EQ(runBlocking(gate->probabilities()), probabilities);
}

TEST_F(RealSpeechGate, LoadsFromKorvelsDataFolderAndFailsClearlyWithoutIt)
{
    // Without a path, create loads this file from the support folder. Removing it first makes sure
    // the missing-file error appears.
    const QString installed = Paths::supportFolder() + "/silero_vad_16k_op15.onnx";
    QFile::remove(installed);
    try {
        runBlocking(SpeechGate::create());
        FAIL() << "created without weights";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("is missing"), std::string::npos) << error.what();
        // The error names the install script, so the user is told how to get the file.
        EXPECT_NE(std::string(error.what()).find("install-data.sh"), std::string::npos) << error.what();
    }

    QDir().mkpath(Paths::supportFolder());
    {
        QFile corrupt(installed);
        ASSERT_TRUE(corrupt.open(QIODevice::WriteOnly));
        QFile real(testing::voiceActivityWeightsPath());
        ASSERT_TRUE(real.open(QIODevice::ReadOnly));
        // The first 600000 bytes of the real weights: a file that exists but fails to load. The
        // error must name its path.
        corrupt.write(real.read(600000)); // cut short
    }
    try {
        runBlocking(SpeechGate::create());
        FAIL() << "created from a damaged file";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("cannot be loaded"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find(installed.toStdString()), std::string::npos) << error.what();
    }

    QFile::remove(installed);
    ASSERT_TRUE(QFile::copy(testing::voiceActivityWeightsPath(), installed));
    auto gate = runBlocking(SpeechGate::create());
    // One chunk of digital silence must score below the 0.5 speech threshold.
    runBlocking(gate->update(std::vector<float>(4096, 0.0f)));
    const auto probabilities = runBlocking(gate->probabilities());
    ASSERT_EQ(probabilities.size(), 1u);
    EXPECT_LT(probabilities[0], 0.5f);
    QFile::remove(installed);
}

} // namespace
} // namespace korvel
