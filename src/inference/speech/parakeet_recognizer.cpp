/*
 * Runs one utterance's recognition: samples are checked for non-finite values, turned into log-mel
 * features (reusing the model's memo), encoded, greedily decoded, and the decoded tokens become a
 * transcript of texts and times. A single process-wide mutex serialises recognize and
 * recognizeFeatures, so the model's shared memo is touched by one recognition at a time.
 */
#include "inference/speech/parakeet_recognizer.h"

#include "inference/speech/encoder.h"
#include "inference/speech/features.h"
#include "inference/speech/speech_error.h"

#include <cmath>
#include <mutex>

namespace korvel::speech {

namespace {

// One recognition at a time in the process: BLAS is not known to be safe under concurrent
// calls, and every recognition already uses all cores.
std::mutex inference;

// Token times come from frames alone: with frames of 0.08 s, a token at frame 10 lasting 2 frames
// spans 0.8 to 0.96 s.
Transcript decodeFeatures(const ParakeetModel& model, const Features& features)
{
    const ParakeetConfig& c = model.config();
    const EncoderOutput encoded = encode(model, features);
    const std::vector<DecodedToken> decoded = decodeGreedy(model, encoded);

    Transcript out;
    const double frame = c.frameSeconds();
    std::vector<std::string> texts;
    for (const DecodedToken& d : decoded) {
        RecognizedToken t;
        t.id = d.id;
        t.text = pieceText(c.vocabulary[d.id]);
        t.frame = d.frame;
        t.duration = d.duration;
        t.start = d.frame * frame;
        // A zero-duration token ends where it starts.
        t.end = (d.frame + d.duration) * frame;
        texts.push_back(t.text);
        out.tokens.push_back(std::move(t));
    }
    out.text = joinPieces(texts);
    return out;
}

} // namespace

void checkSamples(std::span<const float> samples)
{
    for (const float x : samples)
        if (!std::isfinite(x))
            throw SpeechError("The audio to recognise contains samples that are not numbers (NaN or infinity)");
}

Transcript recognize(const ParakeetModel& model, std::span<const float> samples)
{
    // The lock must cover the feature computation, because the log-mel memo is shared model state.
    std::lock_guard lock(inference);
    // A throw here releases the lock through the guard.
    checkSamples(samples);
    const FeatureExtractor extractor(model.config().preprocessor);
    return decodeFeatures(model, extractor.compute(samples, model.logMelMemo()));
}

Transcript recognizeFeatures(const ParakeetModel& model, const Features& features)
{
    // The features are given, so no sample check runs and the memo is left untouched.
    std::lock_guard lock(inference);
    return decodeFeatures(model, features);
}

std::vector<WordSpan> wordTimings(const ParakeetModel& model, const std::vector<RecognizedToken>& tokens)
{
    std::vector<TokenSpan> spans;
    spans.reserve(tokens.size());
    // Only text and seconds reach the word grouping; ids and frames are dropped.
    for (const auto& t : tokens)
        spans.push_back({t.text, t.start, t.end});
    return buildWords(spans, model.punctuation());
}

std::string repositoryForVersion(int version)
{
    if (version == 2)
        return "mlx-community/parakeet-tdt-0.6b-v2";
    if (version == 3)
        return "mlx-community/parakeet-tdt-0.6b-v3";
    throw SpeechError("There is no speech model version " + std::to_string(version) + " (only 2 and 3)");
}

} // namespace korvel::speech
