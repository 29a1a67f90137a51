// The platform's speech recognizer over the transducer runtime, on a tiny model.
#include "platform/speech_recognizer.h"
#include "tests/support/speech_fixtures.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Runs a whole transcription on a tiny model, then checks that token times sit on whole frames,
// stay ordered and within the audio, and that the words built from them rejoin into the
// transcript.
TEST(DefaultSpeechRecognizer, TranscribesWithTokenTimingsOnTheEncoderFrameGrid)
{
    const auto recognizer = SpeechRecognizer::makeDefault();
    // The second argument of load is the model version, matching the v2 variant of the tiny model.
    const auto models = recognizer->load(testing::makeTinyParakeet("v2", 6), 2);
    const auto manager = recognizer->makeManager(models);
    auto state = manager->makeDecoderState();
    const auto samples = testing::espeakSamples("The cat sat on the mat.");
    const RecognitionResult result = manager->transcribe(samples, *state);
    ASSERT_TRUE(result.tokenTimings.has_value());
    ASSERT_FALSE(result.tokenTimings->empty());
    for (const TokenTiming& t : *result.tokenTimings) {
        // One encoder frame is 10 ms x 8.
        EXPECT_NEAR(t.startTime / 0.08, std::round(t.startTime / 0.08), 1e-9);
        EXPECT_NEAR(t.endTime / 0.08, std::round(t.endTime / 0.08), 1e-9);
        EXPECT_LE(t.startTime, t.endTime);
        // Samples are at 16 kHz, so an end may pass the audio's length by at most one 80 ms frame:
        // 40000 samples are 2.5 s, allowing ends up to 2.58 s.
        EXPECT_LE(t.endTime, samples.size() / 16000.0 + 0.08);
    }
    const auto words = recognizer->wordTimings(*result.tokenTimings);
    ASSERT_FALSE(words.empty());
    std::string joined;
    for (const auto& w : words) {
        EXPECT_FALSE(w.word.empty());
        EXPECT_FALSE(w.word.starts_with(' '));
        // Words are joined with single spaces, so the equality below needs words without leading
        // spaces.
        joined += (joined.empty() ? "" : " ") + w.word;
    }
    EXPECT_EQ(joined, result.text); // the tiny vocabulary has no pieces that are only spaces
    // An empty token list gives no words.
    EXPECT_TRUE(recognizer->wordTimings({}).empty());
}

TEST(DefaultSpeechRecognizer, PunctuationJoinsThePreviousWordAtItsEnd)
{
    const auto recognizer = SpeechRecognizer::makeDefault();
    // A piece with a leading space starts a word and other pieces join the one before. Punctuation
    // adds its text but not its time: the comma ends at 0.48 yet "cat," ends at 0.24, and "thes."
    // keeps the 0.64 of "s", not the 1.0 of the full stop.
    const std::vector<TokenTiming> tokens = {
        {" cat", 2, 0.0, 0.24}, {",", 6, 0.40, 0.48}, {" the", 1, 0.48, 0.56}, {"s", 3, 0.56, 0.64}, {".", 5, 0.9, 1.0}};
    const auto words = recognizer->wordTimings(tokens);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].word, "cat,");
    EXPECT_DOUBLE_EQ(words[0].startTime, 0.0);
    EXPECT_DOUBLE_EQ(words[0].endTime, 0.24);
    EXPECT_EQ(words[1].word, "thes.");
    EXPECT_DOUBLE_EQ(words[1].endTime, 0.64);
}

TEST(DefaultSpeechRecognizer, FindsEachVersionInTheHubCacheWithoutTheNetwork)
{
    const QString cache = testing::makeTempDir("hub");
    // Points the hub cache at a private folder in offline mode, so download can succeed only from
    // what is laid out below.
    qputenv("HF_HUB_CACHE", cache.toLocal8Bit());
    qputenv("HF_HUB_OFFLINE", "1");
    const std::string commit = "89abcdef0123456789abcdef0123456789abcdef";
    for (const auto& [version, variant] : {std::pair{2, "v2"}, std::pair{3, "v3"}}) {
        // Each repository follows the hub cache layout: refs/main names a commit, and
        // snapshots/<commit> holds that commit's files.
        const fs::path repo = fs::path(cache.toStdString()) / ("models--mlx-community--parakeet-tdt-0.6b-v" + std::to_string(version));
        fs::create_directories(repo / "refs");
        std::ofstream(repo / "refs" / "main") << commit;
        const fs::path snapshot = repo / "snapshots" / commit;
        fs::create_directories(snapshot);
        const fs::path tiny = testing::makeTinyParakeet(variant, 0);
        fs::copy(tiny / "config.json", snapshot / "config.json");
        fs::copy(tiny / "model.safetensors", snapshot / "model.safetensors");
    }
    const auto recognizer = SpeechRecognizer::makeDefault();
    for (int version : {2, 3}) {
        const fs::path folder = recognizer->download(version);
        // The folder returned must belong to the version asked for.
        EXPECT_NE(folder.string().find("parakeet-tdt-0.6b-v" + std::to_string(version)), std::string::npos);
        auto manager = recognizer->makeManager(recognizer->load(folder, version));
        auto state = manager->makeDecoderState();
        EXPECT_TRUE(manager->transcribe(testing::espeakSamples("Hello."), *state).tokenTimings.has_value());
    }
}

TEST(DefaultSpeechRecognizer, ErrorsSayWhatIsMissing)
{
    const auto recognizer = SpeechRecognizer::makeDefault();
    // With an empty cache in offline mode, every supported version must fail with an error naming
    // the missing repository.
    qputenv("HF_HUB_CACHE", testing::makeTempDir("empty-hub").toLocal8Bit());
    qputenv("HF_HUB_OFFLINE", "1");
    for (int version : {2, 3}) {
        try {
            recognizer->download(version);
            ADD_FAILURE() << "downloaded offline";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find("parakeet-tdt-0.6b-v" + std::to_string(version)), std::string::npos)
                << e.what();
        }
    }
    // Version 4 has no model, and a folder without model files cannot be loaded; both must throw.
    EXPECT_THROW(recognizer->download(4), std::exception);
    EXPECT_THROW(recognizer->load(testing::makeTempDir("no-model").toStdString(), 2), std::exception);
}

} // namespace
} // namespace korvel
