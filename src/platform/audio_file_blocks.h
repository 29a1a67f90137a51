#pragma once

#include <filesystem>
#include <memory>
#include <span>

namespace korvel {

// A sound file (WAV, FLAC, OGG and whatever else libsndfile decodes) read block by block, so that
// what a reader holds grows with what the file really holds, never with what its header claims.
// The limits of AudioConverter hold for what is decoded: a rate or a channel count outside them
// is refused on opening, and more than maximumFileSeconds or maximumFileSamples is refused as soon
// as the decoded audio passes them. Errors are AudioFileError and name the file.
class AudioFileBlocks {
public:
    explicit AudioFileBlocks(const std::filesystem::path& path);
    ~AudioFileBlocks();
    AudioFileBlocks(const AudioFileBlocks&) = delete;
    AudioFileBlocks& operator=(const AudioFileBlocks&) = delete;

    int channels() const;
    int rate() const;

    // The next block of interleaved frames, valid until the next call; empty at the end.
    std::span<const float> next();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace korvel
