/*
 * Checks the general matrix product against a double-precision naive sum, for every combination of
 * transposes, with leading dimensions two wider than the stored columns. It also checks the
 * contiguous overload that multiplies by a transposed [n, k] weight, and the matrix-vector product
 * in both directions with and without scale factors. The largest sizes are the ones split over the
 * thread pool, so both the split and unsplit paths are compared.
 */
#include "src/inference/tensor/gemm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace korvel::tensor {
namespace {

// Values are uniform in [-1, 1). The generator is passed in, so each test's fixed seed gives the
// same matrices on every run.
std::vector<float> randomMatrix(std::size_t size, std::mt19937& random)
{
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(size);
    for (auto& x : v) {
        x = dist(random);
    }
    return v;
}

TEST(Gemm, MatchesANaiveProductForEveryTransposeAndStride)
{
    std::mt19937 random(3);
    // The last two are large enough to be split over the pool, by rows and by columns.
    const std::size_t sizes[][3] = {{1, 1, 1}, {3, 13, 64}, {13, 3, 1}, {64, 65, 33}, {2, 5, 0}, {400, 61, 100}, {61, 400, 100}};
    // {2, 5, 0} has k = 0: every sum is zero, so C must become beta times C, with alpha times
    // nothing adding nothing.
    for (const auto& [m, n, k] : sizes) {
        for (const Transpose ta : {Transpose::No, Transpose::Yes}) {
            for (const Transpose tb : {Transpose::No, Transpose::Yes}) {
                SCOPED_TRACE(testing::Message() << m << "x" << n << "x" << k << " ta " << (ta == Transpose::Yes)
                                                << " tb " << (tb == Transpose::Yes));
                // Stored shapes, with two spare columns so the strides matter.
                const std::size_t aRows = ta == Transpose::Yes ? k : m, aCols = ta == Transpose::Yes ? m : k;
                // With tb set, B is stored as its transpose: n rows of k, read as b[j * ldb + p].
                const std::size_t bRows = tb == Transpose::Yes ? n : k;
                const std::size_t bCols = tb == Transpose::Yes ? k : n;
                // Two spare columns in each row make a kernel that assumes lda == cols read the
                // wrong elements, and the spare columns of C must keep their values.
                const std::size_t lda = aCols + 2, ldb = bCols + 2, ldc = n + 2;
                const auto a = randomMatrix(aRows * lda, random);
                const auto b = randomMatrix(bRows * ldb, random);
                // C starts random rather than zero, so beta = -2 is exercised: expected = 0.5 ·
                // A·B − 2 · C.
                auto c = randomMatrix(m * ldc, random);
                const float alpha = 0.5f, beta = -2.0f;
                std::vector<double> expected(m * ldc);
                for (std::size_t i = 0; i < m; ++i) {
                    for (std::size_t j = 0; j < ldc; ++j) {
                        double sum = 0;
                        // The j < n guard leaves the sum at zero for padding columns, whose
                        // expected value is the old C element.
                        for (std::size_t p = 0; p < k && j < n; ++p) {
                            const float av = ta == Transpose::Yes ? a[p * lda + i] : a[i * lda + p];
                            const float bv = tb == Transpose::Yes ? b[j * ldb + p] : b[p * ldb + j];
                            sum += double(av) * bv;
                        }
                        // Columns beyond n are padding and must stay untouched.
                        expected[i * ldc + j] = j < n ? alpha * sum + beta * c[i * ldc + j] : c[i * ldc + j];
                    }
                }
                gemm(ta, tb, m, n, k, alpha, a.data(), lda, b.data(), ldb, beta, c.data(), ldc);
                for (std::size_t i = 0; i < c.size(); ++i) {
                    // Up to 100 products of values in [-1, 1] summed in float keep the error well
                    // under 1e-4.
                    ASSERT_NEAR(c[i], expected[i], 1e-4) << i;
                }
            }
        }
    }
}

TEST(Gemm, ContiguousFormsAndGemv)
{
    std::mt19937 random(5);
    const std::size_t m = 7, n = 9, k = 11;
    const auto x = randomMatrix(m * k, random);
    const auto w = randomMatrix(n * k, random); // weight layout [n, k]
    std::vector<float> out(m * n, 42.0f);
    // The output starts at 42, and it must hold exactly x times the transposed weight, so the
    // earlier contents must not survive.
    gemm(m, n, k, x.data(), w.data(), out.data(), Transpose::Yes);
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            double sum = 0;
            for (std::size_t p = 0; p < k; ++p) {
                sum += double(x[i * k + p]) * w[j * k + p];
            }
            ASSERT_NEAR(out[i * n + j], sum, 1e-4);
        }
    }

    const auto a = randomMatrix(m * n, random);
    const auto v = randomMatrix(n, random);
    const auto u = randomMatrix(m, random);
    std::vector<float> y(m, 1.0f), yt(n, 1.0f);
    // y starts at 1.0, so with alpha 2 and beta 1 each element must be 2 · (A·v)[i] + 1.
    gemv(m, n, a.data(), v.data(), y.data(), Transpose::No, 2.0f, 1.0f);
    // With the default scale factors, the expected value is Aᵀu alone, so the 1.0 already in yt
    // must not show.
    gemv(m, n, a.data(), u.data(), yt.data(), Transpose::Yes);
    for (std::size_t i = 0; i < m; ++i) {
        double sum = 0;
        for (std::size_t j = 0; j < n; ++j) {
            sum += double(a[i * n + j]) * v[j];
        }
        EXPECT_NEAR(y[i], 2 * sum + 1, 1e-4);
    }
    for (std::size_t j = 0; j < n; ++j) {
        double sum = 0;
        for (std::size_t i = 0; i < m; ++i) {
            sum += double(a[i * n + j]) * u[i];
        }
        EXPECT_NEAR(yt[j], sum, 1e-4);
    }
    EXPECT_GE(blasThreads(), 1);
}

// Matrix-vector products large enough to be split over the pool, both ways round.
TEST(Gemm, SplitGemvMatchesANaiveProduct)
{
    std::mt19937 random(8);
    // 1500 by 1601 is large enough to be split over the pool. x is sized for the longer side so
    // both directions can read it, and 1e-3 allows for sums of about 1600 float terms.
    const std::size_t m = 1500, n = 1601;
    const auto a = randomMatrix(m * n, random);
    const auto x = randomMatrix(std::max(m, n), random);
    std::vector<float> y(m, 1.0f), yt(n, 1.0f);
    // y starts at 1.0 and beta is 0.5, hence the expected sum + 0.5.
    gemv(m, n, a.data(), x.data(), y.data(), Transpose::No, 1.0f, 0.5f);
    gemv(m, n, a.data(), x.data(), yt.data(), Transpose::Yes, 1.0f, 0.5f);
    for (std::size_t i = 0; i < m; ++i) {
        double sum = 0;
        for (std::size_t j = 0; j < n; ++j) {
            sum += double(a[i * n + j]) * x[j];
        }
        ASSERT_NEAR(y[i], sum + 0.5, 1e-3) << i;
    }
    for (std::size_t j = 0; j < n; ++j) {
        double sum = 0;
        for (std::size_t i = 0; i < m; ++i) {
            sum += double(a[i * n + j]) * x[i];
        }
        ASSERT_NEAR(yt[j], sum + 0.5, 1e-3) << j;
    }
}

} // namespace
} // namespace korvel::tensor
