/*
 * Turns audio samples into per-bin normalized log-mel feature frames. Construction precomputes a
 * Hann window centred in the FFT frame, a Slaney mel filterbank and radix-2 FFT tables. logMel
 * pre-emphasises and zero-pads the stretch of samples some frames cover, transforms each frame to
 * a power spectrum in parallel, projects it onto the filterbank and takes a guarded log. The
 * compute overloads normalize over the utterance, optionally reusing leading frames from a
 * LogMelMemo. For long inputs, normalization gathers statistics piece by piece, and the windowed
 * compute applies them to any stretch of frames.
 */
#include "inference/speech/features.h"

#include "inference/speech/kernels.h"
#include "inference/tensor/gemm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace korvel::speech {

namespace {

// Linear below 1 kHz at 3 mel per 200 Hz, so 1000 Hz is mel 15; above that, logarithmic with
// log(6.4)/27 per mel.
double hzToMel(double f)
{
    constexpr double minLogHz = 1000.0, minLogMel = 15.0;
    const double logStep = std::log(6.4) / 27.0;
    return f < minLogHz ? 3.0 * f / 200.0 : minLogMel + std::log(f / minLogHz) / logStep;
}

// Exact inverse of hzToMel; both branches meet at mel 15 = 1000 Hz, so the mapping is continuous.
double melToHz(double m)
{
    constexpr double minLogHz = 1000.0, minLogMel = 15.0;
    const double logStep = std::log(6.4) / 27.0;
    return m < minLogMel ? 200.0 * m / 3.0 : minLogHz * std::exp((m - minLogMel) * logStep);
}

} // namespace

// Returns a bins x (nFft/2+1) row-major matrix. The bins+2 edges are equally spaced in mel from 0
// Hz to Nyquist; filter i rises from edges[i] to edges[i+1] and falls to edges[i+2].
std::vector<float> slaneyMelFilterbank(int sampleRate, int nFft, int bins)
{
    const int fftBins = nFft / 2 + 1;
    const double fmax = sampleRate / 2.0;
    const double melMin = hzToMel(0.0), melMax = hzToMel(fmax);
    std::vector<double> edges(bins + 2);
    for (int i = 0; i < bins + 2; ++i)
        edges[i] = melToHz(melMin + (melMax - melMin) * i / (bins + 1));
    std::vector<float> fb(static_cast<std::size_t>(bins) * fftBins, 0.0f);
    for (int i = 0; i < bins; ++i) {
        const double lo = edges[i], mid = edges[i + 1], hi = edges[i + 2];
        // Scaling by 2/(hi-lo) gives every triangle equal area, so wider high-frequency filters
        // have lower peaks.
        const double norm = 2.0 / (hi - lo);
        for (int k = 0; k < fftBins; ++k) {
            // Bin k sits at k*fmax/(fftBins-1) Hz; e.g. nFft 512 at 16 kHz gives 257 bins 31.25 Hz
            // apart.
            const double f = fmax * k / (fftBins - 1);
            // The smaller of the rising and falling slopes, clamped to zero outside the triangle.
            const double w = std::max(0.0, std::min((f - lo) / (mid - lo), (hi - f) / (hi - mid)));
            fb[static_cast<std::size_t>(i) * fftBins + k] = static_cast<float>(w * norm);
        }
    }
    return fb;
}

FeatureExtractor::FeatureExtractor(const PreprocessorConfig& config) : config_(config)
{
    const int n = config_.nFft;
    fftBins_ = n / 2 + 1;
    // torch.hann_window(win, periodic=False), centred in the FFT frame as torch.stft pads it.
    const int win = config_.winLength();
    window_.assign(n, 0.0f);
    // E.g. n 512 and win 400 give offset 56, leaving 56 zeros on each side of the window.
    const int offset = (n - win) / 2;
    for (int i = 0; i < win; ++i)
        window_[offset + i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (win - 1)));
    filterbank_ = slaneyMelFilterbank(config_.sampleRate, n, config_.features);
    // When packing is unavailable, logMel falls back to plain gemm on filterbank_.
    if (PackedWeight::supported())
        packedFilterbank_ = PackedWeight::pack(filterbank_.data(), config_.features, fftBins_);

    // logN is the smallest value with 2^logN >= n; the transform below is radix-2, so n is taken
    // as a power of two.
    int logN = 0;
    while ((1 << logN) < n)
        ++logN;
    bitReverse_.resize(n);
    // Reverses the low logN bits of i; with logN 3, index 1 (001) maps to 4 (100).
    for (int i = 0; i < n; ++i) {
        std::uint32_t r = 0;
        for (int b = 0; b < logN; ++b)
            r |= ((i >> b) & 1u) << (logN - 1 - b);
        bitReverse_[i] = r;
    }
    // twiddles_[i] = e^(-2*pi*i*i/n); a stage of length len reads every (n/len)-th entry.
    twiddles_.resize(n / 2);
    for (int i = 0; i < n / 2; ++i)
        twiddles_[i] = std::polar(1.0, -2.0 * std::numbers::pi * i / n);
}

