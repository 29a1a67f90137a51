#pragma once

// Log-mel features as NeMo's FilterbankFeatures computes them in eval mode: pre-emphasis, a
// centred STFT (zero padding) with a symmetric Hann window, |X|^2, a Slaney mel filterbank,
// ln(x + guard), then per-feature normalisation over the valid frames (std with n-1, plus 1e-5).

#include "inference/speech/log_mel_memo.h"
#include "inference/speech/packed_linear.h"
#include "inference/speech/parakeet_config.h"

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

namespace korvel::speech {

struct Features {
    int frames = 0;            // valid frames: samples / hop
    int bins = 0;              // mel bins
    std::vector<float> values; // [frames, bins], time-major
};

// The per-feature normalisation of a whole recording: each mel bin's mean and spread.
struct FeatureNormalization {
    std::vector<double> mean, stdev;
};

class FeatureExtractor {
public:
    explicit FeatureExtractor(const PreprocessorConfig& config);

    // Empty (frames == 0) when there are fewer than two valid frames, whose spread is undefined.
    Features compute(std::span<const float> samples) const;
    // The same, with the frames whose samples the memo's recording shares taken from it; the
    // memo then holds this recording's (or nothing, past its length limit).
    Features compute(std::span<const float> samples, LogMelMemo& memo) const;

    // The whole recording's normalisation, from its features piece by piece; empty when
    // compute() would give nothing.
    FeatureNormalization normalization(std::span<const float> samples) const;
    // Frames [first, first + count) of the recording's features, as compute() of the whole gives
    // them when the normalisation is the whole's: the frames see the samples around them, not a
    // cut. Empty for fewer than two frames or no normalisation.
    Features compute(std::span<const float> samples, int first, int count, const FeatureNormalization& normalization) const;

    // [bins, nFft/2 + 1], row-major.
    const std::vector<float>& filterbank() const { return filterbank_; }
    const std::vector<float>& window() const { return window_; } // nFft long, centred

    // Valid frames for a sample count; one place for the rule.
    int validFrames(std::int64_t samples) const;

private:
    // Frames [first, first + count) before normalisation, [count, bins].
    std::vector<float> logMel(std::span<const float> samples, int first, int count) const;
    // Per-feature normalisation of a whole recording's frames, in place.
    void normalize(Features& features) const;
    void fft(std::vector<std::complex<double>>& data) const;

    PreprocessorConfig config_;
    int fftBins_ = 0;
    std::vector<float> window_;
    std::vector<float> filterbank_;
    PackedWeight packedFilterbank_; // when the CPU runs the own kernel
    std::vector<std::complex<double>> twiddles_;
    std::vector<std::uint32_t> bitReverse_;
};

// The Slaney mel filterbank with Slaney area normalisation, as librosa.filters.mel(htk=False,
// norm="slaney") from 0 Hz to sampleRate/2.
std::vector<float> slaneyMelFilterbank(int sampleRate, int nFft, int bins);

} // namespace korvel::speech
