#include "inference/tensor/safetensors.h"
#include "inference/tensor/thread_pool.h"
#include "inference/text/quant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

using namespace korvel;
using namespace korvel::text;

namespace {

struct Matrix {
    std::vector<std::uint8_t> weight;
    std::vector<std::uint16_t> scales, biases;
    QuantMatrix view;
};

Matrix randomMatrix(int rows, int columns, std::mt19937& random, ScaleType type = ScaleType::bf16)
{
    Matrix m;
    m.weight.resize(std::size_t(rows) * std::size_t(columns) / 2);
    for (auto& b : m.weight)
        b = std::uint8_t(random());
    std::normal_distribution<float> normal(0, 0.02f);
    // Scales and biases as raw bytes of their type; f32 takes two 16-bit slots per value.
    auto push = [&](std::vector<std::uint16_t>& to, float value) {
        if (type == ScaleType::f32) {
            std::uint16_t halves[2];
            std::memcpy(halves, &value, 4);
            to.insert(to.end(), halves, halves + 2);
        } else {
            to.push_back(type == ScaleType::bf16 ? tensor::floatToBfloat16(value) : tensor::floatToHalf(value));
        }
    };
    for (int i = 0; i < rows * columns / groupSize; ++i) {
        push(m.scales, normal(random));
        push(m.biases, normal(random) * 8);
    }
    m.view = {rows, columns, m.weight.data(), m.scales.data(), m.biases.data(), type};
    return m;
}

// Inputs with large outliers in some groups, put on the 8-bit grid of their group, so the
// exact and integer paths multiply the same numbers and any difference is the kernel's.
std::vector<float> gridInputs(int tokens, int columns, std::mt19937& random)
{
    std::vector<float> x(std::size_t(tokens) * std::size_t(columns));
    std::normal_distribution<float> normal(0, 1);
    for (auto& v : x)
        v = normal(random) * (random() % 4 == 0 ? 100.0f : 1.0f);
    for (std::size_t g = 0; g < x.size(); g += groupSize) {
        float amax = 0;
        for (int i = 0; i < groupSize; ++i)
            amax = std::max(amax, std::fabs(x[g + std::size_t(i)]));
        const float d = amax / 127.0f;
        for (int i = 0; i < groupSize; ++i)
            x[g + std::size_t(i)] = d > 0 ? std::nearbyint(x[g + std::size_t(i)] / d) * d : 0.0f;
    }
    return x;
}

} // namespace

// A hand-made row with q = k % 16, scale 2 and bias -1 dequantises to 2 (k % 16) - 1, which pins
// the nibble order and the group indexing.
TEST(QuantTest, NibbleOrderAndGroups)
{
    std::vector<std::uint8_t> weight(64);
    for (int b = 0; b < 64; ++b)
        weight[std::size_t(b)] = std::uint8_t(((2 * b) % 16) | (((2 * b + 1) % 16) << 4));
    const std::vector<std::uint16_t> scales(2, tensor::floatToBfloat16(2)), biases(2, tensor::floatToBfloat16(-1));
    const QuantMatrix m{1, 128, weight.data(), scales.data(), biases.data(), ScaleType::bf16};
    std::vector<float> row(128);
    m.dequantizeRow(0, row.data());
    for (int k = 0; k < 128; ++k)
        ASSERT_EQ(row[std::size_t(k)], 2.0f * float(k % 16) - 1.0f) << k;
}

// Every kernel path against the exact one on inputs that 8 bits hold exactly (with large
// outliers in some groups), over odd row counts, several widths, token counts
// that leave partial blocks, and thread counts.
TEST(QuantTest, IntegerPathsAgreeWithTheExactPath)
{
    std::mt19937 random(7);
    const KernelPath original = activeKernelPath();
    for (unsigned threads : {1u, 3u}) {
        tensor::ComputePool pool(threads);
        for (int rows : {1, 13, 257})
            for (int columns : {64, 128, 320})
                for (int tokens : {1, 5}) {
                    Matrix m = randomMatrix(rows, columns, random);
                    const std::vector<float> x = gridInputs(tokens, columns, random);
                    std::vector<float> exact(std::size_t(tokens) * std::size_t(rows)), fast(exact.size());
                    setKernelPath(KernelPath::exact);
                    QuantizedActivations xq;
                    xq.quantize(x.data(), tokens, columns);
                    multiply(m.view, xq, exact.data(), pool);
                    for (KernelPath path : {KernelPath::avx2, KernelPath::vnni, KernelPath::vnni512}) {
                        setKernelPath(path);
                        xq.quantize(x.data(), tokens, columns);
                        multiply(m.view, xq, fast.data(), pool);
                        double error = 0, total = 0;
                        for (std::size_t i = 0; i < exact.size(); ++i) {
                            error += std::fabs(double(fast[i]) - exact[i]);
                            total += std::fabs(double(exact[i]));
                        }
                        EXPECT_LT(error / total, 1e-5) << rows << "x" << columns << " tokens " << tokens << " "
                                                       << kernelPathName(activeKernelPath());
                    }
                }
    }
    setKernelPath(original);
}