// E.g. hop 160 and 16000 samples give 100 frames.
int FeatureExtractor::validFrames(std::int64_t samples) const
{
    // NeMo's get_seq_len: floor((L + 2*(n_fft/2) - n_fft) / hop); the last centred frame is dropped.
    return static_cast<int>(samples / config_.hopLength());
}

// In-place iterative Cooley-Tukey. The i < r test swaps each pair once, then butterflies double
// len per stage. a.size() must equal nFft, because both tables are sized to it.
void FeatureExtractor::fft(std::vector<std::complex<double>>& a) const
{
    const std::size_t n = a.size();
    for (std::size_t i = 0; i < n; ++i)
        if (i < bitReverse_[i])
            std::swap(a[i], a[bitReverse_[i]]);
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const std::size_t half = len / 2, step = n / len;
        for (std::size_t start = 0; start < n; start += len)
            for (std::size_t k = 0; k < half; ++k) {
                const std::complex<double> t = a[start + k + half] * twiddles_[k * step];
                a[start + k + half] = a[start + k] - t;
                a[start + k] += t;
            }
    }
}

// Returns count x features log-mel rows for frames first to first+count-1 of the whole signal.
// Only the samples those frames reach are processed, yet the rows match the same rows of a
// whole-signal call.
std::vector<float> FeatureExtractor::logMel(std::span<const float> x, int first, int count) const
{
    const int n = config_.nFft, hop = config_.hopLength(), pad = n / 2;
    const std::int64_t length = static_cast<std::int64_t>(x.size());
    // Pre-emphasis, then the centred frames' zero padding, for the stretch these frames cover.
    const std::int64_t from = static_cast<std::int64_t>(first) * hop;
    // Frame f starts at padded[f*hop] and spans n samples, so count frames need (count-1)*hop+n.
    const std::size_t span = static_cast<std::size_t>(count - 1) * hop + n;
    std::vector<float> padded(span, 0.0f);
    const float a = static_cast<float>(config_.preemph);
    for (std::size_t i = 0; i < span; ++i) {
        // Subtracting pad reproduces centred zero padding at both ends. Pre-emphasis reads x[j-1]
        // from the real signal even before this stretch, so pieces agree with a full pass; sample
        // 0 has no predecessor and is kept as is.
        const std::int64_t j = from + static_cast<std::int64_t>(i) - pad;
        if (j >= 0 && j < length)
            padded[i] = j == 0 ? x[0] : x[j] - a * x[j - 1];
    }

    std::vector<float> power(static_cast<std::size_t>(count) * fftBins_);
    // Frames are independent: a recognition's thousands of transforms are split over the pool.
    kernels::parallel(static_cast<std::size_t>(count), 32, [&](std::size_t begin, std::size_t end) {
        std::vector<std::complex<double>> frame(n);
        for (std::size_t f = begin; f < end; ++f) {
            const float* src = padded.data() + f * hop;
            for (int i = 0; i < n; ++i)
                frame[i] = {static_cast<double>(src[i] * window_[i]), 0.0};
            fft(frame);
            float* dst = power.data() + f * fftBins_;
            for (int k = 0; k < fftBins_; ++k)
                dst[k] = static_cast<float>(std::norm(frame[k]));
        }
    });

    const int bins = config_.features;
    std::vector<float> values(static_cast<std::size_t>(count) * bins, 0.0f);
    // mel[t][b] = sum_k power[t][k] * fb[b][k]
    if (!packedFilterbank_.empty())
        packedFilterbank_.multiply(power.data(), count, values.data(), nullptr);
    else
        tensor::gemm(count, bins, fftBins_, power.data(), filterbank_.data(), values.data(), tensor::Transpose::Yes);
    // The guard keeps the log finite where a bin's mel energy is zero.
    const float guard = static_cast<float>(config_.logZeroGuard);
    float* v = values.data();
    kernels::parallel(values.size(), 4096, [v, guard](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            v[i] = std::log(v[i] + guard);
    });
    return values;
}

Features FeatureExtractor::compute(std::span<const float> x) const
{
    Features out;
    out.bins = config_.features;
    const int valid = validFrames(static_cast<std::int64_t>(x.size()));
    // Fewer than two frames yield an empty result, since normalization divides by valid-1.
    if (valid < 2)
        return out;
    out.frames = valid;
    out.values = logMel(x, 0, valid);
    normalize(out);
    return out;
}

