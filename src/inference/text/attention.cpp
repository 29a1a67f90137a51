#include "inference/text/attention.h"

#include "inference/text/intrinsics.h"

#include "inference/tensor/thread_pool.h"
#include "inference/text/quant.h"
#include "inference/text/vector_exp.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

namespace korvel::text {

namespace {

using detail::exp8;

// The rows of one job: the group's query heads for each query position in turn, so the rows
// of a tile of four share (or nearly share) the causal span.
struct GroupRows {
    const AttentionInput& in;
    int kvHead;
    int queryBegin;
    int group; // query heads per key-value head
    // The positions the rows look at: all of them, or a share of them (see attendGroupPart).
    int positionBegin = 0;
    int positionEnd = std::numeric_limits<int>::max();

    int count(int queryEnd) const { return (queryEnd - queryBegin) * group; }
    int token(int row) const { return queryBegin + row / group; }
    int head(int row) const { return kvHead * group + row % group; }
    std::size_t offsetOf(int row) const
    {
        return std::size_t(token(row)) * std::size_t(in.heads) * std::size_t(in.headDim) +
               std::size_t(head(row)) * std::size_t(in.headDim);
    }
    // Where a row's largest score and sum of weights go: [token][head].
    std::size_t statOf(int row) const { return std::size_t(token(row)) * std::size_t(in.heads) + std::size_t(head(row)); }
    // Positions row may see, from positionBegin: every cached one before its token, and its own.
    int span(int row) const
    {
        return std::clamp(in.positions - in.tokens + token(row) + 1, positionBegin, positionEnd) - positionBegin;
    }
    const float* keys() const { return in.keys + std::size_t(positionBegin) * kvStride() + std::size_t(kvHead) * std::size_t(in.headDim); }
    const float* values() const
    {
        return in.values + std::size_t(positionBegin) * kvStride() + std::size_t(kvHead) * std::size_t(in.headDim);
    }
    std::size_t kvStride() const { return std::size_t(in.kvHeads) * std::size_t(in.headDim); }
};

// A row's largest score and sum of exp(score - largest), for a share of the positions; null
// when the rows see all of them.
struct RowStats {
    float* maxes = nullptr;
    float* sums = nullptr;
};

// The reference: float64 dot products and sums, one row at a time.
void groupExact(const GroupRows& rows, int queryEnd, float* out, RowStats stats = {})
{
    const int d = rows.in.headDim;
    std::vector<float> scores(std::size_t(std::max(rows.span(rows.count(queryEnd) - 1), 0)));
    for (int r = 0; r < rows.count(queryEnd); ++r) {
        const float* q = rows.in.queries + rows.offsetOf(r);
        const int span = rows.span(r);
        float best = -INFINITY;
        for (int p = 0; p < span; ++p) {
            const float* k = rows.keys() + std::size_t(p) * rows.kvStride();
            double sum = 0;
            for (int j = 0; j < d; ++j)
                sum += double(q[j]) * double(k[j]);
            scores[std::size_t(p)] = float(sum) * rows.in.scale;
            best = std::max(best, scores[std::size_t(p)]);
        }
        double total = 0;
        for (int p = 0; p < span; ++p) {
            scores[std::size_t(p)] = std::exp(scores[std::size_t(p)] - best);
            total += scores[std::size_t(p)];
        }
        float* o = out + rows.offsetOf(r);
        std::fill(o, o + d, 0.0f);
        if (stats.maxes) {
            stats.maxes[rows.statOf(r)] = best;
            stats.sums[rows.statOf(r)] = float(total);
        }
        const float inverse = total > 0 ? float(1.0 / total) : 0.0f;
        for (int p = 0; p < span; ++p) {
            const float weight = scores[std::size_t(p)] * inverse;
            const float* v = rows.values() + std::size_t(p) * rows.kvStride();
            for (int j = 0; j < d; ++j)
                o[j] += weight * v[j];
        }
    }
}

// Key and value rows are a head's slice of each position's row, a whole row of every head
// apart: the hardware's prefetchers do not follow that stride across pages, so the rows a few
// positions ahead are asked for, [from, min(from + 2, end)) of them.
constexpr int keysAhead = 8, valuesAhead = 8;
inline void prefetchRows(const float* base, std::size_t stride, int from, int end, int d)
{
    for (int p = from; p < std::min(from + 2, end); ++p) {
        const char* row = reinterpret_cast<const char*>(base + std::size_t(p) * stride);
        for (int at = 0; at < d * int(sizeof(float)); at += 64)
            _mm_prefetch(row + at, _MM_HINT_T0);
    }
}

#define KORVEL_AVX2 __attribute__((target("avx2,fma")))

KORVEL_AVX2 inline float sum8(__m256 v)
{
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
    return _mm_cvtss_f32(s);
}

// scores[r][p] = scale · q[r]·k[p] for p < span: N query rows against two keys at a time, so
// each key row loaded serves N rows.
template <int N>
KORVEL_AVX2 void scoreTile(const float* const* q, const float* keys, std::size_t stride, int d, int span, float scale,
                           float* scores, std::size_t scoreStride)
{
    int p = 0;
    for (; p + 2 <= span; p += 2) {
        const float* k0 = keys + std::size_t(p) * stride;
        const float* k1 = k0 + stride;
        prefetchRows(keys, stride, p + keysAhead, span, d);
        __m256 a[N], b[N];
        for (int r = 0; r < N; ++r)
            a[r] = b[r] = _mm256_setzero_ps();
        int j = 0;
        for (; j + 8 <= d; j += 8) {
            const __m256 x0 = _mm256_loadu_ps(k0 + j), x1 = _mm256_loadu_ps(k1 + j);
            for (int r = 0; r < N; ++r) {
                const __m256 qv = _mm256_loadu_ps(q[r] + j);
                a[r] = _mm256_fmadd_ps(qv, x0, a[r]);
                b[r] = _mm256_fmadd_ps(qv, x1, b[r]);
            }
        }
        for (int r = 0; r < N; ++r) {
            float s0 = sum8(a[r]), s1 = sum8(b[r]);
            for (int t = j; t < d; ++t) {
                s0 += q[r][t] * k0[t];
                s1 += q[r][t] * k1[t];
            }
            scores[std::size_t(r) * scoreStride + std::size_t(p)] = s0 * scale;
            scores[std::size_t(r) * scoreStride + std::size_t(p) + 1] = s1 * scale;
        }
    }
    if (p < span) {
        const float* k0 = keys + std::size_t(p) * stride;
        for (int r = 0; r < N; ++r) {
            __m256 a = _mm256_setzero_ps();
            int j = 0;
            for (; j + 8 <= d; j += 8)
                a = _mm256_fmadd_ps(_mm256_loadu_ps(q[r] + j), _mm256_loadu_ps(k0 + j), a);
            float s = sum8(a);
            for (; j < d; ++j)
                s += q[r][j] * k0[j];
            scores[std::size_t(r) * scoreStride + std::size_t(p)] = s * scale;
        }
    }
}

// The same from keys stored transposed ([headDim][stride], zero past the span): sixteen
// positions a step as two vectors, each query value broadcast, so no sums across lanes. Writes
// scores up to width rounded up to 16.
template <int N>
KORVEL_AVX2 void scoreTileTransposed(const float* const* q, const float* keysT, std::size_t stride, int d, int width,
                                     float scale, float* scores, std::size_t scoreStride)
{
    const __m256 factor = _mm256_set1_ps(scale);
    for (int p = 0; p < width; p += 16) {
        __m256 a[N], b[N];
        for (int r = 0; r < N; ++r)
            a[r] = b[r] = _mm256_setzero_ps();
        const float* column = keysT + p;
        for (int j = 0; j < d; ++j, column += stride) {
            const __m256 k0 = _mm256_loadu_ps(column), k1 = _mm256_loadu_ps(column + 8);
            for (int r = 0; r < N; ++r) {
                const __m256 x = _mm256_broadcast_ss(q[r] + j);
                a[r] = _mm256_fmadd_ps(x, k0, a[r]);
                b[r] = _mm256_fmadd_ps(x, k1, b[r]);
            }
        }
        for (int r = 0; r < N; ++r) {
            _mm256_storeu_ps(scores + std::size_t(r) * scoreStride + std::size_t(p), _mm256_mul_ps(a[r], factor));
            _mm256_storeu_ps(scores + std::size_t(r) * scoreStride + std::size_t(p) + 8, _mm256_mul_ps(b[r], factor));
        }
    }
}

// Turns row scores [0, span) into unnormalised weights, zeroes them up to `width` (the masked
// positions the tile's longer rows still see) and returns the weights' sum; largest receives
// the largest score (minus infinity for no positions).
KORVEL_AVX2 float softmaxRow(float* s, int span, int width, float* largest = nullptr)
{
    __m256 best8 = _mm256_set1_ps(-INFINITY);
    int p = 0;
    for (; p + 8 <= span; p += 8)
        best8 = _mm256_max_ps(best8, _mm256_loadu_ps(s + p));
    float best = -INFINITY;
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, best8);
    for (float lane : lanes)
        best = std::max(best, lane);
    for (; p < span; ++p)
        best = std::max(best, s[p]);
    const __m256 shift = _mm256_set1_ps(best);
    __m256 total8 = _mm256_setzero_ps();
    p = 0;
    for (; p + 8 <= span; p += 8) {
        const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(s + p), shift));
        _mm256_storeu_ps(s + p, e);
        total8 = _mm256_add_ps(total8, e);
    }
    float total = sum8(total8);
    if (p < span) {
        // The tail through one masked vector: lanes past the span become zero.
        alignas(32) float tail[8];
        for (int i = 0; i < 8; ++i)
            tail[i] = p + i < span ? s[p + i] - best : -INFINITY;
        _mm256_store_ps(tail, exp8(_mm256_load_ps(tail)));
        for (int i = 0; p + i < span; ++i) {
            s[p + i] = tail[i];
            total += tail[i];
        }
    }
    std::fill(s + span, s + std::max(span, width), 0.0f);
    if (largest)
        *largest = best;
    return total;
}

