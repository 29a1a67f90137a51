#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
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

// Rates taken. Telephone audio has 8 kHz and studio audio at most 768 kHz; below 1 kHz a file
// holds no speech, and resampling a tiny claimed rate up to 16 kHz would make a huge output of a
// small file.
inline constexpr double minimumRate = 1000;
inline constexpr double maximumRate = 768000;
// The longest audio read from a file: dictation takes minutes; four hours (900 MB of samples at
// 16 kHz) is far beyond any recording while bounding the memory a file can make us take.
inline constexpr double maximumFileSeconds = 4 * 60 * 60;
// Channels of a file: surround formats have up to 24; more is no recording of a voice.
inline constexpr int maximumChannels = 64;
// The most samples (frames times channels) decoded from a file: four hours of 48 kHz stereo, six
// times the four-hour 16 kHz mono recording. Decoding is what a file can make us spend time on,
// and a few hundred kilobytes of compressed silence can claim hours of many channels.
inline constexpr double maximumFileSamples = maximumFileSeconds * 48000 * 2;

// Throws AudioFileError for no channels, no rate, or a rate or channel count outside the bounds.
void checkFormat(int channels, double rate);

// Reads a whole file (WAV, FLAC, OGG and whatever else libsndfile decodes), mixes its channels
// down to mono and resamples it, block by block: what it holds is the 16 kHz result and one
// block. Throws AudioFileError, also for a rate, a channel count, a length or a sample count
// outside the bounds above.
std::vector<float> readFile(const std::filesystem::path& path);

// Mixes interleaved frames down to mono and resamples them from the given rate in one go.
// Throws AudioFileError for a rate outside minimumRate..maximumRate.
std::vector<float> convert(const float* interleaved, std::size_t frames, int channels, double rate);

// Converts a stream of interleaved buffers, keeping the resampler's state from one buffer to the
// next so that buffer edges leave no seams and no fractional samples are lost along the way.
// Converting a stream buffer by buffer and then flushing gives what convert() gives for the
// whole. Used from one thread at a time.
class Stream {
public:
    Stream();
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Converts one buffer. A buffer in another format than the one before first flushes what the
    // resampler still held for the old one. Throws AudioFileError for a buffer without channels
    // or without a rate, and leaves the stream as it was.
    std::vector<float> process(const float* interleaved, std::size_t frames, int channels, double rate);
    // Hands out what the resampler still holds; the next buffer starts afresh.
    std::vector<float> flush();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace AudioConverter

} // namespace korvel
