/*
 * Turns a growing 16 kHz recording into one voice-activity probability per whole 4096-sample chunk
 * and answers questions about stretches of it. Updates fetch audio from the first sample not yet
 * analysed, so each chunk is scored once and in order, with the detector's stream state carried
 * from chunk to chunk. Queries widen their stretch by the margin and read the stored
 * probabilities. Every operation runs on the gate's serial executor, so updates and queries never
 * overlap.
 */
#include "engine/speech_gate.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <stdexcept>

namespace korvel {

namespace {
// Truncation maps 1.0 s to sample 16000 and chunk 3 (16000 / 4096); a small negative time such as
// -0.25 s gives -4000 / 4096 = 0, so it lands on chunk 0.
std::int64_t chunkIndex(double seconds)
{
    // Word times are always finite and small; anything else is kept from overflowing the cast.
    const double position = std::isnan(seconds) ? 0.0 : std::clamp(seconds * SpeechGate::sampleRate, -1e15, 1e15);
    const auto sample = static_cast<std::int64_t>(position); // toward zero
    return sample / SpeechGate::chunkSize;                                           // toward zero
}
} // namespace

SpeechGate::~SpeechGate() = default;

Task<std::shared_ptr<SpeechGate>> SpeechGate::create(DetectorFactory makeDetector)
{
    // The constructor is private, so the gate is made with new rather than make_shared.
    std::shared_ptr<SpeechGate> gate(new SpeechGate());
    SpeechGate* raw = gate.get();
    co_await runOn(raw->executor_, [raw, &makeDetector] {
        auto detector = makeDetector();
        if (!detector)
            throw std::runtime_error("The voice-activity detector could not be created.");
        raw->state_ = detector->freshState();
        raw->vad_ = std::move(detector);
    });
    co_return gate;
}

Task<void> SpeechGate::reset()
{
    co_await runOn(executor_, [this] {
        probabilities_.clear();
        state_ = vad_->freshState();
    });
}

void SpeechGate::analyse(std::int64_t total, const AudioFrom& audioFrom)
{
    // With 3 probabilities stored, 12288 samples are analysed; a total of 16000 leaves 3712, under
    // a chunk, so audioFrom is not called at all.
    const std::int64_t analysed = std::int64_t(probabilities_.size()) * chunkSize;
    if (total - analysed < chunkSize)
        return;
    const std::vector<float> audio = audioFrom(analysed);
    // A trailing partial chunk is dropped here and fetched again by the next update, since that
    // update starts from the same analysed count.
    for (std::size_t offset = 0; offset + chunkSize <= audio.size(); offset += chunkSize) {
        VoiceActivityResult result;
        try {
            result = vad_->process(std::span<const float>(audio.data() + offset, chunkSize), state_);
        } catch (...) {
            return; // the next update starts again with this chunk
        }
        // State and probability are stored only after a successful call, so a failed chunk is
        // retried with the stream state it started with.
        state_ = std::move(result.state);
        probabilities_.push_back(result.probability);
    }
}

Task<void> SpeechGate::update(std::int64_t total, AudioFrom audioFrom)
{
    co_await runOn(executor_, [this, total, &audioFrom] { analyse(total, audioFrom); });
}

Task<void> SpeechGate::update(std::vector<float> audio)
{
    co_await runOn(executor_, [this, &audio] {
        analyse(std::int64_t(audio.size()), [&audio](std::int64_t from) {
            // from is capped at the vector's size, so a start past the end yields an empty vector
            // rather than an iterator beyond end.
            const auto begin = audio.begin() + std::min<std::int64_t>(from, std::int64_t(audio.size()));
            return std::vector<float>(begin, audio.end());
        });
    });
}

SpeechGate::Stretch SpeechGate::widened(double from, double to) const
{
    Stretch stretch;
    stretch.low = std::max<std::int64_t>(chunkIndex(from - margin), 0);
    // Example: 1.0 to 2.0 s widens to 0.75 and 2.25 s, chunks 2 to 8, with high capped at the last
    // analysed chunk; with nothing analysed, high is -1.
    stretch.high = std::min<std::int64_t>(chunkIndex(to + margin), std::int64_t(probabilities_.size()) - 1);
    return stretch;
}

Task<bool> SpeechGate::hasSpeech(double from, double to)
{
    co_return co_await runOn(executor_, [this, from, to] {
        const Stretch stretch = widened(from, to);
        // Audio not analysed yet is given the benefit of the doubt.
        if (stretch.low >= std::int64_t(probabilities_.size()))
            return true;
        for (std::int64_t k = stretch.low; k <= stretch.high; ++k) {
            if (probabilities_[k] >= threshold) // false for NaN
                return true;
        }
        return false;
    });
}

Task<float> SpeechGate::peak(double from, double to)
{
    co_return co_await runOn(executor_, [this, from, to] {
        const Stretch stretch = widened(from, to);
        // An empty stretch, such as one starting past the analysed chunks, reports full strength,
        // just as hasSpeech gives unanalysed audio the benefit of the doubt.
        if (stretch.high < stretch.low)
            return 1.0f;
        float best = 0;
        for (std::int64_t k = stretch.low; k <= stretch.high; ++k)
            best = std::max(best, probabilities_[k]);
        return best;
    });
}

Task<double> SpeechGate::silenceAtEnd()
{
    co_return co_await runOn(executor_, [this] {
        // Starting at the full count makes a recording with no speech chunk silent throughout;
        // with 10 chunks and the last speech at chunk 6, 3 chunks are silent, 3 × 4096 / 16000 =
        // 0.768 s.
        std::int64_t silent = std::int64_t(probabilities_.size());
        for (std::int64_t k = std::int64_t(probabilities_.size()) - 1; k >= 0; --k) {
            if (probabilities_[k] >= threshold) {
                silent = std::int64_t(probabilities_.size()) - 1 - k;
                break;
            }
        }
        return double(silent) * chunkSize / sampleRate;
    });
}

Task<std::vector<float>> SpeechGate::probabilities()
{
    // Returns a copy taken on the executor, so later updates never change the caller's vector.
    co_return co_await runOn(executor_, [this] { return probabilities_; });
}

} // namespace korvel
