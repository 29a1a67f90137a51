#include "inference/speech/encoder.h"
#include "inference/speech/features.h"
#include "inference/speech/parakeet_model.h"
#include "inference/speech/parakeet_recognizer.h"
#include "inference/speech/speech_error.h"
#include "inference/speech/tdt_decoder.h"
#include "tests/support/speech_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <thread>

namespace korvel::speech {
namespace {

// Tolerances against the numpy oracle.
// - Features: float32 everywhere except the oracle's float64 FFT and statistics; normalised
//   features are O(1) and differ by ~1e-6.
// - Encoder: the same float32 products summed in a different order (BLAS blocking against
//   numpy's), through every layer; outputs are layer-normed, O(1), and differ by ~1e-6. 1e-4
//   absolute is far below what any wrong index, sign or missing term gives (>1e-2).
// - Tokens: decided by argmax; the oracle reports the smallest best-to-second logit margin of
//   the run, and a fixture only counts when that margin is far above the logit error
//   (asserted > 1e-3), so identical token lists are the right expectation.
// - Word times: frames times 0.08 s on both sides, so equal up to double rounding.
constexpr float featureTolerance = 1e-4f;
constexpr float encoderTolerance = 1e-4f;

struct Case {
    std::string variant;
    int seed;
    std::string dtype;
    bool packed; // the own kernel (where the CPU has AVX-512) or BLAS for every product
};

// Seeds whose random joints give varied paths on speech: several pieces, word starts and
// continuations, punctuation, zero durations and runs that reach max_symbols on one frame.
const Case cases[] = {{"v2", 6, "F32", true},  {"v3", 0, "F32", true},  {"v2", 6, "F32", false},
                      {"v3", 0, "F32", false}, {"v2", 6, "BF16", true}, {"v3", 0, "F16", true}};

class SpeechRecognizerOracle : public ::testing::TestWithParam<Case> {};

TEST_P(SpeechRecognizerOracle, MatchesOnSpeechAndSilence)
{
    const Case& c = GetParam();
    const std::vector<float> speech = testing::espeakSamples("The cat sat on the mat, and the dog barked twice.");
    ASSERT_GT(speech.size(), 16000u);
    const std::vector<std::pair<std::string, std::vector<float>>> inputs = {
        {"speech", speech}, {"silence", std::vector<float>(16000, 0.0f)}};
    const auto dir = testing::makeTinyParakeet(c.variant, c.seed, c.dtype);
    const auto model = ParakeetModel::load(dir, {.packWeights = c.packed});
    for (const auto& [name, samples] : inputs) {
        SCOPED_TRACE(name);
        const auto expected = testing::runParakeetOracle(dir, samples);
        ASSERT_GT(expected.minMargin, 1e-3) << "fixture too close to a tie to compare decisions";

        const Features features = FeatureExtractor(model->config().preprocessor).compute(samples);
        ASSERT_EQ(features.frames, expected.featureFrames);
        EXPECT_LE(testing::maxAbsDifference(features.values, expected.features), featureTolerance);

        const EncoderOutput encoded = encode(*model, features);
        ASSERT_EQ(encoded.frames, expected.encoderFrames);
        ASSERT_EQ(encoded.dim, expected.encoderDim);
        EXPECT_LE(testing::maxAbsDifference(encoded.values, expected.encoder), encoderTolerance);

        const Transcript transcript = recognize(*model, samples);
        ASSERT_EQ(transcript.tokens.size(), expected.tokens.size());
        for (std::size_t i = 0; i < expected.tokens.size(); ++i) {
            EXPECT_EQ(transcript.tokens[i].id, expected.tokens[i].id) << "token " << i;
            EXPECT_EQ(transcript.tokens[i].frame, expected.tokens[i].frame) << "token " << i;
            EXPECT_EQ(transcript.tokens[i].duration, expected.tokens[i].duration) << "token " << i;
        }
        EXPECT_EQ(transcript.text, expected.text);
        const auto words = wordTimings(*model, transcript.tokens);
        ASSERT_EQ(words.size(), expected.words.size());
        for (std::size_t i = 0; i < words.size(); ++i) {
            EXPECT_EQ(words[i].word, expected.words[i].word);
            EXPECT_NEAR(words[i].start, expected.words[i].start, 1e-9);
            EXPECT_NEAR(words[i].end, expected.words[i].end, 1e-9);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(TinyModels, SpeechRecognizerOracle, ::testing::ValuesIn(cases),
                         [](const auto& info) {
                             return info.param.variant + "_seed" + std::to_string(info.param.seed) + "_" + info.param.dtype
                                    + (info.param.packed ? "_packed" : "_blas");
                         });

// Every kernel path against the FP32 oracle on speech: the same tokens, and the encoder's
// output within the path's tolerance. The FP32 kernels only sum in another order. BF16 rounds
// every product's inputs to 8 bits of mantissa (relative 2^-9), which through the layers and
// their norms leaves ~2e-2 on O(1) outputs and moves logits by a few 1e-2: its decisions can
// only be compared on fixtures whose every best-to-second margin is far above that (> 0.1;
// random tiny joints have margins down to 1e-4). Seeds 13 and 20 are such fixtures.
TEST(SpeechRecognizer, EveryKernelPathAgreesWithTheOracle)
{
    struct Path {
        const char* name;
        bool packed;
        std::optional<PackedLayout> layout;
        float encoderTolerance, marginNeeded;
    };
    const Path paths[] = {{"blas", false, std::nullopt, 1e-4f, 1e-3f},
                          {"avx512", true, PackedLayout::fp32Avx512, 1e-4f, 1e-3f},
                          {"avx2", true, PackedLayout::fp32Avx2, 1e-4f, 1e-3f},
                          {"bf16", true, PackedLayout::bf16Avx512, 5e-2f, 0.1f},
                          {"amx", true, PackedLayout::bf16Amx, 5e-2f, 0.1f}};
    struct Fixture {
        std::string variant;
        int seed;
    };
    const Fixture fixtures[] = {{"v2", 6}, {"v3", 0}, {"v2", 13}, {"v3", 20}};
    const std::vector<float> speech = testing::espeakSamples("The cat sat on the mat, and the dog barked twice.");
    std::map<std::string, int> comparedPerPath;
    for (const Fixture& f : fixtures) {
        const auto dir = testing::makeTinyParakeet(f.variant, f.seed);
        const auto expected = testing::runParakeetOracle(dir, speech);
        ASSERT_GT(expected.tokens.size(), 20u) << "a fixture must decide something";
        for (const Path& p : paths) {
            SCOPED_TRACE(f.variant + " seed " + std::to_string(f.seed) + " " + p.name);
            if ((p.layout && !cpuRuns(*p.layout)) || expected.minMargin <= p.marginNeeded)
                continue; // not on this processor, or decisions too close for this path
            ++comparedPerPath[p.name];
            const auto model = ParakeetModel::load(dir, {.packWeights = p.packed, .layout = p.layout});
            const EncoderOutput encoded = encode(*model, FeatureExtractor(model->config().preprocessor).compute(speech));
            ASSERT_EQ(encoded.frames, expected.encoderFrames);
            EXPECT_LE(testing::maxAbsDifference(encoded.values, expected.encoder), p.encoderTolerance);
            const Transcript transcript = recognize(*model, speech);
            ASSERT_EQ(transcript.tokens.size(), expected.tokens.size());
            for (std::size_t i = 0; i < expected.tokens.size(); ++i) {
                EXPECT_EQ(transcript.tokens[i].id, expected.tokens[i].id) << "token " << i;
                EXPECT_EQ(transcript.tokens[i].frame, expected.tokens[i].frame) << "token " << i;
                EXPECT_EQ(transcript.tokens[i].duration, expected.tokens[i].duration) << "token " << i;
            }
            EXPECT_EQ(transcript.text, expected.text);
        }
    }
    for (const Path& p : paths) {
        if (!p.layout || cpuRuns(*p.layout)) {
            EXPECT_GE(comparedPerPath[p.name], 2) << p.name << " was compared on too few fixtures";
        }
    }
}

TEST(SpeechRecognizer, FixturesExerciseTheDecodingRules)
{
    // Guards the fixtures above: if a change of the maker made them trivial, the comparison
    // would no longer test zero durations, max_symbols or word building.
    const auto dir = testing::makeTinyParakeet("v2", 6);
    const auto model = ParakeetModel::load(dir);
    const auto t = recognize(*model, testing::espeakSamples("The cat sat on the mat, and the dog barked twice."));
    int zeroDurations = 0, longestRun = 0, run = 0;
    for (std::size_t i = 0; i < t.tokens.size(); ++i) {
        zeroDurations += t.tokens[i].duration == 0;
        run = i > 0 && t.tokens[i].frame == t.tokens[i - 1].frame ? run + 1 : 1;
        longestRun = std::max(longestRun, run);
    }
    EXPECT_GT(zeroDurations, 0);
    EXPECT_EQ(longestRun, model->config().maxSymbols); // then the decoder must move on
    EXPECT_GT(wordTimings(*model, t.tokens).size(), 3u);
}

TEST(SpeechRecognizer, EveryCallIsIndependentOfTheOnesBefore)
{
    const auto model = ParakeetModel::load(testing::makeTinyParakeet("v3", 0));
    const auto a = testing::espeakSamples("Hello there.");
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    std::vector<float> b(24000);
    for (float& x : b)
        x = noise(rng);
    const Transcript first = recognize(*model, a);
    recognize(*model, b);
    const Transcript again = recognize(*model, a);
    ASSERT_EQ(first.tokens.size(), again.tokens.size());
    for (std::size_t i = 0; i < first.tokens.size(); ++i)
        EXPECT_EQ(first.tokens[i].id, again.tokens[i].id);
    EXPECT_EQ(first.text, again.text);
}

// The encoder keeps its buffers between calls: a longer input before must leave nothing behind
// in a shorter one's output, on either kernel path.
TEST(SpeechEncoder, OutputDoesNotDependOnLongerInputsBefore)
{
    const auto dir = testing::makeTinyParakeet("v2", 6);
    const std::vector<float> shortSpeech = testing::espeakSamples("Hello there.");
    const std::vector<float> longSpeech =
        testing::espeakSamples("The cat sat on the mat, and the dog barked twice at the postman.");
    ASSERT_GT(longSpeech.size(), 2 * shortSpeech.size());
    for (const bool packed : {true, false}) {
        SCOPED_TRACE(packed ? "packed" : "blas");
        const auto model = ParakeetModel::load(dir, {.packWeights = packed});
        const FeatureExtractor extractor(model->config().preprocessor);
        const Features shortFeatures = extractor.compute(shortSpeech);
        const EncoderOutput first = encode(*model, shortFeatures);
        const EncoderOutput longer = encode(*model, extractor.compute(longSpeech));
        ASSERT_GT(longer.frames, first.frames);
        const EncoderOutput again = encode(*model, shortFeatures);
        ASSERT_EQ(again.frames, first.frames);
        EXPECT_EQ(again.values, first.values);
    }
}

// The same on every kernel path, with the paths and lengths interleaved: the attention's packed
// keys and values, its BF16 rows and the positional table are kept between calls and must be
// refilled for each. A fresh thread (nothing kept) gives the reference.
TEST(SpeechEncoder, EveryKernelPathKeepsNothingOfTheCallsBefore)
{
    const auto dir = testing::makeTinyParakeet("v2", 6);
    const FeatureExtractor extractor(ParakeetModel::load(dir, {.packWeights = false})->config().preprocessor);
    const Features shortFeatures = extractor.compute(testing::espeakSamples("Hello there."));
    const Features longFeatures =
        extractor.compute(testing::espeakSamples("The cat sat on the mat, and the dog barked twice at the postman."));
    std::vector<std::shared_ptr<const ParakeetModel>> models;
    for (const PackedLayout layout : {PackedLayout::bf16Avx512, PackedLayout::fp32Avx512, PackedLayout::fp32Avx2})
        if (cpuRuns(layout))
            models.push_back(ParakeetModel::load(dir, {.layout = layout, .packCache = {}}));
    for (const auto& model : models) {
        SCOPED_TRACE(model->weights().layers[0].q.packed.layoutName());
        EncoderOutput fresh;
        std::thread([&] { fresh = encode(*model, shortFeatures); }).join();
        for (const auto& other : models)
            encode(*other, longFeatures);
        const EncoderOutput again = encode(*model, shortFeatures);
        ASSERT_EQ(again.frames, fresh.frames);
        EXPECT_EQ(again.values, fresh.values);
    }
}

// The attention's position terms are kept with the model for the longest input so far and
// served to shorter ones from the middle of that table; an input longer than the table makes
// it grow. Either way the output must be the very values a fresh model gives (the oracle tests
// check those values themselves).
TEST(SpeechEncoder, PositionTermsKeptFromOtherLengthsChangeNoOutput)
{
    const auto dir = testing::makeTinyParakeet("v3", 0);
    const std::vector<float> speech = testing::espeakSamples("The cat sat on the mat, and the dog barked twice.");
    // Past 128 encoder frames (10.24 s), where the kept table is regrown.
    std::vector<float> longAudio;
    while (longAudio.size() < 11u * 16000u)
        longAudio.insert(longAudio.end(), speech.begin(), speech.end());
    const std::vector<float> shortAudio(speech.begin(), speech.begin() + speech.size() / 3);
    for (const PackedLayout layout :
         {PackedLayout::bf16Avx512, PackedLayout::bf16Amx, PackedLayout::fp32Avx512, PackedLayout::fp32Avx2}) {
        if (!cpuRuns(layout))
            continue;
        SCOPED_TRACE(layoutName(layout));
        const auto load = [&] { return ParakeetModel::load(dir, {.layout = layout, .packCache = {}}); };
        const FeatureExtractor extractor(load()->config().preprocessor);
        const Features shortFeatures = extractor.compute(shortAudio), longFeatures = extractor.compute(longAudio);
        const EncoderOutput shortAlone = encode(*load(), shortFeatures), longAlone = encode(*load(), longFeatures);
        ASSERT_GT(longAlone.frames, 128);

        const auto model = load();
        const EncoderOutput shortFirst = encode(*model, shortFeatures);
        const EncoderOutput longAfterShort = encode(*model, longFeatures); // the table grows
        const EncoderOutput shortAfterLong = encode(*model, shortFeatures); // served from its middle
        EXPECT_EQ(shortFirst.values, shortAlone.values);
        EXPECT_EQ(longAfterShort.values, longAlone.values);
        EXPECT_EQ(shortAfterLong.values, shortAlone.values);
    }
}

TEST(SpeechRecognizer, SamplesThatAreNotNumbersAreAnError)
{
    const auto model = ParakeetModel::load(testing::makeTinyParakeet("v2", 6));
    for (float bad : {NAN, INFINITY, -INFINITY}) {
        std::vector<float> samples(16000, 0.1f);
        samples[8000] = bad;
        EXPECT_THROW(recognize(*model, samples), SpeechError);
    }
}

TEST(SpeechRecognizer, TooShortInputGivesAnEmptyTranscript)
{
    const auto model = ParakeetModel::load(testing::makeTinyParakeet("v2", 6));
    for (std::size_t n : {0u, 1u, 319u}) {
        const Transcript t = recognize(*model, std::vector<float>(n, 0.3f));
        EXPECT_TRUE(t.text.empty());
        EXPECT_TRUE(t.tokens.empty());
        EXPECT_TRUE(wordTimings(*model, t.tokens).empty());
    }
}

TEST(SpeechEncoder, FrameCountsFollowTheStrideTwoStages)
{
    EXPECT_EQ(encoderFrames(1100, 3), 138);
    EXPECT_EQ(encoderFrames(200, 3), 25);
    EXPECT_EQ(encoderFrames(100, 3), 13);
    EXPECT_EQ(encoderFrames(2, 3), 1);
}

} // namespace
} // namespace korvel::speech
