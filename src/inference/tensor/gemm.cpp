#include "src/inference/tensor/gemm.h"

#include "src/inference/tensor/thread_pool.h"

#include <cblas.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <stdexcept>
#include <string>

namespace korvel::tensor {

namespace {

// OpenBLAS's thread server is not known to be safe when several threads call into it at once,
// so products are made one at a time; each uses every OpenBLAS thread anyway.
std::mutex& blasMutex()
{
    static std::mutex mutex;
    return mutex;
}

int checked(std::size_t value, const char* what)
{
    if (value > static_cast<std::size_t>(INT_MAX)) {
        throw std::invalid_argument(std::string("matrix ") + what + " too large for BLAS: " + std::to_string(value));
    }
    return static_cast<int>(value);
}

CBLAS_TRANSPOSE blas(Transpose t) { return t == Transpose::Yes ? CblasTrans : CblasNoTrans; }

} // namespace

int blasThreads()
{
    static const int threads = [] {
        const int count = static_cast<int>(ComputePool::defaultThreads());
        openblas_set_num_threads(count);
        return count;
    }();
    return threads;
}

void gemm(Transpose transposeA, Transpose transposeB, std::size_t m, std::size_t n, std::size_t k, float alpha,
          const float* a, std::size_t lda, const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc)
{
    if (m == 0 || n == 0) {
        return;
    }
    blasThreads();
    std::lock_guard lock(blasMutex());
    cblas_sgemm(CblasRowMajor, blas(transposeA), blas(transposeB), checked(m, "rows"), checked(n, "columns"),
                checked(k, "depth"), alpha, a, checked(lda, "stride"), b, checked(ldb, "stride"), beta, c,
                checked(ldc, "stride"));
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
    blasThreads();
    std::lock_guard lock(blasMutex());
    cblas_sgemv(CblasRowMajor, blas(transposeA), checked(m, "rows"), checked(n, "columns"), alpha, a,
                checked(n, "stride"), x, 1, beta, y, 1);
}

} // namespace korvel::tensor