// The blocked GEMM of several tokens (and the row kernels of one) against the exact path, token
// by token, over the shapes where a tiling fault would hide: token counts that leave partial blocks and one longer than a
// block of the first-level cache, row counts that leave a partial row tile, a single group, odd
// group counts (the 512-bit path pairs groups), every scale type, and whole and partial AMX tiles
// of 16 tokens. The pool's threads split
// the rows at other places than the tiles.
TEST(QuantTest, EveryPathAgreesWithTheExactPathTokenByToken)
{
    struct Shape {
        int rows, columns, tokens;
        ScaleType type;
    };
    const Shape shapes[] = {
        {33, 64, 7, ScaleType::bf16},    {47, 192, 13, ScaleType::f16},  {64, 640, 2, ScaleType::f32},
        {100, 576, 131, ScaleType::bf16}, {17, 320, 8, ScaleType::f16},  {96, 128, 3, ScaleType::f32},
        {130, 64, 25, ScaleType::f16},    {16, 1088, 6, ScaleType::bf16}, {5, 192, 4, ScaleType::bf16},
        {33, 64, 16, ScaleType::f32},     {47, 192, 40, ScaleType::f16},
        // One token, the row kernels: whole and partial chunks of 8 and 16 groups' scales.
        {19, 1088, 1, ScaleType::f16},    {8, 2048, 1, ScaleType::f32},   {3, 1216, 1, ScaleType::bf16},
    };
    std::mt19937 random(11);
    const KernelPath original = activeKernelPath();
    tensor::ComputePool pool(3);
    for (const Shape& shape : shapes) {
        Matrix m = randomMatrix(shape.rows, shape.columns, random, shape.type);
        const std::vector<float> x = gridInputs(shape.tokens, shape.columns, random);
        std::vector<float> exact(std::size_t(shape.tokens) * std::size_t(shape.rows)), fast(exact.size());
        setKernelPath(KernelPath::exact);
        QuantizedActivations xq;
        xq.quantize(x.data(), shape.tokens, shape.columns);
        multiply(m.view, xq, exact.data(), pool);
        for (KernelPath path : {KernelPath::avx2, KernelPath::vnni, KernelPath::vnni512, KernelPath::amx}) {
            setKernelPath(path);
            xq.quantize(x.data(), shape.tokens, shape.columns, pool);
            std::fill(fast.begin(), fast.end(), NAN);
            multiply(m.view, xq, fast.data(), pool);
            for (int t = 0; t < shape.tokens; ++t) {
                double error = 0, total = 0;
                for (int n = 0; n < shape.rows; ++n) {
                    const std::size_t i = std::size_t(t) * std::size_t(shape.rows) + std::size_t(n);
                    error += std::fabs(double(fast[i]) - exact[i]);
                    total += std::fabs(double(exact[i]));
                }
                ASSERT_LT(error / total, 1e-5) << shape.rows << "x" << shape.columns << " token " << t << " of "
                                               << shape.tokens << " " << kernelPathName(activeKernelPath());
            }
        }
    }
    setKernelPath(original);
}

// Quantising on the pool into activations that held a wider input before gives the same
// bytes, scales and sums as quantising fresh on one thread, in either layout.
TEST(QuantTest, QuantisingOnThePoolMatchesOneThread)
{
    std::mt19937 random(5);
    const KernelPath original = activeKernelPath();
    tensor::ComputePool pool(3);
    for (KernelPath path : {KernelPath::avx2, KernelPath::vnni512, KernelPath::amx})
        for (int columns : {64, 192, 256}) {
            setKernelPath(path);
            const std::vector<float> x = gridInputs(20, columns, random);
            QuantizedActivations one, many;
            const std::vector<float> wider = gridInputs(11, 512, random);
            many.quantize(wider.data(), 11, 512, pool);
            one.quantize(x.data(), 20, columns);
            many.quantize(x.data(), 20, columns, pool);
            EXPECT_EQ(one.values, many.values) << columns;
            EXPECT_EQ(one.scales, many.scales) << columns;
            EXPECT_EQ(one.sums, many.sums) << columns;
        }
    setKernelPath(original);
}

