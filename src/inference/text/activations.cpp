/*
 * Elementwise row operations: RMS normalisation with a weight, rotation of element pairs taken
 * from a vector's two halves by per-pair cosines and sines, and gate = silu(gate) * up. Each
 * public function runs an AVX2 form unless activeKernelPath() selects the exact path, which runs
 * plain scalar loops. The norm and the rotation keep the scalar operation order lane by lane.
 */
#include "inference/text/activations.h"

#include "inference/text/quant.h"
#include "inference/text/vector_exp.h"

#include <cmath>

namespace korvel::text {

namespace {

// Processes eight lanes at a time, using detail::exp8 on the negated input; it multiplies by up
// before dividing, while the scalar loop divides first. The remaining n % 8 values use std::exp.
__attribute__((target("avx2,fma"))) void siluMulAvx2(float* gate, const float* up, std::size_t n)
{
    std::size_t i = 0;
    const __m256 one = _mm256_set1_ps(1.0f);
    for (; i + 8 <= n; i += 8) {
        const __m256 z = _mm256_loadu_ps(gate + i);
        const __m256 e = detail::exp8(_mm256_sub_ps(_mm256_setzero_ps(), z));
        _mm256_storeu_ps(gate + i, _mm256_div_ps(_mm256_mul_ps(z, _mm256_loadu_ps(up + i)), _mm256_add_ps(one, e)));
    }
    for (; i < n; ++i)
        gate[i] = gate[i] / (1.0f + std::exp(-gate[i])) * up[i];
}

// Vector forms of the norm and the rotation that compute exactly what the scalar ones do: each
// lane the same operations in the same order, and no fused multiply-adds (the target has none
// to contract to), so a prefill and a decoded step agree to the bit whichever path ran them.
__attribute__((target("avx2"))) void rmsNormAvx2(const float* x, const float* weight, float* out, int n, float eps)
{
    // The four lanes of low match sums[0..3] of the scalar loop and those of high match
    // sums[4..7], so element i + j goes to the same sum in both paths.
    __m256d low = _mm256_setzero_pd(), high = _mm256_setzero_pd();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256d a = _mm256_cvtps_pd(_mm_loadu_ps(x + i)), b = _mm256_cvtps_pd(_mm_loadu_ps(x + i + 4));
        low = _mm256_add_pd(low, _mm256_mul_pd(a, a));
        high = _mm256_add_pd(high, _mm256_mul_pd(b, b));
    }
    alignas(32) double sums[8];
    _mm256_store_pd(sums, low);
    _mm256_store_pd(sums + 4, high);
    for (; i < n; ++i)
        sums[0] += double(x[i]) * double(x[i]);
    const double sum = ((sums[0] + sums[1]) + (sums[2] + sums[3])) + ((sums[4] + sums[5]) + (sums[6] + sums[7]));
    // One over the root of the mean square plus eps, computed in double and rounded to float once.
    const float inverse = float(1.0 / std::sqrt(sum / n + double(eps)));
    const __m256 factor = _mm256_set1_ps(inverse);
    for (i = 0; i + 8 <= n; i += 8)
        _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(x + i), factor), _mm256_loadu_ps(weight + i)));
    for (; i < n; ++i)
        out[i] = x[i] * inverse * weight[i];
}

__attribute__((target("avx2"))) void rotateHalvesAvx2(float* x, const float* cosines, const float* sines, int dim)
{
    // Element j pairs with element j + half. For dim 8, x[0] pairs with x[4]. With an odd dim the
    // last element is left unchanged.
    const int half = dim / 2;
    int j = 0;
    for (; j + 8 <= half; j += 8) {
        const __m256 a = _mm256_loadu_ps(x + j), b = _mm256_loadu_ps(x + j + half);
        const __m256 c = _mm256_loadu_ps(cosines + j), s = _mm256_loadu_ps(sines + j);
        _mm256_storeu_ps(x + j, _mm256_sub_ps(_mm256_mul_ps(a, c), _mm256_mul_ps(b, s)));
        _mm256_storeu_ps(x + j + half, _mm256_add_ps(_mm256_mul_ps(a, s), _mm256_mul_ps(b, c)));
    }
    for (; j < half; ++j) {
        const float a = x[j], b = x[j + half];
        // Both outputs use the saved a and b, so x[j] must not be written before x[j + half] is
        // computed.
        x[j] = a * cosines[j] - b * sines[j];
        x[j + half] = a * sines[j] + b * cosines[j];
    }
}

} // namespace

void rmsNorm(const float* x, const float* weight, float* out, int n, float eps)
{
    if (activeKernelPath() != KernelPath::exact)
        return rmsNormAvx2(x, weight, out, n, eps);
    // Eight running sums: one would be a chain of dependent additions as long as the row.
    double sums[8] = {};
    int i = 0;
    for (; i + 8 <= n; i += 8)
        for (int j = 0; j < 8; ++j)
            sums[j] += double(x[i + j]) * double(x[i + j]);
    for (; i < n; ++i)
        sums[0] += double(x[i]) * double(x[i]);
    // A fixed pairwise tree; the AVX2 form sums in the same tree, so both give the same total.
    const double sum = ((sums[0] + sums[1]) + (sums[2] + sums[3])) + ((sums[4] + sums[5]) + (sums[6] + sums[7]));
    const float inverse = float(1.0 / std::sqrt(sum / n + double(eps)));
    for (i = 0; i < n; ++i)
        out[i] = x[i] * inverse * weight[i];
}

void rotateHalves(float* x, const float* cosines, const float* sines, int dim)
{
    if (activeKernelPath() != KernelPath::exact)
        return rotateHalvesAvx2(x, cosines, sines, dim);
    const int half = dim / 2;
    for (int j = 0; j < half; ++j) {
        const float a = x[j], b = x[j + half];
        x[j] = a * cosines[j] - b * sines[j];
        x[j + half] = a * sines[j] + b * cosines[j];
    }
}

void siluMul(float* gate, const float* up, std::size_t n)
{
    if (activeKernelPath() != KernelPath::exact)
        return siluMulAvx2(gate, up, n);
    for (std::size_t i = 0; i < n; ++i) {
        const float z = gate[i];
        // z / (1 + e^-z) is z times the logistic sigmoid; for large negative z, exp overflows to
        // infinity and the result goes to zero.
        gate[i] = z / (1.0f + std::exp(-z)) * up[i];
    }
}

} // namespace korvel::text
