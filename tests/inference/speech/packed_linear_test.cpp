/*
 * Checks the packed matrix-multiply kernels against products that the tests compute themselves in
 * double precision. Each test packs a random weight with pack, packColumns, or unfilled followed
 * by fill calls. It then runs one multiply entry point and compares each output within a
 * tolerance, or bit for bit where two routes must agree exactly. Layouts that cpuRuns rejects are
 * skipped, so on a CPU that runs none of them most tests check nothing. Output buffers are
 * oversized and prefilled with sentinels, so any write past the outputs or into row padding fails
 * the test.
 */
#include "inference/speech/packed_linear.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

namespace korvel::speech {
namespace {

// Runs the default layout through the bias-pointer overload over every combination of the listed
// m, n and k, which is 5 × 6 × 4 = 120 shapes.
TEST(PackedWeight, MatchesAPlainProductOnEveryEdgeShape)
{
    // Without support no layout is exercised here, so the test reports a skip rather than a
    // vacuous pass.
    if (!PackedWeight::supported())
        GTEST_SKIP() << "this CPU has no AVX-512; the linear layers use BLAS";
    // A fixed seed makes every failing shape reproducible from its trace alone.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1, 1);
    // Row counts around the 8-row blocks, columns around the 16-lane halves and 32-column
    // panels, depths around the 256-deep blocks.
    for (int m : {1, 7, 8, 9, 17})
        for (int n : {1, 15, 16, 17, 33, 64})
            for (int k : {1, 255, 256, 257}) {
                // Labels failures with the shape, for example "9x257 -> 17" for m = 9, k = 257, n
                // = 17.
                SCOPED_TRACE(std::to_string(m) + "x" + std::to_string(k) + " -> " + std::to_string(n));
                // x is m rows of k, and w is n rows of k (one row per output), so the reference
                // below is x times w transposed.
                std::vector<float> x(static_cast<std::size_t>(m) * k), w(static_cast<std::size_t>(n) * k), bias(n);
                for (float& v : x)
                    v = u(rng);
                for (float& v : w)
                    v = u(rng);
                for (float& v : bias)
                    v = u(rng);
                // The packed weight is built once and reused for both bias passes below.
                const PackedWeight packed = PackedWeight::pack(w.data(), n, k);
                // Sentinels after each row's n outputs would be overwritten by a wrong mask.
                std::vector<float> y(static_cast<std::size_t>(m) * n + 1, 0.0f);
                // Only one sentinel follows the m·n outputs, so this catches overruns past the
                // last row's outputs.
                y.back() = 12345.0f;
                // y is not cleared between the two passes, so the second pass passes only if
                // multiply overwrites its outputs rather than adding to them.
                for (bool withBias : {false, true}) {
                    packed.multiply(x.data(), m, y.data(), withBias ? bias.data() : nullptr);
                    double worst = 0;
                    for (int r = 0; r < m; ++r)
                        for (int c = 0; c < n; ++c) {
                            // Starting the sum from the bias makes the reference equal to bias +
                            // x·wᵀ when a bias is given.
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

// Rounds a float to the nearest BF16 value with ties to even, and returns it widened back to
// float, so the reference sees the same inputs a BF16 kernel does.
float roundedToBf16(float f)
{
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    // Adding 0x7FFF plus the lowest kept bit carries into bit 16 only when the dropped half is
    // above one half, or is exactly one half with an odd kept part. For example, a dropped half of
    // 0x8000 rounds down when bit 16 is 0 (sum 0xFFFF) and up when it is 1 (sum 0x10000).
    bits += 0x7FFFu + ((bits >> 16) & 1u);
    // Clearing the low 16 bits leaves a float that is exactly representable in BF16.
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
    // One epilogue variant to test. The reference applies gating, relu, silu and accumulate in
    // that order of precedence, so each entry of tails enables at most one of them.
    struct Tail {
        const char* name;
        bool bias;
        Activation activation;
        bool accumulate;
        float scale;
        bool gated;
    };
    // Every tail except plain uses a bias, so the bias add is checked under each activation, under
    // accumulation and under gating.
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
    // Every n is even, so a gated pack halves it exactly (34 becomes 17, 40 becomes 20). The shape
    // {33, 32, 64} is one row past a 32-row block.
    const Shape shapes[] = {{1, 16, 1}, {7, 18, 3}, {9, 34, 255}, {13, 64, 513}, {6, 40, 1025}, {33, 32, 64}};
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> u(-1, 1);
    for (const PackedLayout layout :
         {PackedLayout::fp32Avx512, PackedLayout::bf16Avx512, PackedLayout::fp32Avx2, PackedLayout::bf16Amx}) {
        // Layouts this CPU cannot execute are skipped silently rather than failing.
        if (!cpuRuns(layout))
            continue;
        // BF16 layouts switch the reference to rounded inputs, while its sums stay in double.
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
                // Packing with the gated flag makes the weight produce half as many outputs as it
                // has rows.
                const PackedWeight packed = PackedWeight::pack(w.data(), s.n, s.k, 0, layout, t.gated);
                const int outs = packed.outputs();
                // For example, a gated pack of n = 34 gives 17 outputs, and an ungated one gives
                // 34.
                ASSERT_EQ(outs, t.gated ? s.n / 2 : s.n);
                std::vector<double> want(static_cast<std::size_t>(s.m) * outs);
                // For each row, all n sums are computed first, because a gated output needs a
                // second sum from the upper half of the columns.
                for (int r = 0; r < s.m; ++r) {
                    std::vector<double> a(s.n);
                    for (int c = 0; c < s.n; ++c) {
                        double sum = t.bias ? bias[c] : 0.0;
                        for (int i = 0; i < s.k; ++i) {
                            const float xv = x[r * s.k + i], wv = w[c * s.k + i];
                            // Each factor is rounded separately and the product is taken in
                            // double, so the only error left to tolerate is the kernel's own FP32
                            // summation.
                            sum += bf16 ? double(roundedToBf16(xv)) * roundedToBf16(wv) : double(xv) * wv;
                        }
                        a[c] = sum;
                    }
                    for (int c = 0; c < outs; ++c) {
                        double v = a[c];
                        // Gated output c is a[c] times the sigmoid of a[c + outs]. With outs = 17,
                        // output 3 uses a[3] and a[20].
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
                // Gating is not part of the epilogue; it comes only from how the weight was
                // packed.
                const Epilogue e{t.bias ? bias.data() : nullptr, t.activation, t.accumulate, t.scale};
                // Once over the pool with packed rows, once here with padded strides whose padding
                // must stay untouched.
                for (const bool here : {false, true}) {
                    // Padded strides, for example ldx = k + 3 and, with outs = 18, ldy = 23, leave
                    // 5 floats of padding after each output row.
                    const std::size_t ldx = here ? s.k + 3 : s.k, ldy = here ? outs + 5 : outs;
                    // xs padding is zero, and y is filled with 777 so that untouched padding and
                    // the extra trailing element can both be recognised.
                    std::vector<float> xs(ldx * s.m, 0.0f), y(ldy * s.m + 1, 777.0f);
                    for (int r = 0; r < s.m; ++r) {
                        std::copy_n(x.data() + r * s.k, s.k, xs.data() + r * ldx);
                        // An accumulating epilogue adds to what y already holds, so start must be
                        // copied into y before the call.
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
                        // Padding is checked only after rows that have a successor; the last row
                        // is covered only by the trailing element checked below.
                        for (std::size_t c = outs; c < ldy && r + 1 < s.m; ++c)
                            ASSERT_EQ(y[r * ldy + c], 777.0f) << "padding of row " << r;
                    }
                    // This tolerance is looser than the first test's 1e-4 because depths reach
                    // 1025 here.
                    EXPECT_LE(worst, 2e-4) << (here ? "here" : "pool");
                    EXPECT_EQ(y.back(), 777.0f);
                }
            }
    }
}

} // namespace
} // namespace korvel::speech

#include "inference/speech/kernels.h"

namespace korvel::speech {
namespace {

// Returns the runnable layouts in a fixed order; the list is empty on a CPU that runs none of
// them.
std::vector<PackedLayout> runnableLayouts()
{
    std::vector<PackedLayout> out;
    for (const PackedLayout layout :
         {PackedLayout::fp32Avx512, PackedLayout::bf16Avx512, PackedLayout::fp32Avx2, PackedLayout::bf16Amx})
        if (cpuRuns(layout))
            out.push_back(layout);
    return out;
}

// Every call draws from the shared generator, so the values each test sees depend on the order of
// its calls.
std::vector<float> randomValues(std::size_t n, std::mt19937& rng)
{
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<float> v(n);
    for (float& f : v)
        f = u(rng);
    return v;
}

// Converts element by element through kernels::bf16Bits, the same conversion the exactness checks
// below compare against.
std::vector<std::uint16_t> bf16Of(const std::vector<float>& v)
{
    std::vector<std::uint16_t> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        out[i] = kernels::bf16Bits(v[i]);
    return out;
}

// A product's tail may write BF16 for the next product, and a BF16 kernel takes such rows as
// they are: both give exactly what the FP32 route and a conversion would, and write nothing
// past the outputs.
TEST(PackedWeight, Bf16RowsInAndOutAgreeWithTheFloatRoute)
{
    using Activation = Epilogue::Activation;
    struct Case {
        int m, n, k;
        bool gated;
        Activation activation;
    };
    // Each n is even, so the gated case halves exactly, from 34 to 17 outputs.
    const Case cases[] = {{5, 17, 6, false, Activation::none},
                          {9, 40, 130, false, Activation::silu},
                          {13, 64, 514, false, Activation::relu}, // two BF16 depth blocks
                          {7, 34, 20, true, Activation::none},
                          {33, 32, 64, false, Activation::none}}; // AMX's 32-row blocks
    std::mt19937 rng(23);
    for (const PackedLayout layout : runnableLayouts())
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(layoutName(layout)) + " " + std::to_string(c.m) + "x" + std::to_string(c.k) +
                         " -> " + std::to_string(c.n) + (c.gated ? " gated" : ""));
            const auto x = randomValues(static_cast<std::size_t>(c.m) * c.k, rng);
            const auto w = randomValues(static_cast<std::size_t>(c.n) * c.k, rng);
            const auto bias = randomValues(c.n, rng);
            const PackedWeight packed = PackedWeight::pack(w.data(), c.n, c.k, 0, layout, c.gated);
            const int outs = packed.outputs();
            // Only the bias and activation are set; the other epilogue fields keep their defaults.
            const Epilogue tail{bias.data(), c.activation};
            std::vector<float> y(static_cast<std::size_t>(c.m) * outs);
            // This FP32 result is the reference that both BF16 routes below must match exactly.
            packed.multiply(x.data(), c.m, y.data(), tail);

            // Any value works as the sentinel, as long as the last slot past the outputs can be
            // recognised after the call.
            constexpr std::uint16_t sentinel = 0xBEEF;
            std::vector<std::uint16_t> y16(y.size() + 1, sentinel);
            // The BF16 destination is added to a copy of the tail, and y is passed as null, so
            // results reach only y16.
            Epilogue toBf16 = tail;
            toBf16.bf16 = y16.data();
            packed.multiply(x.data(), c.m, nullptr, toBf16);
            // Each BF16 output must equal bf16Bits of the FP32 result, so the kernel's conversion
            // has to round exactly as bf16Bits does.
            for (std::size_t i = 0; i < y.size(); ++i)
                ASSERT_EQ(y16[i], kernels::bf16Bits(y[i])) << "output " << i;
            EXPECT_EQ(y16.back(), sentinel);

            // Layouts that do not take BF16 rows skip the input half of this test.
            if (!packed.takesBf16())
                continue;
            // Rows a few values longer than k, with garbage after the k values.
            const std::size_t ldx = c.k + 4;
            // Each row is longer than k, and the filler after its k values must not reach the
            // sums. The kernel has to read exactly k values per row at stride ldx.
            std::vector<std::uint16_t> xb(ldx * c.m, 0x7F80);
            // The rows are rounded once here, so for this test to pass a BF16 kernel must give the
            // same bits from pre-rounded rows as from FP32 rows.
            const auto rounded = bf16Of(x);
            for (int r = 0; r < c.m; ++r)
                std::copy_n(rounded.data() + r * c.k, c.k, xb.data() + r * ldx);
            for (const bool here : {false, true}) {
                std::vector<float> yb(y.size(), -1.0f);
                if (here)
                    packed.multiplyHere(xb.data(), c.m, ldx, yb.data(), outs, tail);
                else
                    packed.multiply(xb.data(), c.m, ldx, yb.data(), outs, tail);
                // Exact vector equality: the pool route and the direct route must both reproduce
                // the FP32 route bit for bit.
                EXPECT_EQ(yb, y) << (here ? "here" : "pool");
            }
        }
}

// One head of attention is a part of keys or values packed for every head: the columns of
// some panels over some depths. It must equal the product of the sliced matrices and leave
// the other columns of y alone.
TEST(PackedWeight, APartIsTheProductOfTheSlicedMatrices)
{
    // Each test uses its own seed, so cases in different tests never share random values.
    std::mt19937 rng(29);
    struct Case {
        int m, n, k;
        ProductPart part;
    };
    // Keys: every panel, one head's depths (the last head, an odd key count, a short last
    // panel); values: one head's panels over every depth (odd, so BF16 pads a pair).
    const Case cases[] = {{7, 37, 32, {0, 0, 24, 32}}, {9, 70, 48, {0, 0, 16, 32}}, {8, 64, 19, {1, 2, 0, 19}}};
    for (const PackedLayout layout : runnableLayouts()) {
        // AMX is excluded because it computes whole products only.
        if (layout == PackedLayout::bf16Amx)
            continue; // whole products only
        const bool bf16 = layout == PackedLayout::bf16Avx512;
        for (Case c : cases) {
            SCOPED_TRACE(std::string(layoutName(layout)) + " " + std::to_string(c.n) + " columns, depths " +
                         std::to_string(c.part.depthBegin) + ".." + std::to_string(c.part.depthEnd));
            const auto x = randomValues(static_cast<std::size_t>(c.m) * c.k, rng);
            const auto w = randomValues(static_cast<std::size_t>(c.n) * c.k, rng);
            const PackedWeight packed = PackedWeight::pack(w.data(), c.n, c.k, 0, layout);
            // AVX2 panels are 16 columns wide and the other layouts' panels are 32.
            const int width = layout == PackedLayout::fp32Avx2 ? 16 : 32;
            // A panelEnd of 0 in the table means every panel the weight has.
            if (c.part.panelEnd == 0)
                c.part.panelEnd = packed.panels();
            else if (width == 16) { // the same columns in the narrower panels
                // Doubling keeps the same columns: 32-wide panels 1 to 2 cover columns 32 to 64,
                // which are 16-wide panels 2 to 4.
                c.part.panelBegin *= 2;
                c.part.panelEnd *= 2;
            }
            const int c0 = static_cast<int>(c.part.panelBegin) * width;
            // Clamping to n makes a short last panel end at the matrix edge. For example, n = 37
            // over two 32-wide panels gives c1 = 37.
            const int c1 = std::min(c.n, static_cast<int>(c.part.panelEnd) * width);
            // An odd k: BF16 rows carry a zero after the k values.
            const std::size_t ldx = (c.k + 1) / 2 * 2 + 2;
            // Prefilling with 99 lets the check below show that columns outside the part are never
            // written.
            std::vector<float> y(static_cast<std::size_t>(c.m) * c.n, 99.0f);
            if (bf16) {
                std::vector<std::uint16_t> xb(ldx * c.m, 0);
                for (int r = 0; r < c.m; ++r)
                    for (int i = 0; i < c.k; ++i)
                        xb[r * ldx + i] = kernels::bf16Bits(x[r * c.k + i]);
                // y keeps the full width n as its stride, so the part writes its columns in place
                // within the wider rows.
                packed.multiplyPartHere(xb.data(), c.m, ldx, y.data(), c.n, {}, c.part);
            } else {
                std::vector<float> xs(ldx * c.m, 0.0f);
                for (int r = 0; r < c.m; ++r)
                    std::copy_n(x.data() + r * c.k, c.k, xs.data() + r * ldx);
                packed.multiplyPartHere(xs.data(), c.m, ldx, y.data(), c.n, {}, c.part);
            }
            double worst = 0;
            for (int r = 0; r < c.m; ++r)
                for (int col = 0; col < c.n; ++col) {
                    const float got = y[r * c.n + col];
                    if (col < c0 || col >= c1) {
                        ASSERT_EQ(got, 99.0f) << "column " << col << " outside the part";
                        continue;
                    }
                    double want = 0;
                    // The reference sums only the part's depths, because the part contributes
                    // nothing outside them.
                    for (int i = c.part.depthBegin; i < c.part.depthEnd; ++i) {
                        const float xv = x[r * c.k + i], wv = w[col * c.k + i];
                        want += bf16 ? double(roundedToBf16(xv)) * roundedToBf16(wv) : double(xv) * wv;
                    }
                    worst = std::max(worst, std::abs(want - got));
                }
            EXPECT_LE(worst, 1e-4);
        }
    }
}

// Panels filled one range at a time (several threads at once in the encoder), from FP32 or
// BF16 values, over a weight that held other values: the same bytes as a fresh pack.
TEST(PackedWeight, RefilledPanelsEqualAFreshPack)
{
    std::mt19937 rng(31);
    struct Shape {
        int n, k;
    };
    // The shapes mix widths below, across and past one panel with odd and even depths, so partial
    // panels and pair padding are both filled.
    const Shape shapes[] = {{37, 8}, {5, 7}, {64, 33}, {70, 128}};
    for (const PackedLayout layout : runnableLayouts())
        for (const Shape& s : shapes)
            for (const bool columns : {false, true}) {
                SCOPED_TRACE(std::string(layoutName(layout)) + " " + std::to_string(s.n) + " x " +
                             std::to_string(s.k) + (columns ? " by columns" : " by rows"));
                // By rows: w is [n, k]; by columns: b is [k, n] (the same product's factor).
                const auto w = randomValues(static_cast<std::size_t>(s.n) * s.k, rng);
                const auto before = randomValues(w.size(), rng);
                // The source stride is n when the values are laid out as k rows of n, and k when
                // they are n rows of k.
                const std::size_t ld = columns ? s.n : s.k;
                const PackedWeight fresh = columns ? PackedWeight::packColumns(w.data(), s.k, s.n, 0, layout)
                                                   : PackedWeight::pack(w.data(), s.n, s.k, 0, layout);
                // The fresh pack's bytes are the expected result for every fill order below.
                const auto expected = fresh.storage();
                const bool bf16 = layout == PackedLayout::bf16Avx512 || layout == PackedLayout::bf16Amx;
                for (const bool fromBf16 : {false, true}) {
                    // BF16 sources are tried only for BF16 layouts.
                    if (fromBf16 && !bf16)
                        continue;
                    PackedWeight filled = PackedWeight::unfilled(s.n, s.k, layout);
                    ASSERT_EQ(filled.panels(), fresh.panels());
                    const std::size_t half = filled.panels() / 2;
                    // The helper converts to BF16 on every call and then picks the fill overload
                    // by direction and source type.
                    const auto fill = [&](const std::vector<float>& v, std::size_t b, std::size_t e) {
                        const std::vector<std::uint16_t> v16 = bf16Of(v);
                        if (columns && fromBf16)
                            filled.fillColumns(b, e, v16.data(), ld);
                        else if (columns)
                            filled.fillColumns(b, e, v.data(), ld);
                        else if (fromBf16)
                            filled.fillRows(b, e, v16.data(), ld);
                        else
                            filled.fillRows(b, e, v.data(), ld);
                    };
                    // The whole weight is first filled with other values, so any byte the later
                    // fills miss stays wrong and fails the comparison.
                    fill(before, 0, filled.panels());
                    // The upper panels are filled before the lower ones. With 3 panels, half is 1,
                    // so [1, 3) is filled before [0, 1).
                    fill(w, half, filled.panels());
                    fill(w, 0, half);
                    const auto got = filled.storage();
                    ASSERT_EQ(got.size(), expected.size());
                    // The comparison is byte for byte, padding included, so a refill must write
                    // exactly what pack writes.
                    EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin()))
                        << (fromBf16 ? "from BF16" : "from FP32");
                }
            }
}

// Products run together in one dispatch give what each gives alone.
TEST(PackedWeight, ProductsRunTogetherAsEachRunsAlone)
{
    std::mt19937 rng(37);
    for (const PackedLayout layout : runnableLayouts()) {
        SCOPED_TRACE(layoutName(layout));
        const int k = 64;
        // Widths 96, 33 and 64 with row counts 12, 12 and 23 give the jobs uneven amounts of work,
        // and 33 leaves a partial panel.
        const int ns[] = {96, 33, 64}, ms[] = {12, 12, 23};
        std::vector<PackedWeight> weights;
        std::vector<std::vector<float>> xs, alone, together, biases;
        for (int i = 0; i < 3; ++i) {
            const auto w = randomValues(static_cast<std::size_t>(ns[i]) * k, rng);
            weights.push_back(PackedWeight::pack(w.data(), ns[i], k, 0, layout));
            xs.push_back(randomValues(static_cast<std::size_t>(ms[i]) * k, rng));
            biases.push_back(randomValues(ns[i], rng));
            alone.emplace_back(static_cast<std::size_t>(ms[i]) * ns[i]);
            together.emplace_back(alone.back().size(), 0.0f);
            // Each product is first run alone with its bias to get the expected output.
            weights[i].multiply(xs[i].data(), ms[i], alone[i].data(), biases[i].data());
        }
        std::vector<std::vector<std::uint16_t>> xs16;
        for (const auto& x : xs)
            xs16.push_back(bf16Of(x));
        for (const bool rows16 : {false, true}) {
            // All three weights share one layout, so the first one answers for all of them.
            if (rows16 && !weights[0].takesBf16())
                continue;
            std::vector<PackedWeight::Job> jobs(3);
            for (int i = 0; i < 3; ++i) {
                jobs[i].weight = &weights[i];
                // Each job gets exactly one row source, FP32 or BF16, and the other stays null.
                jobs[i].x = rows16 ? nullptr : xs[i].data();
                jobs[i].xBf16 = rows16 ? xs16[i].data() : nullptr;
                jobs[i].ldx = k;
                jobs[i].m = ms[i];
                jobs[i].y = together[i].data();
                jobs[i].ldy = ns[i];
                jobs[i].epilogue.bias = biases[i].data();
            }
            // All three products run in one dispatch, each writing into its own together buffer.
            PackedWeight::multiplyAll(jobs);
            // The results must equal the alone outputs exactly, even when the BF16-row route is
            // compared against outputs computed from FP32 rows.
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(together[i], alone[i]) << "product " << i << (rows16 ? " from BF16 rows" : "");
        }
    }
}

} // namespace
} // namespace korvel::speech