// Row-blocked matrices (the layout the model runs) against the files' layout on the exact
// path, on every kernel path: one token (which reads two blocks at once), the small batches up
// to a full pass of 8 (two blocks at once on the 512-bit path), 9 (the GEMM) and 17 (AMX tiles);
// a partial last block, a single group and odd group counts, every scale type. Row ranges that
// start and end inside a block, as the decode step's chunks do, and ranges whose last block pair
// ends inside its second block, must leave every other output untouched. Dequantised rows match
// too.
TEST(QuantTest, RowBlockedMatricesAgreeWithTheExactPath)
{
    struct Shape {
        int rows, columns, tokens;
        ScaleType type;
        int n0, n1; // n1 == 0: the whole matrix through the pool
    };
    const Shape shapes[] = {
        {33, 64, 1, ScaleType::bf16, 0, 0},   {47, 192, 2, ScaleType::f16, 0, 0},  {64, 640, 3, ScaleType::f32, 0, 0},
        {100, 576, 8, ScaleType::bf16, 0, 0}, {17, 320, 9, ScaleType::f16, 0, 0},  {96, 128, 17, ScaleType::f32, 0, 0},
        {130, 1088, 5, ScaleType::bf16, 0, 0}, {5, 192, 1, ScaleType::f16, 0, 0}, {40, 2560, 4, ScaleType::bf16, 0, 0},
        {47, 192, 1, ScaleType::bf16, 5, 37}, {47, 192, 6, ScaleType::f32, 9, 47}, {70, 128, 12, ScaleType::f16, 3, 50},
        {64, 320, 20, ScaleType::bf16, 18, 33}, {80, 192, 4, ScaleType::bf16, 20, 70}, {53, 320, 2, ScaleType::f16, 7, 45},
        {48, 128, 7, ScaleType::f32, 0, 0},
    };
    std::mt19937 random(13);
    const KernelPath original = activeKernelPath();
    tensor::ComputePool pool(3);
    for (const Shape& shape : shapes) {
        Matrix m = randomMatrix(shape.rows, shape.columns, random, shape.type);
        QuantMatrix blocked = m.view;
        const auto owner = packRowBlocks(blocked, pool);
        ASSERT_TRUE(blocked.rowBlocks);
        std::vector<float> plainRow(std::size_t(shape.columns)), blockedRow(plainRow.size());
        for (int n : {0, shape.rows / 2, shape.rows - 1}) {
            m.view.dequantizeRow(n, plainRow.data());
            blocked.dequantizeRow(n, blockedRow.data());
            ASSERT_EQ(plainRow, blockedRow) << "row " << n;
        }
        const std::vector<float> x = gridInputs(shape.tokens, shape.columns, random);
        std::vector<float> exact(std::size_t(shape.tokens) * std::size_t(shape.rows)), fast(exact.size());
        setKernelPath(KernelPath::exact);
        QuantizedActivations xq;
        xq.quantize(x.data(), shape.tokens, shape.columns);
        multiply(m.view, xq, exact.data(), pool);
        const int n0 = shape.n0, n1 = shape.n1 ? shape.n1 : shape.rows;
        for (KernelPath path : {KernelPath::exact, KernelPath::avx2, KernelPath::vnni, KernelPath::vnni512, KernelPath::amx}) {
            setKernelPath(path);
            xq.quantize(x.data(), shape.tokens, shape.columns, pool);
            std::fill(fast.begin(), fast.end(), NAN);
            if (shape.n1)
                multiplyRows(blocked, xq, fast.data(), n0, n1);
            else
                multiply(blocked, xq, fast.data(), pool);
            for (int t = 0; t < shape.tokens; ++t) {
                double error = 0, total = 0;
                for (int n = 0; n < shape.rows; ++n) {
                    const std::size_t i = std::size_t(t) * std::size_t(shape.rows) + std::size_t(n);
                    if (n < n0 || n >= n1) {
                        ASSERT_TRUE(std::isnan(fast[i])) << "row " << n << " outside " << n0 << ".." << n1;
                        continue;
                    }
                    error += std::fabs(double(fast[i]) - exact[i]);
                    total += std::fabs(double(exact[i]));
                }
                ASSERT_LT(error / total, 1e-5) << shape.rows << "x" << shape.columns << " token " << t << " of "
                                               << shape.tokens << " rows " << n0 << ".." << n1 << " "
                                               << kernelPathName(activeKernelPath());
            }
        }
    }
    setKernelPath(original);
}

