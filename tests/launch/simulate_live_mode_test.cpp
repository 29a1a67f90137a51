// `korvel --simulate-live FILE` end to end on a tiny model and espeak-ng speech, and the replay's
// voice actions in process with a scripted recognizer, which can say the words of a command.
#include "commands/voice_commands.h"
#include "engine/speech_gate.h"
#include "launch/modes/simulate_live_mode.h"
#include "platform/audio_converter.h"
#include "tests/support/run_blocking.h"
#include "tests/support/run_korvel.h"
#include "tests/support/scripted_speech_recognizer.h"
#include "tests/support/scripted_voice_activity_detector.h"
#include "tests/support/speech_fixtures.h"
#include "tests/support/spoken_audio.h"
#include "tests/support/temp_home.h"
#include "tests/support/tiny_parakeet_cache.h"
#include "tests/support/wav_file.h"

#include <gtest/gtest.h>

#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTextBoundaryFinder>

namespace korvel {
namespace {

class SimulateLiveMode : public ::testing::Test {
protected:
    static testing::KorvelRun simulate(const QString& file, const QString& cache = testing::sharedTinyV2Cache().cache)
    {
        QProcessEnvironment env;
        env.insert("HF_HUB_CACHE", cache);
        env.insert("KORVEL_THREADS", "2");
        return testing::runKorvel({"--simulate-live", file}, env, 600000);
    }

    static QString wav(const std::vector<float>& samples)
    {
        const QString path = testing::makeTempDir("wav") + "/speech.wav";
        EXPECT_TRUE(testing::writeWav(path, samples));
        return path;
    }

    // What a window that never moved hears in the whole file: the oracle's words the gate keeps.
    static QStringList gatedWords(const QString& path)
    {
        const std::vector<float> samples = AudioConverter::readFile(path.toStdString());
        auto gate = testing::runBlocking(SpeechGate::create(
            [] { return VoiceActivityDetector::fromFile(testing::voiceActivityWeightsPath().toStdString()); }));
        testing::runBlocking(gate->update(samples));
        QStringList words;
        for (const auto& word : testing::runParakeetOracle(testing::sharedTinyV2Cache().model, samples).words) {
            if (testing::runBlocking(gate->hasSpeech(word.start, word.end)))
                words << QString::fromStdString(word.word);
        }
        return words;
    }

};

QString rendered(const QStringList& words)
{
    return VoiceCommands::render({}, {}, words, false, VoiceCommands::StartCase::keep, false, false).text;
}

// The insert of a pass or final line, its quotes and escapes undone.
QString unquoted(const QString& quoted)
{
    QString text;
    for (qsizetype i = 1; i + 1 < quoted.size(); ++i) {
        if (quoted.at(i) == u'\\')
            ++i;
        text += quoted.at(i);
    }
    return text;
}

// The imagined field after an edit: `erase` user-perceived characters removed from its end.
void applyEdit(QString& field, int erase, const QString& insert)
{
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, field);
    graphemes.toEnd();
    for (int i = 0; i < erase; ++i)
        graphemes.toPreviousBoundary();
    field = field.left(graphemes.position() < 0 ? 0 : graphemes.position()) + insert;
}

struct Pass {
    double pos = 0, window = 0;
    int frozen = 0;
};

// A run of the mode on a file that must succeed: its lines, its passes, the imagined field.
struct Replayed {
    QStringList lines;
    std::vector<Pass> passes;
    QString field;
};
Replayed simulateAndCheck(const testing::KorvelRun& run);

// Checks every pass line's form and replays the edits of the passes and of the final line into
// an imagined field, which must end up holding the result.
std::vector<Pass> checkPassesAndEdits(const QStringList& lines, QString& field)
{
    static const QRegularExpression passLine(
        R"(^ *(\d+\.\d)s  window +(\d+\.\d)s  frozen +(\d+)  pass +\d+ ms  delete (\d+) type (".*")  \| settling: .*$)");
    static const QRegularExpression finalLine(R"(^final: delete (\d+), type (".*")$)");
    std::vector<Pass> passes;
    for (const QString& line : lines) {
        if (const auto match = passLine.match(line); match.hasMatch()) {
            passes.push_back({match.captured(1).toDouble(), match.captured(2).toDouble(), match.captured(3).toInt()});
            applyEdit(field, match.captured(4).toInt(), unquoted(match.captured(5)));
        } else if (const auto last = finalLine.match(line); last.hasMatch()) {
            applyEdit(field, last.captured(1).toInt(), unquoted(last.captured(2)));
        } else {
            EXPECT_TRUE(line.startsWith("raw: ") || line.startsWith("result: ") || line.startsWith("most audio held"))
                << line.toStdString();
        }
    }
    return passes;
}

Replayed simulateAndCheck(const testing::KorvelRun& run)
{
    Replayed replayed;
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    replayed.lines = run.out.split('\n', Qt::SkipEmptyParts);
    replayed.passes = checkPassesAndEdits(replayed.lines, replayed.field);
    return replayed;
}

TEST_F(SimulateLiveMode, HalfASecondRunsOnlyTheFinalPass)
{
    std::vector<float> samples = testing::spokenAudio("The cat sat on the mat.");
    samples.resize(8000);
    const QString file = wav(samples);
    const QStringList words = gatedWords(file);
    const QString text = rendered(words);

    const testing::KorvelRun run = simulate(file);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QString quoted = '"' + QString(text).replace("'", "\\'") + '"';
    EXPECT_EQ(run.out, "final: delete 0, type " + quoted + "\nraw: " + words.join(' ') + "\nresult: " + text +
                           "\nmost audio held in memory: 0.0 s of 0.5 s\n")
        << run.err.toStdString();
}

TEST_F(SimulateLiveMode, ASentenceIsTracedPassByPass)
{
    const QString file = wav(testing::spokenAudio("The cat sat on the mat, and the dog barked twice."));
    const auto n = qsizetype(AudioConverter::readFile(file.toStdString()).size());
    const QStringList words = gatedWords(file);
    ASSERT_FALSE(words.isEmpty());

    const auto [lines, passes, field] = simulateAndCheck(simulate(file));

    // One pass per quarter second from half a second on, in a window that never moves.
    ASSERT_EQ(qsizetype(passes.size()), (n - 8000 + 3999) / 4000);
    for (std::size_t i = 0; i < passes.size(); ++i) {
        EXPECT_NEAR(passes[i].pos, (8000 + 4000.0 * double(i)) / 16000, 0.051);
        EXPECT_EQ(passes[i].window, passes[i].pos);
        EXPECT_EQ(passes[i].frozen, 0);
    }
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines[lines.size() - 3], "raw: " + words.join(' '));
    EXPECT_EQ(lines[lines.size() - 2], "result: " + rendered(words));
    EXPECT_EQ(field, rendered(words));
    const double lastPos = double(8000 + 4000 * (passes.size() - 1)) / 16000;
    EXPECT_EQ(lines.back(), QString::asprintf("most audio held in memory: %.1f s of %.1f s", lastPos, double(n) / 16000));
}