// out[r] = scale[r] · Σ_p weights[r][p] v[p] over p < span, 16 columns at a time, so each
// value row loaded serves N rows.
template <int N>
KORVEL_AVX2 void valueTile(const float* weights, std::size_t weightStride, const float* values, std::size_t stride,
                           int d, int span, const float* scale, float* const* out)
{
    int c = 0;
    for (; c + 16 <= d; c += 16) {
        __m256 a[N], b[N];
        for (int r = 0; r < N; ++r)
            a[r] = b[r] = _mm256_setzero_ps();
        for (int p = 0; p < span; ++p) {
            const float* v = values + std::size_t(p) * stride + c;
            if (c == 0)
                prefetchRows(values, stride, p + valuesAhead, std::min(p + valuesAhead + 1, span), d);
            const __m256 v0 = _mm256_loadu_ps(v), v1 = _mm256_loadu_ps(v + 8);
            for (int r = 0; r < N; ++r) {
                const __m256 w = _mm256_broadcast_ss(weights + std::size_t(r) * weightStride + std::size_t(p));
                a[r] = _mm256_fmadd_ps(w, v0, a[r]);
                b[r] = _mm256_fmadd_ps(w, v1, b[r]);
            }
        }
        for (int r = 0; r < N; ++r) {
            const __m256 f = _mm256_set1_ps(scale[r]);
            _mm256_storeu_ps(out[r] + c, _mm256_mul_ps(a[r], f));
            _mm256_storeu_ps(out[r] + c + 8, _mm256_mul_ps(b[r], f));
        }
    }
    for (; c < d; ++c)
        for (int r = 0; r < N; ++r) {
            float sum = 0;
            for (int p = 0; p < span; ++p)
                sum += weights[std::size_t(r) * weightStride + std::size_t(p)] * values[std::size_t(p) * stride + c];
            out[r][c] = sum * scale[r];
        }
}

