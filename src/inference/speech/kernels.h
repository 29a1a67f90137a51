#pragma once

// The small dense kernels the transducer is made of. Matrix products go to BLAS; the rest are
// plain loops over contiguous rows that the compiler vectorises.

#include "inference/speech/parakeet_model.h"

#include <cstddef>

namespace korvel::speech::kernels {

// y[rows, out] = x[rows, in] * W^T (+ bias), both row-major and packed.
void linear(const float* x, int rows, const Linear& l, float* y);
// y = W x (+ bias) for one vector.
void linearVector(const float* x, const Linear& l, float* y);
// C[m, n] = alpha * A[m, k] * B[n, k]^T (+ beta * C), with leading dimensions.
void gemmNT(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float beta, float* c,
            int ldc);
// C[m, n] = A[m, k] * B[k, n], with leading dimensions.
void gemmNN(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc);

void layerNorm(const float* x, int rows, int dim, const Norm& norm, float* y, float eps = 1e-5f);
void swishInPlace(float* x, std::size_t n);
float sigmoid(float x);

} // namespace korvel::speech::kernels
