#pragma once

// The small dense kernels the transducer is made of. Matrix products go to the packed kernel
// where a layer has one (packed_linear.h), else to BLAS; the rest are plain loops over
// contiguous rows, split over the compute pool.

#include "inference/speech/parakeet_model.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace korvel::speech::kernels {

// y[rows, out] = tail(x[rows, in] * W^T + bias), both row-major and packed: the layer's bias,
// then the tail's activation or residual (`tail.bias` is ignored).
void linear(const float* x, int rows, const Linear& l, float* y, Epilogue tail = {});
// y[rows, out / 2] = a[:, :out/2] * sigmoid(a[:, out/2:]) for a = x * W^T + bias: a product
// and its GLU, in the product's tail where the layer was packed gated.
void linearGlu(const float* x, int rows, const Linear& l, float* y);
// y = W x (+ bias) for one vector.
void linearVector(const float* x, const Linear& l, float* y);
// y = tail(W x) for one vector and a packed weight: split over the pool where the weight is
// too large for one core's cache to stream it fast, else on the calling thread.
void multiplyRow(const PackedWeight& w, const float* x, float* y, const Epilogue& tail);
// C[m, n] = alpha * A[m, k] * B[n, k]^T (+ beta * C), with leading dimensions.
void gemmNT(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float beta, float* c,
            int ldc);
// C[m, n] = A[m, k] * B[k, n], with leading dimensions.
void gemmNN(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc);

void layerNorm(const float* x, int rows, int dim, const Norm& norm, float* y, float eps = 1e-5f);
// The same written as BF16 rows (dim values apart): the input of the BF16 products after it.
void layerNorm(const float* x, int rows, int dim, const Norm& norm, std::uint16_t* y, float eps = 1e-5f);
void swishInPlace(float* x, std::size_t n);
float sigmoid(float x);

// exp for float32 without a library call, so loops over it vectorise: Cephes' range reduction
// and degree-6 polynomial, within 2 ulp of std::exp over the whole float range (inputs outside
// [-87.3, 88.3] are clamped; their results underflow to ~1e-38 or are ~2e38).
inline float fastExp(float x)
{
    x = x < -87.3f ? -87.3f : (x > 88.3f ? 88.3f : x);
    constexpr float magic = 12582912.0f; // 1.5 * 2^23: adding it rounds to an integer
    const float n = (x * 1.44269504088896341f + magic) - magic;
    const float r = x - n * 0.693359375f + n * 2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    const float y = p * r * r + r + 1.0f;
    const int bits = (static_cast<int>(n) + 127) << 23;
    float scale;
    __builtin_memcpy(&scale, &bits, sizeof scale);
    return y * scale;
}

// A float as BF16 bits, rounded to nearest even as the processor's conversion does; NaN stays NaN.
inline std::uint16_t bf16Bits(float f)
{
    std::uint32_t bits;
    __builtin_memcpy(&bits, &f, sizeof bits);
    const std::uint32_t rounded = (bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16;
    return static_cast<std::uint16_t>((bits & 0x7FFFFFFFu) > 0x7F800000u ? (bits >> 16) | 0x40u : rounded);
}

// Splits [0, count) over the compute pool in ranges of at least `grain`, a few a thread, each
// taken by the next thread free.
void parallel(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body);
// body(i) for every i in [0, count), each claimed by the next thread free: for items of a
// fair size that are few a thread.
void parallelEach(std::size_t count, const std::function<void(std::size_t)>& body);
// Ranges of [0, count) claimed by the next thread free, each a share of what is left (half of
// it over the threads, at least one item): long runs of neighbouring items at first, single
// items at the end, so that no thread waits long for the last (items of a fair size: panels).
void parallelShrinking(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body);
// The compute pool's threads.
std::size_t threads();

} // namespace korvel::speech::kernels