#define KORVEL_AVX512 __attribute__((target("avx512f,avx512dq,avx2,fma")))

// The first n of 16 lanes.
KORVEL_AVX512 inline __mmask16 firstLanes(int n) { return n >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << std::max(n, 0)) - 1); }

// The sums of four vectors' lanes, in one: [sum a0, sum a1, sum a2, sum a3].
KORVEL_AVX512 inline __m128 sums4(__m512 a0, __m512 a1, __m512 a2, __m512 a3)
{
    const __m512 t0 = _mm512_add_ps(_mm512_unpacklo_ps(a0, a1), _mm512_unpackhi_ps(a0, a1));
    const __m512 t1 = _mm512_add_ps(_mm512_unpacklo_ps(a2, a3), _mm512_unpackhi_ps(a2, a3));
    const __m512 u = _mm512_add_ps(_mm512_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0)), _mm512_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2)));
    const __m256 h = _mm256_add_ps(_mm512_extractf32x8_ps(u, 0), _mm512_extractf32x8_ps(u, 1));
    return _mm_add_ps(_mm256_extractf128_ps(h, 0), _mm256_extractf128_ps(h, 1));
}

// scoreTile in 512-bit vectors, for processors with AVX-512 (the paths that use it): four
// positions at a time, whose sums across lanes are taken together, the head's last columns
// through a masked load.
template <int N>
KORVEL_AVX512 void scoreTile512(const float* const* q, const float* keys, std::size_t stride, int d, int span, float scale,
                                float* scores, std::size_t scoreStride)
{
    const __m128 factor = _mm_set1_ps(scale);
    int p = 0;
    for (; p + 4 <= span; p += 4) {
        const float* k0 = keys + std::size_t(p) * stride;
        prefetchRows(keys, stride, p + keysAhead, span, d);
        prefetchRows(keys, stride, p + keysAhead + 2, span, d);
        __m512 a[N][4];
        for (int r = 0; r < N; ++r)
            for (int i = 0; i < 4; ++i)
                a[r][i] = _mm512_setzero_ps();
        for (int j = 0; j < d; j += 16) {
            const __mmask16 m = firstLanes(d - j);
            __m512 x[4];
            for (int i = 0; i < 4; ++i)
                x[i] = _mm512_maskz_loadu_ps(m, k0 + std::size_t(i) * stride + j);
            for (int r = 0; r < N; ++r) {
                const __m512 qv = _mm512_maskz_loadu_ps(m, q[r] + j);
                for (int i = 0; i < 4; ++i)
                    a[r][i] = _mm512_fmadd_ps(qv, x[i], a[r][i]);
            }
        }
        for (int r = 0; r < N; ++r)
            _mm_storeu_ps(scores + std::size_t(r) * scoreStride + std::size_t(p),
                          _mm_mul_ps(sums4(a[r][0], a[r][1], a[r][2], a[r][3]), factor));
    }
    for (; p < span; ++p) {
        const float* k0 = keys + std::size_t(p) * stride;
        for (int r = 0; r < N; ++r) {
            __m512 a = _mm512_setzero_ps();
            for (int j = 0; j < d; j += 16) {
                const __mmask16 m = firstLanes(d - j);
                a = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, q[r] + j), _mm512_maskz_loadu_ps(m, k0 + j), a);
            }
            scores[std::size_t(r) * scoreStride + std::size_t(p)] = _mm512_reduce_add_ps(a) * scale;
        }
    }
}

