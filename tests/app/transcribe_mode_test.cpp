// `korvel --transcribe FILE` end to end: the real executable, the real recognizer and a tiny
// model of the real file format in a temporary hub cache.
#include "platform/audio_converter.h"
#include "tests/support/speech_fixtures.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <filesystem>
#include <fstream>

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Result of one run; status stays -1 when the process timed out or did not exit normally, so any
// check against an exit code fails.
struct ProcessRun {
    int status = -1;
    QString out, err;
};

// Runs the built korvel executable on one file, with the hub cache pointed at `cache` and offline
// mode on, so the model can come only from that folder.
ProcessRun transcribe(const QString& cache, const QString& wav)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HF_HUB_CACHE", cache);
    env.insert("HF_HUB_OFFLINE", "1");
    env.insert("KORVEL_THREADS", "2");
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(KORVEL_BINARY_DIR "/korvel"), {"--transcribe", wav});
    ProcessRun run;
    // On a timeout the child is killed and reaped, then the default run (status -1, empty output)
    // is returned, so the test fails instead of hanging.
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        ADD_FAILURE() << "korvel --transcribe did not finish";
        return run;
    }
    // A crash gives -1 rather than whatever exitCode() would hold.
    run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// Speaks a fixed English sentence into a WAV in a fresh temporary folder; a failed espeak-ng is
// recorded but the path is still returned.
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
    // The hub cache layout: refs/main names the commit whose snapshot holds the files.
    const QString cache = testing::makeTempDir("hub");
    // The repository folder uses the hub's "models--owner--name" naming; the error test looks for
    // this model name in the message.
    const fs::path repo = fs::path(cache.toStdString()) / "models--mlx-community--parakeet-tdt-0.6b-v2";
    const std::string commit = "0123456789abcdef0123456789abcdef01234567";
    const fs::path snapshot = repo / "snapshots" / commit;
    fs::create_directories(snapshot);
    fs::create_directories(repo / "refs");
    { std::ofstream(repo / "refs" / "main") << commit; }
    const fs::path tiny = testing::makeTinyParakeet("v2", 6);
    fs::copy(tiny / "config.json", snapshot / "config.json");
    fs::copy(tiny / "model.safetensors", snapshot / "model.safetensors");

    const QString wav = speechFile();
    // The expected text comes from the oracle running the same tiny model on the same decoded
    // audio, so the executable must agree with it rather than with the spoken words.
    const auto expected = testing::runParakeetOracle(tiny, AudioConverter::readFile(wav.toStdString()));
    // Without this, an empty transcript from the executable would match an empty expectation.
    ASSERT_FALSE(expected.text.empty());

    const ProcessRun run = transcribe(cache, wav);
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    // trimmed() drops the trailing newline the executable prints after the text.
    EXPECT_EQ(run.out.trimmed().toStdString(), expected.text) << run.err.toStdString();
    EXPECT_FALSE(run.err.contains("error:")) << run.err.toStdString();
}

TEST(TranscribeMode, AMissingModelOfflineIsAnError)
{
    // An empty cache with offline mode leaves nothing to load, so the run must exit 1 with an
    // "error: " line naming the model and print nothing on stdout.
    const ProcessRun run = transcribe(testing::makeTempDir("empty-hub"), speechFile());
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.startsWith("error: ")) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("parakeet-tdt-0.6b-v2")) << run.err.toStdString();
    EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
}

} // namespace
} // namespace korvel
