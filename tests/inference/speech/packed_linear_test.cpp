#include "inference/speech/packed_linear.h"

#include <gtest/gtest.h>

#include <cmath>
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