// scoreTileTransposed in 512-bit vectors: 32 positions a step as two vectors, then 16 at the
// end of a width that is an odd multiple of 16.
template <int N>
KORVEL_AVX512 void scoreTileTransposed512(const float* const* q, const float* keysT, std::size_t stride, int d, int width,
                                          float scale, float* scores, std::size_t scoreStride)
{
    const __m512 factor = _mm512_set1_ps(scale);
    const int padded = (width + 15) / 16 * 16;
    int p = 0;
    for (; p + 32 <= padded; p += 32) {
        __m512 a[N], b[N];
        for (int r = 0; r < N; ++r)
            a[r] = b[r] = _mm512_setzero_ps();
        const float* column = keysT + p;
        for (int j = 0; j < d; ++j, column += stride) {
            const __m512 k0 = _mm512_loadu_ps(column), k1 = _mm512_loadu_ps(column + 16);
            for (int r = 0; r < N; ++r) {
                const __m512 x = _mm512_set1_ps(q[r][j]);
                a[r] = _mm512_fmadd_ps(x, k0, a[r]);
                b[r] = _mm512_fmadd_ps(x, k1, b[r]);
            }
        }
        for (int r = 0; r < N; ++r) {
            _mm512_storeu_ps(scores + std::size_t(r) * scoreStride + std::size_t(p), _mm512_mul_ps(a[r], factor));
            _mm512_storeu_ps(scores + std::size_t(r) * scoreStride + std::size_t(p) + 16, _mm512_mul_ps(b[r], factor));
        }
    }
    if (p < padded) {
        __m512 a[N];
        for (int r = 0; r < N; ++r)
            a[r] = _mm512_setzero_ps();
        const float* column = keysT + p;
        for (int j = 0; j < d; ++j, column += stride) {
            const __m512 k0 = _mm512_loadu_ps(column);
            for (int r = 0; r < N; ++r)
                a[r] = _mm512_fmadd_ps(_mm512_set1_ps(q[r][j]), k0, a[r]);
        }
        for (int r = 0; r < N; ++r)
            _mm512_storeu_ps(scores + std::size_t(r) * scoreStride + std::size_t(p), _mm512_mul_ps(a[r], factor));
    }
}

