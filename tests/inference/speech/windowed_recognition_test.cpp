// Long audio recognised in overlapping windows, joined at the seams, against one piece.
#include "inference/speech/parakeet_model.h"
#include "inference/speech/parakeet_recognizer.h"
#include "inference/speech/speech_error.h"
#include "inference/speech/windowed_recognition.h"
#include "tests/support/speech_fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::speech {
namespace {

// Sentences of espeak-ng speech with the pauses between them that a speaker leaves.
std::vector<float> spokenParagraph()
{
    std::vector<float> out;
    for (const char* sentence : {"The cat sat on the mat.", "Then the dog barked twice at the postman.",
                                 "Nobody knew where the keys had gone.", "We looked under every chair in the house.",
                                 "In the end they were in the door."}) {
        const std::vector<float> spoken = testing::espeakSamples(sentence);
        out.insert(out.end(), spoken.begin(), spoken.end());
        out.insert(out.end(), 8000, 0.0f);
    }
    return out;
}

std::string describe(const std::vector<WordSpan>& words)
{
    std::string out;
    for (const WordSpan& w : words)
        out += w.word + "@" + std::to_string(w.start) + " ";
    return out;
}

// Windows of several sizes put the seams in pauses and in words: the joined words are the words of
// one piece, at the same times, and so is the text. The tiny models decide from a short stretch
// of audio, as trained ones mostly do; a random model of full context would change every word
// with any change of context, one piece or not.
TEST(WindowedRecognition, JoinedWordsAreThoseOfOnePiece)
{
    const std::vector<float> speech = spokenParagraph();
    ASSERT_GT(speech.size(), 16000u * 12);
    for (const auto& [variant, seed] : {std::pair{"v2", 1}, std::pair{"v3", 0}}) {
        SCOPED_TRACE(std::string(variant) + " seed " + std::to_string(seed));
        const auto model = ParakeetModel::load(testing::makeTinyParakeet(variant, seed, "F32", true));
        const Transcript whole = recognize(*model, speech);
        const std::vector<WordSpan> wholeWords = wordTimings(*model, whole.tokens);
        ASSERT_GT(wholeWords.size(), 30u) << whole.text;

        const Windowing windowings[] = {{6, 2}, {8, 3}, {5, 2.5}, {10, 4}};
        for (const Windowing& w : windowings) {
            SCOPED_TRACE(std::to_string(w.windowSeconds) + " s windows, " + std::to_string(w.overlapSeconds) + " s overlap");
            const Transcript joined = recognizeInWindows(*model, speech, w);
            EXPECT_EQ(wordTimings(*model, joined.tokens), wholeWords)
                << describe(wordTimings(*model, joined.tokens)) << "\n" << describe(wholeWords);
            EXPECT_EQ(joined.text, whole.text);
        }
    }
}

// Up to a window the audio is one piece; windows that cannot be laid out are refused.
TEST(WindowedRecognition, ShortAudioIsOnePieceAndImpossibleWindowsAreRefused)
{
    const auto model = ParakeetModel::load(testing::makeTinyParakeet("v2", 1, "F32", true));
    const std::vector<float> speech = testing::espeakSamples("Then the dog barked twice at the postman.");
    const Transcript whole = recognize(*model, speech);
    const Transcript windowed = recognizeInWindows(*model, speech, {double(speech.size()) / 16000 + 0.1, 1});
    EXPECT_EQ(windowed.text, whole.text);
    EXPECT_EQ(windowed.tokens.size(), whole.tokens.size());
    for (const Windowing bad : {Windowing{0.1, 0.04}, Windowing{4, 0}, Windowing{4, 2.5}, Windowing{4, -1}})
        EXPECT_THROW(recognizeInWindows(*model, speech, bad), SpeechError) << bad.windowSeconds << " " << bad.overlapSeconds;
}

} // namespace
} // namespace korvel::speech