TEST_F(SimulateLiveMode, ALongRecordingMovesTheWindowAndHoldsBoundedAudio)
{
    const std::vector<float> first = testing::spokenAudio("The cat sat on the mat, and the dog barked twice.");
    const std::vector<float> second = testing::spokenAudio("A man is walking his dog on the beach.");
    std::vector<float> samples;
    while (samples.size() < 22 * 16000) {
        samples.insert(samples.end(), first.begin(), first.end());
        samples.insert(samples.end(), second.begin(), second.end());
    }
    const QString file = wav(samples);

    const auto [lines, passes, field] = simulateAndCheck(simulate(file));
    ASSERT_FALSE(passes.empty());

    double longestWindow = 0;
    for (const Pass& pass : passes)
        longestWindow = std::max(longestWindow, pass.window);
    EXPECT_LT(passes.back().window, passes.back().pos - 4) << "the window never moved";
    EXPECT_GT(passes.back().frozen, 0);

    static const QRegularExpression held(R"(^most audio held in memory: (\d+\.\d) s of (\d+\.\d) s$)");
    const auto match = held.match(lines.back());
    ASSERT_TRUE(match.hasMatch()) << lines.back().toStdString();
    // The recorder keeps 4 s before the window start, so it never holds more than the longest
    // window and those 4 s.
    EXPECT_LE(match.captured(1).toDouble(), longestWindow + 4 + 0.1);
    EXPECT_LT(match.captured(1).toDouble(), match.captured(2).toDouble() - 2);
    EXPECT_EQ(match.captured(2), QString::asprintf("%.1f", double(samples.size()) / 16000));

    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines[lines.size() - 2], "result: " + field);
}

TEST_F(SimulateLiveMode, MissingModelAndUnreadableFileAreErrors)
{
    const QString file = wav(testing::spokenAudio("The cat sat."));
    struct Case {
        const char* name;
        QString file, cache, mentions;
    };
    const Case cases[] = {
        {"no model", file, testing::makeTempDir("empty-hub"), "parakeet-tdt-0.6b-v2"},
        {"no file", testing::makeTempDir("none") + "/gone.wav", testing::sharedTinyV2Cache().cache, "gone.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testing::KorvelRun run = simulate(c.file, c.cache);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
        EXPECT_TRUE(run.err.startsWith("error: ")) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(c.mentions)) << run.err.toStdString();
    }
}

