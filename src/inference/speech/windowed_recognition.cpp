#include "inference/speech/windowed_recognition.h"

#include "inference/speech/speech_error.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace korvel::speech {

namespace {

// A word as the tokens make it, tokens [begin, end) of a window's: a token that starts with the
// word marker (turned into a space) and is not a punctuation mark begins one; the others
// continue it.
struct Word {
    std::size_t begin = 0, end = 0;
    double start = 0, finish = 0;
    double middle() const { return (start + finish) / 2; }
};

std::vector<Word> wordsOf(const std::vector<RecognizedToken>& tokens, const PunctuationMarks& marks)
{
    std::vector<Word> words;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const RecognizedToken& token = tokens[i];
        if (words.empty() || (token.text.starts_with(' ') && !marks.isPunctuationToken(token.text)))
            words.push_back({i, i, token.start, token.end});
        words.back().end = i + 1;
        words.back().finish = std::max(words.back().finish, token.end);
    }
    return words;
}

// Where two windows that share [from, to] seconds are joined: the tokens of the one before up to
// `before`, those of the one after from `after` on.
struct Seam {
    std::size_t before = 0, after = 0;
};

// Preferably a token that both windows give on the same frame, the one nearest the middle of the
// overlap (within its middle half): from there on both decoders agree, so the window before gives
// everything up to it and the window after everything from it. Without one, the middle of the
// longest stretch of the overlap's middle half where neither window has a word (the middle of
// the overlap when they talk throughout), each window's words on their side of it.
Seam seamBetween(const std::vector<RecognizedToken>& before, const std::vector<RecognizedToken>& after,
                 const PunctuationMarks& marks, double from, double to)
{
    const double middle = (from + to) / 2, quarter = (to - from) / 4;
    const double low = from + quarter, high = to - quarter;
    std::optional<Seam> agreed;
    double nearest = 0;
    std::size_t j = 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
        const RecognizedToken& a = before[i];
        if (a.start < low || a.start > high)
            continue;
        // Both lists go forward in frames: the first token of the one after on this frame or later.
        while (j < after.size() && after[j].frame < a.frame)
            ++j;
        for (std::size_t k = j; k < after.size() && after[k].frame == a.frame; ++k)
            if (after[k].id == a.id && (!agreed || std::abs(a.start - middle) < nearest)) {
                // The same token again on the same frame (a zero duration) must be the same one.
                std::size_t repeatsA = 0, repeatsB = 0;
                for (std::size_t r = i; r > 0 && before[r - 1].frame == a.frame; --r)
                    ++repeatsA;
                for (std::size_t r = k; r > 0 && after[r - 1].frame == a.frame; --r)
                    ++repeatsB;
                if (repeatsA != repeatsB)
                    continue;
                agreed = Seam{i, k};
                nearest = std::abs(a.start - middle);
            }
    }
    if (agreed)
        return *agreed;

    const std::vector<Word> wordsBefore = wordsOf(before, marks), wordsAfter = wordsOf(after, marks);
    std::vector<std::pair<double, double>> taken;
    for (const auto* words : {&wordsBefore, &wordsAfter})
        for (const Word& word : *words)
            if (word.finish > low && word.start < high)
                taken.push_back({word.start, word.finish});
    std::sort(taken.begin(), taken.end());
    double best = -1, cut = middle;
    double freeFrom = low;
    const auto consider = [&](double freeTo) {
        if (freeTo - freeFrom > best) {
            best = freeTo - freeFrom;
            cut = (freeFrom + freeTo) / 2;
        }
    };
    for (const auto& [start, end] : taken) {
        if (start > freeFrom)
            consider(std::min(start, high));
        freeFrom = std::max(freeFrom, end);
    }
    if (freeFrom < high)
        consider(high);
    if (best <= 0)
        cut = middle;
    // The first token of the first word that lies past the cut, in each window.
    const auto firstPast = [cut](const std::vector<Word>& words, std::size_t tokens) {
        for (const Word& word : words)
            if (word.middle() >= cut)
                return word.begin;
        return tokens;
    };
    return {firstPast(wordsBefore, before.size()), firstPast(wordsAfter, after.size())};
}

} // namespace

Transcript recognizeInWindows(const ParakeetModel& model, std::span<const float> samples, const Windowing& windowing)
{
    const ParakeetConfig& c = model.config();
    const double rate = c.preprocessor.sampleRate;
    // Windows start on encoder frames, so that a window's frames are frames of the whole.
    const auto perFrame = std::size_t(std::lround(c.frameSeconds() * rate));
    const auto window = std::size_t(windowing.windowSeconds * rate / double(perFrame)) * perFrame;
    const auto overlap = std::size_t(std::lround(windowing.overlapSeconds * rate / double(perFrame))) * perFrame;
    if (perFrame == 0 || window < 2 * perFrame || overlap == 0 || 2 * overlap > window)
        throw SpeechError("Recognition windows of " + std::to_string(windowing.windowSeconds) + " s overlapping by " +
                          std::to_string(windowing.overlapSeconds) + " s cannot be used");
    if (samples.size() <= window)
        return recognize(model, samples);
    checkSamples(samples);
    // The features of every window are those of the whole, normalised as the whole is, so that a
    // window differs from one piece only by what its encoder and decoder do not see.
    const FeatureExtractor extractor(c.preprocessor);
    const FeatureNormalization normalization = extractor.normalization(samples);
    const auto hop = std::size_t(c.preprocessor.hopLength());

    std::vector<std::size_t> starts;
    for (std::size_t start = 0; start + window < samples.size(); start += window - overlap)
        starts.push_back(start);
    // The last window ends with the audio and is a whole window long, so that no short tail is
    // recognised without context; it may share more than the overlap with the one before.
    const std::size_t last = (samples.size() - window) / perFrame * perFrame;
    if (last > starts.back())
        starts.push_back(last);

    const PunctuationMarks& marks = model.punctuation();
    Transcript out;
    std::vector<RecognizedToken> pending; // the tokens of the window before, from its first seam on
    double pendingEnd = 0;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::size_t start = starts[i];
        const std::size_t end = i + 1 == starts.size() ? samples.size() : start + window;
        const Features features = extractor.compute(samples, int(start / hop),
                                                    extractor.validFrames(std::int64_t(end - start)), normalization);
        Transcript piece = recognizeFeatures(model, features);
        const double offset = double(start) / rate;
        const int frames = int(start / perFrame);
        for (RecognizedToken& token : piece.tokens) {
            token.frame += frames;
            token.start = token.frame * c.frameSeconds(); // as one piece computes them
            token.end = (token.frame + token.duration) * c.frameSeconds();
        }
        if (i == 0) {
            pending = std::move(piece.tokens);
        } else {
            const Seam seam = seamBetween(pending, piece.tokens, marks, offset, pendingEnd);
            out.tokens.insert(out.tokens.end(), std::make_move_iterator(pending.begin()),
                              std::make_move_iterator(pending.begin() + std::ptrdiff_t(seam.before)));
            pending.assign(std::make_move_iterator(piece.tokens.begin() + std::ptrdiff_t(seam.after)),
                           std::make_move_iterator(piece.tokens.end()));
        }
        pendingEnd = double(end) / rate;
    }
    out.tokens.insert(out.tokens.end(), std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.end()));
    std::vector<std::string> texts;
    texts.reserve(out.tokens.size());
    for (const RecognizedToken& token : out.tokens)
        texts.push_back(token.text);
    out.text = joinPieces(texts);
    return out;
}

} // namespace korvel::speech