// valueTile in 512-bit vectors: 64 columns at a time for a tile of up to four rows (a head of
// 128 in two passes over the positions, the second from the second-level cache), 32 for the
// wider prompt tiles, whose sums would not fit the registers otherwise; the last ones masked.
template <int N>
KORVEL_AVX512 void valueTile512(const float* weights, std::size_t weightStride, const float* values, std::size_t stride,
                                int d, int span, const float* scale, float* const* out)
{
    constexpr int V = N > 4 ? 2 : 4; // vectors of columns a pass
    for (int c = 0; c < d; c += 16 * V) {
        __mmask16 m[V];
        for (int i = 0; i < V; ++i)
            m[i] = firstLanes(d - c - 16 * i);
        __m512 a[N][V];
        for (int r = 0; r < N; ++r)
            for (int i = 0; i < V; ++i)
                a[r][i] = _mm512_setzero_ps();
        for (int p = 0; p < span; ++p) {
            const float* v = values + std::size_t(p) * stride + c;
            if (c == 0)
                prefetchRows(values, stride, p + valuesAhead, std::min(p + valuesAhead + 1, span), d);
            __m512 x[V];
            for (int i = 0; i < V; ++i)
                x[i] = _mm512_maskz_loadu_ps(m[i], v + 16 * i);
            for (int r = 0; r < N; ++r) {
                const __m512 w = _mm512_set1_ps(weights[std::size_t(r) * weightStride + std::size_t(p)]);
                for (int i = 0; i < V; ++i)
                    a[r][i] = _mm512_fmadd_ps(w, x[i], a[r][i]);
            }
        }
        for (int r = 0; r < N; ++r) {
            const __m512 f = _mm512_set1_ps(scale[r]);
            for (int i = 0; i < V; ++i)
                _mm512_mask_storeu_ps(out[r] + c + 16 * i, m[i], _mm512_mul_ps(a[r][i], f));
        }
    }
}

// Keys of one key-value head stored transposed for blocks of many rows, or none.
struct TransposedKeys {
    const float* data = nullptr;
    std::size_t stride = 0;
};

template <int N>
KORVEL_AVX2 void rowTile(const GroupRows& rows, int first, float* scores, std::size_t scoreStride,
                         TransposedKeys transposed, float* out, RowStats stats = {})
{
    const float* q[N];
    float* o[N];
    float inverse[N];
    for (int r = 0; r < N; ++r) {
        q[r] = rows.in.queries + rows.offsetOf(first + r);
        o[r] = out + rows.offsetOf(first + r);
    }
    const int width = rows.span(first + N - 1); // rows go forward in position, so the last sees most
    const int d = rows.in.headDim;
    const KernelPath path = activeKernelPath();
    const bool wide = path == KernelPath::vnni512 || path == KernelPath::amx;
    // Tiles of more than four rows are for the 512-bit registers alone (wideRows).
    if constexpr (N > 4) {
        if (transposed.data)
            scoreTileTransposed512<N>(q, transposed.data, transposed.stride, d, width, rows.in.scale, scores, scoreStride);
        else
            scoreTile512<N>(q, rows.keys(), rows.kvStride(), d, width, rows.in.scale, scores, scoreStride);
    } else if (transposed.data && wide)
        scoreTileTransposed512<N>(q, transposed.data, transposed.stride, d, width, rows.in.scale, scores, scoreStride);
    else if (transposed.data)
        scoreTileTransposed<N>(q, transposed.data, transposed.stride, d, width, rows.in.scale, scores, scoreStride);
    else if (wide)
        scoreTile512<N>(q, rows.keys(), rows.kvStride(), d, width, rows.in.scale, scores, scoreStride);
    else
        scoreTile<N>(q, rows.keys(), rows.kvStride(), d, width, rows.in.scale, scores, scoreStride);
    for (int r = 0; r < N; ++r) {
        float largest;
        const float total = softmaxRow(scores + std::size_t(r) * scoreStride, rows.span(first + r), width, &largest);
        // A row of a share of the positions may see none of them: no weights, output zero.
        inverse[r] = total > 0 ? 1.0f / total : 0.0f;
        if (stats.maxes) {
            stats.maxes[rows.statOf(first + r)] = largest;
            stats.sums[rows.statOf(first + r)] = total;
        }
    }
    if constexpr (N > 4)
        valueTile512<N>(scores, scoreStride, rows.values(), rows.kvStride(), d, width, inverse, o);
    else if (wide)
        valueTile512<N>(scores, scoreStride, rows.values(), rows.kvStride(), d, width, inverse, o);
    else
        valueTile<N>(scores, scoreStride, rows.values(), rows.kvStride(), d, width, inverse, o);
}

