// A 40 s dictation driven pass by pass as the live loop drives it: a pass every 250 ms, the
// transcript updated with the pass's words, the window advanced, and a voice action that freezes
// the window followed by an echo of the last words.
#include "engine/live_transcript.h"
#include "engine/live_window.h"
#include "tests/support/qt_printers.h"
#include "tests/support/run_blocking.h"
#include "tests/support/scripted_speech_recognizer.h"
#include "tests/support/scripted_voice_activity_detector.h"

#include <gtest/gtest.h>

#include <QTextBoundaryFinder>

#include <atomic>

namespace korvel {
namespace {

using testing::positionalAudio;
using testing::runBlocking;

struct SpokenWord {
    std::string text;
    double start, end;
    bool sentenceEnd = false; // the recognizer adds the period once it has heard the pause after it
    bool phantom = false;     // made up by the recognizer: never spoken
};

class Dictation {
public:
    void say(const std::string& sentence, double start, bool period = true)
    {
        std::vector<std::string> words;
        std::size_t begin = 0;
        while (begin < sentence.size()) {
            std::size_t end = sentence.find(' ', begin);
            if (end == std::string::npos)
                end = sentence.size();
            words.push_back(sentence.substr(begin, end - begin));
            begin = end + 1;
        }
        double t = start;
        for (std::size_t i = 0; i < words.size(); ++i) {
            spoken.push_back({words[i], t, t + 0.3, period && i + 1 == words.size()});
            t += 0.4;
        }
    }
    void phantom(const std::string& text, double start, double end) { spoken.push_back({text, start, end, false, true}); }

    // What the recognizer hears in positional audio: every word it heard whole, in order.
    std::vector<RecognizedWord> hear(const std::vector<float>& samples)
    {
        std::vector<RecognizedWord> words;
        if (samples.empty())
            return words;
        const double begin = samples.front() / 16000.0;
        const double end = begin + double(samples.size()) / 16000.0;
        for (const SpokenWord& word : spoken) {
            if ((word.start + word.end) / 2 < begin || word.end > end)
                continue;
            std::string text = word.text;
            if (word.sentenceEnd && end >= word.end + 0.4)
                text += ".";
            if (word.phantom)
                ++phantomsHeard;
            words.push_back({text, word.start - begin, word.end - begin});
        }
        std::sort(words.begin(), words.end(), [](const auto& a, const auto& b) { return a.startTime < b.startTime; });
        return words;
    }

    // Speech wherever a spoken word overlaps the chunk.
    float probability(std::span<const float> chunk) const
    {
        const double from = chunk.front() / 16000.0;
        const double to = from + 4096 / 16000.0;
        for (const SpokenWord& word : spoken) {
            if (!word.phantom && word.start < to && word.end > from)
                return 0.9f;
        }
        return 0.05f;
    }

    QStringList expectedWords() const
    {
        QStringList words;
        for (const SpokenWord& word : spoken) {
            if (!word.phantom)
                words.append(LiveWindow::normalized(QString::fromStdString(word.text)));
        }
        return words;
    }

    std::vector<SpokenWord> spoken;
    std::atomic<int> phantomsHeard{0};
};

QStringList normalized(const QStringList& words)
{
    QStringList out;
    for (const QString& word : words)
        out.append(LiveWindow::normalized(word));
    return out;
}

// The focused field as the typing would leave it.
void apply(QString& field, const LiveTranscript::Edit& edit)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, field);
    finder.toEnd();
    for (int i = 0; i < edit.erase; ++i)
        ASSERT_NE(finder.toPreviousBoundary(), -1);
    field = field.left(finder.position()) + edit.insert;
}

