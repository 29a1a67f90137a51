#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace korvel {

// The voice-activity detector behind the speech gate: one chunk of 4096 samples (16 kHz mono)
// and the stream state in, the chunk's speech probability and the next stream state out.
// The stream state is opaque to callers; they keep it and hand it back with the next chunk.
struct VoiceActivityState {
    std::vector<float> values;
    bool operator==(const VoiceActivityState&) const = default;
};

struct VoiceActivityResult {
    float probability = 0; // 0 to 1
    VoiceActivityState state;
};

class VoiceActivityDetector {
public:
    static constexpr int chunkSize = 4096;

    virtual ~VoiceActivityDetector() = default;

    // The state of a stream that has seen nothing yet.
    virtual VoiceActivityState freshState() = 0;
    // Throws when the chunk does not hold 4096 samples or the detector fails.
    virtual VoiceActivityResult process(std::span<const float> chunk, const VoiceActivityState& state) = 0;

    // The detector this build ships, with its default configuration, loaded from Korvel's data
    // folder (or, for developer runs, the data/ folder beside the build). Throws with a message
    // that names the file when it is missing or damaged.
    static std::shared_ptr<VoiceActivityDetector> makeDefault();
    // The same detector from a given weights file.
    static std::shared_ptr<VoiceActivityDetector> fromFile(const std::filesystem::path& weights);
    // Where makeDefault() looks, in order.
    static std::vector<std::filesystem::path> defaultWeightLocations();
};

} // namespace korvel
