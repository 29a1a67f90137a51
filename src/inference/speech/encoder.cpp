#include "inference/speech/encoder.h"

#include "inference/speech/kernels.h"
#include "inference/speech/packed_linear.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace korvel::speech {

using kernels::linear;

int encoderFrames(int n, int stages)
{
    for (int s = 0; s < stages; ++s)
        n = (n - 1) / 2 + 1;
    return n;
}

std::vector<float> relativePositions(int frames, int dim)
{
    const int rows = 2 * frames - 1;
    std::vector<float> pe(static_cast<std::size_t>(rows) * dim);
    // Float arithmetic in the same order as the reference implementation's table.
    const float step = -static_cast<float>(std::log(10000.0) / dim);
    std::vector<float> freq(dim / 2);
    for (int m = 0; m < dim / 2; ++m)
        freq[m] = std::exp(static_cast<float>(2 * m) * step);
    for (int j = 0; j < rows; ++j) {
        const float pos = static_cast<float>(frames - 1 - j);
        float* row = pe.data() + static_cast<std::size_t>(j) * dim;
        for (int m = 0; m < dim / 2; ++m) {
            const float a = pos * freq[m];
            row[2 * m] = std::sin(a);
            row[2 * m + 1] = std::cos(a);
        }
    }
    return pe;
}

