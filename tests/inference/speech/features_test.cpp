#include "inference/speech/features.h"
#include "inference/speech/parakeet_config.h"
#include "tests/support/speech_fixtures.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace korvel::speech {
namespace {

// The preprocessor of the published models (128 mel bins), with NeMo's defaults for the rest.
const char* realPreprocessor = R"({"sample_rate": 16000, "normalize": "per_feature", "window_size": 0.025,
    "window_stride": 0.01, "window": "hann", "features": 128, "n_fft": 512, "log": true,
    "frame_splicing": 1, "dither": 1e-05, "pad_to": 0, "pad_value": 0.0})";

std::filesystem::path writeConfig(const std::string& preprocessor)
{
    const std::string path = testing::makeTempDir("config").toStdString() + "/config.json";
    std::ofstream(path) << "{\"preprocessor\": " << preprocessor << "}";
    return path;
}

PreprocessorConfig parsePreprocessor(const std::string& preprocessor)
{
    // Only the preprocessor matters here; the rest is the smallest valid model description.
    const std::string config = std::string("{\"preprocessor\": ") + preprocessor + R"(,
      "encoder": {"feat_in": 128, "n_layers": 1, "d_model": 8, "n_heads": 2, "subsampling": "dw_striding",
                  "subsampling_factor": 8, "subsampling_conv_channels": 4, "conv_kernel_size": 3},
      "decoder": {"vocab_size": 1, "prednet": {"pred_hidden": 4, "pred_rnn_layers": 1}},
      "joint": {"vocabulary": ["a"], "jointnet": {"joint_hidden": 4}},
      "decoding": {"model_type": "tdt", "durations": [0, 1]}})";
    return ParakeetConfig::parse(config, "test").preprocessor;
}

std::vector<float> noise(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 0.1f);
    std::vector<float> v(n);
    for (float& x : v)
        x = d(rng);
    return v;
}

// Tolerance: the oracle computes the FFT in float64 and normalises in float64; the runtime
// differs only in float32 rounding of the power spectrum, the mel product's summation order
// and the log. Normalised features are O(1), and measured differences stay below 1e-5; 1e-4
// leaves room for other BLAS kernels while still catching any wrong window, filter or frame
// (those move features by 1e-2 or more).
constexpr float featureTolerance = 1e-4f;

TEST(SpeechFeatures, MatchTheOracleOnSpeechNoiseAndOddLengths)
{
    const auto config = writeConfig(realPreprocessor);
    const FeatureExtractor extractor(parsePreprocessor(realPreprocessor));
    std::vector<std::pair<std::string, std::vector<float>>> inputs = {
        {"speech", testing::espeakSamples("Seven quick brown foxes, and one lazy dog.")},
        {"320 samples", noise(320, 1)},
        {"321 samples", noise(321, 2)},
        {"16123 samples", noise(16123, 3)},
    };
    for (const auto& [name, samples] : inputs) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(samples.empty());
        const auto expected = testing::runFeatureOracle(config, samples);
        const Features got = extractor.compute(samples);
        EXPECT_EQ(got.frames, static_cast<int>(samples.size() / 160));
        EXPECT_EQ(got.frames, expected.featureFrames);
        EXPECT_EQ(got.bins, 128);
        EXPECT_LE(testing::maxAbsDifference(got.values, expected.features), featureTolerance);
        // The filterbank is computed in float64 by both and rounded once: agreement to rounding.
        EXPECT_LE(testing::maxAbsDifference(extractor.filterbank(), expected.filterbank), 1e-6f);
    }
}

// A memo of the recording before lends the frames whose samples are unchanged; whatever it
// holds, the features must be those of the recording alone, to the bit.
TEST(SpeechFeatures, FramesLentByTheRecordingBeforeChangeNothing)
{
    const FeatureExtractor extractor(parsePreprocessor(realPreprocessor));
    const std::vector<float> before = noise(48000, 3);
    const auto grown = [&](std::size_t n) {
        std::vector<float> v = before;
        const std::vector<float> more = noise(n, 4);
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    std::vector<float> changedEarly = before, changedLate = before;
    changedEarly[100] += 0.01f; // inside the second frame: nearly nothing can be lent
    changedLate[40000] = -changedLate[40000];
    const struct {
        const char* name;
        std::vector<float> samples;
    } cases[] = {{"the same", before},
                 {"a quarter second more", grown(4000)},
                 {"one sample more", grown(1)},
                 {"a sample changed early", changedEarly},
                 {"a sample changed late", changedLate},
                 {"shorter", std::vector<float>(before.begin(), before.begin() + 30001)},
                 {"unrelated", noise(20000, 9)},
                 {"too short to give features", std::vector<float>(before.begin(), before.begin() + 300)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogMelMemo memo;
        extractor.compute(before, memo);
        const Features lent = extractor.compute(c.samples, memo);
        const Features alone = extractor.compute(c.samples);
        EXPECT_EQ(lent.frames, alone.frames);
        EXPECT_EQ(lent.values, alone.values);
        // And the memo now holds this recording: the same again is all lent and still the same.
        EXPECT_EQ(extractor.compute(c.samples, memo).values, alone.values);
    }
}

TEST(SpeechFeatures, SilenceGivesZeroFeaturesAndTooShortInputNone)
{
    const FeatureExtractor extractor(parsePreprocessor(realPreprocessor));
    const Features silence = extractor.compute(std::vector<float>(8000, 0.0f));
    ASSERT_EQ(silence.frames, 50);
    for (float v : silence.values)
        ASSERT_EQ(v, 0.0f); // constant log-mel normalises to zero, never NaN
    // Under two frames the spread is undefined: nothing to recognise.
    EXPECT_EQ(extractor.compute(std::vector<float>(319, 0.1f)).frames, 0);
    EXPECT_EQ(extractor.compute({}).frames, 0);
    EXPECT_EQ(extractor.compute(std::vector<float>(320, 0.1f)).frames, 2);
}

} // namespace
} // namespace korvel::speech
