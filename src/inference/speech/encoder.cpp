#include "inference/speech/encoder.h"

#include "inference/speech/kernels.h"
#include "inference/speech/packed_linear.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

namespace korvel::speech {

using kernels::linear;

int encoderFrames(int n, int stages)
{
    for (int s = 0; s < stages; ++s)
        n = (n - 1) / 2 + 1;
    return n;
}

namespace {

// Grows a scratch buffer to at least n values. Buffers live as long as their thread, so a
// recognition reuses the pages of the one before instead of allocating and zeroing them again.
template <typename T>
T* fit(std::vector<T>& v, std::size_t n)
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
// to [9][C]. Cloned per instruction set so the channel loop runs in full-width vectors; the
// clones are feature levels, as a clone for a named processor runs on that processor only (an
// AMD one would get the SSE2 default).
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void
depthwiseRows(const float* in, int inTime, int inFreq, const float* taps, const float* bias, int channels, float* out,
              int outFreq, int t0, int t1, int inFirst = 0)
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
                    const float* x = in + (static_cast<std::size_t>(ti - inFirst) * inFreq + fi) * channels;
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
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void
depthwiseTime(const float* in, int T, int D, int K, const float* taps, const float* bias, const float* scale,
              const float* shift, float* out, std::uint16_t* out16, int t0, int t1)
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
        if (out16) { // the next product's BF16 input
            std::uint16_t* o16 = out16 + static_cast<std::size_t>(t) * D;
            for (int c = 0; c < D; ++c) {
                const float y = o[c] * scale[c] + shift[c];
                o16[c] = kernels::bf16Bits(y / (1.0f + kernels::fastExp(-y)));
            }
            continue;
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

// The first stage's rows [r0, r1) of the 3x3 stride-2 convolution of a one-channel image,
// through the bias and ReLU, into out (its row r0 first): each output a 9-tap dot product, as
// firstConv computes it.
void firstConvRows(const ImageView& in, const PackedWeight& packed, const Weight& b, int channels, int outFreq, int r0,
                   int r1, float* out)
{
    thread_local std::vector<float> patchBuffer;
    const std::size_t rows = static_cast<std::size_t>(r1 - r0) * outFreq;
    float* patches = fit(patchBuffer, rows * 9);
    for (int t = r0; t < r1; ++t)
        for (int f = 0; f < outFreq; ++f) {
            float* p = patches + (static_cast<std::size_t>(t - r0) * outFreq + f) * 9;
            for (int dt = 0; dt < 3; ++dt)
                for (int df = 0; df < 3; ++df) {
                    const int ti = 2 * t + dt - 1, fi = 2 * f + df - 1;
                    p[dt * 3 + df] = ti < 0 || ti >= in.time || fi < 0 || fi >= in.freq ? 0.0f : *in.at(ti, fi);
                }
        }
    packed.multiplyHere(patches, static_cast<int>(rows), 9, out, channels,
                        Epilogue{b.data(), Epilogue::Activation::relu});
}

// The first stage and the second's depthwise convolution together, a block of the latter's
// output rows at a time from the few first-stage rows it reads: the first stage's image, the
// largest of the encoder (tens of megabytes for a few seconds), is never held whole. The values
// are those of the two steps one after the other.
void firstStages(const ImageView& in, const Weight& w, const Weight& b, const SubsamplingStage& next, int channels,
                 PackedLayout layout, Image& out)
{
    const int time1 = (in.time - 1) / 2 + 1, freq1 = (in.freq - 1) / 2 + 1;
    out.shape((time1 - 1) / 2 + 1, (freq1 - 1) / 2 + 1, channels);
    const PackedWeight packed = PackedWeight::pack(w.data(), channels, 9, 0, layout);
    const float* taps = transposedTaps(next.depthwise, channels);
    const float* bias = next.depthwiseBias.data();
    float* o = out.v.data();
    constexpr int block = 4; // output rows: 2 * block + 1 first-stage rows, a few hundred KB
    const std::size_t blocks = (static_cast<std::size_t>(out.time) + block - 1) / block;
    kernels::parallel(blocks, 1, [&](std::size_t bb, std::size_t be) {
        thread_local std::vector<float> rowBuffer;
        for (std::size_t q = bb; q < be; ++q) {
            const int t0 = static_cast<int>(q) * block, t1 = std::min(out.time, t0 + block);
            const int r0 = std::max(0, 2 * t0 - 1), r1 = std::min(time1, 2 * t1);
            float* rows = fit(rowBuffer, static_cast<std::size_t>(r1 - r0) * freq1 * channels);
            firstConvRows(in, packed, b, channels, freq1, r0, r1, rows);
            depthwiseRows(rows, time1, freq1, taps, bias, channels, o, out.freq, t0, t1, r0);
        }
    });
}

std::vector<float> subsample(const ParakeetModel& model, const Features& features, int& frames)
{
    const ParakeetWeights& w = model.weights();
    const int C = model.config().encoder.subsamplingChannels;
    // The first stage's output is the largest buffer of the whole encoder (tens of megabytes
    // for a few seconds of audio), so these are kept for the next call.
    thread_local Image a, b;
    thread_local std::vector<float> flatBuffer;
    thread_local std::vector<std::uint16_t> flatBuffer16;
    // The first stage's FP32 kernel: the one of the layers' instruction set (its 9-deep
    // products gain nothing from BF16).
    std::optional<PackedLayout> exact;
    if (!w.subsamplingOut.packed.empty())
        exact = fp32Counterpart(w.subsamplingOut.packed.layout());
    const ImageView input(features.frames, features.bins, 1, features.values.data());
    const bool fused = exact && !w.stages.empty();
    if (fused)
        firstStages(input, w.conv0, w.conv0Bias, w.stages[0], C, *exact, b);
    else
        firstConv(input, w.conv0, w.conv0Bias, C, exact, a);
    for (std::size_t i = 0; i < w.stages.size(); ++i) {
        const SubsamplingStage& s = w.stages[i];
        if (!fused || i > 0)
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
    // The linear layer reads each frame flattened channel-major: index c * F + f; as BF16
    // where its kernel takes that.
    const bool rows16 = w.subsamplingOut.packed.takesBf16();
    const std::size_t width = static_cast<std::size_t>(C) * a.freq, values = a.time * width;
    float* flat = rows16 ? nullptr : fit(flatBuffer, values);
    std::uint16_t* flat16 = rows16 ? fit(flatBuffer16, values) : nullptr;
    Image& last = a; // this thread's image: the workers' thread_local `a` is another
    kernels::parallel(static_cast<std::size_t>(a.time), 4, [&](std::size_t tb, std::size_t te) {
        for (int t = static_cast<int>(tb); t < static_cast<int>(te); ++t)
            for (int f = 0; f < last.freq; ++f) {
                const float* src = last.at(t, f);
                const std::size_t row = static_cast<std::size_t>(t) * width;
                if (flat16)
                    for (int c = 0; c < C; ++c)
                        flat16[row + c * last.freq + f] = kernels::bf16Bits(src[c]);
                else
                    for (int c = 0; c < C; ++c)
                        flat[row + c * last.freq + f] = src[c];
            }
    });
    frames = a.time;
    const Linear& out = w.subsamplingOut;
    std::vector<float> y(static_cast<std::size_t>(frames) * out.out());
    if (rows16)
        out.packed.multiply(flat16, frames, width, y.data(), static_cast<std::size_t>(out.out()),
                            Epilogue{out.bias.empty() ? nullptr : out.bias.data()});
    else
        linear(flat, frames, out, y.data());
    return y;
}

struct Scratch {
    std::vector<float> z, big, q, k, v, qu, qv, p, att, scores, bd, glu;
    // BF16 rows: the norms' outputs, the feed-forward's hidden layer, the attention's output,
    // the positional table, and the keys, positions, queries and values for BF16 attention.
    std::vector<std::uint16_t> zb, bigb, attb, peb, kb, pb, vb, qub, qvb;
    // Keys and positions packed once per layer for every head (a head is a depth range),
    // values per head; refilled layer after layer, reallocated when the length changes.
    PackedWeight keys, positions;
    std::vector<PackedWeight> values;
    // This layer's position term, [2T-1][D]: kept from an earlier call or computed into p/pb.
    const float* p32 = nullptr;
    const std::uint16_t* p16 = nullptr;
};

// How the encoder runs on this model: whether its products take BF16 rows (then every norm
// and product tail that feeds one writes BF16, and no conversion pass runs between them), and
// the attention products' layout.
struct Plan {
    bool rows16 = false;
    std::optional<PackedLayout> attention; // empty: BLAS
    bool attention16 = false;
};

Plan planFor(const ParakeetModel& model)
{
    Plan plan;
    const auto& layers = model.weights().layers;
    if (layers.empty() || layers[0].q.packed.empty())
        return plan;
    const ConformerLayer& l = layers[0];
    plan.rows16 = l.ff1Up.packed.takesBf16() && l.ff1Down.packed.takesBf16() && l.q.packed.takesBf16()
                  && l.pointwise1.packed.takesBf16() && l.pointwise2.packed.takesBf16();
    const PackedLayout layout = l.q.packed.layout();
    const int dk = model.config().encoder.dModel / model.config().encoder.heads;
    // BF16 attention where the products are BF16 (AMX's processors run the AVX512-BF16 tiles
    // too); a head's depths must start at a pair.
    const bool bf16Model = layout == PackedLayout::bf16Avx512 || layout == PackedLayout::bf16Amx;
    plan.attention16 = bf16Model && dk % 2 == 0 && cpuRuns(PackedLayout::bf16Avx512);
    plan.attention = plan.attention16 ? PackedLayout::bf16Avx512 : fp32Counterpart(layout);
    return plan;
}

const float* biasOf(const Linear& l) { return l.bias.empty() ? nullptr : l.bias.data(); }

// y = tail(x W^T + bias) for x as BF16 rows (ldx values apart), over the pool.
void linear16(const std::uint16_t* x, std::size_t ldx, int rows, const Linear& l, float* y, Epilogue tail = {})
{
    tail.bias = biasOf(l);
    l.packed.multiply(x, rows, ldx, y, static_cast<std::size_t>(l.packed.outputs()), tail);
}

void feedForward(const Norm& norm, const Linear& up, const Linear& down, int T, int D, const Plan& plan,
                 std::vector<float>& x, Scratch& s)
{
    if (plan.rows16) {
        kernels::layerNorm(x.data(), T, D, norm, s.zb.data());
        linear16(s.zb.data(), D, T, up, nullptr, {.activation = Epilogue::Activation::silu, .bf16 = s.bigb.data()});
        linear16(s.bigb.data(), up.packed.outputs(), T, down, x.data(), {.accumulate = true, .scale = 0.5f});
        return;
    }
    kernels::layerNorm(x.data(), T, D, norm, s.z.data());
    linear(s.z.data(), T, up, s.big.data(), {.activation = Epilogue::Activation::silu});
    linear(s.big.data(), T, down, x.data(), {.accumulate = true, .scale = 0.5f}); // the half-step residual
}

// One row of scores: position term added, scaled, softmax; also written as BF16 to out16 where
// given (the values product's input).
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void
softmaxRow(float* row, const float* bd, int T, float scale, std::uint16_t* out16 = nullptr)
{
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
    if (out16) {
        for (int j = 0; j < T; ++j)
            out16[j] = kernels::bf16Bits(row[j] * inv);
        return;
    }
    for (int j = 0; j < T; ++j)
        row[j] *= inv;
}

// The attention over packed keys, positions and values: tasks of a head and a block of query
// rows each, so that scratch stays a few rows of scores whatever the length, and short inputs
// still keep every thread busy.
void packedAttention(const ConformerLayer& l, int T, int D, int H, const Plan& plan, Scratch& s)
{
    const int dk = D / H, cols = 2 * T - 1;
    const PackedLayout layout = *plan.attention;
    const bool b16 = plan.attention16;
    if (s.keys.empty() || s.keys.n() != T || s.keys.k() != D || s.keys.layout() != layout
        || s.values.size() != static_cast<std::size_t>(H) || s.values[0].n() != dk) {
        s.keys = PackedWeight::unfilled(T, D, layout);
        s.positions = PackedWeight::unfilled(cols, D, layout);
        s.values.clear();
        for (int h = 0; h < H; ++h)
            s.values.push_back(PackedWeight::unfilled(dk, T, layout));
    }
    // One pass packs the keys, the positions and every head's values, panel by panel, and
    // puts the biases u and v on the queries.
    const std::size_t keyPanels = s.keys.panels(), positionPanels = s.positions.panels();
    const std::size_t valuePanels = s.values[0].panels();
    const std::size_t queryBlocks = (static_cast<std::size_t>(T) + 15) / 16;
    const std::size_t packTasks = keyPanels + positionPanels + H * valuePanels;
    const float* u = l.posBiasU.data();
    const float* vb = l.posBiasV.data();
    kernels::parallel(packTasks + queryBlocks, 1, [&](std::size_t tb, std::size_t te) {
        for (std::size_t task = tb; task < te; ++task) {
            if (task < keyPanels) {
                if (b16)
                    s.keys.fillRows(task, task + 1, s.kb.data(), D);
                else
                    s.keys.fillRows(task, task + 1, s.k.data(), D);
            } else if (task < keyPanels + positionPanels) {
                const std::size_t q = task - keyPanels;
                if (b16)
                    s.positions.fillRows(q, q + 1, s.p16, D);
                else
                    s.positions.fillRows(q, q + 1, s.p32, D);
            } else if (task < packTasks) {
                const std::size_t h = (task - keyPanels - positionPanels) / valuePanels;
                const std::size_t q = (task - keyPanels - positionPanels) % valuePanels;
                if (b16)
                    s.values[h].fillColumns(q, q + 1, s.vb.data() + h * dk, D);
                else
                    s.values[h].fillColumns(q, q + 1, s.v.data() + h * dk, D);
            } else {
                const int i0 = static_cast<int>(task - packTasks) * 16, i1 = std::min(T, i0 + 16);
                for (int i = i0; i < i1; ++i) {
                    const std::size_t row = static_cast<std::size_t>(i) * D;
                    const float* q = s.q.data() + row;
                    if (b16) {
                        for (int c = 0; c < D; ++c) {
                            s.qub[row + c] = kernels::bf16Bits(q[c] + u[c]);
                            s.qvb[row + c] = kernels::bf16Bits(q[c] + vb[c]);
                        }
                    } else {
                        for (int c = 0; c < D; ++c) {
                            s.qu[row + c] = q[c] + u[c];
                            s.qv[row + c] = q[c] + vb[c];
                        }
                    }
                }
            }
        }
    });

    const float scale = 1.0f / std::sqrt(static_cast<float>(dk));
    constexpr int rowBlock = 32;
    const int blocks = (T + rowBlock - 1) / rowBlock;
    // BF16 probabilities: rows of an even length, a zero after the last key for an odd count.
    const std::size_t probabilityStride = (static_cast<std::size_t>(T) + 1) / 2 * 2;
    std::uint16_t* attb = plan.rows16 ? s.attb.data() : nullptr;
    kernels::parallel(static_cast<std::size_t>(H) * blocks, 1, [&](std::size_t tb, std::size_t te) {
        thread_local std::vector<float> scoreBuffer, bdBuffer;
        thread_local std::vector<std::uint16_t> probabilityBuffer;
        float* scores = fit(scoreBuffer, static_cast<std::size_t>(rowBlock) * T);
        float* bd = fit(bdBuffer, static_cast<std::size_t>(rowBlock) * cols);
        std::uint16_t* probabilities = b16 ? fit(probabilityBuffer, rowBlock * probabilityStride) : nullptr;
        for (std::size_t task = tb; task < te; ++task) {
            const std::size_t h = task / blocks, off = h * dk;
            const int i0 = static_cast<int>(task % blocks) * rowBlock, rows = std::min(rowBlock, T - i0);
            const std::size_t first = static_cast<std::size_t>(i0) * D;
            const int d0 = static_cast<int>(off), d1 = d0 + dk;
            // Rows i0 .. i0+rows-1 read position columns T-1-(i0+rows-1) .. 2T-2-i0 only: a band
            // of T + rows columns of the 2T-1, so only the panels that hold it are computed.
            const std::size_t width = static_cast<std::size_t>(s.positions.panelOutputs());
            const std::size_t bandBegin = static_cast<std::size_t>(T - i0 - rows) / width;
            const std::size_t bandEnd = std::min(positionPanels, static_cast<std::size_t>(2 * T - 2 - i0) / width + 1);
            const ProductPart keyPart{0, keyPanels, d0, d1}, positionPart{bandBegin, bandEnd, d0, d1};
            if (b16) {
                s.keys.multiplyPartHere(s.qub.data() + first, rows, D, scores, T, {}, keyPart);
                s.positions.multiplyPartHere(s.qvb.data() + first, rows, D, bd, cols, {}, positionPart);
            } else {
                s.keys.multiplyPartHere(s.qu.data() + first, rows, D, scores, T, {}, keyPart);
                s.positions.multiplyPartHere(s.qv.data() + first, rows, D, bd, cols, {}, positionPart);
            }
            // Column c of the position term is relative position T-1-c, so position i-j sits at
            // column T-1-i+j.
            for (int r = 0; r < rows; ++r) {
                std::uint16_t* p = b16 ? probabilities + r * probabilityStride : nullptr;
                softmaxRow(scores + static_cast<std::size_t>(r) * T,
                           bd + static_cast<std::size_t>(r) * cols + (T - 1 - (i0 + r)), T, scale, p);
                if (p && probabilityStride > static_cast<std::size_t>(T))
                    p[T] = 0;
            }
            // Written as BF16 where the output product takes it so.
            const Epilogue tail{.bf16 = attb ? attb + first + off : nullptr};
            float* att = attb ? nullptr : s.att.data() + first + off;
            if (b16)
                s.values[h].multiplyHere(probabilities, rows, probabilityStride, att, D, tail);
            else
                s.values[h].multiplyHere(scores, rows, T, att, D, tail);
        }
    });
}

// The product of the positional table's rows by a layer's position weight, as the attention
// takes it (BF16 or FP32 rows of D values, into out16 or out).
PackedWeight::Job positionJob(const ConformerLayer& l, const float* pe, const std::uint16_t* pe16, int rows, int D,
                              const Plan& plan, float* out, std::uint16_t* out16)
{
    PackedWeight::Job job;
    if (plan.rows16)
        job.xBf16 = pe16;
    else
        job.x = pe;
    job.ldx = static_cast<std::size_t>(D);
    job.m = rows;
    job.weight = &l.pos.packed;
    job.y = out;
    job.ldy = static_cast<std::size_t>(D);
    job.epilogue = {.bias = biasOf(l.pos), .bf16 = plan.attention16 ? out16 : nullptr};
    return job;
}

// `positions`: every layer's position term kept from before (this is layer `layer`), or null
// to compute this layer's here.
void selfAttention(const ConformerLayer& l, int layer, const PositionProducts::Table* positions, const float* pe,
                   const std::uint16_t* pe16, int T, int D, int H, const Plan& plan, std::vector<float>& x, Scratch& s)
{
    const int dk = D / H, cols = 2 * T - 1;
    if (plan.attention) {
        // The four products of the layer's input in one dispatch; keys, positions and values
        // written as the attention's layout wants them.
        using Job = PackedWeight::Job;
        const std::size_t d = static_cast<std::size_t>(D);
        const bool b16 = plan.attention16;
        Job jobs[4];
        if (plan.rows16) {
            kernels::layerNorm(x.data(), T, D, l.attNorm, s.zb.data());
            for (Job& j : jobs)
                j.xBf16 = s.zb.data();
            jobs[3].xBf16 = pe16;
        } else {
            kernels::layerNorm(x.data(), T, D, l.attNorm, s.z.data());
            for (Job& j : jobs)
                j.x = s.z.data();
            jobs[3].x = pe;
        }
        for (Job& j : jobs) {
            j.ldx = d;
            j.m = T;
        }
        const Linear* products[3] = {&l.q, &l.k, &l.v};
        float* outputs[3] = {s.q.data(), s.k.data(), s.v.data()};
        std::uint16_t* outputs16[3] = {nullptr, s.kb.data(), s.vb.data()};
        for (int i = 0; i < 3; ++i) {
            jobs[i].weight = &products[i]->packed;
            jobs[i].y = outputs[i];
            jobs[i].ldy = d;
            jobs[i].epilogue = {.bias = biasOf(*products[i]), .bf16 = b16 ? outputs16[i] : nullptr};
        }
        if (positions) {
            s.p16 = b16 ? positions->bf16Rows(layer, T) : nullptr;
            s.p32 = b16 ? nullptr : positions->fp32Rows(layer, T);
            PackedWeight::multiplyAll(std::span(jobs, 3));
        } else {
            jobs[3] = positionJob(l, pe, pe16, cols, D, plan, s.p.data(), s.pb.data());
            s.p16 = s.pb.data();
            s.p32 = s.p.data();
            PackedWeight::multiplyAll(jobs);
        }
        packedAttention(l, T, D, H, plan, s);
        if (plan.rows16)
            linear16(s.attb.data(), d, T, l.out, x.data(), {.accumulate = true});
        else
            linear(s.att.data(), T, l.out, x.data(), {.accumulate = true});
        return;
    }
    kernels::layerNorm(x.data(), T, D, l.attNorm, s.z.data());
    linear(s.z.data(), T, l.q, s.q.data());
    linear(s.z.data(), T, l.k, s.k.data());
    linear(s.z.data(), T, l.v, s.v.data());
    linear(pe, cols, l.pos, s.p.data());
    const float* u = l.posBiasU.data();
    const float* vb = l.posBiasV.data();
    for (int i = 0; i < T; ++i)
        for (int c = 0; c < D; ++c) {
            const std::size_t at = static_cast<std::size_t>(i) * D + c;
            s.qu[at] = s.q[at] + u[c];
            s.qv[at] = s.q[at] + vb[c];
        }
    const float scale = 1.0f / std::sqrt(static_cast<float>(dk));
    for (int h = 0; h < H; ++h) {
        const int off = h * dk;
        // Content term (Q + u) K^T and position term (Q + v) P^T; column c of the latter is
        // relative position T-1-c, so position i-j sits at column T-1-i+j.
        kernels::gemmNT(T, T, dk, 1.0f, s.qu.data() + off, D, s.k.data() + off, D, 0.0f, s.scores.data(), T);
        kernels::gemmNT(T, cols, dk, 1.0f, s.qv.data() + off, D, s.p.data() + off, D, 0.0f, s.bd.data(), cols);
        kernels::parallel(static_cast<std::size_t>(T), 16, [&](std::size_t ib, std::size_t ie) {
            for (int i = static_cast<int>(ib); i < static_cast<int>(ie); ++i)
                softmaxRow(s.scores.data() + static_cast<std::size_t>(i) * T,
                           s.bd.data() + static_cast<std::size_t>(i) * cols + (T - 1 - i), T, scale);
        });
        kernels::gemmNN(T, dk, T, s.scores.data(), T, s.v.data() + off, D, s.att.data() + off, D);
    }
    linear(s.att.data(), T, l.out, x.data(), {.accumulate = true});
}

void convolution(const ConformerLayer& l, int T, int D, int K, const Plan& plan, std::vector<float>& x, Scratch& s)
{
    if (plan.rows16) {
        kernels::layerNorm(x.data(), T, D, l.convNorm, s.zb.data());
        // [T, 2D] through the GLU to [T, D], in the product's tail.
        l.pointwise1.packed.multiply(s.zb.data(), T, static_cast<std::size_t>(D), s.glu.data(),
                                     static_cast<std::size_t>(D), Epilogue{biasOf(l.pointwise1)});
    } else {
        kernels::layerNorm(x.data(), T, D, l.convNorm, s.z.data());
        kernels::linearGlu(s.z.data(), T, l.pointwise1, s.glu.data()); // [T, 2D] through the GLU to [T, D]
    }
    const float* taps = transposedTaps(l.depthwise, D, K);
    const float* bias = l.depthwiseBias.empty() ? nullptr : l.depthwiseBias.data();
    const float* in = s.glu.data();
    float* out = s.z.data();
    std::uint16_t* out16 = plan.rows16 ? s.zb.data() : nullptr;
    kernels::parallel(static_cast<std::size_t>(T), 8, [&](std::size_t tb, std::size_t te) {
        depthwiseTime(in, T, D, K, taps, bias, l.bnScale.data(), l.bnShift.data(), out, out16, static_cast<int>(tb),
                      static_cast<int>(te));
    });
    if (plan.rows16)
        linear16(s.zb.data(), D, T, l.pointwise2, x.data(), {.accumulate = true});
    else
        linear(s.z.data(), T, l.pointwise2, x.data(), {.accumulate = true});
}

// The positional table for T frames, rows T-1 .. -(T-1): the middle rows of a table kept for a
// longer length (the same values: each row depends only on its position). Recomputed only when
// a longer input comes, to a multiple of 128 frames, so that a live loop's growing windows do
// not recompute it on every pass.
const float* positionTable(int T, int D)
{
    thread_local std::vector<float> table;
    thread_local int frames = 0, dim = 0;
    if (dim != D || frames < T) {
        frames = (T + 127) / 128 * 128;
        dim = D;
        table = relativePositions(frames, D);
    }
    return table.data() + static_cast<std::size_t>(frames - T) * D;
}

} // namespace

std::vector<float> relativePositions(int frames, int dim)
{
    const int rows = 2 * frames - 1;
    std::vector<float> pe(static_cast<std::size_t>(rows) * dim);
    // Float arithmetic in the same order as the reference implementation's table.
    const float step = -static_cast<float>(std::log(10000.0) / dim);
    std::vector<float> freq(dim / 2);
    for (int m = 0; m < dim / 2; ++m)
        freq[m] = std::exp(static_cast<float>(2 * m) * step);
    float* out = pe.data();
    kernels::parallel(static_cast<std::size_t>(rows), 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t j = begin; j < end; ++j) {
            const float pos = static_cast<float>(frames - 1 - static_cast<int>(j));
            float* row = out + j * dim;
            for (int m = 0; m < dim / 2; ++m) {
                const float a = pos * freq[m];
                row[2 * m] = std::sin(a);
                row[2 * m + 1] = std::cos(a);
            }
        }
    });
    return pe;
}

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
    const Plan plan = planFor(model);
    const float* pe = positionTable(T, D);
    const std::size_t td = static_cast<std::size_t>(T) * D, pd = static_cast<std::size_t>(2 * T - 1) * D;
    const std::size_t ff = static_cast<std::size_t>(D) * e.ffExpansion;
    // Kept for the next call on this thread, like the subsampling images.
    thread_local Scratch s;
    // FP32 buffers only where a path writes them: BF16 rows skip the hidden layer's and the
    // attention output's, BF16 attention the keys', values' and biased queries'.
    fit(s.z, td);
    fit(s.q, td);
    fit(s.glu, td);
    if (!plan.rows16) {
        fit(s.big, static_cast<std::size_t>(T) * std::max<std::size_t>(ff, 2 * D));
        fit(s.att, td);
    }
    if (!plan.attention16) {
        fit(s.k, td);
        fit(s.v, td);
        fit(s.qu, td);
        fit(s.qv, td);
    }
    const auto& layers = model.weights().layers;
    // The position terms of every layer kept from an earlier call, or computed now for the next
    // calls; null (each layer's computed on its own) on the BLAS path or past the budget.
    std::shared_ptr<const PositionProducts::Table> positions;
    if (plan.attention)
        positions = model.positionProducts().covering(
            T, static_cast<int>(layers.size()), D, plan.attention16, [&](PositionProducts::Table& table) {
                const int F = table.frames, rows = 2 * F - 1;
                const float* full = positionTable(F, D);
                const std::size_t values = static_cast<std::size_t>(rows) * D;
                std::vector<std::uint16_t> full16;
                if (plan.rows16) {
                    full16.resize(values);
                    kernels::parallel(values, 16384, [&](std::size_t begin, std::size_t end) {
                        for (std::size_t i = begin; i < end; ++i)
                            full16[i] = kernels::bf16Bits(full[i]);
                    });
                }
                for (std::size_t i = 0; i < layers.size(); ++i) {
                    const std::size_t at = i * values;
                    const PackedWeight::Job job =
                        positionJob(layers[i], full, full16.data(), rows, D, plan,
                                    table.fp32.empty() ? nullptr : table.fp32.data() + at,
                                    table.bf16.empty() ? nullptr : table.bf16.data() + at);
                    PackedWeight::multiplyAll(std::span(&job, 1));
                }
            });
    // positionTable() may have grown its table for the one kept: the pointer is taken again.
    pe = positionTable(T, D);
    std::uint16_t* pe16 = nullptr;
    if (!positions)
        fit(s.p, pd);
    if (plan.rows16) {
        fit(s.zb, td);
        fit(s.bigb, static_cast<std::size_t>(T) * ff);
        fit(s.attb, td);
        if (!positions) {
            // The positions' input is the same for every layer: converted once.
            pe16 = fit(s.peb, pd);
            kernels::parallel(pd, 16384, [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i)
                    pe16[i] = kernels::bf16Bits(pe[i]);
            });
        }
    }
    if (plan.attention16) {
        fit(s.kb, td);
        fit(s.vb, td);
        if (!positions)
            fit(s.pb, pd);
        fit(s.qub, td);
        fit(s.qvb, td);
    }
    if (!plan.attention) {
        // The BLAS path keeps one head's whole score matrices.
        fit(s.scores, static_cast<std::size_t>(T) * T);
        fit(s.bd, static_cast<std::size_t>(T) * (2 * T - 1));
    }
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const ConformerLayer& l = layers[i];
        feedForward(l.ff1Norm, l.ff1Up, l.ff1Down, T, D, plan, x, s);
        selfAttention(l, static_cast<int>(i), positions.get(), pe, pe16, T, D, H, plan, x, s);
        convolution(l, T, D, e.convKernel, plan, x, s);
        feedForward(l.ff2Norm, l.ff2Up, l.ff2Down, T, D, plan, x, s);
        kernels::layerNorm(x.data(), T, D, l.outNorm, x.data()); // in place: each row is read before it is written
    }
    out.frames = T;
    out.values = std::move(x);
    return out;
}

} // namespace korvel::speech
