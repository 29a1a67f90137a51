#pragma GCC target("avx2,fma,f16c")
#include "inference/text/quant_kernels.h"

#define KORVEL_VNNI 0
#define KORVEL_ROWS intRowsAvx2
#include "inference/text/quant_kernel_body.inc"

namespace korvel::text::detail {

float dotAvx2(const float* a, const float* b, int n)
{
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
    }
    for (; i + 8 <= n; i += 8)
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    float sum = horizontalSum(_mm256_add_ps(acc0, acc1));
    for (; i < n; ++i)
        sum += a[i] * b[i];
    return sum;
}

void axpyAvx2(float a, const float* x, float* y, int n)
{
    const __m256 va = _mm256_set1_ps(a);
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(va, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    for (; i < n; ++i)
        y[i] += a * x[i];
}

} // namespace korvel::text::detail

#define KORVEL_GEMM_LANES 8
#define KORVEL_GEMM_ROW_VECTORS 1
#define KORVEL_GEMM_TOKENS 4
#define KORVEL_GEMM gemmAvx2
#include "inference/text/quant_gemm_body.inc"
