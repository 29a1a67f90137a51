#pragma GCC target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,avx2,fma,f16c")
// 512-bit integer kernels: two groups per instruction. The activations of this path are laid
// out in group pairs ([even inputs of g, even of g+1, odd of g, odd of g+1], 128 bytes), so one
// 64-byte load of weights (two groups) meets one load of even and one of odd inputs.

#include "inference/text/quant_kernels.h"

#include <immintrin.h>

#include <cstring>

#include "inference/text/quant_scales.inc"

namespace korvel::text::detail {

namespace {

inline float dot512(const float* a, const float* b, int n)
{
    __m512 acc = _mm512_setzero_ps();
    int i = 0;
    for (; i + 16 <= n; i += 16)
        acc = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc);
    float sum = _mm512_reduce_add_ps(acc);
    for (; i < n; ++i)
        sum += a[i] * b[i];
    return sum;
}

constexpr int maxGroups = 1024;

template <ScaleType ST, int TT>
void rows512(const QuantMatrix& m, const QuantizedActivations& x, int t0, float* y, int n0, int n1)
{
    const int G = m.groups();
    const int pairs = G / 2;
    const std::size_t paddedGroups = std::size_t(G + 1) / 2 * 2;
    const std::size_t rowBytes = std::size_t(m.columns) / 2;
    const __m512i mask = _mm512_set1_epi8(0x0F);
    alignas(64) float scales[maxGroups], biases[maxGroups];
    alignas(64) float combined[TT][maxGroups];
    for (int n = n0; n < n1; ++n) {
        const std::uint8_t* w = m.weight + std::size_t(n) * rowBytes;
        const std::size_t sb = std::size_t(n) * std::size_t(G);
        for (int g = 0; g < G; ++g) {
            scales[g] = scaleAt<ST>(m.scales, sb + std::size_t(g));
            biases[g] = scaleAt<ST>(m.biases, sb + std::size_t(g));
        }
        float biasTerm[TT];
        for (int t = 0; t < TT; ++t) {
            const std::size_t base = std::size_t(t0 + t) * std::size_t(G);
            biasTerm[t] = dot512(biases, x.sums.data() + base, G);
            for (int g = 0; g < G; ++g)
                combined[t][g] = scales[g] * x.scales[base + std::size_t(g)];
        }
        __m512 acc[TT];
        for (int t = 0; t < TT; ++t)
            acc[t] = _mm512_setzero_ps();
        for (int p = 0; p < pairs; ++p) {
            const __m512i wv = _mm512_loadu_si512(w + std::size_t(p) * 64);
            const __m512i lo = _mm512_and_si512(wv, mask);
            const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(wv, 4), mask);
            for (int t = 0; t < TT; ++t) {
                const std::int8_t* xq = x.values.data() + (std::size_t(t0 + t) * paddedGroups + std::size_t(2 * p)) * 64;
                __m512i d = _mm512_dpbusd_epi32(_mm512_setzero_si512(), lo, _mm512_loadu_si512(xq));
                d = _mm512_dpbusd_epi32(d, hi, _mm512_loadu_si512(xq + 64));
                const __m512 c = _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_broadcast_ss(&combined[t][2 * p])),
                                                    _mm256_broadcast_ss(&combined[t][2 * p + 1]), 1);
                acc[t] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(d), c, acc[t]);
            }
        }
        if (G % 2) {
            // The last group alone; its partner's inputs are zeros.
            const int g = G - 1;
            const __m512i wv = _mm512_zextsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + std::size_t(g) * 32)));
            const __m512i lo = _mm512_and_si512(wv, mask);
            const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(wv, 4), mask);
            for (int t = 0; t < TT; ++t) {
                const std::int8_t* xq = x.values.data() + (std::size_t(t0 + t) * paddedGroups + std::size_t(g)) * 64;
                __m512i d = _mm512_dpbusd_epi32(_mm512_setzero_si512(), lo, _mm512_loadu_si512(xq));
                d = _mm512_dpbusd_epi32(d, hi, _mm512_loadu_si512(xq + 64));
                acc[t] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(d), _mm512_set1_ps(combined[t][g]), acc[t]);
            }
        }
        for (int t = 0; t < TT; ++t)
            y[std::size_t(t0 + t) * std::size_t(m.rows) + std::size_t(n)] = _mm512_reduce_add_ps(acc[t]) + biasTerm[t];
    }
}

template <ScaleType ST>
void rowsTyped512(const QuantMatrix& m, const QuantizedActivations& x, float* y, int n0, int n1)
{
    constexpr int band = 8;
    for (int b0 = n0; b0 < n1; b0 += band) {
        const int b1 = std::min(n1, b0 + band);
        int t0 = 0;
        for (; t0 + 8 <= x.tokens; t0 += 8)
            rows512<ST, 8>(m, x, t0, y, b0, b1);
        for (; t0 + 4 <= x.tokens; t0 += 4)
            rows512<ST, 4>(m, x, t0, y, b0, b1);
        switch (x.tokens - t0) {
        case 3: rows512<ST, 3>(m, x, t0, y, b0, b1); break;
        case 2: rows512<ST, 2>(m, x, t0, y, b0, b1); break;
        case 1: rows512<ST, 1>(m, x, t0, y, b0, b1); break;
        default: break;
        }
    }
}

} // namespace

void intRowsVnni512(const QuantMatrix& m, const QuantizedActivations& x, float* y, int n0, int n1)
{
    switch (m.scaleType) {
    case ScaleType::bf16: rowsTyped512<ScaleType::bf16>(m, x, y, n0, n1); break;
    case ScaleType::f16: rowsTyped512<ScaleType::f16>(m, x, y, n0, n1); break;
    case ScaleType::f32: rowsTyped512<ScaleType::f32>(m, x, y, n0, n1); break;
    }
}

} // namespace korvel::text::detail

#define KORVEL_GEMM_LANES 16
#define KORVEL_GEMM_ROW_VECTORS 2
#define KORVEL_GEMM_TOKENS 6
#define KORVEL_GEMM gemmVnni512
#include "inference/text/quant_gemm_body.inc"
