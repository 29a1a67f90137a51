/*
 * Converts interleaved float audio of any accepted format into mono samples at targetRate, by
 * averaging the channels and then resampling with soxr. `convert` does this in one shot. `Stream`
 * does it block by block, keeping one soxr resampler in its `State` across calls. When the channel
 * count or rate changes, it flushes the old resampler's tail and builds a new one. `readFile`
 * drives a `Stream` with the blocks of an `AudioFileBlocks` and appends the final `flush`.
 */
#include "platform/audio_converter.h"

#include "platform/audio_file_blocks.h"

#include <soxr.h>

#include <cstdint>
#include <memory>
#include <string>

namespace korvel::AudioConverter {

void checkFormat(int channels, double rate)
{
    if (channels < 1 || rate <= 0)
        throw AudioFileError("The audio has no channels or no sample rate.");
    // The negated range test also refuses a NaN rate, since every comparison with NaN is false.
    if (channels > maximumChannels || !(rate >= minimumRate && rate <= maximumRate))
        throw AudioFileError("The audio's format (" + std::to_string(channels) + " channels at " +
                             std::to_string(static_cast<long long>(rate)) + " Hz) is not one of a recording.");
}

namespace {

std::vector<float> mixDown(const float* interleaved, std::size_t frames, int channels)
{
    std::vector<float> mono(frames);
    if (channels == 1) {
        std::copy(interleaved, interleaved + frames, mono.begin());
        return mono;
    }
    // Each frame becomes the mean of its channels, so the output stays within the input's range;
    // for example, a stereo frame of 0.5 and -0.1 gives 0.2.
    for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (int c = 0; c < channels; ++c)
            sum += interleaved[i * channels + c];
        mono[i] = sum / float(channels);
    }
    return mono;
}

std::vector<float> resample(const std::vector<float>& mono, double rate)
{
    if (rate == targetRate || mono.empty())
        return mono;
    // The expected output length plus slack for the resampler's rounding; for example, 1000
    // samples at a ratio of one third give 333 + 16 = 349 slots.
    const std::size_t capacity = std::size_t(double(mono.size()) * targetRate / rate) + 16;
    std::vector<float> out(capacity);
    std::size_t written = 0;
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t error = soxr_oneshot(rate, targetRate, 1, mono.data(), mono.size(), nullptr,
                                      out.data(), out.size(), &written, nullptr, &quality, nullptr);
    if (error)
        throw AudioFileError(std::string("Couldn't resample the audio: ") + error);
    // Trims the buffer to what soxr actually wrote, which may be fewer than the capacity.
    out.resize(written);
    return out;
}

} // namespace

std::vector<float> convert(const float* interleaved, std::size_t frames, int channels, double rate)
{
    checkFormat(channels, rate);
    return resample(mixDown(interleaved, frames, channels), rate);
}

struct Stream::State {
    soxr_t soxr = nullptr; // present only while resampling a rate other than 16 kHz
    int channels = 0;
    double rate = 0;

    ~State() { reset(); }
    void reset()
    {
        if (soxr)
            soxr_delete(soxr);
        soxr = nullptr;
        channels = 0;
        rate = 0;
    }
};

namespace {

// Runs the resampler until it has taken all of the input (or, with no input, until it has
// handed out everything it held) and appends its output.
void pump(soxr_t soxr, const float* in, std::size_t length, std::vector<float>& out)
{
    // Input of length n gets a chunk of n/2 + 1024 samples; draining with no input uses 4096.
    std::vector<float> chunk(length ? std::size_t(double(length) * 0.5) + 1024 : 4096);
    for (;;) {
        std::size_t taken = 0;
        std::size_t made = 0;
        soxr_error_t error = soxr_process(soxr, in, length, in ? &taken : nullptr, chunk.data(), chunk.size(), &made);
        if (error)
            throw AudioFileError(std::string("Couldn't resample the audio: ") + error);
        out.insert(out.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(made));
        if (in) {
            in += taken;
            length -= taken;
            // A chunk filled to the brim may mean more output is waiting, so the loop only ends
            // once all input is taken and a chunk came back short.
            if (length == 0 && made < chunk.size())
                return;
        } else if (made == 0) {
            return;
        }
    }
}

} // namespace

Stream::Stream() : state_(std::make_unique<State>()) {}

Stream::~Stream() = default;

std::vector<float> Stream::process(const float* interleaved, std::size_t frames, int channels, double rate)
{
    checkFormat(channels, rate);
    std::vector<float> out;
    // On the first call the state holds 0 channels, so a resampler is always set up. The new one
    // is built before the old is flushed, so a failure to create it leaves the stream as it was.
    if (channels != state_->channels || rate != state_->rate) {
        soxr_t fresh = nullptr;
        if (rate != targetRate) {
            soxr_error_t error = nullptr;
            const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
            const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
            fresh = soxr_create(rate, targetRate, 1, &error, &io, &quality, nullptr);
            if (error)
                throw AudioFileError(std::string("Couldn't resample the audio: ") + error);
        }
        try {
            // The old format's buffered tail goes first in the output. `flush` also resets the
            // state, which the assignments below then fill.
            out = flush();
        } catch (...) {
            if (fresh)
                soxr_delete(fresh);
            throw;
        }
        state_->soxr = fresh;
        state_->channels = channels;
        state_->rate = rate;
    }
    const std::vector<float> mono = mixDown(interleaved, frames, channels);
    // No resampler exists at the target rate, so the mixed samples pass straight through.
    if (!state_->soxr) {
        out.insert(out.end(), mono.begin(), mono.end());
        return out;
    }
    // An empty vector's `data()` may be null, which `pump` would take as the end of input and so
    // drain the resampler.
    if (!mono.empty())
        pump(state_->soxr, mono.data(), mono.size(), out);
    return out;
}

std::vector<float> Stream::flush()
{
    std::vector<float> out;
    if (state_->soxr)
        pump(state_->soxr, nullptr, 0, out);
    // After a flush, the next `process` call builds a resampler afresh whatever its format.
    state_->reset();
    return out;
}

std::vector<float> readFile(const std::filesystem::path& path)
{
    AudioFileBlocks file(path);
    Stream stream;
    std::vector<float> out;
    for (std::span<const float> block = file.next(); !block.empty(); block = file.next()) {
        const std::vector<float> converted =
            stream.process(block.data(), block.size() / std::size_t(file.channels()), file.channels(), double(file.rate()));
        out.insert(out.end(), converted.begin(), converted.end());
    }
    // The tail holds the samples the resampler kept back for its filter.
    const std::vector<float> tail = stream.flush();
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

} // namespace korvel::AudioConverter