Features FeatureExtractor::compute(std::span<const float> x, LogMelMemo& memo) const
{
    Features out;
    out.bins = config_.features;
    const int valid = validFrames(static_cast<std::int64_t>(x.size()));
    if (valid < 2)
        return out;
    const int bins = config_.features, hop = config_.hopLength(), reach = config_.nFft / 2;
    // Frame f reads samples up to f * hop + reach - 1 (and the one before its first, for the
    // pre-emphasis): it is the memo's while those are the memo's, bit for bit.
    int reuse = 0;
    if (memo.bins == bins && !memo.samples.empty()) {
        const std::size_t common = std::min(x.size(), memo.samples.size());
        std::size_t same = 0;
        // Compares bit patterns, so only identical float bits count as the same sample.
        while (same < common && std::memcmp(&x[same], &memo.samples[same], sizeof(float)) == 0)
            ++same;
        const int memoFrames = static_cast<int>(memo.values.size() / static_cast<std::size_t>(bins));
        // E.g. reach 256, hop 160 and 1000 equal samples: (744/160)+1 = 5 frames. Frame 4 reads up
        // to sample 895, while frame 5 would need sample 1055. Reuse is also capped by valid and
        // by the memo's frame count.
        if (same >= static_cast<std::size_t>(reach))
            reuse = std::min({valid, memoFrames, static_cast<int>((same - reach) / hop) + 1});
    }
    out.frames = valid;
    out.values.resize(static_cast<std::size_t>(valid) * bins);
    std::copy(memo.values.begin(), memo.values.begin() + static_cast<std::ptrdiff_t>(reuse) * bins, out.values.begin());
    if (reuse < valid) {
        const std::vector<float> rest = logMel(x, reuse, valid - reuse);
        std::copy(rest.begin(), rest.end(), out.values.begin() + static_cast<std::ptrdiff_t>(reuse) * bins);
    }
    // Inputs longer than maxSamples clear the memo, so the next call starts from scratch.
    if (x.size() <= LogMelMemo::maxSamples) {
        memo.samples.assign(x.begin(), x.end());
        memo.values = out.values;
        memo.bins = bins;
    } else {
        memo = {};
    }
    // Normalization comes after the memo update, so the memo keeps raw log-mel values that stay
    // valid whatever the utterance's statistics become.
    normalize(out);
    return out;
}

// Per-bin z-score over the utterance in two passes: the mean, then the deviation with divisor
// valid-1. The added 1e-5 keeps constant bins from dividing by zero.
void FeatureExtractor::normalize(Features& out) const
{
    const int valid = out.frames, bins = out.bins;
    // Each bin's statistics summed over the frames in order, row by row through memory.
    std::vector<double> mean(bins, 0.0), stdev(bins, 0.0);
    for (int t = 0; t < valid; ++t)
        for (int b = 0; b < bins; ++b)
            mean[b] += out.values[static_cast<std::size_t>(t) * bins + b];
    for (double& m : mean)
        m /= valid;
    for (int t = 0; t < valid; ++t)
        for (int b = 0; b < bins; ++b) {
            const double d = out.values[static_cast<std::size_t>(t) * bins + b] - mean[b];
            stdev[b] += d * d;
        }
    for (double& sd : stdev)
        sd = std::sqrt(sd / (valid - 1)) + 1e-5;
    for (int t = 0; t < valid; ++t)
        for (int b = 0; b < bins; ++b) {
            float& v = out.values[static_cast<std::size_t>(t) * bins + b];
            v = static_cast<float>((v - mean[b]) / stdev[b]);
        }
}

FeatureNormalization FeatureExtractor::normalization(std::span<const float> x) const
{
    const int valid = validFrames(static_cast<std::int64_t>(x.size()));
    const int bins = config_.features;
    FeatureNormalization out;
    if (valid < 2)
        return out;
    // Piece by piece, so that only one piece of features is held whatever the length.
    constexpr int piece = 4096;
    std::vector<double> sum(bins, 0.0), squares(bins, 0.0);
    for (int first = 0; first < valid; first += piece) {
        const int count = std::min(piece, valid - first);
        const std::vector<float> values = logMel(x, first, count);
        for (int t = 0; t < count; ++t)
            for (int b = 0; b < bins; ++b) {
                const double v = values[static_cast<std::size_t>(t) * bins + b];
                sum[b] += v;
                squares[b] += v * v;
            }
    }
    out.mean.resize(bins);
    out.stdev.resize(bins);
    for (int b = 0; b < bins; ++b) {
        out.mean[b] = sum[b] / valid;
        // squares - sum*mean equals the summed squared deviations. It is clamped at zero because
        // rounding can push it slightly negative, and this one-pass form can differ in the last
        // bits from normalize's two-pass result.
        const double spread = std::max(0.0, squares[b] - sum[b] * out.mean[b]);
        out.stdev[b] = std::sqrt(spread / (valid - 1)) + 1e-5;
    }
    return out;
}

// Applies statistics from normalization() to frames first to first+count-1, so separately computed
// pieces of a long input share one scale. It returns empty when count < 2 or the statistics are
// missing.
Features FeatureExtractor::compute(std::span<const float> x, int first, int count, const FeatureNormalization& normalization) const
{
    Features out;
    out.bins = config_.features;
    if (count < 2 || normalization.mean.empty())
        return out;
    const int bins = config_.features;
    out.frames = count;
    out.values = logMel(x, first, count);
    for (int t = 0; t < count; ++t)
        for (int b = 0; b < bins; ++b) {
            float& v = out.values[static_cast<std::size_t>(t) * bins + b];
            v = static_cast<float>((v - normalization.mean[b]) / normalization.stdev[b]);
        }
    return out;
}

} // namespace korvel::speech