// Rows a tile takes in 512-bit registers: eight rows' sums of 32 positions or columns fill half
// of them, and each key or value row loaded serves twice the rows of a tile of four.
constexpr int wideRows = 8;

void groupFast(const GroupRows& rows, int queryEnd, TransposedKeys transposed, float* out, RowStats stats = {})
{
    // A tile's scores stay in the first-level cache between the two products.
    thread_local std::vector<float> scores;
    const std::size_t stride = std::size_t(std::max(rows.span(rows.count(queryEnd) - 1), 0) + 15) / 16 * 16;
    if (scores.size() < wideRows * stride)
        scores.resize(wideRows * stride);
    const int count = rows.count(queryEnd);
    const KernelPath path = activeKernelPath();
    int r = 0;
    // The prompt's rows (those with transposed keys) in tiles of eight where the registers allow.
    if (transposed.data && (path == KernelPath::vnni512 || path == KernelPath::amx))
        for (; r + wideRows <= count; r += wideRows)
            rowTile<wideRows>(rows, r, scores.data(), stride, transposed, out);
    for (; r + 4 <= count; r += 4)
        rowTile<4>(rows, r, scores.data(), stride, transposed, out, stats);
    switch (count - r) {
    case 3: rowTile<3>(rows, r, scores.data(), stride, transposed, out, stats); break;
    case 2: rowTile<2>(rows, r, scores.data(), stride, transposed, out, stats); break;
    case 1: rowTile<1>(rows, r, scores.data(), stride, transposed, out, stats); break;
    default: break;
    }
}

void check(const AttentionInput& in)
{
    if (in.tokens < 0 || in.positions < in.tokens || in.heads <= 0 || in.kvHeads <= 0 || in.heads % in.kvHeads != 0 ||
        in.headDim <= 0)
        throw std::invalid_argument("attention shapes are inconsistent");
}

} // namespace

void attendGroup(const AttentionInput& input, int kvHead, int queryBegin, int queryEnd, float* out)
{
    check(input);
    if (queryBegin >= queryEnd)
        return;
    const GroupRows rows{input, kvHead, queryBegin, input.heads / input.kvHeads};
    if (activeKernelPath() == KernelPath::exact)
        groupExact(rows, queryEnd, out);
    else
        groupFast(rows, queryEnd, {}, out);
}

void attendGroupPart(const AttentionInput& input, int kvHead, int queryBegin, int queryEnd, int positionBegin,
                     int positionEnd, const AttentionPart& part)
{
    check(input);
    if (queryBegin >= queryEnd)
        return;
    GroupRows rows{input, kvHead, queryBegin, input.heads / input.kvHeads};
    rows.positionBegin = std::clamp(positionBegin, 0, input.positions);
    rows.positionEnd = std::clamp(positionEnd, rows.positionBegin, input.positions);
    const RowStats stats{part.maxes, part.sums};
    if (activeKernelPath() == KernelPath::exact)
        groupExact(rows, queryEnd, part.out, stats);
    else
        groupFast(rows, queryEnd, {}, part.out, stats);
}

void combineAttentionParts(const AttentionInput& input, int kvHead, int queryBegin, int queryEnd,
                           std::span<const AttentionPart> parts, float* out)
{
    const GroupRows rows{input, kvHead, queryBegin, input.heads / input.kvHeads};
    const int d = input.headDim;
    std::vector<float> weights(parts.size());
    for (int r = 0; r < rows.count(queryEnd); ++r) {
        const std::size_t stat = rows.statOf(r), at = rows.offsetOf(r);
        float largest = -INFINITY;
        for (const AttentionPart& part : parts)
            largest = std::max(largest, part.maxes[stat]);
        // Each part's rows are normalised over its own positions: weighed by its share of the
        // whole sum (a part that saw no position has a sum of zero).
        float total = 0;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            weights[i] = parts[i].sums[stat] > 0 ? parts[i].sums[stat] * std::exp(parts[i].maxes[stat] - largest) : 0.0f;
            total += weights[i];
        }
        float* o = out + at;
        std::fill(o, o + d, 0.0f);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const float share = weights[i] / total;
            const float* from = parts[i].out + at;
            for (int j = 0; j < d; ++j)
                o[j] += share * from[j];
        }
    }
}

