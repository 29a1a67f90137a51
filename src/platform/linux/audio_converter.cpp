#include "platform/audio_converter.h"

#include <sndfile.h>
#include <soxr.h>

#include <memory>

namespace korvel::AudioConverter {

namespace {

std::vector<float> mixDown(const float* interleaved, std::size_t frames, int channels)
{
    std::vector<float> mono(frames);
    if (channels == 1) {
        std::copy(interleaved, interleaved + frames, mono.begin());
        return mono;
    }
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
    const std::size_t capacity = std::size_t(double(mono.size()) * targetRate / rate) + 16;
    std::vector<float> out(capacity);
    std::size_t written = 0;
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t error = soxr_oneshot(rate, targetRate, 1, mono.data(), mono.size(), nullptr,
                                      out.data(), out.size(), &written, nullptr, &quality, nullptr);
    if (error)
        throw AudioFileError(std::string("Couldn't resample the audio: ") + error);
    out.resize(written);
    return out;
}

} // namespace

std::vector<float> convert(const float* interleaved, std::size_t frames, int channels, double rate)
{
    if (channels < 1 || rate <= 0)
        throw AudioFileError("The audio has no channels or no sample rate.");
    return resample(mixDown(interleaved, frames, channels), rate);
}

std::vector<float> readFile(const std::filesystem::path& path)
{
    SF_INFO info{};
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> file(sf_open(path.c_str(), SFM_READ, &info), sf_close);
    if (!file)
        throw AudioFileError("Couldn't read the audio file " + path.string() + ": " + sf_strerror(nullptr));
    if (info.channels < 1 || info.samplerate <= 0)
        throw AudioFileError("The audio file " + path.string() + " has no channels or no sample rate.");

    std::vector<float> interleaved;
    std::vector<float> block(4096 * std::size_t(info.channels));
    for (;;) {
        sf_count_t got = sf_readf_float(file.get(), block.data(), 4096);
        if (got <= 0)
            break;
        interleaved.insert(interleaved.end(), block.begin(), block.begin() + got * info.channels);
    }
    if (sf_error(file.get()) != SF_ERR_NO_ERROR)
        throw AudioFileError("Couldn't decode the audio file " + path.string() + ": " + sf_strerror(file.get()));
    return convert(interleaved.data(), interleaved.size() / std::size_t(info.channels), info.channels,
                   double(info.samplerate));
}

} // namespace korvel::AudioConverter
