#pragma GCC target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,avx2,fma,f16c")
// 512-bit integer kernels: two groups per instruction. The activations of this path are laid
// out in group pairs ([even inputs of g, even of g+1, odd of g, odd of g+1], 128 bytes), so one
// 64-byte load of weights (two groups) meets one load of even and one of odd inputs.

#include "inference/text/intrinsics.h"

#include "inference/text/quant_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "inference/text/quant_scales.inc"

namespace korvel::text::detail {

namespace {

// Sixteen scales (or biases) from index `at`, the first `count` of them; the rest zeros.
template <ScaleType ST>
inline __m512 scales16(const void* base, std::size_t at, int count)
{
    const __mmask16 m = __mmask16((1u << count) - 1);
    if constexpr (ST == ScaleType::f32) {
        return _mm512_maskz_loadu_ps(m, static_cast<const float*>(base) + at);
    } else {
        const __m256i bits = _mm256_maskz_loadu_epi16(m, static_cast<const std::uint16_t*>(base) + at);
        if constexpr (ST == ScaleType::bf16)
            return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(bits), 16));
        else
            return _mm512_cvtph_ps(bits);
    }
}

// TT tokens, row by row. Per chunk of 16 groups, the row's scales and biases are converted as
// vectors and folded with each token's input scales and sums; per group pair, the nibbles are
// unpacked once for all TT tokens, and a pair's two combined scales spread over their halves
// of the vector with one permute. A single horizontal sum per row and token.
template <ScaleType ST, int TT>
void rowsBlock512(const QuantMatrix& m, const QuantizedActivations& x, int t0, float* y, int n0, int n1)
{
    const int G = m.groups();
    const std::size_t paddedGroups = std::size_t(G + 1) / 2 * 2;
    const std::size_t rowBytes = std::size_t(m.columns) / 2;
    const __m512i nibbles = _mm512_set1_epi8(0x0F);
    __m512i spread[8];
    for (int p = 0; p < 8; ++p)
        spread[p] = _mm512_inserti32x8(_mm512_set1_epi32(2 * p), _mm256_set1_epi32(2 * p + 1), 1);
    const std::int8_t* xt[TT];
    const float* dx[TT];
    const float* sums[TT];
    for (int t = 0; t < TT; ++t) {
        xt[t] = x.values.data() + std::size_t(t0 + t) * paddedGroups * 64;
        dx[t] = x.scales.data() + std::size_t(t0 + t) * std::size_t(G);
        sums[t] = x.sums.data() + std::size_t(t0 + t) * std::size_t(G);
    }
    for (int n = n0; n < n1; ++n) {
        const std::uint8_t* w = m.weight + std::size_t(n) * rowBytes;
        const std::size_t sb = std::size_t(n) * std::size_t(G);
        __m512 acc[TT], biasAcc[TT];
        for (int t = 0; t < TT; ++t)
            acc[t] = biasAcc[t] = _mm512_setzero_ps();
        for (int g0 = 0; g0 < G; g0 += 16) {
            const int count = std::min(16, G - g0);
            const __mmask16 live = __mmask16((1u << count) - 1);
            const __m512 scale = scales16<ST>(m.scales, sb + std::size_t(g0), count);
            const __m512 bias = scales16<ST>(m.biases, sb + std::size_t(g0), count);
            __m512 combined[TT];
            for (int t = 0; t < TT; ++t) {
                combined[t] = _mm512_mul_ps(scale, _mm512_maskz_loadu_ps(live, dx[t] + g0));
                biasAcc[t] = _mm512_fmadd_ps(bias, _mm512_maskz_loadu_ps(live, sums[t] + g0), biasAcc[t]);
            }
            const int pairs = (count + 1) / 2;
            for (int p = 0; p < pairs; ++p) {
                const std::size_t g = std::size_t(g0 + 2 * p);
                // An odd last group alone: its partner's weights are not loaded (they may be
                // past the matrix) and its inputs and combined scale are zeros.
                const __m512i wv = 2 * p + 1 < count ? _mm512_loadu_si512(w + g * 32)
                                                     : _mm512_maskz_loadu_epi8(0xFFFFFFFFull, w + g * 32);
                const __m512i lo = _mm512_and_si512(wv, nibbles);
                const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(wv, 4), nibbles);
                for (int t = 0; t < TT; ++t) {
                    __m512i d = _mm512_dpbusd_epi32(_mm512_setzero_si512(), lo, _mm512_loadu_si512(xt[t] + g * 64));
                    d = _mm512_dpbusd_epi32(d, hi, _mm512_loadu_si512(xt[t] + g * 64 + 64));
                    acc[t] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(d), _mm512_permutexvar_ps(spread[p], combined[t]), acc[t]);
                }
            }
        }
        for (int t = 0; t < TT; ++t)
            y[std::size_t(t0 + t) * std::size_t(m.rows) + std::size_t(n)] = _mm512_reduce_add_ps(_mm512_add_ps(acc[t], biasAcc[t]));
    }
}

// The products take this kernel for one token; several go through the GEMM. Four tokens at a
// time measured a little slower than the GEMM.
template <ScaleType ST>
void rowsTyped512(const QuantMatrix& m, const QuantizedActivations& x, float* y, int n0, int n1)
{
    for (int t = 0; t < x.tokens; ++t)
        rowsBlock512<ST, 1>(m, x, t, y, n0, n1);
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

#define KORVEL_BLOCKS blocksVnni512
#define KORVEL_BLOCKS_SLICE blocksVnni512Slice
#include "inference/text/quant_block_body.inc"
