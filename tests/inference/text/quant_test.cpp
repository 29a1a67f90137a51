#include "inference/tensor/safetensors.h"
#include "inference/tensor/thread_pool.h"
#include "inference/text/quant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace korvel;
using namespace korvel::text;

namespace {

struct Matrix {
    std::vector<std::uint8_t> weight;
    std::vector<std::uint16_t> scales, biases;
    QuantMatrix view;
};

Matrix randomMatrix(int rows, int columns, std::mt19937& random)
{
    Matrix m;
    m.weight.resize(std::size_t(rows) * std::size_t(columns) / 2);
    for (auto& b : m.weight)
        b = std::uint8_t(random());
    std::normal_distribution<float> normal(0, 0.02f);
    for (int i = 0; i < rows * columns / groupSize; ++i) {
        m.scales.push_back(tensor::floatToBfloat16(normal(random)));
        m.biases.push_back(tensor::floatToBfloat16(normal(random) * 8));
    }
    m.view = {rows, columns, m.weight.data(), m.scales.data(), m.biases.data(), ScaleType::bf16};
    return m;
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
                    std::vector<float> x(std::size_t(tokens) * std::size_t(columns));
                    std::normal_distribution<float> normal(0, 1);
                    for (auto& v : x)
                        v = normal(random) * (random() % 4 == 0 ? 100.0f : 1.0f);
                    // Put the inputs on the 8-bit grid of their group, so both paths multiply
                    // the same numbers and any difference is the kernel's.
                    for (std::size_t g = 0; g < x.size(); g += groupSize) {
                        float amax = 0;
                        for (int i = 0; i < groupSize; ++i)
                            amax = std::max(amax, std::fabs(x[g + std::size_t(i)]));
                        const float d = amax / 127.0f;
                        for (int i = 0; i < groupSize; ++i)
                            x[g + std::size_t(i)] = d > 0 ? std::nearbyint(x[g + std::size_t(i)] / d) * d : 0.0f;
                    }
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
