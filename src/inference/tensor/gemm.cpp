#include "src/inference/tensor/gemm.h"

#include "src/inference/tensor/thread_pool.h"

#include <cblas.h>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

namespace korvel::tensor {

namespace {

// Below this many multiply-adds a share of a product is not worth another thread: waking it
// costs more than it saves (the speech decoder's one-row products stay on the caller).
constexpr std::size_t minimumShare = std::size_t(1) << 20;

// OpenBLAS runs on the calling thread only. Its own threads would otherwise spin for a while
// after every product, beside the compute pool's, on the same processors; the products are
// split over the pool instead, each share a single-threaded OpenBLAS call.
void blasOnCallingThread()
{
    static const bool once = [] {
        openblas_set_num_threads(1);
        return true;
    }();
    (void)once;
}

int checked(std::size_t value, const char* what)
{
    if (value > static_cast<std::size_t>(INT_MAX)) {
        throw std::invalid_argument(std::string("matrix ") + what + " too large for BLAS: " + std::to_string(value));
    }
    return static_cast<int>(value);
}

CBLAS_TRANSPOSE blas(Transpose t) { return t == Transpose::Yes ? CblasTrans : CblasNoTrans; }

// Splits [0, extent) over the pool when work (multiply-adds) is large enough.
template <typename Body>
void split(std::size_t extent, std::size_t work, const Body& body)
{
    ComputePool& pool = ComputePool::shared();
    const std::size_t shares = std::clamp<std::size_t>(work / minimumShare, 1, std::min<std::size_t>(pool.threads(), extent));
    if (shares <= 1) {
        body(std::size_t(0), extent);
        return;
    }
    pool.parallelFor(extent, (extent + shares - 1) / shares, body);
}

} // namespace

int blasThreads() { return static_cast<int>(ComputePool::shared().threads()); }

void gemm(Transpose transposeA, Transpose transposeB, std::size_t m, std::size_t n, std::size_t k, float alpha,
          const float* a, std::size_t lda, const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc)
{
    if (m == 0 || n == 0) {
        return;
    }
    blasOnCallingThread();
    const int depth = checked(k, "depth"), strideA = checked(lda, "stride"), strideB = checked(ldb, "stride"),
              strideC = checked(ldc, "stride");
    checked(m, "rows");
    checked(n, "columns");
    const bool byRows = m >= n;
    split(byRows ? m : n, m * n * std::max<std::size_t>(k, 1), [&](std::size_t begin, std::size_t end) {
        const int count = static_cast<int>(end - begin);
        if (byRows) {
            // Rows of op(A) and of C: rows of A as stored, or its columns when transposed.
            const float* part = a + (transposeA == Transpose::Yes ? begin : begin * lda);
            cblas_sgemm(CblasRowMajor, blas(transposeA), blas(transposeB), count, static_cast<int>(n), depth, alpha,
                        part, strideA, b, strideB, beta, c + begin * ldc, strideC);
        } else {
            // Columns of op(B) and of C: columns of B as stored, or its rows when transposed.
            const float* part = b + (transposeB == Transpose::Yes ? begin * ldb : begin);
            cblas_sgemm(CblasRowMajor, blas(transposeA), blas(transposeB), static_cast<int>(m), count, depth, alpha, a,
                        strideA, part, strideB, beta, c + begin, strideC);
        }
    });
}

void gemm(std::size_t m, std::size_t n, std::size_t k, const float* a, const float* b, float* c, Transpose transposeB,
          float alpha, float beta)
{
    gemm(Transpose::No, transposeB, m, n, k, alpha, a, std::max<std::size_t>(k, 1), b,
         std::max<std::size_t>(transposeB == Transpose::Yes ? k : n, 1), beta, c, n);
}

void gemv(std::size_t m, std::size_t n, const float* a, const float* x, float* y, Transpose transposeA, float alpha,
          float beta)
{
    if (m == 0 || n == 0) {
        // An empty product: y = beta · y (BLAS may skip it when the other dimension is zero).
        const std::size_t rows = transposeA == Transpose::Yes ? n : m;
        for (std::size_t i = 0; i < rows; ++i) {
            y[i] = beta == 0.0f ? 0.0f : beta * y[i];
        }
        return;
    }
    blasOnCallingThread();
    const int rows = checked(m, "rows"), columns = checked(n, "columns");
    if (transposeA == Transpose::No) {
        split(m, m * n, [&](std::size_t begin, std::size_t end) {
            cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(end - begin), columns, alpha, a + begin * n,
                        columns, x, 1, beta, y + begin, 1);
        });
    } else {
        // y = Aᵀx: each share takes a block of A's columns, which are y's entries.
        split(n, m * n, [&](std::size_t begin, std::size_t end) {
            cblas_sgemv(CblasRowMajor, CblasTrans, rows, static_cast<int>(end - begin), alpha, a + begin, columns, x, 1,
                        beta, y + begin, 1);
        });
    }
}

} // namespace korvel::tensor
