/*
 * Fakes voice-activity detection with a script keyed by chunk index. The state carries two
 * numbers, the chunk index and the stream's number. freshState starts a new stream at index 0, and
 * each process call returns the script's probability with the state moved on by one chunk. Every
 * call is logged, and failOnceAt makes one index throw.
 */
#include "tests/support/scripted_voice_activity_detector.h"

#include <stdexcept>

namespace korvel::testing {

ScriptedVoiceActivityDetector::ScriptedVoiceActivityDetector(Script script) : script_(std::move(script)) {}

std::shared_ptr<ScriptedVoiceActivityDetector> ScriptedVoiceActivityDetector::returning(std::vector<float> probabilities)
{
    return std::make_shared<ScriptedVoiceActivityDetector>(
        [probabilities = std::move(probabilities)](std::span<const float>, int index) {
            // Indices past the end of the list read as probability 0.
            return index < int(probabilities.size()) ? probabilities[index] : 0.0f;
        });
}

void ScriptedVoiceActivityDetector::failOnceAt(int index)
{
    std::lock_guard lock(mutex_);
    failAt_ = index;
}

std::vector<ScriptedVoiceActivityDetector::Call> ScriptedVoiceActivityDetector::calls() const
{
    std::lock_guard lock(mutex_);
    return calls_;
}

int ScriptedVoiceActivityDetector::freshStates() const
{
    std::lock_guard lock(mutex_);
    return streams_;
}

VoiceActivityState ScriptedVoiceActivityDetector::freshState()
{
    std::lock_guard lock(mutex_);
    // Streams are numbered from 1 in the order they are created.
    return {{0.0f, float(++streams_)}};
}

VoiceActivityResult ScriptedVoiceActivityDetector::process(std::span<const float> chunk, const VoiceActivityState& state)
{
    if (chunk.size() != std::size_t(chunkSize) || state.values.size() != 2)
        throw std::invalid_argument("scripted detector: bad chunk or state");
    const int index = int(state.values[0]);
    {
        std::lock_guard lock(mutex_);
        calls_.push_back({index, int(state.values[1]), chunk.front(), chunk.size()});
        // Reset to -1 after throwing, so only the first call at that index fails, on whichever
        // stream it comes.
        if (index == failAt_) {
            failAt_ = -1;
            throw std::runtime_error("scripted detector failure");
        }
    }
    return {script_(chunk, index), {{float(index + 1), state.values[1]}}};
}

} // namespace korvel::testing
