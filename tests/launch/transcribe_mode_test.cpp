// `korvel --transcribe FILE` end to end: the real executable, the real recognizer and a tiny
// model of the real file format in a temporary hub cache.
#include "platform/audio_converter.h"
#include "tests/support/run_korvel.h"
#include "tests/support/speech_fixtures.h"
#include "tests/support/temp_home.h"
#include "tests/support/tiny_parakeet_cache.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <filesystem>

namespace korvel {
namespace {

namespace fs = std::filesystem;

testing::KorvelRun transcribe(const QString& cache, const QString& wav)
{
    QProcessEnvironment env;
    env.insert("HF_HUB_CACHE", cache);
    env.insert("HF_HUB_OFFLINE", "1");
    env.insert("KORVEL_THREADS", "2");
    return testing::runKorvel({"--transcribe", wav}, env, 120000);
}

QString speechFile()
{
    const QString wav = testing::makeTempDir("wav") + "/speech.wav";
    QProcess espeak;
    espeak.start("espeak-ng", {"-w", wav, "The cat sat on the mat, and the dog barked twice."});
    EXPECT_TRUE(espeak.waitForFinished(60000) && espeak.exitCode() == 0);
    return wav;
}

TEST(TranscribeMode, RecognisesAFileWithTheCachedModel)
{
    const QString cache = testing::makeTempDir("hub");
    // A seed whose decisions all have wide margins: the application's BF16 encoder must agree
    // with the FP32 oracle, which a near-tie would not.
    const fs::path tiny = testing::installTinyParakeet(cache, "v2", 13);

    const QString wav = speechFile();
    const auto expected = testing::runParakeetOracle(tiny, AudioConverter::readFile(wav.toStdString()));
    ASSERT_FALSE(expected.text.empty());

    const testing::KorvelRun run = transcribe(cache, wav);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.out.trimmed().toStdString(), expected.text) << run.err.toStdString();
    EXPECT_FALSE(run.err.contains("error:")) << run.err.toStdString();
}

TEST(TranscribeMode, AMissingModelOfflineIsAnError)
{
    const testing::KorvelRun run = transcribe(testing::makeTempDir("empty-hub"), speechFile());
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.startsWith("error: ")) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("parakeet-tdt-0.6b-v2")) << run.err.toStdString();
    EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
}

} // namespace
} // namespace korvel
