// `korvel --gate FILE…` end to end: the real executable, recognizer and speech gate, a tiny model
// in a temporary hub cache, and espeak-ng speech. The expected lines are built from the numpy
// oracle's words and the gate's own answers for the same samples.
#include "engine/speech_gate.h"
#include "platform/audio_converter.h"
#include "tests/support/run_blocking.h"
#include "tests/support/run_korvel.h"
#include "tests/support/speech_fixtures.h"
#include "tests/support/spoken_audio.h"
#include "tests/support/temp_home.h"
#include "tests/support/tiny_parakeet_cache.h"
#include "tests/support/wav_file.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcessEnvironment>

#include <cstdio>

namespace korvel {
namespace {

// Formats a single number through the C library, so expected figures round as the mode's do; with
// "%.0f", for example, 2.5 gives "2".
std::string printf1(const char* pattern, double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}

class GateMode : public ::testing::Test {
protected:
    // VAD_TRACE is added even though its value is empty; expectedLines adds the trace lines only
    // when `trace` is set.
    static testing::KorvelRun gate(const QStringList& files, bool trace, const QString& cache = testing::sharedTinyV2Cache().cache)
    {
        QProcessEnvironment env;
        env.insert("HF_HUB_CACHE", cache);
        env.insert("KORVEL_THREADS", "2");
        if (trace)
            env.insert("VAD_TRACE", "");
        return testing::runKorvel(QStringList{"--gate"} + files, env, 300000);
    }

    // The name matters, because every output line for a file starts with its file name.
    static QString wav(const QString& name, const std::vector<float>& samples)
    {
        const QString path = testing::makeTempDir("wav") + "/" + name;
        EXPECT_TRUE(testing::writeWav(path, samples));
        return path;
    }

    // The lines the mode prints for one file, from the oracle's words and a gate over the file.
    static std::string expectedLines(const QString& path, bool trace)
    {
        // The samples are read back through the converter, so the oracle and the gate see what the
        // executable reads.
        const std::vector<float> samples = AudioConverter::readFile(path.toStdString());
        const auto words = testing::runParakeetOracle(testing::sharedTinyV2Cache().model, samples).words;
        auto gate = testing::runBlocking(
            SpeechGate::create([] { return VoiceActivityDetector::fromFile(testing::voiceActivityWeightsPath().toStdString()); }));
        // The whole file goes into the gate before any span is asked about, so each word's answer
        // rests on all the audio.
        testing::runBlocking(gate->update(samples));

        std::string dropped;
        std::string kept;
        std::string starts;
        for (const auto& word : words) {
            if (testing::runBlocking(gate->hasSpeech(word.start, word.end))) {
                kept += (kept.empty() ? "" : " ") + word.word;
            } else {
                const float peak = testing::runBlocking(gate->peak(word.start, word.end));
                std::string item = word.word + "@" + printf1("%.1f", word.start) + "s p=" + printf1("%.2f", peak);
                std::string escaped;
                for (char c : item)
                    escaped += (c == '\'' || c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
                dropped += (dropped.empty() ? "\"" : ", \"") + escaped + "\"";
            }
            // Starts are gathered for every word, kept or dropped, rounded to whole seconds.
            starts += (starts.empty() ? "" : " ") + printf1("%.0f", word.start);
        }
        // The count covers all of the oracle's words, not only the dropped ones.
        std::string lines = QFileInfo(path).fileName().toStdString() + ": " + std::to_string(words.size()) +
                            " words, dropped [" + dropped + "]\n";
        if (trace) {
            lines += "   speech prob/s:";
            // One figure per whole second, by integer division, so a 15000-sample file gives none
            // and its line ends right after the colon. Each figure is 9 times the peak over the
            // middle half of that second, rounded: a peak of 0.3 gives 2.7 and prints "3".
            for (std::size_t s = 0; s < samples.size() / 16000; ++s)
                lines += printf1(" %.0f", 9.0f * testing::runBlocking(gate->peak(s + 0.25, s + 0.75)));
            lines += "\n   word starts: " + starts + "\n";
        }
        // The kept line is left out when every word was dropped or nothing was heard.
        if (!kept.empty())
            lines += "   kept: " + kept + "\n";
        return lines;
    }

};

TEST_F(GateMode, ReportsEveryFileWithAndWithoutTheTrace)
{
    // Speech with a stretch of quiet noise inside, where the model makes up words the gate drops.
    std::vector<float> speech = testing::spokenAudio("The cat sat on the mat, and the dog barked twice.");
    // Two seconds of noise at 16000 samples per second, between two copies of the sentence.
    const std::vector<float> noise = testing::whiteNoise(2 * 16000, 0.01f, 1);
    std::vector<float> mixed = speech;
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    mixed.insert(mixed.end(), speech.begin(), speech.end());
    std::vector<float> brief = testing::spokenAudio("Hi");
    brief.resize(std::min<std::size_t>(brief.size(), 15000)); // under one second
    const QStringList files = {wav("mixed speech.wav", mixed), wav("brief.wav", brief),
                               wav("silence.wav", std::vector<float>(2 * 16000, 0.0f))};

    // The expected text is rebuilt for each setting because the trace adds lines to each file's
    // block.
    for (const bool trace : {false, true}) {
        SCOPED_TRACE(trace ? "VAD_TRACE" : "no trace");
        std::string expected;
        for (const QString& file : files)
            expected += expectedLines(file, trace);
        const testing::KorvelRun run = gate(files, trace);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_EQ(run.out.toStdString(), expected) << run.err.toStdString();
        // A successful run writes nothing to stderr, trace or not.
        EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
    }

    // The cases the expected lines stand for: dropped and kept words, nothing heard, a file under
    // a second.
    const testing::KorvelRun run = gate(files, true);
    // These checks show the expected text really covered each case: a dropped word, a kept word,
    // the 2 s silence with two zero figures, and the short file's empty trace line.
    EXPECT_TRUE(run.out.contains(" p=0.")) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains("   kept: ")) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains("silence.wav: 0 words, dropped []\n   speech prob/s: 0 0\n   word starts: \n"))
        << run.out.toStdString();
    EXPECT_TRUE(run.out.contains("   speech prob/s:\n")) << run.out.toStdString();
}

TEST_F(GateMode, AnUnreadableFileEndsTheRunAfterTheFilesBeforeIt)
{
    const QString good = wav("first.wav", testing::spokenAudio("The cat sat on the mat."));
    const QString missing = testing::makeTempDir("none") + "/missing.wav";
    const QString third = wav("third.wav", std::vector<float>(16000, 0.0f));
    // The missing file sits second, so the run shows both what came before it and that the third
    // file is never reached.
    const testing::KorvelRun run = gate({good, missing, third}, false);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    // Only the first file's block is printed before the error.
    EXPECT_EQ(run.out.toStdString(), expectedLines(good, false));
    EXPECT_TRUE(run.err.startsWith("error: ")) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("missing.wav")) << run.err.toStdString();
    EXPECT_EQ(run.err.count('\n'), 1) << run.err.toStdString();
}

TEST_F(GateMode, AMissingModelIsAnError)
{
    const QString file = wav("speech.wav", testing::spokenAudio("The cat sat."));
    const testing::KorvelRun run = gate({file}, false, testing::makeTempDir("empty-hub"));
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    EXPECT_TRUE(run.err.startsWith("error: ")) << run.err.toStdString();
    // The gate mode looks for the v2 model, unlike compare mode's v3.
    EXPECT_TRUE(run.err.contains("parakeet-tdt-0.6b-v2")) << run.err.toStdString();
}

} // namespace
} // namespace korvel