namespace {

// Grows a scratch buffer to at least n values. Buffers live as long as their thread, so a
// recognition reuses the pages of the one before instead of allocating and zeroing them again.
float* fit(std::vector<float>& v, std::size_t n)
{
    if (v.size() < n)
        v.resize(n);
    return v.data();
}

// Activations are kept channel-last, [time][freq][channel], so the pointwise convolutions are
// plain matrix products and the depthwise ones run along contiguous channels. `v` may be longer
// than the image (a buffer kept from a longer input).
struct Image {
    int time = 0, freq = 0, channels = 0;
    std::vector<float> v;
    std::size_t size() const { return static_cast<std::size_t>(time) * freq * channels; }
    void shape(int t, int f, int c)
    {
        time = t;
        freq = f;
        channels = c;
        fit(v, size());
    }
    float* at(int t, int f) { return v.data() + (static_cast<std::size_t>(t) * freq + f) * channels; }
};

struct ImageView {
    int time = 0, freq = 0, channels = 0;
    const float* data = nullptr;
    ImageView(int t, int f, int c, const float* d) : time(t), freq(f), channels(c), data(d) {}
    ImageView(const Image& image) : ImageView(image.time, image.freq, image.channels, image.v.data()) {}
    const float* at(int t, int f) const { return data + (static_cast<std::size_t>(t) * freq + f) * channels; }
};

// Output rows [t0, t1) of a 3x3, stride 2, padding 1 depthwise convolution: each channel sees
// only itself, so the loops run along contiguous channels with the taps' weights transposed
// to [9][C]. Cloned per instruction set so the channel loop runs in full-width vectors.
__attribute__((target_clones("arch=skylake-avx512", "arch=haswell", "default"))) void
depthwiseRows(const float* in, int inTime, int inFreq, const float* taps, const float* bias, int channels, float* out,
              int outFreq, int t0, int t1)
{
    for (int t = t0; t < t1; ++t)
        for (int f = 0; f < outFreq; ++f) {
            float* o = out + (static_cast<std::size_t>(t) * outFreq + f) * channels;
            for (int c = 0; c < channels; ++c)
                o[c] = bias[c];
            for (int dt = 0; dt < 3; ++dt) {
                const int ti = 2 * t + dt - 1;
                if (ti < 0 || ti >= inTime)
                    continue;
                for (int df = 0; df < 3; ++df) {
                    const int fi = 2 * f + df - 1;
                    if (fi < 0 || fi >= inFreq)
                        continue;
                    const float* x = in + (static_cast<std::size_t>(ti) * inFreq + fi) * channels;
                    const float* w = taps + (dt * 3 + df) * channels;
                    for (int c = 0; c < channels; ++c)
                        o[c] += w[c] * x[c];
                }
            }
        }
}

// A depthwise weight [C][taps] as [taps][C], so each tap's weights run along the channels.
const float* transposedTaps(const Weight& w, int channels, int count = 9)
{
    thread_local std::vector<float> taps;
    fit(taps, static_cast<std::size_t>(count) * channels);
    for (int c = 0; c < channels; ++c)
        for (int tap = 0; tap < count; ++tap)
            taps[static_cast<std::size_t>(tap) * channels + c] = w.data()[c * count + tap];
    return taps.data();
}

// Frames [t0, t1) of the convolution module's depthwise convolution over time (K taps,
// centred, zero outside), then its folded batch norm and SiLU, along contiguous channels.
__attribute__((target_clones("arch=skylake-avx512", "arch=haswell", "default"))) void
depthwiseTime(const float* in, int T, int D, int K, const float* taps, const float* bias, const float* scale,
              const float* shift, float* out, int t0, int t1)
{
    const int half = (K - 1) / 2;
    for (int t = t0; t < t1; ++t) {
        float* o = out + static_cast<std::size_t>(t) * D;
        for (int c = 0; c < D; ++c)
            o[c] = bias ? bias[c] : 0.0f;
        for (int k = 0; k < K; ++k) {
            const int ti = t + k - half;
            if (ti < 0 || ti >= T)
                continue;
            const float* x = in + static_cast<std::size_t>(ti) * D;
            const float* w = taps + static_cast<std::size_t>(k) * D;
            for (int c = 0; c < D; ++c)
                o[c] += w[c] * x[c];
        }
        for (int c = 0; c < D; ++c) {
            const float y = o[c] * scale[c] + shift[c];
            o[c] = y / (1.0f + kernels::fastExp(-y));
        }
    }
}

void depthwise3x3Stride2(const ImageView& in, const Weight& w, const Weight& b, int channels, Image& out)
{
    out.shape((in.time - 1) / 2 + 1, (in.freq - 1) / 2 + 1, channels);
    const float* taps = transposedTaps(w, channels);
    float* o = out.v.data();
    kernels::parallel(static_cast<std::size_t>(out.time), 4, [&](std::size_t tb, std::size_t te) {
        depthwiseRows(in.data, in.time, in.freq, taps, b.data(), channels, o, out.freq, static_cast<int>(tb),
                      static_cast<int>(te));
    });
}

// The first stage sees one input channel, so every output is a 9-tap dot product: rows of the
// taps each output sees (zero outside the image) times the [C][9] weight, with the bias and
// the ReLU in the product's tail.
void firstConv(const ImageView& in, const Weight& w, const Weight& b, int channels, std::optional<PackedLayout> layout,
               Image& out)
{
    out.shape((in.time - 1) / 2 + 1, (in.freq - 1) / 2 + 1, channels);
    const std::size_t rows = static_cast<std::size_t>(out.time) * out.freq;
    thread_local std::vector<float> patchBuffer;
    float* patches = fit(patchBuffer, rows * 9);
    kernels::parallel(static_cast<std::size_t>(out.time), 8, [&](std::size_t tb, std::size_t te) {
        for (int t = static_cast<int>(tb); t < static_cast<int>(te); ++t)
            for (int f = 0; f < out.freq; ++f) {
                float* p = patches + (static_cast<std::size_t>(t) * out.freq + f) * 9;
                for (int dt = 0; dt < 3; ++dt)
                    for (int df = 0; df < 3; ++df) {
                        const int ti = 2 * t + dt - 1, fi = 2 * f + df - 1;
                        p[dt * 3 + df] = ti < 0 || ti >= in.time || fi < 0 || fi >= in.freq ? 0.0f : *in.at(ti, fi);
                    }
            }
    });
    float* y = out.v.data();
    if (layout) {
        const PackedWeight packed = PackedWeight::pack(w.data(), channels, 9, 0, layout);
        const Epilogue tail{b.data(), Epilogue::Activation::relu};
        // Split by rows: there are few output columns and many rows here.
        kernels::parallel(rows, 64, [&](std::size_t begin, std::size_t end) {
            packed.multiplyHere(patches + begin * 9, static_cast<int>(end - begin), 9, y + begin * channels, channels,
                                tail);
        });
        return;
    }
    for (std::size_t r = 0; r < rows; ++r)
        std::copy(b.data(), b.data() + channels, y + r * channels);
    kernels::gemmNT(static_cast<int>(rows), channels, 9, 1.0f, patches, 9, w.data(), 9, 1.0f, y, channels);
    for (std::size_t i = 0; i < rows * channels; ++i)
        y[i] = std::max(y[i], 0.0f);
}

std::vector<float> subsample(const ParakeetModel& model, const Features& features, int& frames)
{
    const ParakeetWeights& w = model.weights();
    const int C = model.config().encoder.subsamplingChannels;
    // The first stage's output is the largest buffer of the whole encoder (tens of megabytes
    // for a few seconds of audio), so these are kept for the next call.
    thread_local Image a, b;
    thread_local std::vector<float> flatBuffer;
    // The first stage's FP32 kernel: the one of the layers' instruction set (its 9-deep
    // products gain nothing from BF16).
    std::optional<PackedLayout> exact;
    if (!w.subsamplingOut.packed.empty())
        exact = fp32Counterpart(w.subsamplingOut.packed.layout());
    firstConv(ImageView(features.frames, features.bins, 1, features.values.data()), w.conv0, w.conv0Bias, C, exact, a);
    for (const SubsamplingStage& s : w.stages) {
        depthwise3x3Stride2(a, s.depthwise, s.depthwiseBias, C, b);
        const int rows = b.time * b.freq;
        a.shape(b.time, b.freq, C);
        float* y = a.v.data();
        const float* x = b.v.data();
        if (!s.pointwisePacked.empty()) {
            const Epilogue tail{s.pointwiseBias.data(), Epilogue::Activation::relu};
            // Split by rows: there are few output columns and many rows here.
            kernels::parallel(static_cast<std::size_t>(rows), 64, [&](std::size_t begin, std::size_t end) {
                s.pointwisePacked.multiplyHere(x + begin * C, static_cast<int>(end - begin), C, y + begin * C, C, tail);
            });
        } else {
            for (int r = 0; r < rows; ++r)
                std::copy(s.pointwiseBias.data(), s.pointwiseBias.data() + C, y + static_cast<std::size_t>(r) * C);
            kernels::gemmNT(rows, C, C, 1.0f, x, C, s.pointwise.data(), C, 1.0f, y, C);
            for (std::size_t i = 0, n = a.size(); i < n; ++i)
                y[i] = std::max(y[i], 0.0f);
        }
    }
    // The linear layer reads each frame flattened channel-major: index c * F + f.
    float* flat = fit(flatBuffer, static_cast<std::size_t>(a.time) * C * a.freq);
    for (int t = 0; t < a.time; ++t)
        for (int f = 0; f < a.freq; ++f) {
            const float* src = a.at(t, f);
            float* dst = flat + static_cast<std::size_t>(t) * C * a.freq;
            for (int c = 0; c < C; ++c)
                dst[c * a.freq + f] = src[c];
        }
    frames = a.time;
    std::vector<float> out(static_cast<std::size_t>(frames) * w.subsamplingOut.out());
    linear(flat, frames, w.subsamplingOut, out.data());
    return out;
}

struct Scratch {
    std::vector<float> z, big, q, k, v, qu, qv, p, att, scores, bd, glu;
};

void feedForward(const ConformerLayer&, const Norm& norm, const Linear& up, const Linear& down, int T, int D,
                 std::vector<float>& x, Scratch& s)
{
    kernels::layerNorm(x.data(), T, D, norm, s.z.data());
    linear(s.z.data(), T, up, s.big.data(), {.activation = Epilogue::Activation::silu});
    linear(s.big.data(), T, down, x.data(), {.accumulate = true, .scale = 0.5f}); // the half-step residual
}

void selfAttention(const ConformerLayer& l, const std::vector<float>& pe, int T, int D, int H,
                   std::vector<float>& x, Scratch& s)
{
    const int dk = D / H, cols = 2 * T - 1;
    kernels::layerNorm(x.data(), T, D, l.attNorm, s.z.data());
    linear(s.z.data(), T, l.q, s.q.data());
    linear(s.z.data(), T, l.k, s.k.data());
    linear(s.z.data(), T, l.v, s.v.data());
    linear(pe.data(), cols, l.pos, s.p.data());
    const float* u = l.posBiasU.data();
    const float* vb = l.posBiasV.data();
    for (int i = 0; i < T; ++i)
        for (int c = 0; c < D; ++c) {
            const std::size_t at = static_cast<std::size_t>(i) * D + c;
            s.qu[at] = s.q[at] + u[c];
            s.qv[at] = s.q[at] + vb[c];
        }
    const float scale = 1.0f / std::sqrt(static_cast<float>(dk));
    const auto softmaxRow = [&](float* row, const float* bd) {
        float mx = -INFINITY;
        for (int j = 0; j < T; ++j) {
            row[j] = (row[j] + bd[j]) * scale;
            mx = std::max(mx, row[j]);
        }
        float sum = 0;
        for (int j = 0; j < T; ++j) {
            row[j] = kernels::fastExp(row[j] - mx);
            sum += row[j];
        }
        const float inv = 1.0f / sum;
        for (int j = 0; j < T; ++j)
            row[j] *= inv;
    };
    if (!l.q.packed.empty()) {
        // The own kernel: keys, positions and values packed once per head, then tasks of a
        // head and a block of query rows each, so that scratch stays a few rows of scores
        // whatever the length, and short inputs still keep every thread busy.
        const PackedLayout exact = fp32Counterpart(l.q.packed.layout());
        std::vector<PackedWeight> keys(H), positions(H), values(H);
        kernels::parallel(static_cast<std::size_t>(H), 1, [&](std::size_t hb, std::size_t he) {
            for (std::size_t h = hb; h < he; ++h) {
                const std::size_t off = h * dk;
                keys[h] = PackedWeight::pack(s.k.data() + off, T, dk, D, exact);
                positions[h] = PackedWeight::pack(s.p.data() + off, cols, dk, D, exact);
                values[h] = PackedWeight::packColumns(s.v.data() + off, T, dk, D, exact);
            }
        });
        constexpr int rowBlock = 32;
        const int blocks = (T + rowBlock - 1) / rowBlock;
        kernels::parallel(static_cast<std::size_t>(H) * blocks, 1, [&](std::size_t tb, std::size_t te) {
            thread_local std::vector<float> scoreBuffer, bdBuffer;
            float* scores = fit(scoreBuffer, static_cast<std::size_t>(rowBlock) * T);
            float* bd = fit(bdBuffer, static_cast<std::size_t>(rowBlock) * cols);
            for (std::size_t task = tb; task < te; ++task) {
                const std::size_t h = task / blocks, off = h * dk;
                const int i0 = static_cast<int>(task % blocks) * rowBlock, rows = std::min(rowBlock, T - i0);
                const std::size_t first = static_cast<std::size_t>(i0) * D + off;
                keys[h].multiplyHere(s.qu.data() + first, rows, D, scores, T, nullptr);
                positions[h].multiplyHere(s.qv.data() + first, rows, D, bd, cols, nullptr);
                for (int r = 0; r < rows; ++r)
                    softmaxRow(scores + static_cast<std::size_t>(r) * T,
                               bd + static_cast<std::size_t>(r) * cols + (T - 1 - (i0 + r)));
                values[h].multiplyHere(scores, rows, T, s.att.data() + first, D, nullptr);
            }
        });
        linear(s.att.data(), T, l.out, x.data(), {.accumulate = true});
        return;
    }
    for (int h = 0; h < H; ++h) {
        const int off = h * dk;
        // Content term (Q + u) K^T and position term (Q + v) P^T; column c of the latter is
        // relative position T-1-c, so position i-j sits at column T-1-i+j.
        kernels::gemmNT(T, T, dk, 1.0f, s.qu.data() + off, D, s.k.data() + off, D, 0.0f, s.scores.data(), T);
        kernels::gemmNT(T, cols, dk, 1.0f, s.qv.data() + off, D, s.p.data() + off, D, 0.0f, s.bd.data(), cols);
        kernels::parallel(static_cast<std::size_t>(T), 16, [&](std::size_t ib, std::size_t ie) {
        for (int i = static_cast<int>(ib); i < static_cast<int>(ie); ++i) {
            softmaxRow(s.scores.data() + static_cast<std::size_t>(i) * T,
                       s.bd.data() + static_cast<std::size_t>(i) * cols + (T - 1 - i));
        }
        });
        kernels::gemmNN(T, dk, T, s.scores.data(), T, s.v.data() + off, D, s.att.data() + off, D);
    }
    linear(s.att.data(), T, l.out, x.data(), {.accumulate = true});
}

void convolution(const ConformerLayer& l, int T, int D, int K, std::vector<float>& x, Scratch& s)
{
    kernels::layerNorm(x.data(), T, D, l.convNorm, s.z.data());
    kernels::linearGlu(s.z.data(), T, l.pointwise1, s.glu.data()); // [T, 2D] through the GLU to [T, D]
    const float* taps = transposedTaps(l.depthwise, D, K);
    const float* bias = l.depthwiseBias.empty() ? nullptr : l.depthwiseBias.data();
    const float* in = s.glu.data();
    float* out = s.z.data();
    kernels::parallel(static_cast<std::size_t>(T), 8, [&](std::size_t tb, std::size_t te) {
        depthwiseTime(in, T, D, K, taps, bias, l.bnScale.data(), l.bnShift.data(), out, static_cast<int>(tb),
                      static_cast<int>(te));
    });
    linear(s.z.data(), T, l.pointwise2, x.data(), {.accumulate = true});
}

} // namespace

