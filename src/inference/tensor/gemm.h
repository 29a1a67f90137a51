#pragma once

// Matrix products on OpenBLAS, row-major throughout. OpenBLAS itself runs on the calling
// thread (set once for the process, so its threads never spin beside the compute pool's); a
// large product is split into blocks of rows or columns over ComputePool::shared(), and runs
// whole on the caller when called from inside a pool body.

#include <cstddef>

namespace korvel::tensor {

enum class Transpose { No, Yes };

// C[m×n] = alpha · op(A) · op(B) + beta · C, where op(A) is m×k and op(B) is k×n. lda, ldb and ldc
// are the row strides of the matrices as stored (A stored m×k, or k×m when transposed; likewise B).
void gemm(Transpose transposeA, Transpose transposeB, std::size_t m, std::size_t n, std::size_t k, float alpha,
          const float* a, std::size_t lda, const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc);

// Contiguous matrices: A is [m, k]; B is [k, n], or [n, k] with transposeB (the usual weight
// layout, out = x · Wᵀ); C is [m, n].
void gemm(std::size_t m, std::size_t n, std::size_t k, const float* a, const float* b, float* c,
          Transpose transposeB = Transpose::No, float alpha = 1.0f, float beta = 0.0f);

// y = alpha · op(A) · x + beta · y with A stored contiguous [m, n]: y has m entries, or n with
// transposeA (then x has m).
void gemv(std::size_t m, std::size_t n, const float* a, const float* x, float* y,
          Transpose transposeA = Transpose::No, float alpha = 1.0f, float beta = 0.0f);

// The threads a large product is split over (the shared compute pool's).
int blasThreads();

} // namespace korvel::tensor
