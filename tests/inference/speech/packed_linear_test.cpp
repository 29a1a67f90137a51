#include "inference/speech/packed_linear.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

namespace korvel::speech {
namespace {

TEST(PackedWeight, MatchesAPlainProductOnEveryEdgeShape)
{
    if (!PackedWeight::supported())
        GTEST_SKIP() << "this CPU has no AVX-512; the linear layers use BLAS";
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1, 1);
    // Row counts around the 8-row blocks, columns around the 16-lane halves and 32-column
    // panels, depths around the 256-deep blocks.
    for (int m : {1, 7, 8, 9, 17})
        for (int n : {1, 15, 16, 17, 33, 64})
            for (int k : {1, 255, 256, 257}) {
                SCOPED_TRACE(std::to_string(m) + "x" + std::to_string(k) + " -> " + std::to_string(n));
                std::vector<float> x(static_cast<std::size_t>(m) * k), w(static_cast<std::size_t>(n) * k), bias(n);
                for (float& v : x)
                    v = u(rng);
                for (float& v : w)
                    v = u(rng);
                for (float& v : bias)
                    v = u(rng);
                const PackedWeight packed = PackedWeight::pack(w.data(), n, k);
                // Sentinels after each row's n outputs would be overwritten by a wrong mask.
                std::vector<float> y(static_cast<std::size_t>(m) * n + 1, 0.0f);
                y.back() = 12345.0f;
                for (bool withBias : {false, true}) {
                    packed.multiply(x.data(), m, y.data(), withBias ? bias.data() : nullptr);
                    double worst = 0;
                    for (int r = 0; r < m; ++r)
                        for (int c = 0; c < n; ++c) {
                            double want = withBias ? bias[c] : 0.0;
                            for (int i = 0; i < k; ++i)
                                want += static_cast<double>(x[r * k + i]) * w[c * k + i];
                            worst = std::max(worst, std::abs(want - y[r * n + c]));
                        }
                    // Float32 sums of up to 257 products of magnitude <= 1.
                    EXPECT_LE(worst, 1e-4);
                    EXPECT_EQ(y.back(), 12345.0f);
                }
            }
}

} // namespace
} // namespace korvel::speech

namespace korvel::speech {
namespace {

float roundedToBf16(float f)
{
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    bits += 0x7FFFu + ((bits >> 16) & 1u);
    bits &= 0xFFFF0000u;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Every kernel against a double-precision product of the same inputs, through every tail.
// BF16 rounds its inputs and sums in FP32, so the reference takes the rounded inputs and the
// same FP32 tolerance holds: a wrong pair, lane or mask shows at O(1).
TEST(PackedWeight, EveryLayoutAndTailMatchesAPlainProduct)
{
    using Activation = Epilogue::Activation;
    struct Tail {
        const char* name;
        bool bias;
        Activation activation;
        bool accumulate;
        float scale;
        bool gated;
    };
    const Tail tails[] = {{"plain", false, Activation::none, false, 1.0f, false},
                          {"bias", true, Activation::none, false, 1.0f, false},
                          {"relu", true, Activation::relu, false, 1.0f, false},
                          {"silu", true, Activation::silu, false, 1.0f, false},
                          {"half residual", true, Activation::none, true, 0.5f, false},
                          {"glu", true, Activation::none, false, 1.0f, true}};
    // Rows around every kernel's row block (AMX: 32), columns around lanes and panels (and gated
    // halves), depths odd (BF16 pairs), off and on AMX's 32, across one and two depth blocks.
    struct Shape {
        int m, n, k;
    };
    const Shape shapes[] = {{1, 16, 1}, {7, 18, 3}, {9, 34, 255}, {13, 64, 513}, {6, 40, 1025}, {33, 32, 64}};
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> u(-1, 1);
    for (const PackedLayout layout :
         {PackedLayout::fp32Avx512, PackedLayout::bf16Avx512, PackedLayout::fp32Avx2, PackedLayout::bf16Amx}) {
        if (!cpuRuns(layout))
            continue;
        const bool bf16 = layout == PackedLayout::bf16Avx512 || layout == PackedLayout::bf16Amx;
        for (const Shape& s : shapes)
            for (const Tail& t : tails) {
                SCOPED_TRACE(std::string(layoutName(layout)) + " " + t.name + " " + std::to_string(s.m) + "x" +
                             std::to_string(s.k) + " -> " + std::to_string(s.n));
                std::vector<float> x(static_cast<std::size_t>(s.m) * s.k), w(static_cast<std::size_t>(s.n) * s.k),
                    bias(s.n), start(static_cast<std::size_t>(s.m) * s.n);
                for (auto* v : {&x, &w, &bias, &start})
                    for (float& f : *v)
                        f = u(rng);
                const PackedWeight packed = PackedWeight::pack(w.data(), s.n, s.k, 0, layout, t.gated);
                const int outs = packed.outputs();
                ASSERT_EQ(outs, t.gated ? s.n / 2 : s.n);
                std::vector<double> want(static_cast<std::size_t>(s.m) * outs);
                for (int r = 0; r < s.m; ++r) {
                    std::vector<double> a(s.n);
                    for (int c = 0; c < s.n; ++c) {
                        double sum = t.bias ? bias[c] : 0.0;
                        for (int i = 0; i < s.k; ++i) {
                            const float xv = x[r * s.k + i], wv = w[c * s.k + i];
                            sum += bf16 ? double(roundedToBf16(xv)) * roundedToBf16(wv) : double(xv) * wv;
                        }
                        a[c] = sum;
                    }
                    for (int c = 0; c < outs; ++c) {
                        double v = a[c];
                        if (t.gated)
                            v = a[c] / (1 + std::exp(-a[c + outs]));
                        else if (t.activation == Activation::relu)
                            v = std::max(v, 0.0);
                        else if (t.activation == Activation::silu)
                            v = v / (1 + std::exp(-v));
                        else if (t.accumulate)
                            v = start[r * s.n + c] + t.scale * v;
                        want[r * outs + c] = v;
                    }
                }
                const Epilogue e{t.bias ? bias.data() : nullptr, t.activation, t.accumulate, t.scale};
                // Once over the pool with packed rows, once here with padded strides whose padding
                // must stay untouched.
                for (const bool here : {false, true}) {
                    const std::size_t ldx = here ? s.k + 3 : s.k, ldy = here ? outs + 5 : outs;
                    std::vector<float> xs(ldx * s.m, 0.0f), y(ldy * s.m + 1, 777.0f);
                    for (int r = 0; r < s.m; ++r) {
                        std::copy_n(x.data() + r * s.k, s.k, xs.data() + r * ldx);
                        if (t.accumulate)
                            std::copy_n(start.data() + r * s.n, outs, y.data() + r * ldy);
                    }
                    if (here)
                        packed.multiplyHere(xs.data(), s.m, ldx, y.data(), ldy, e);
                    else
                        packed.multiply(xs.data(), s.m, y.data(), e);
                    double worst = 0;
                    for (int r = 0; r < s.m; ++r) {
                        for (int c = 0; c < outs; ++c)
                            worst = std::max(worst, std::abs(want[r * outs + c] - y[r * ldy + c]));
                        for (std::size_t c = outs; c < ldy && r + 1 < s.m; ++c)
                            ASSERT_EQ(y[r * ldy + c], 777.0f) << "padding of row " << r;
                    }
                    EXPECT_LE(worst, 2e-4) << (here ? "here" : "pool");
                    EXPECT_EQ(y.back(), 777.0f);
                }
            }
    }
}

} // namespace
} // namespace korvel::speech
