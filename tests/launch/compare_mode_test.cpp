// `korvel --compare FILE ENGINE` end to end: the second speech-model version (a tiny model in a
// temporary hub cache) against the numpy oracle, and the system analyzer that Linux lacks.
#include "platform/audio_converter.h"
#include "tests/support/run_korvel.h"
#include "tests/support/speech_fixtures.h"
#include "tests/support/spoken_audio.h"
#include "tests/support/temp_home.h"
#include "tests/support/tiny_parakeet_cache.h"
#include "tests/support/wav_file.h"

#include <gtest/gtest.h>

#include <QProcessEnvironment>
#include <QRegularExpression>

namespace korvel {
namespace {

// Runs the real executable with `--compare FILE ENGINE`, with model lookup pointed at the given
// hub cache and two threads. The large third argument gives a model load time to finish, unlike
// the short one used where an unfinished run is expected.
testing::KorvelRun compare(const QString& file, const QString& engine, const QString& cache)
{
    QProcessEnvironment env;
    // With an empty folder here the model is missing, which is how the failure test reaches its
    // "missing model" case.
    env.insert("HF_HUB_CACHE", cache);
    env.insert("KORVEL_THREADS", "2");
    return testing::runKorvel({"--compare", file, engine}, env, 300000);
}

// Each call writes into a fresh temporary folder. A failed write is recorded but the path is still
// returned, so the run then reports its own error.
QString wav(const std::vector<float>& samples)
{
    const QString path = testing::makeTempDir("wav") + "/recording.wav";
    EXPECT_TRUE(testing::writeWav(path, samples));
    return path;
}

TEST(CompareMode, TheSecondVersionPrintsItsTextAndTiming)
{
    // Each test gets its own cache, so the seed installed here decides the model's weights for
    // this test alone.
    const QString cache = testing::makeTempDir("hub");
    // A seed whose decisions are far enough from ties for the BF16 kernels to take them alike.
    const auto model = testing::installTinyParakeet(cache, "v3", 20);
    // Both engine names, "parakeet" and "TDT V3", must reach the same engine, as the stderr line
    // checked below shows.
    struct Case {
        const char* name;
        std::vector<float> samples;
        QString engine;
    };
    const Case cases[] = {
        {"speech", testing::spokenAudio("The cat sat on the mat, and the dog barked twice."), "parakeet"},
        {"nothing heard", std::vector<float>(100, 0.0f), "TDT V3"}, // the text is empty, the line is not left out
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = wav(c.samples);
        // The oracle gets the samples as the converter reads them back from the file, so it sees
        // the same input as the executable.
        const auto oracle = testing::runParakeetOracle(model, AudioConverter::readFile(file.toStdString()));
        // A margin of 0.1 or less means the seed's decisions sit near a tie, so the test stops
        // here instead of comparing texts that could differ for that reason alone.
        ASSERT_GT(oracle.minMargin, 0.1) << "decisions too close to a tie for the BF16 kernels";
        const std::string expected = oracle.text;
        const testing::KorvelRun run = compare(file, c.engine, cache);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        // The printed line is the oracle's text trimmed, plus one newline; for the silent case the
        // text is empty, so stdout is just "\n".
        EXPECT_EQ(run.out.toStdString(), QString::fromStdString(expected).trimmed().toStdString() + "\n");
        // stderr must hold exactly one timing line with one decimal, for example "Parakeet TDT v3
        // took 3.4s".
        EXPECT_TRUE(QRegularExpression(R"(^Parakeet TDT v3 took \d+\.\ds\n$)").match(run.err).hasMatch())
            << run.err.toStdString();
    }
}

TEST(CompareMode, FailuresWriteTheErrorLineAndStatusOne)
{
    const QString cache = testing::makeTempDir("hub");
    testing::installTinyParakeet(cache, "v3", 3);
    const QString file = wav(testing::spokenAudio("The cat sat."));
    struct Case {
        const char* name;
        QString file, engine, cache, error;
    };
    // Each case changes a single input from a working setup: the engine, the cache or the file.
    const Case cases[] = {
        {"system analyzer", file, "SPEECH", cache,
         "error: Apple SpeechAnalyzer is part of macOS 26 and later; it is not available on Linux.\n"},
        {"missing model", file, "parakeet", testing::makeTempDir("empty-hub"), "parakeet-tdt-0.6b-v3"},
        {"unreadable file", testing::makeTempDir("none") + "/gone.wav", "parakeet", cache, "gone.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testing::KorvelRun run = compare(c.file, c.engine, c.cache);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
        // Each failure must give exactly one stderr line that starts with "error: " and names its
        // cause, such as the model for an empty hub or the file's name.
        EXPECT_TRUE(run.err.startsWith("error: ")) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(c.error)) << run.err.toStdString();
        EXPECT_EQ(run.err.count('\n'), 1) << run.err.toStdString();
    }
}

} // namespace
} // namespace korvel