TEST(LiveDictationScenario, EveryWordIsCommittedOnceAndInOrder)
{
    Dictation dictation;
    dictation.say("Good morning everyone this is a short test", 0.6);
    dictation.say("We are checking how the live window moves", 4.6);
    dictation.say("It should commit every word once", 8.5);
    // A run-on stretch without a sentence end or a pause, longer than the 16 s a window may hold.
    std::string runOn;
    for (int i = 0; i < 45; ++i)
        runOn += (i ? " word" : "word") + std::to_string(i);
    dictation.say(runOn, 11.6);
    dictation.say("That is all for now thank you", 30.3);
    constexpr double freezeAt = 34.0; // a voice action, carried out once everything is committed
    dictation.phantom("thank", 34.1, 34.3); // the recognizer hears the last words again after it
    dictation.phantom("you.", 34.3, 34.5);
    dictation.say("One more line", 34.5);
    dictation.phantom("uh", 38.5, 38.7); // made up from silence

    auto recognizer = std::make_shared<testing::ScriptedSpeechRecognizer>(
        [&dictation](const std::vector<float>& samples) { return dictation.hear(samples); });
    Transcriber transcriber(2, recognizer);
    runBlocking(transcriber.load());
    auto detector = std::make_shared<testing::ScriptedVoiceActivityDetector>(
        [&dictation](std::span<const float> chunk, int) { return dictation.probability(chunk); });
    auto gate = runBlocking(SpeechGate::create([detector] { return detector; }));

    LiveWindow window;
    LiveTranscript transcript(false);
    QString field;
    double longestAudio = 0;
    double longestWindow = 0;
    int forcedCuts = 0;
    bool frozen = false;
    for (int tick = 1; tick <= 168; ++tick) { // 40 s of recording, then two passes after it
        const double t = std::min(tick * 0.25, 40.0);
        const auto total = std::int64_t(t * 16000);
        if (total < 8000)
            continue;
        SCOPED_TRACE(::testing::Message() << "pass at " << t << " s");
        const std::size_t callsBefore = recognizer->calls().size();
        const QStringList words = runBlocking(window.hypothesis(
            total, [total](std::int64_t from) { return positionalAudio(from, total); }, transcriber, gate.get()));
        const auto calls = recognizer->calls();
        ASSERT_EQ(calls.size(), callsBefore + 1);
        const double audio = double(calls.back().length) / 16000;
        const double windowLength = double(total - window.start()) / 16000;
        longestAudio = std::max(longestAudio, audio);
        longestWindow = std::max(longestWindow, windowLength);
        // Never the frozen audio before the context.
        EXPECT_GE(std::int64_t(calls.back().firstSample), window.start() - 48000);

        apply(field, transcript.update(words.join(' ')));
        ASSERT_EQ(field, transcript.typed());

        const std::int64_t startBefore = window.start();
        window.advance(total, int(transcript.committed().size()));
        if (window.start() != startBefore && windowLength > 16)
            ++forcedCuts;
        EXPECT_LE(window.frozen().size(), transcript.committed().size());

        if (!frozen && t >= freezeAt) {
            // Everything said before the action has settled by now.
            EXPECT_EQ(normalized(transcript.committed()).join(' ').toStdString(),
                      dictation.expectedWords().mid(0, transcript.committed().size()).join(' ').toStdString());
            ASSERT_EQ(transcript.committed().back(), "you");
            window.freeze(int(transcript.committed().size()), total, transcript.committed().mid(transcript.committed().size() - 3));
            frozen = true;
        }
    }

    EXPECT_EQ(normalized(transcript.committed()), dictation.expectedWords());
    EXPECT_TRUE(transcript.pending().isEmpty());
    EXPECT_GT(dictation.phantomsHeard.load(), 0); // the echo and the phantom were there to drop
    EXPECT_GE(forcedCuts, 1);
    EXPECT_LE(window.frozen().size(), transcript.committed().size());
    // 16 s of window and 3 s of context; a window is cut by force only after the first pass that
    // finds it longer than 16 s, so that one pass may hear up to one tick (0.25 s) more.
    EXPECT_LE(longestAudio, 19.0 + 0.25);
    EXPECT_LE(longestWindow, 16.0 + 0.25);
    RecordProperty("longest_audio_seconds", std::to_string(longestAudio));
}

} // namespace
} // namespace korvel