EncoderOutput encode(const ParakeetModel& model, const Features& features)
{
    const EncoderConfig& e = model.config().encoder;
    EncoderOutput out;
    out.dim = e.dModel;
    if (features.frames == 0)
        return out;
    int T = 0;
    std::vector<float> x = subsample(model, features, T);
    const int D = e.dModel, H = e.heads;
    if (e.xscaling) {
        const float scale = std::sqrt(static_cast<float>(D));
        for (float& v : x)
            v *= scale;
    }
    const std::vector<float> pe = relativePositions(T, D);
    const std::size_t td = static_cast<std::size_t>(T) * D;
    const std::size_t ff = static_cast<std::size_t>(D) * e.ffExpansion;
    // Kept for the next call on this thread, like the subsampling images.
    thread_local Scratch s;
    fit(s.z, td);
    fit(s.big, static_cast<std::size_t>(T) * std::max<std::size_t>(ff, 2 * D));
    fit(s.q, td);
    fit(s.k, td);
    fit(s.v, td);
    fit(s.qu, td);
    fit(s.qv, td);
    fit(s.att, td);
    fit(s.glu, td);
    fit(s.p, static_cast<std::size_t>(2 * T - 1) * D);
    if (!model.weights().layers.empty() && model.weights().layers[0].q.packed.empty()) {
        // The BLAS path keeps one head's whole score matrices.
        fit(s.scores, static_cast<std::size_t>(T) * T);
        fit(s.bd, static_cast<std::size_t>(T) * (2 * T - 1));
    }
    for (const ConformerLayer& l : model.weights().layers) {
        feedForward(l, l.ff1Norm, l.ff1Up, l.ff1Down, T, D, x, s);
        selfAttention(l, pe, T, D, H, x, s);
        convolution(l, T, D, e.convKernel, x, s);
        feedForward(l, l.ff2Norm, l.ff2Up, l.ff2Down, T, D, x, s);
        kernels::layerNorm(x.data(), T, D, l.outNorm, x.data()); // in place: each row is read before it is written
    }
    out.frames = T;
    out.values = std::move(x);
    return out;
}

} // namespace korvel::speech