std::size_t attentionScratchFloats(const AttentionInput& input)
{
    return std::size_t(input.kvHeads) * std::size_t(input.headDim) * (std::size_t(input.positions + 15) / 16 * 16);
}

void attend(const AttentionInput& input, float* out, tensor::ComputePool& pool, QuantizedActivations* quantized, float* scratch)
{
    check(input);
    if (input.tokens == 0)
        return;
    // A job's heads are whole groups of quantised columns when the group's width divides theirs;
    // otherwise the output is quantised after the jobs.
    const int groupColumns = input.heads / input.kvHeads * input.headDim;
    QuantizedActivations* const byJob = quantized && groupColumns % groupSize == 0 ? quantized : nullptr;
    const int group = input.heads / input.kvHeads, d = input.headDim;
    // Blocks of about 32 rows, smaller when that leaves threads idle.
    int block = std::max(1, 32 / group);
    while (block > 1 && std::size_t(input.kvHeads) * std::size_t((input.tokens + block - 1) / block) <
                            2 * std::size_t(pool.threads()))
        block /= 2;
    const int blocks = (input.tokens + block - 1) / block;

    // With several tiles of rows per key-value head, the keys are worth transposing once for
    // all of them, so the score tiles need no sums across lanes.
    const bool fast = activeKernelPath() != KernelPath::exact;
    const bool transpose = fast && input.tokens * group >= 8;
    // Not cleared: every value the tiles read is written below. (A buffer kept from call to call
    // measured 0.05 GB more peak memory; a caller's scratch is let go with its other buffers.)
    std::unique_ptr<float[]> keysT;
    const std::size_t stride = std::size_t(input.positions + 15) / 16 * 16;
    const std::size_t perHead = std::size_t(d) * stride;
    float* buffer = scratch;
    if (transpose && !buffer) {
        keysT.reset(new float[attentionScratchFloats(input)]);
        buffer = keysT.get();
    }
    if (transpose) {
        const std::size_t kvStride = std::size_t(input.kvHeads) * std::size_t(d);
        forEachJob(pool, std::size_t(input.kvHeads), [&](std::size_t g) {
            float* to = buffer + g * perHead;
            for (int p = 0; p < input.positions; ++p) {
                const float* row = input.keys + std::size_t(p) * kvStride + g * std::size_t(d);
                for (int j = 0; j < d; ++j)
                    to[std::size_t(j) * stride + std::size_t(p)] = row[j];
            }
            // The score tiles read whole vectors of 16 positions: zeros past the last.
            for (int j = 0; j < d; ++j)
                std::fill(to + std::size_t(j) * stride + std::size_t(input.positions), to + std::size_t(j + 1) * stride, 0.0f);
        });
    }
    const float* transposed = buffer;

    // The last blocks see the most positions: hand them out first so the short ones fill in.
    forEachJob(pool, std::size_t(blocks) * std::size_t(input.kvHeads), [&](std::size_t job) {
        const int b = blocks - 1 - int(job / std::size_t(input.kvHeads));
        const int g = int(job % std::size_t(input.kvHeads));
        const int begin = b * block, end = std::min(input.tokens, (b + 1) * block);
        if (!fast) {
            attendGroup(input, g, begin, end, out);
        } else {
            const GroupRows rows{input, g, begin, group};
            groupFast(rows, end, transpose ? TransposedKeys{transposed + std::size_t(g) * perHead, stride} : TransposedKeys{}, out);
        }
        if (byJob) {
            const int groups = groupColumns / groupSize;
            byJob->quantizeGroups(g * groups, (g + 1) * groups, begin, end);
        }
    });
    if (quantized && !byJob)
        pool.parallelFor(std::size_t(input.tokens), 1, [&](std::size_t begin, std::size_t end) {
            quantized->quantizeGroups(0, quantized->columns / groupSize, int(begin), int(end));
        });
}

} // namespace korvel::text