// The replay's output over 16 kHz audio whose words a script gives, with a gate that hears speech
// everywhere.
QString replay(std::vector<testing::ScriptedWord> words, std::int64_t samples)
{
    auto recognizer = std::make_shared<testing::ScriptedSpeechRecognizer>(testing::heardWords(std::move(words)));
    Transcriber transcriber(2, recognizer);
    testing::runBlocking(transcriber.load());
    auto detector = std::make_shared<testing::ScriptedVoiceActivityDetector>(
        [](std::span<const float>, int) { return 1.0f; });
    auto gate = testing::runBlocking(SpeechGate::create([detector] { return detector; }));

    ::testing::internal::CaptureStdout();
    testing::runBlocking(korvel::SimulateLiveMode::simulate(testing::positionalAudio(0, samples), transcriber, *gate));
    std::fflush(stdout);
    QString out = QString::fromStdString(::testing::internal::GetCapturedStdout());
    out.replace(QRegularExpression(R"(pass +\d+ ms)"), "pass _ ms"); // the one figure that varies
    return out;
}

// A spoken Return in the middle: one pass asks for it, the next carries it out, and the words
// after it are a new segment rendered on their own.
TEST(SimulateLiveReplay, AReturnEndsTheSegmentOnTheSecondPassThatAsksForIt)
{
    const QString out = replay({{"Hello", 0.1, 0.4}, {"press", 0.6, 0.8}, {"enter", 0.9, 1.1}, {"world", 2.0, 2.3}}, 48000);

    // The pass at 1.5 s commits the command and asks for the Return (the field loses " press");
    // the pass at 1.8 s carries it out; the word after it is a new segment typed from scratch.
    EXPECT_EQ(out.toStdString(),
              "  0.5s  window  0.5s  frozen   0  pass _ ms  delete 0 type \"\"  | settling: Hello\n"
              "  0.8s  window  0.8s  frozen   0  pass _ ms  delete 0 type \"Hello\"  | settling: \n"
              "  1.0s  window  1.0s  frozen   0  pass _ ms  delete 0 type \"\"  | settling: press\n"
              "  1.2s  window  1.2s  frozen   0  pass _ ms  delete 0 type \" press\"  | settling: enter\n"
              "  1.5s  window  1.5s  frozen   0  pass _ ms  delete 6 type \"\"  | settling: \n"
              "  1.8s  window  1.8s  frozen   0  pass _ ms  delete 0 type \"\"  | settling: \n"
              "        -> Hello  [Return]\n"
              "  2.0s  window  0.2s  frozen   3  pass _ ms  delete 0 type \"\"  | settling: \n"
              "  2.2s  window  0.5s  frozen   3  pass _ ms  delete 0 type \"\"  | settling: \n"
              "  2.5s  window  0.8s  frozen   3  pass _ ms  delete 0 type \"\"  | settling: world\n"
              "  2.8s  window  1.0s  frozen   3  pass _ ms  delete 0 type \"world\"  | settling: \n"
              "final: delete 0, type \"\"\n"
              "raw: Hello press enter world\n"
              "segment 1: Hello  [Return]\n"
              "result: world\n"
              "most audio held in memory: 2.8 s of 3.0 s\n");
}

// A spoken selection: the action names what is selected, and the words after it are rendered as
// an inline insertion with the selection's start case.
TEST(SimulateLiveReplay, ASelectionStartsAnInlineSegment)
{
    const QString out = replay({{"Hello", 0.1, 0.3},
                                {"there", 0.4, 0.6},
                                {"world.", 0.7, 0.9},
                                {"Select", 1.0, 1.2},
                                {"there.", 1.3, 1.5},
                                {"Here", 2.6, 2.8}},
                               56000);
    const auto first = VoiceCommands::render({}, {}, {"Hello", "there", "world.", "Select", "there."}, false,
                                             VoiceCommands::StartCase::keep, false, false);
    ASSERT_EQ(first.selectLast, 5);
    ASSERT_EQ(first.selectOffset, 7);
    const auto second = VoiceCommands::render({}, {}, {"Here"}, false, first.caseForSelection(), false, true);

    const QString action = first.text + "  [selected 5, 7 from end]";
    EXPECT_EQ(out.count("        -> " + action + "\n"), 1) << out.toStdString();
    EXPECT_TRUE(out.contains("\nsegment 1: " + action + "\nresult: " + second.text + "\n")) << out.toStdString();
    EXPECT_FALSE(out.contains("segment 2")) << out.toStdString();
}

} // namespace
} // namespace korvel
