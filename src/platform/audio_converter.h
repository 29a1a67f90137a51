#pragma once

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace korvel {

// A file that cannot be read or decoded; what() names the file and the reason.
class AudioFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Turns audio into what the speech stages take: 16 kHz mono 32-bit float samples.
namespace AudioConverter {

inline constexpr double targetRate = 16000;

// Reads a whole file (WAV, FLAC, OGG and whatever else libsndfile decodes), mixes its channels
// down to mono and resamples it. Throws AudioFileError.
std::vector<float> readFile(const std::filesystem::path& path);

// Mixes interleaved frames down to mono and resamples them from the given rate in one go.
std::vector<float> convert(const float* interleaved, std::size_t frames, int channels, double rate);

} // namespace AudioConverter

} // namespace korvel
