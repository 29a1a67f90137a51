#pragma once

// A voice-activity detector for tests: a script gives the probability of each chunk of a
// stream. The stream state counts the chunks seen and names the stream, so tests can check
// that states are carried and reset. Test support only; never part of the shipped executable.

#include "platform/voice_activity_detector.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace korvel::testing {

class ScriptedVoiceActivityDetector : public VoiceActivityDetector {
public:
    // index counts the chunks of the current stream from 0.
    using Script = std::function<float(std::span<const float> chunk, int index)>;

    explicit ScriptedVoiceActivityDetector(Script script);
    // Chunk k of a stream gets probabilities[k]; chunks past the list get 0.
    static std::shared_ptr<ScriptedVoiceActivityDetector> returning(std::vector<float> probabilities);

    // The detector throws once when asked for chunk `index` of a stream.
    void failOnceAt(int index);

    struct Call {
        int index = 0;  // from the state handed in
        int stream = 0; // 1 for the first fresh state, 2 for the next, ...
        float firstSample = 0;
        std::size_t length = 0;
    };
    std::vector<Call> calls() const;
    int freshStates() const;

    VoiceActivityState freshState() override;
    VoiceActivityResult process(std::span<const float> chunk, const VoiceActivityState& state) override;

private:
    Script script_;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    int streams_ = 0;
    int failAt_ = -1;
};

} // namespace korvel::testing
