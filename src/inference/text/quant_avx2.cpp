/*
 * Builds the AVX2 kernel set: the unit is compiled for AVX2, FMA and F16C, and the shared row,
 * GEMM and block bodies are included under AVX2 names with the non-VNNI path chosen. It also
 * defines a dot product, an axpy update and the quantiser that turns one group of 64 floats into a
 * scale, a sum and even and odd bytes.
 */
#pragma GCC target("avx2,fma,f16c")
#include "inference/text/quant_kernels.h"

#define KORVEL_VNNI 0
#define KORVEL_ROWS intRowsAvx2
#include "inference/text/quant_kernel_body.inc"

namespace korvel::text::detail {

float dotAvx2(const float* a, const float* b, int n)
{
    // Two independent sums, so one FMA need not wait for the one before it; the order of addition
    // differs from a plain loop.
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
    }
    // For n = 21: one pass of 16, no pass of 8 (24 > 21), then 5 scalar products.
    for (; i + 8 <= n; i += 8)
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    float sum = horizontalSum(_mm256_add_ps(acc0, acc1));
    for (; i < n; ++i)
        sum += a[i] * b[i];
    return sum;
}

void quantizeGroupAvx2(const float* in, std::int8_t* even, std::int8_t* odd, float& scale, float& sum)
{
    const __m256 signBit = _mm256_set1_ps(-0.0f);
    __m256 v[8];
    __m256 amax = _mm256_setzero_ps(), total = _mm256_setzero_ps();
    for (int i = 0; i < 8; ++i) {
        v[i] = _mm256_loadu_ps(in + 8 * i);
        // Clearing the sign bit gives each lane's absolute value.
        amax = _mm256_max_ps(amax, _mm256_andnot_ps(signBit, v[i]));
        total = _mm256_add_ps(total, v[i]);
    }
    // Halves, then pairs, then lanes: eight maxima reduced to one.
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(amax), _mm256_extractf128_ps(amax, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
    const float d = _mm_cvtss_f32(m) / 127.0f;
    // All-zero input gives d = 0; a zero inverse then makes every byte 0 and the scale 0.
    const __m256 inverse = _mm256_set1_ps(d > 0 ? 1.0f / d : 0.0f);
    scale = d;
    sum = horizontalSum(total);
    // Round to nearest even, as lrint does; pack to bytes, put them back in order (the packs
    // work per 128-bit lane), then split even and odd inputs.
    __m256i q[8];
    for (int i = 0; i < 8; ++i)
        q[i] = _mm256_cvtps_epi32(_mm256_mul_ps(v[i], inverse));
    // The packs interleave per lane, so dwords 0,4,1,5,… put inputs 0–31 back in order; split then
    // puts each lane's even bytes before its odd bytes.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i split = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10,
                                           12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    __m256i halves[2];
    for (int h = 0; h < 2; ++h) {
        const __m256i a = _mm256_packs_epi32(q[4 * h], q[4 * h + 1]);
        const __m256i b = _mm256_packs_epi32(q[4 * h + 2], q[4 * h + 3]);
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packs_epi16(a, b), order);
        // 0xD8 orders the quads as 0,2,1,3: the low lane holds the 16 even bytes, the high lane
        // the 16 odd ones.
        halves[h] = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(bytes, split), 0xD8);
    }
    // The low lanes of both halves are the 32 even inputs; 0x31 takes the high lanes, the odd
    // inputs.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(even), _mm256_permute2x128_si256(halves[0], halves[1], 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(odd), _mm256_permute2x128_si256(halves[0], halves[1], 0x31));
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

#define KORVEL_BLOCKS blocksAvx2
#define KORVEL_BLOCKS_SLICE blocksAvx2Slice
#include "inference/text/quant_block_body.inc"
