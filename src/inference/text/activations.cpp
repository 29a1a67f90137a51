#include "inference/text/activations.h"

#include "inference/text/quant.h"
#include "inference/text/vector_exp.h"

#include <cmath>

namespace korvel::text {

namespace {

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

} // namespace

void siluMul(float* gate, const float* up, std::size_t n)
{
    if (activeKernelPath() != KernelPath::exact)
        return siluMulAvx2(gate, up, n);
    for (std::size_t i = 0; i < n; ++i) {
        const float z = gate[i];
        gate[i] = z / (1.0f + std::exp(-z)) * up[i];
    }
}

} // namespace korvel::text
