#include "platform/audio_file_blocks.h"

#include "platform/audio_converter.h"

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvel {

namespace {

// About 64 KB of floats whatever the channel count.
constexpr sf_count_t blockSamples = 16384;

} // namespace

struct AudioFileBlocks::State {
    std::filesystem::path path;
    SNDFILE* file = nullptr;
    SF_INFO info{};
    std::vector<float> block;
    std::uint64_t framesRead = 0;
    std::uint64_t maximumSeconds = 0; // the length bound, in frames
    std::uint64_t maximumSamples = 0; // the sample bound, in frames

    ~State()
    {
        if (file)
            sf_close(file);
    }

    AudioFileError error(const std::string& reason) const
    {
        return AudioFileError("The audio file " + path.string() + " " + reason);
    }
    // The error for a file of this many frames, or nothing while it is within both bounds.
    void check(std::uint64_t frames) const
    {
        if (frames > maximumSeconds)
            throw error("is longer than " + std::to_string(int(AudioConverter::maximumFileSeconds / 3600)) + " hours.");
        if (frames > maximumSamples)
            throw error("holds more samples than " + std::to_string(int(AudioConverter::maximumFileSeconds / 3600)) +
                        " hours of 48 kHz stereo (" + std::to_string(info.channels) + " channels at " +
                        std::to_string(info.samplerate) + " Hz).");
    }
};

AudioFileBlocks::AudioFileBlocks(const std::filesystem::path& path) : state_(std::make_unique<State>())
{
    State& s = *state_;
    s.path = path;
    s.file = sf_open(path.c_str(), SFM_READ, &s.info);
    if (!s.file)
        throw AudioFileError("Couldn't read the audio file " + path.string() + ": " + sf_strerror(nullptr));
    if (s.info.channels < 1 || s.info.samplerate <= 0)
        throw s.error("has no channels or no sample rate.");
    try {
        AudioConverter::checkFormat(s.info.channels, double(s.info.samplerate));
    } catch (const AudioFileError& error) {
        throw AudioFileError("The audio file " + path.string() + " can't be used: " + error.what());
    }
    // Both bounds in frames of this file: its length, and its samples over all channels.
    s.maximumSeconds = std::uint64_t(AudioConverter::maximumFileSeconds * s.info.samplerate);
    s.maximumSamples = std::uint64_t(AudioConverter::maximumFileSamples) / std::uint64_t(s.info.channels);
    // A header that claims too much is refused at once; one that claims little is not believed.
    if (s.info.frames > 0)
        s.check(std::uint64_t(s.info.frames));
    s.block.resize(std::size_t(blockSamples / s.info.channels) * std::size_t(s.info.channels));
}

AudioFileBlocks::~AudioFileBlocks() = default;

int AudioFileBlocks::channels() const { return state_->info.channels; }

int AudioFileBlocks::rate() const { return state_->info.samplerate; }

std::span<const float> AudioFileBlocks::next()
{
    State& s = *state_;
    const sf_count_t frames = sf_count_t(s.block.size()) / s.info.channels;
    const sf_count_t got = sf_readf_float(s.file, s.block.data(), frames);
    if (got <= 0) {
        if (sf_error(s.file) != SF_ERR_NO_ERROR)
            throw AudioFileError("Couldn't decode the audio file " + s.path.string() + ": " + sf_strerror(s.file));
        return {};
    }
    s.framesRead += std::uint64_t(got);
    s.check(s.framesRead);
    return {s.block.data(), std::size_t(got) * std::size_t(s.info.channels)};
}

} // namespace korvel