// A product split by columns: slices of the inputs quantised one at a time lay out the same
// bytes as the whole quantised at once, and the slices' products, added to what the outputs
// held, sum to the whole product, on every path. Slices of one group, of odd widths that cut
// the 512-bit layout's group pairs, the whole width, an odd group count, row ranges that start
// and end inside a block (rows outside stay untouched), one token (two blocks at once) and a
// full pass of 8.
TEST(QuantTest, ColumnSlicesAddUpToTheWholeProduct)
{
    struct Shape {
        int rows, columns, tokens;
        ScaleType type;
        int slice; // groups per slice
        int n0, n1;
    };
    const Shape shapes[] = {
        {64, 640, 1, ScaleType::bf16, 1, 0, 64},   {47, 576, 3, ScaleType::f16, 2, 0, 47},
        {100, 1088, 8, ScaleType::f32, 5, 9, 90},  {33, 192, 1, ScaleType::bf16, 3, 5, 33},
        {130, 2560, 7, ScaleType::bf16, 4, 0, 130}, {16, 128, 2, ScaleType::f16, 1, 0, 16},
    };
    std::mt19937 random(29);
    const KernelPath original = activeKernelPath();
    tensor::ComputePool pool(2);
    for (const Shape& shape : shapes) {
        Matrix m = randomMatrix(shape.rows, shape.columns, random, shape.type);
        QuantMatrix blocked = m.view;
        const auto owner = packRowBlocks(blocked, pool);
        const std::vector<float> x = gridInputs(shape.tokens, shape.columns, random);
        const int G = shape.columns / groupSize;
        std::vector<float> exact(std::size_t(shape.tokens) * std::size_t(shape.rows));
        setKernelPath(KernelPath::exact);
        QuantizedActivations whole;
        whole.quantize(x.data(), shape.tokens, shape.columns);
        multiply(m.view, whole, exact.data(), pool);
        for (KernelPath path : {KernelPath::exact, KernelPath::avx2, KernelPath::vnni, KernelPath::vnni512, KernelPath::amx}) {
            setKernelPath(path);
            SCOPED_TRACE(std::to_string(shape.rows) + "x" + std::to_string(shape.columns) + " tokens " +
                         std::to_string(shape.tokens) + " " + kernelPathName(activeKernelPath()));
            whole.quantize(x.data(), shape.tokens, shape.columns);
            QuantizedActivations pieces;
            pieces.prepare(x.data(), shape.tokens, shape.columns);
            // Slices filled from the last, as threads may finish them in any order; every other
            // one token by token, as a head's attention output is.
            for (int g0 = (G - 1) / shape.slice * shape.slice; g0 >= 0; g0 -= shape.slice) {
                const int g1 = std::min(G, g0 + shape.slice);
                if (g0 / shape.slice % 2)
                    for (int t = shape.tokens - 1; t >= 0; --t)
                        pieces.quantizeGroups(g0, g1, t, t + 1);
                else
                    pieces.quantizeGroups(g0, g1);
            }
            ASSERT_EQ(pieces.values, whole.values);
            ASSERT_EQ(pieces.scales, whole.scales);
            ASSERT_EQ(pieces.sums, whole.sums);
            std::vector<float> y(exact.size(), 1.0f);
            for (int g0 = 0; g0 < G; g0 += shape.slice)
                multiplyColumns(blocked, pieces, y.data(), shape.n0, shape.n1, g0, std::min(G, g0 + shape.slice));
            for (int t = 0; t < shape.tokens; ++t) {
                double error = 0, total = 0;
                for (int n = 0; n < shape.rows; ++n) {
                    const std::size_t i = std::size_t(t) * std::size_t(shape.rows) + std::size_t(n);
                    if (n < shape.n0 || n >= shape.n1) {
                        ASSERT_EQ(y[i], 1.0f) << "row " << n << " outside the range";
                        continue;
                    }
                    error += std::fabs(double(y[i]) - 1.0 - exact[i]);
                    total += std::fabs(double(exact[i]));
                }
                ASSERT_LT(error / total, 1e-5) << "token " << t;
            }
        }
    }
    // Slices outside the matrix or the activations are refused, and so is a matrix in the
    // files' layout on an integer path.
    setKernelPath(KernelPath::avx2);
    Matrix m = randomMatrix(16, 128, random);
    QuantMatrix blocked = m.view;
    const auto owner = packRowBlocks(blocked, pool);
    const std::vector<float> x = gridInputs(1, 128, random);
    QuantizedActivations xq;
    xq.prepare(x.data(), 1, 128);
    EXPECT_THROW(xq.quantizeGroups(1, 3), std::invalid_argument);
    EXPECT_THROW(xq.quantizeGroups(-1, 1), std::invalid_argument);
    EXPECT_THROW(xq.quantizeGroups(0, 1, 0, 2), std::invalid_argument);
    xq.quantizeGroups(0, 2);
    std::vector<float> y(16);
    EXPECT_THROW(multiplyColumns(blocked, xq, y.data(), 0, 16, 1, 3), std::invalid_argument);
    EXPECT_THROW(multiplyColumns(blocked, xq, y.data(), 0, 17, 0, 2), std::invalid_argument);
    if (activeKernelPath() != KernelPath::exact) {
        EXPECT_THROW(multiplyColumns(m.view, xq, y.data(), 0, 16, 0, 2), std::invalid_argument);
    }
    setKernelPath(original);
}
