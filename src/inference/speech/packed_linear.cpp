#include "inference/speech/packed_linear.h"

#include "inference/speech/kernels.h"

#include <cpuid.h>
#include <immintrin.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvel::speech {

const char* layoutName(PackedLayout layout)
{
    switch (layout) {
    case PackedLayout::fp32Avx512: return "fp32-avx512-p32";
    case PackedLayout::bf16Avx512: return "bf16-avx512-p32";
    case PackedLayout::fp32Avx2: return "fp32-avx2-p16";
    case PackedLayout::bf16Amx: return "bf16-amx-p32k32";
    }
    return "unknown";
}

namespace {

// AMX needs the processor's tiles (CPUID 7: EDX bits 22 and 24) and the kernel's leave to use
// their state, asked once for the whole process.
bool amxUsable()
{
    static const bool usable = [] {
        unsigned a, b, c, d;
        if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || !(d & (1u << 22)) || !(d & (1u << 24)))
            return false;
        constexpr long requestPermission = 0x1023, tileData = 18;
        return syscall(SYS_arch_prctl, requestPermission, tileData) == 0;
    }();
    return usable;
}

} // namespace

namespace {
bool isBf16(PackedLayout layout) { return layout == PackedLayout::bf16Avx512 || layout == PackedLayout::bf16Amx; }
} // namespace

bool cpuRuns(PackedLayout layout)
{
    __builtin_cpu_init();
    switch (layout) {
    case PackedLayout::fp32Avx512: return __builtin_cpu_supports("avx512f");
    case PackedLayout::bf16Avx512: return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bf16");
    case PackedLayout::fp32Avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case PackedLayout::bf16Amx: return cpuRuns(PackedLayout::bf16Avx512) && amxUsable();
    }
    return false;
}

namespace {

// What KORVEL_SPEECH_ISA asks for, read once: empty when unset or not a known name.
struct Forced {
    bool set = false;
    std::optional<PackedLayout> layout; // empty with `set`: BLAS
};

Forced forcedByEnvironment()
{
    static const Forced forced = [] {
        Forced f;
        const char* value = std::getenv("KORVEL_SPEECH_ISA");
        if (!value)
            return f;
        const std::string_view name = value;
        const std::pair<std::string_view, std::optional<PackedLayout>> names[] = {
            {"blas", std::nullopt},
            {"avx2", PackedLayout::fp32Avx2},
            {"avx512", PackedLayout::fp32Avx512},
            {"bf16", PackedLayout::bf16Avx512},
            {"amx", PackedLayout::bf16Amx}};
        for (const auto& [known, layout] : names)
            if (name == known && (!layout || cpuRuns(*layout))) {
                f.set = true;
                f.layout = layout;
            }
        return f;
    }();
    return forced;
}

std::optional<PackedLayout> bestExact()
{
    if (cpuRuns(PackedLayout::fp32Avx512))
        return PackedLayout::fp32Avx512;
    if (cpuRuns(PackedLayout::fp32Avx2))
        return PackedLayout::fp32Avx2;
    return std::nullopt;
}

} // namespace

PackedLayout fp32Counterpart(PackedLayout layout)
{
    return isBf16(layout) ? PackedLayout::fp32Avx512 : layout;
}

std::optional<PackedLayout> exactLayout()
{
    const Forced& f = forcedByEnvironment();
    if (f.set)
        return f.layout == PackedLayout::bf16Avx512 || f.layout == PackedLayout::bf16Amx ? bestExact() : f.layout;
    return bestExact();
}

std::optional<PackedLayout> fastestLayout()
{
    const Forced& f = forcedByEnvironment();
    if (f.set)
        return f.layout;
    if (cpuRuns(PackedLayout::bf16Amx))
        return PackedLayout::bf16Amx;
    if (cpuRuns(PackedLayout::bf16Avx512))
        return PackedLayout::bf16Avx512;
    return bestExact();
}

void PackedWeight::Free::operator()(void* p) const { std::free(p); }

int PackedWeight::panelWidth() const { return layout_ == PackedLayout::fp32Avx2 ? 16 : 32; }

std::size_t PackedWeight::panelCount() const
{
    const int columns = gated_ ? n_ / 2 : n_, width = gated_ ? panelWidth() / 2 : panelWidth();
    return static_cast<std::size_t>((columns + width - 1) / width);
}

namespace {

// Depths a panel holds: k, rounded up to pairs (BF16) or to a tile's 32 (AMX), zeros after k.
int paddedDepth(PackedLayout layout, int k)
{
    return layout == PackedLayout::bf16Amx ? (k + 31) / 32 * 32 : layout == PackedLayout::bf16Avx512 ? (k + 1) / 2 * 2 : k;
}

// Values of one panel: [k][P] floats, or [k/2][P][2] bfloat16 pairs.
std::size_t panelValues(PackedLayout layout, int k, int width)
{
    return static_cast<std::size_t>(paddedDepth(layout, k)) * width;
}

std::size_t valueBytes(PackedLayout layout) { return isBf16(layout) ? 2 : 4; }

// Round to nearest even, as the hardware's conversion does; NaN stays NaN.
std::uint16_t toBf16(float f)
{
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    if ((bits & 0x7FFFFFFFu) > 0x7F800000u)
        return static_cast<std::uint16_t>((bits >> 16) | 0x40);
    bits += 0x7FFFu + ((bits >> 16) & 1u);
    return static_cast<std::uint16_t>(bits >> 16);
}

} // namespace

std::size_t PackedWeight::storageBytes() const
{
    return empty() ? 0 : panelCount() * panelValues(layout_, k_, panelWidth()) * valueBytes(layout_);
}

const char* PackedWeight::layoutName() const
{
    if (!gated_)
        return speech::layoutName(layout_);
    switch (layout_) {
    case PackedLayout::fp32Avx512: return "fp32-avx512-p32+glu";
    case PackedLayout::bf16Avx512: return "bf16-avx512-p32+glu";
    case PackedLayout::fp32Avx2: return "fp32-avx2-p16+glu";
    case PackedLayout::bf16Amx: return "bf16-amx-p32k32+glu";
    }
    return "unknown";
}

PackedWeight PackedWeight::adopt(std::span<const std::byte> block, int n, int k, PackedLayout layout, bool gated,
                                std::shared_ptr<const void> owner)
{
    PackedWeight p;
    if (n <= 0 || k <= 0 || (gated && n % 2 != 0) || !cpuRuns(layout)
        || reinterpret_cast<std::uintptr_t>(block.data()) % 64 != 0)
        return p;
    p.n_ = n;
    p.k_ = k;
    p.layout_ = layout;
    p.gated_ = gated;
    p.adopted_ = block.data();
    if (p.storageBytes() != block.size())
        return {};
    p.owner_ = std::move(owner);
    return p;
}

void PackedWeight::allocate()
{
    const std::size_t used = panelCount() * panelValues(layout_, k_, panelWidth()) * valueBytes(layout_);
    const std::size_t bytes = std::max<std::size_t>(64, (used + 63) / 64 * 64);
    void* p = std::aligned_alloc(64, bytes);
    if (!p)
        throw std::bad_alloc();
    data_.reset(static_cast<std::byte*>(p));
}

namespace {

// Fills every panel (padding included) from value(column, depth), for a source column below
// `columns`. Panel q's column j holds source column q*P + j, or for a gated weight the halves'
// matching columns: j < P/2 from the first half, the rest from the second.
template <typename Value>
void fillPanels(std::byte* out, PackedLayout layout, int width, int k, int n, bool gated, std::size_t panels,
                const Value& value)
{
    const std::size_t perPanel = panelValues(layout, k, width);
    const int depth = paddedDepth(layout, k);
    const auto body = [&](std::size_t begin, std::size_t end) {
        constexpr int block = 16; // a block of depths stays in L1 while the panel's columns fill it
        std::vector<int> source(static_cast<std::size_t>(width));
        for (std::size_t q = begin; q < end; ++q) {
            for (int j = 0; j < width; ++j) {
                const int half = width / 2;
                const int col = gated ? (j < half ? static_cast<int>(q) * half + j
                                                  : n / 2 + static_cast<int>(q) * half + (j - half))
                                      : static_cast<int>(q) * width + j;
                const bool valid = gated ? static_cast<int>(q) * half + j % half < n / 2 : col < n;
                source[static_cast<std::size_t>(j)] = valid ? col : -1;
            }
            for (int k0 = 0; k0 < depth; k0 += block) {
                const int k1 = std::min(depth, k0 + block);
                for (int j = 0; j < width; ++j) {
                    const int col = source[static_cast<std::size_t>(j)];
                    for (int kk = k0; kk < k1; ++kk) {
                        const float v = col >= 0 && kk < k ? value(col, kk) : 0.0f;
                        if (isBf16(layout)) {
                            auto* dst = reinterpret_cast<std::uint16_t*>(out) + q * perPanel;
                            dst[(static_cast<std::size_t>(kk / 2) * width + j) * 2 + (kk & 1)] = toBf16(v);
                        } else {
                            auto* dst = reinterpret_cast<float*>(out) + q * perPanel;
                            dst[static_cast<std::size_t>(kk) * width + j] = v;
                        }
                    }
                }
            }
        }
    };
    // Small matrices (attention, per head) are packed by the thread that uses them.
    if (static_cast<std::size_t>(n) * k >= (1u << 16))
        kernels::parallel(panels, 1, body);
    else
        body(0, panels);
}

PackedLayout resolve(std::optional<PackedLayout> layout)
{
    if (!layout)
        layout = exactLayout();
    if (!layout || !cpuRuns(*layout))
        throw std::logic_error("packing a weight for a kernel this CPU does not run");
    return *layout;
}

} // namespace

PackedWeight PackedWeight::pack(const float* w, int n, int k, std::size_t ldw, std::optional<PackedLayout> layout,
                                bool gated)
{
    if (ldw == 0)
        ldw = static_cast<std::size_t>(k);
    if (gated && n % 2 != 0)
        throw std::logic_error("a gated weight needs an even number of columns");
    PackedWeight p;
    p.n_ = n;
    p.k_ = k;
    p.layout_ = resolve(layout);
    p.gated_ = gated;
    p.allocate();
    fillPanels(p.data_.get(), p.layout_, p.panelWidth(), k, n, gated, p.panelCount(),
               [&](int col, int kk) { return w[static_cast<std::size_t>(col) * ldw + kk]; });
    return p;
}

PackedWeight PackedWeight::packColumns(const float* b, int k, int n, std::size_t ldb, std::optional<PackedLayout> layout)
{
    if (ldb == 0)
        ldb = static_cast<std::size_t>(n);
    PackedWeight p;
    p.n_ = n;
    p.k_ = k;
    p.layout_ = resolve(layout);
    p.allocate();
    fillPanels(p.data_.get(), p.layout_, p.panelWidth(), k, n, false, p.panelCount(),
               [&](int col, int kk) { return b[static_cast<std::size_t>(kk) * ldb + col]; });
    return p;
}

PackedWeight PackedWeight::unfilled(int n, int k, PackedLayout layout)
{
    if (n <= 0 || k <= 0)
        throw std::logic_error("a packed weight needs rows and columns");
    PackedWeight p;
    p.n_ = n;
    p.k_ = k;
    p.layout_ = resolve(layout);
    p.allocate();
    return p;
}

namespace {

// The fills below write every value of their panels, padding included, so that a weight
// refilled for another layer keeps nothing of the one before. Source column c, depth d is
// value(c, d) (FP32, or BF16 bits where Source is std::uint16_t).
template <typename Source, typename Value>
void fillRange(std::byte* out, PackedLayout layout, int width, int k, int n, std::size_t begin, std::size_t end,
               const Value& value)
{
    const std::size_t perPanel = panelValues(layout, k, width);
    const int depth = paddedDepth(layout, k);
    for (std::size_t q = begin; q < end; ++q) {
        const int first = static_cast<int>(q) * width, valid = std::min(width, n - first);
        if (!isBf16(layout)) {
            float* dst = reinterpret_cast<float*>(out) + q * perPanel;
            for (int kk = 0; kk < depth; ++kk) {
                float* row = dst + static_cast<std::size_t>(kk) * width;
                for (int j = 0; j < valid; ++j)
                    row[j] = value(first + j, kk);
                std::fill(row + valid, row + width, 0.0f);
            }
            continue;
        }
        auto* dst = reinterpret_cast<std::uint16_t*>(out) + q * perPanel;
        for (int kk = 0; kk < depth; kk += 2) {
            std::uint16_t* pairs = dst + static_cast<std::size_t>(kk / 2) * width * 2;
            for (int j = 0; j < valid; ++j) {
                for (int e = 0; e < 2; ++e) {
                    const int d = kk + e;
                    std::uint16_t v = 0;
                    if (d < k) {
                        if constexpr (std::is_same_v<Source, std::uint16_t>)
                            v = value(first + j, d);
                        else
                            v = toBf16(value(first + j, d));
                    }
                    pairs[2 * j + e] = v;
                }
            }
            std::fill(pairs + 2 * valid, pairs + 2 * width, std::uint16_t(0));
        }
    }
}

} // namespace

void PackedWeight::fillRows(std::size_t begin, std::size_t end, const float* w, std::size_t ldw)
{
    fillRange<float>(data_.get(), layout_, panelWidth(), k_, n_, begin, end,
                     [&](int col, int d) { return w[static_cast<std::size_t>(col) * ldw + d]; });
}

void PackedWeight::fillRows(std::size_t begin, std::size_t end, const std::uint16_t* w, std::size_t ldw)
{
    if (!isBf16(layout_))
        throw std::logic_error("BF16 values fill a BF16 layout only");
    if (layout_ == PackedLayout::bf16Avx512 && k_ % 2 == 0) {
        // Whole pairs: a transpose of 32-bit words, panel by panel.
        const int width = panelWidth(), pairs = k_ / 2;
        const std::size_t perPanel = panelValues(layout_, k_, width) / 2;
        for (std::size_t q = begin; q < end; ++q) {
            const int first = static_cast<int>(q) * width, valid = std::min(width, n_ - first);
            auto* dst = reinterpret_cast<std::uint32_t*>(data_.get()) + q * perPanel;
            for (int j = 0; j < valid; ++j) {
                const std::uint16_t* src = w + static_cast<std::size_t>(first + j) * ldw;
                for (int p = 0; p < pairs; ++p) {
                    std::uint32_t word;
                    std::memcpy(&word, src + 2 * p, 4);
                    dst[static_cast<std::size_t>(p) * width + j] = word;
                }
            }
            for (int p = 0; p < pairs && valid < width; ++p)
                std::fill(dst + static_cast<std::size_t>(p) * width + valid, dst + static_cast<std::size_t>(p + 1) * width, 0u);
        }
        return;
    }
    fillRange<std::uint16_t>(data_.get(), layout_, panelWidth(), k_, n_, begin, end,
                             [&](int col, int d) { return w[static_cast<std::size_t>(col) * ldw + d]; });
}

void PackedWeight::fillColumns(std::size_t begin, std::size_t end, const float* b, std::size_t ldb)
{
    fillRange<float>(data_.get(), layout_, panelWidth(), k_, n_, begin, end,
                     [&](int col, int d) { return b[static_cast<std::size_t>(d) * ldb + col]; });
}

void PackedWeight::fillColumns(std::size_t begin, std::size_t end, const std::uint16_t* b, std::size_t ldb)
{
    if (!isBf16(layout_))
        throw std::logic_error("BF16 values fill a BF16 layout only");
    fillRange<std::uint16_t>(data_.get(), layout_, panelWidth(), k_, n_, begin, end,
                             [&](int col, int d) { return b[static_cast<std::size_t>(d) * ldb + col]; });
}

namespace {

// What one panel's outputs go through once its sums are complete.
struct PanelTail {
    const float* bias0 = nullptr; // the panel's first half (or whole) of the bias, may be null
    const float* bias1 = nullptr; // for a gated weight: the gate half's bias
    int outputs = 0;              // valid output columns of this panel
    Epilogue::Activation activation = Epilogue::Activation::none;
    bool gated = false, accumulate = false;
    float scale = 1.0f;
    bool bf16 = false; // outputs stored as BF16 rather than FP32
};

// ------------------------------------------------------------------ AVX-512 (FP32 and BF16)

#define KORVEL_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq")))
#define KORVEL_AVX512BF16 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512bf16")))
#define KORVEL_AVX2 __attribute__((target("avx2,fma")))

// GCC 12 takes the undefined source operand of its own AVX-512 intrinsics (max, shifts,
// narrowing) for an uninitialised value once they are inlined deep enough into the tiles.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// kernels::fastExp, sixteen at a time.
KORVEL_AVX512 inline __m512 exp512(__m512 x)
{
    x = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(-87.3f)), _mm512_set1_ps(88.3f));
    const __m512 magic = _mm512_set1_ps(12582912.0f);
    const __m512 n = _mm512_sub_ps(_mm512_fmadd_ps(x, _mm512_set1_ps(1.44269504088896341f), magic), magic);
    const __m512 r = _mm512_fmadd_ps(n, _mm512_set1_ps(2.12194440e-4f), _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x));
    __m512 p = _mm512_set1_ps(1.9875691500e-4f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
    const __m512 y = _mm512_add_ps(_mm512_fmadd_ps(_mm512_mul_ps(p, r), r, r), _mm512_set1_ps(1.0f));
    const __m512i bits = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23);
    return _mm512_mul_ps(y, _mm512_castsi512_ps(bits));
}

// v / (1 + e^-g): SiLU when g is v, a GLU's gate otherwise.
KORVEL_AVX512 inline __m512 gate512(__m512 v, __m512 g)
{
    return _mm512_div_ps(v, _mm512_add_ps(_mm512_set1_ps(1.0f), exp512(_mm512_sub_ps(_mm512_setzero_ps(), g))));
}

KORVEL_AVX512 inline __mmask16 mask16(int count)
{
    return count >= 16 ? static_cast<__mmask16>(0xFFFF) : count <= 0 ? 0 : static_cast<__mmask16>((1u << count) - 1);
}

// Sixteen floats to BF16, rounded to nearest even as toBf16 does (NaN stays NaN), with
// AVX-512F alone: the FP32 kernels' tails can write BF16 too.
KORVEL_AVX512 inline __m256i bf16x16(__m512 v)
{
    const __m512i bits = _mm512_castps_si512(v);
    const __m512i lsb = _mm512_and_si512(_mm512_srli_epi32(bits, 16), _mm512_set1_epi32(1));
    __m512i r = _mm512_srli_epi32(_mm512_add_epi32(bits, _mm512_add_epi32(lsb, _mm512_set1_epi32(0x7FFF))), 16);
    const __mmask16 nan = _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
    r = _mm512_mask_mov_epi32(r, nan, _mm512_or_si512(_mm512_srli_epi32(bits, 16), _mm512_set1_epi32(0x40)));
    return _mm512_cvtepi32_epi16(r);
}

KORVEL_AVX512 inline void store16(__m512 v, __mmask16 m, bool bf16, void* out)
{
    if (bf16)
        _mm256_mask_storeu_epi16(out, m, bf16x16(v));
    else
        _mm512_mask_storeu_ps(out, m, v);
}

// One row's two halves of a 32-wide panel, sums complete, through the tail into out (FP32 or
// BF16 values, as the tail says).
KORVEL_AVX512 inline void finish512(__m512 a0, __m512 a1, const PanelTail& t, void* out)
{
    if (t.gated) {
        const __mmask16 m = mask16(t.outputs);
        if (t.bias0) {
            a0 = _mm512_add_ps(a0, _mm512_maskz_loadu_ps(m, t.bias0));
            a1 = _mm512_add_ps(a1, _mm512_maskz_loadu_ps(m, t.bias1));
        }
        store16(gate512(a0, a1), m, t.bf16, out);
        return;
    }
    float* y = static_cast<float*>(out);
    const __mmask16 m0 = mask16(t.outputs), m1 = mask16(t.outputs - 16);
    if (t.bias0) {
        a0 = _mm512_add_ps(a0, _mm512_maskz_loadu_ps(m0, t.bias0));
        a1 = _mm512_add_ps(a1, _mm512_maskz_loadu_ps(m1, t.bias0 + 16));
    }
    if (t.accumulate) {
        const __m512 s = _mm512_set1_ps(t.scale);
        a0 = _mm512_fmadd_ps(a0, s, _mm512_maskz_loadu_ps(m0, y));
        a1 = _mm512_fmadd_ps(a1, s, _mm512_maskz_loadu_ps(m1, y + 16));
    } else if (t.activation == Epilogue::Activation::relu) {
        a0 = _mm512_max_ps(a0, _mm512_setzero_ps());
        a1 = _mm512_max_ps(a1, _mm512_setzero_ps());
    } else if (t.activation == Epilogue::Activation::silu) {
        a0 = gate512(a0, a0);
        a1 = gate512(a1, a1);
    }
    store16(a0, m0, t.bf16, out);
    store16(a1, m1, t.bf16, static_cast<char*>(out) + (t.bf16 ? 32 : 64));
}

#pragma GCC diagnostic pop

// R rows times one 32-wide FP32 panel over depths [k0, k1). Sums start at zero (first block)
// or from `partial` ([R][32]); they go back there, or through the tail into y (last block).
template <int R>
KORVEL_AVX512 void tile512(const float* x, std::size_t ldx, const float* panel, int k0, int k1, float* partial,
                           bool first, bool last, char* y, std::size_t ldy, const PanelTail& t)
{
    __m512 acc0[R], acc1[R];
    for (int r = 0; r < R; ++r) {
        acc0[r] = first ? _mm512_setzero_ps() : _mm512_load_ps(partial + r * 32);
        acc1[r] = first ? _mm512_setzero_ps() : _mm512_load_ps(partial + r * 32 + 16);
    }
    for (int kk = k0; kk < k1; ++kk) {
        const __m512 w0 = _mm512_loadu_ps(panel + static_cast<std::size_t>(kk) * 32);
        const __m512 w1 = _mm512_loadu_ps(panel + static_cast<std::size_t>(kk) * 32 + 16);
        for (int r = 0; r < R; ++r) {
            const __m512 xv = _mm512_set1_ps(x[r * ldx + kk]);
            acc0[r] = _mm512_fmadd_ps(xv, w0, acc0[r]);
            acc1[r] = _mm512_fmadd_ps(xv, w1, acc1[r]);
        }
    }
    for (int r = 0; r < R; ++r) {
        if (last) {
            finish512(acc0[r], acc1[r], t, y + r * ldy);
        } else {
            _mm512_store_ps(partial + r * 32, acc0[r]);
            _mm512_store_ps(partial + r * 32 + 16, acc1[r]);
        }
    }
}

// The same for BF16: x is rows of bfloat16 (even length), taken as pairs; depths in pairs.
template <int R>
KORVEL_AVX512BF16 void tileBf16(const std::uint16_t* x, std::size_t ldx, const std::uint16_t* panel, int p0, int p1,
                                float* partial, bool first, bool last, char* y, std::size_t ldy, const PanelTail& t)
{
    __m512 acc0[R], acc1[R];
    for (int r = 0; r < R; ++r) {
        acc0[r] = first ? _mm512_setzero_ps() : _mm512_load_ps(partial + r * 32);
        acc1[r] = first ? _mm512_setzero_ps() : _mm512_load_ps(partial + r * 32 + 16);
    }
    for (int pp = p0; pp < p1; ++pp) {
        const __m512i w0 = _mm512_loadu_si512(panel + static_cast<std::size_t>(pp) * 64);
        const __m512i w1 = _mm512_loadu_si512(panel + static_cast<std::size_t>(pp) * 64 + 32);
        for (int r = 0; r < R; ++r) {
            std::uint32_t pair;
            std::memcpy(&pair, x + r * ldx + 2 * static_cast<std::size_t>(pp), 4);
            const __m512i xv = _mm512_set1_epi32(static_cast<int>(pair));
            acc0[r] = _mm512_dpbf16_ps(acc0[r], (__m512bh)xv, (__m512bh)w0);
            acc1[r] = _mm512_dpbf16_ps(acc1[r], (__m512bh)xv, (__m512bh)w1);
        }
    }
    for (int r = 0; r < R; ++r) {
        if (last) {
            finish512(acc0[r], acc1[r], t, y + r * ldy);
        } else {
            _mm512_store_ps(partial + r * 32, acc0[r]);
            _mm512_store_ps(partial + r * 32 + 16, acc1[r]);
        }
    }
}

// Rows of x to bfloat16, each padded with zeros to padTo values.
KORVEL_AVX512BF16 void rowsToBf16(const float* x, int m, std::size_t ldx, int k, std::uint16_t* out, std::size_t ldo,
                                  std::size_t padTo)
{
    for (int r = 0; r < m; ++r) {
        const float* src = x + static_cast<std::size_t>(r) * ldx;
        std::uint16_t* dst = out + static_cast<std::size_t>(r) * ldo;
        int i = 0;
        for (; i + 16 <= k; i += 16)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), (__m256i)_mm512_cvtneps_pbh(_mm512_loadu_ps(src + i)));
        if (i < k) {
            const __mmask16 m = mask16(k - i);
            const __m256i v = (__m256i)_mm512_cvtneps_pbh(_mm512_maskz_loadu_ps(m, src + i));
            _mm256_mask_storeu_epi16(dst + i, m, v);
        }
        for (int j = k; j < static_cast<int>(padTo); ++j)
            dst[j] = 0;
    }
}

// ------------------------------------------------------------------ AMX

#define KORVEL_AMX __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512bf16,amx-tile,amx-bf16")))

// Tiles 0-3: sums of 32 rows x 32 columns (four 16 x 16); 4-5: two 16-row blocks of x, 32
// values deep; 6-7: the panel's two 16-column halves, 16 pairs deep. Loaded on every call:
// other kernels on the same thread (the text runtime's) configure the tiles their own way.
KORVEL_AMX void configureTiles()
{
    alignas(64) std::uint8_t config[64] = {};
    config[0] = 1; // palette
    for (int t = 0; t < 8; ++t) {
        const std::uint16_t bytesPerRow = 64;
        std::memcpy(config + 16 + 2 * t, &bytesPerRow, 2);
        config[48 + t] = 16;
    }
    _tile_loadconfig(config);
}

// x: BF16 rows, ldx values apart, rows padded with zeros to a multiple of 32 and depths to
// the panel's; sums complete in the tiles, then through the tail.
KORVEL_AMX void amxPanels(std::size_t begin, std::size_t end, const std::uint16_t* x, int m, std::size_t ldx,
                          const std::uint16_t* data, std::size_t perPanel, int depth, char* y, std::size_t ldy,
                          const PanelTail& base, int outputs, const float* bias, int gateOffset)
{
    configureTiles();
    alignas(64) float sums[32 * 32];
    const int outWidth = base.gated ? 16 : 32;
    const std::size_t strideX = ldx * 2;
    for (std::size_t q = begin; q < end; ++q) {
        const int col = static_cast<int>(q) * outWidth;
        PanelTail t = base;
        t.outputs = std::min(outWidth, outputs - col);
        if (bias) {
            t.bias0 = bias + col;
            t.bias1 = base.gated ? bias + gateOffset + col : nullptr;
        }
        const std::uint16_t* panel = data + q * perPanel;
        for (int r0 = 0; r0 < m; r0 += 32) {
            _tile_zero(0);
            _tile_zero(1);
            _tile_zero(2);
            _tile_zero(3);
            const std::uint16_t* xr = x + static_cast<std::size_t>(r0) * ldx;
            for (int k0 = 0; k0 < depth; k0 += 32) {
                _tile_loadd(4, xr + k0, strideX);
                _tile_loadd(5, xr + 16 * ldx + k0, strideX);
                _tile_loadd(6, panel + static_cast<std::size_t>(k0 / 2) * 64, 128);
                _tile_loadd(7, panel + static_cast<std::size_t>(k0 / 2) * 64 + 32, 128);
                _tile_dpbf16ps(0, 4, 6);
                _tile_dpbf16ps(1, 4, 7);
                _tile_dpbf16ps(2, 5, 6);
                _tile_dpbf16ps(3, 5, 7);
            }
            _tile_stored(0, sums, 128);
            _tile_stored(1, sums + 16, 128);
            _tile_stored(2, sums + 16 * 32, 128);
            _tile_stored(3, sums + 16 * 32 + 16, 128);
            const int rows = std::min(32, m - r0);
            for (int r = 0; r < rows; ++r)
                finish512(_mm512_load_ps(sums + r * 32), _mm512_load_ps(sums + r * 32 + 16), t,
                          y + static_cast<std::size_t>(r0 + r) * ldy + static_cast<std::size_t>(col) * (t.bf16 ? 2 : 4));
        }
    }
    // Tiles back to their initial state: a thread switched out while its tiles are in use has
    // 8 KB more to save and restore, and the pool's idle workers are switched out a lot.
    _tile_release();
}

// ------------------------------------------------------------------ AVX2

KORVEL_AVX2 inline __m256 exp256(__m256 x)
{
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.3f)), _mm256_set1_ps(88.3f));
    const __m256 magic = _mm256_set1_ps(12582912.0f);
    const __m256 n = _mm256_sub_ps(_mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504088896341f), magic), magic);
    const __m256 r = _mm256_fmadd_ps(n, _mm256_set1_ps(2.12194440e-4f), _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x));
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    const __m256 y = _mm256_add_ps(_mm256_fmadd_ps(_mm256_mul_ps(p, r), r, r), _mm256_set1_ps(1.0f));
    const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(y, _mm256_castsi256_ps(bits));
}

KORVEL_AVX2 inline __m256 gate256(__m256 v, __m256 g)
{
    return _mm256_div_ps(v, _mm256_add_ps(_mm256_set1_ps(1.0f), exp256(_mm256_sub_ps(_mm256_setzero_ps(), g))));
}

KORVEL_AVX2 inline __m256i mask8(int count)
{
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), lanes);
}

void storeBf16(const float* values, int count, void* out)
{
    auto* o = static_cast<std::uint16_t*>(out);
    for (int i = 0; i < count; ++i)
        o[i] = toBf16(values[i]);
}

KORVEL_AVX2 inline void finish256(__m256 a0, __m256 a1, const PanelTail& t, void* out)
{
    if (t.bf16) {
        // Rarely asked of this kernel: through FP32 values and the scalar conversion.
        alignas(32) float values[16];
        PanelTail plain = t;
        plain.bf16 = false;
        finish256(a0, a1, plain, values);
        storeBf16(values, std::min(t.outputs, t.gated ? 8 : 16), out);
        return;
    }
    float* y = static_cast<float*>(out);
    if (t.gated) {
        const __m256i m = mask8(t.outputs);
        if (t.bias0) {
            a0 = _mm256_add_ps(a0, _mm256_maskload_ps(t.bias0, m));
            a1 = _mm256_add_ps(a1, _mm256_maskload_ps(t.bias1, m));
        }
        _mm256_maskstore_ps(y, m, gate256(a0, a1));
        return;
    }
    const __m256i m0 = mask8(t.outputs), m1 = mask8(t.outputs - 8);
    if (t.bias0) {
        a0 = _mm256_add_ps(a0, _mm256_maskload_ps(t.bias0, m0));
        a1 = _mm256_add_ps(a1, _mm256_maskload_ps(t.bias0 + 8, m1));
    }
    if (t.accumulate) {
        const __m256 s = _mm256_set1_ps(t.scale);
        a0 = _mm256_fmadd_ps(a0, s, _mm256_maskload_ps(y, m0));
        a1 = _mm256_fmadd_ps(a1, s, _mm256_maskload_ps(y + 8, m1));
    } else if (t.activation == Epilogue::Activation::relu) {
        a0 = _mm256_max_ps(a0, _mm256_setzero_ps());
        a1 = _mm256_max_ps(a1, _mm256_setzero_ps());
    } else if (t.activation == Epilogue::Activation::silu) {
        a0 = gate256(a0, a0);
        a1 = gate256(a1, a1);
    }
    _mm256_maskstore_ps(y, m0, a0);
    _mm256_maskstore_ps(y + 8, m1, a1);
}

template <int R>
KORVEL_AVX2 void tile256(const float* x, std::size_t ldx, const float* panel, int k0, int k1, float* partial,
                         bool first, bool last, char* y, std::size_t ldy, const PanelTail& t)
{
    __m256 acc0[R], acc1[R];
    for (int r = 0; r < R; ++r) {
        acc0[r] = first ? _mm256_setzero_ps() : _mm256_load_ps(partial + r * 16);
        acc1[r] = first ? _mm256_setzero_ps() : _mm256_load_ps(partial + r * 16 + 8);
    }
    for (int kk = k0; kk < k1; ++kk) {
        const __m256 w0 = _mm256_loadu_ps(panel + static_cast<std::size_t>(kk) * 16);
        const __m256 w1 = _mm256_loadu_ps(panel + static_cast<std::size_t>(kk) * 16 + 8);
        for (int r = 0; r < R; ++r) {
            const __m256 xv = _mm256_broadcast_ss(x + r * ldx + kk);
            acc0[r] = _mm256_fmadd_ps(xv, w0, acc0[r]);
            acc1[r] = _mm256_fmadd_ps(xv, w1, acc1[r]);
        }
    }
    for (int r = 0; r < R; ++r) {
        if (last) {
            finish256(acc0[r], acc1[r], t, y + r * ldy);
        } else {
            _mm256_store_ps(partial + r * 16, acc0[r]);
            _mm256_store_ps(partial + r * 16 + 8, acc1[r]);
        }
    }
}

// ------------------------------------------------------------------ dispatch

template <typename X, typename W>
using Tile = void (*)(const X*, std::size_t, const W*, int, int, float*, bool, bool, char*, std::size_t,
                      const PanelTail&);

template <typename X, typename W, template <int> class Fn, int... R>
constexpr auto tileTable(std::integer_sequence<int, R...>)
{
    return std::array<Tile<X, W>, sizeof...(R)>{Fn<R + 1>::value...};
}

template <int R> struct T512 { static constexpr Tile<float, float> value = tile512<R>; };
template <int R> struct TBf16 { static constexpr Tile<std::uint16_t, std::uint16_t> value = tileBf16<R>; };
template <int R> struct T256 { static constexpr Tile<float, float> value = tile256<R>; };

constexpr int rows512 = 8, rowsAvx2 = 6;
constexpr auto tiles512 = tileTable<float, float, T512>(std::make_integer_sequence<int, rows512>{});
constexpr auto tilesBf16 = tileTable<std::uint16_t, std::uint16_t, TBf16>(std::make_integer_sequence<int, rows512>{});
constexpr auto tiles256 = tileTable<float, float, T256>(std::make_integer_sequence<int, rowsAvx2>{});

// Depths per block, so that a block of the panel stays in L1 while every row passes: 32 KB
// on AVX-512 (L1 of 48 KB), 16 KB for AVX2, whose machines often have 32 KB of L1 in all.
constexpr int depthBlock512 = 256, depthBlockBf16 = 512, depthBlockAvx2 = 256;

// Every row block of m rows over panels [begin, end) of one layout, depths [depthBegin,
// depthEnd) in the layout's depth units (BF16 tiles count pairs). y is bytes, rowBytes apart.
template <typename X, typename W, std::size_t N>
void runPanels(const std::array<Tile<X, W>, N>& tiles, int width, int depthBegin, int depthEnd, int block,
               std::size_t begin, std::size_t end, const X* x, int m, std::size_t ldx, const W* data,
               std::size_t perPanel, char* y, std::size_t rowBytes, const PanelTail& base, int outputs,
               const float* bias, int gateOffset)
{
    constexpr int maxRows = static_cast<int>(N);
    thread_local std::vector<float> partialBuffer;
    float* partial = nullptr;
    if (depthEnd - depthBegin > block) {
        const std::size_t need = static_cast<std::size_t>(m + maxRows) * width + 16;
        if (partialBuffer.size() < need)
            partialBuffer.resize(need);
        // Aligned for the tiles' whole-vector loads.
        partial = reinterpret_cast<float*>((reinterpret_cast<std::uintptr_t>(partialBuffer.data()) + 63) & ~std::uintptr_t(63));
    }
    const int outWidth = base.gated ? width / 2 : width;
    const std::size_t valueBytes = base.bf16 ? 2 : 4;
    // Values of W per depth unit: a depth of floats, or a pair of BF16 values, across the panel.
    const std::size_t unit = static_cast<std::size_t>(width) * (4 / sizeof(W));
    const std::size_t rowBlocks = static_cast<std::size_t>((m + maxRows - 1) / maxRows);
    for (std::size_t q = begin; q < end; ++q) {
        const int col = static_cast<int>(q) * outWidth;
        PanelTail t = base;
        t.outputs = std::min(outWidth, outputs - col);
        if (bias) {
            t.bias0 = bias + col;
            t.bias1 = base.gated ? bias + gateOffset + col : nullptr;
        }
        const W* panel = data + q * perPanel;
        char* yq = y + static_cast<std::size_t>(col) * valueBytes;
        for (int d0 = depthBegin; d0 < depthEnd; d0 += block) {
            const int d1 = std::min(depthEnd, d0 + block);
            const bool first = d0 == depthBegin, last = d1 == depthEnd;
            // The block after this one comes from memory (a weight streams through once):
            // its lines are asked for a share at a time while this block's rows run from L1,
            // so the next block does not start with every row block waiting on it.
            const W* next = nullptr;
            std::size_t nextBytes = 0;
            if (!last) {
                next = panel + static_cast<std::size_t>(d1) * unit;
                nextBytes = static_cast<std::size_t>(std::min(depthEnd, d1 + block) - d1) * unit * sizeof(W);
            } else if (q + 1 < end) {
                next = data + (q + 1) * perPanel + static_cast<std::size_t>(depthBegin) * unit;
                nextBytes = static_cast<std::size_t>(std::min(depthEnd, depthBegin + block) - depthBegin) * unit * sizeof(W);
            }
            const std::size_t share = (nextBytes / 64 + rowBlocks - 1) / rowBlocks;
            for (int r = 0, rb = 0; r < m; r += maxRows, ++rb) {
                const int rows = std::min(maxRows, m - r);
                if (next)
                    for (std::size_t line = rb * share, stop = std::min(nextBytes / 64, line + share); line < stop; ++line)
                        _mm_prefetch(reinterpret_cast<const char*>(next) + line * 64, _MM_HINT_T0);
                tiles[rows - 1](x + static_cast<std::size_t>(r) * ldx, ldx, panel, d0, d1,
                                partial ? partial + static_cast<std::size_t>(r) * width : nullptr, first, last,
                                yq + static_cast<std::size_t>(r) * rowBytes, rowBytes, t);
            }
        }
    }
}

// The calling thread's BF16 copy of the activations.
std::uint16_t* bf16Rows(std::size_t values)
{
    thread_local std::vector<std::uint16_t> buffer;
    if (buffer.size() < values)
        buffer.resize(values);
    return buffer.data();
}

} // namespace

void PackedWeight::multiplyPanels(std::size_t begin, std::size_t end, const void* x, int m, std::size_t ldx, float* y,
                                  std::size_t ldy, const Epilogue& e, int depthBegin, int depthEnd) const
{
    if (e.bf16 && e.accumulate)
        throw std::logic_error("a product written as BF16 cannot be added to its output");
    PanelTail base;
    base.activation = e.activation;
    base.gated = gated_;
    base.accumulate = e.accumulate;
    base.scale = e.scale;
    base.bf16 = e.bf16 != nullptr;
    char* out = e.bf16 ? reinterpret_cast<char*>(e.bf16) : reinterpret_cast<char*>(y);
    const std::size_t rowBytes = ldy * (e.bf16 ? 2 : 4);
    const std::size_t perPanel = panelValues(layout_, k_, panelWidth());
    const int outputs = this->outputs();
    switch (layout_) {
    case PackedLayout::fp32Avx512:
        runPanels(tiles512, 32, depthBegin, depthEnd, depthBlock512, begin, end, static_cast<const float*>(x), m, ldx,
                  reinterpret_cast<const float*>(block()), perPanel, out, rowBytes, base, outputs, e.bias, n_ / 2);
        break;
    case PackedLayout::fp32Avx2:
        runPanels(tiles256, 16, depthBegin, depthEnd, depthBlockAvx2, begin, end, static_cast<const float*>(x), m, ldx,
                  reinterpret_cast<const float*>(block()), perPanel, out, rowBytes, base, outputs, e.bias, n_ / 2);
        break;
    case PackedLayout::bf16Amx:
        // Here x is already BF16 rows (see multiply), padded for the tiles, ldx in BF16 values.
        if (depthBegin != 0 || depthEnd != k_)
            throw std::logic_error("the AMX kernel multiplies whole depths only");
        amxPanels(begin, end, static_cast<const std::uint16_t*>(x), m, ldx,
                  reinterpret_cast<const std::uint16_t*>(block()), perPanel, paddedDepth(layout_, k_), out, rowBytes,
                  base, outputs, e.bias, n_ / 2);
        break;
    case PackedLayout::bf16Avx512:
        // Here x is BF16 rows, ldx in BF16 values; depths count pairs.
        if (depthBegin % 2 != 0)
            throw std::logic_error("a BF16 product's depths start at a pair");
        runPanels(tilesBf16, 32, depthBegin / 2, (depthEnd + 1) / 2, depthBlockBf16 / 2, begin, end,
                  static_cast<const std::uint16_t*>(x), m, ldx, reinterpret_cast<const std::uint16_t*>(block()),
                  perPanel, out, rowBytes, base, outputs, e.bias, n_ / 2);
        break;
    }
}

namespace {

// x as BF16 rows in the calling thread's buffer, padded as the layout's kernel reads them:
// depths to the panel's, and for AMX rows to a multiple of 32 (zeros).
std::uint16_t* toBf16Rows(PackedLayout layout, const float* x, int m, std::size_t ldx, int k, std::size_t& ldb,
                          bool split)
{
    // AMX reads 16 rows per tile: a row stride of a multiple of 4 KB would put them all in one
    // L1 set, so its rows are one cache line longer.
    ldb = static_cast<std::size_t>(paddedDepth(layout, k)) + (layout == PackedLayout::bf16Amx ? 32 : 0);
    const int rows = layout == PackedLayout::bf16Amx ? (m + 31) / 32 * 32 : m;
    std::uint16_t* xb = bf16Rows(static_cast<std::size_t>(rows) * ldb);
    const std::size_t width = ldb;
    const auto body = [&](std::size_t begin, std::size_t end) {
        rowsToBf16(x + begin * ldx, static_cast<int>(end - begin), ldx, k, xb + begin * width, width,
                   static_cast<std::size_t>(paddedDepth(layout, k)));
    };
    if (split)
        kernels::parallel(static_cast<std::size_t>(m), 16, body);
    else
        body(0, static_cast<std::size_t>(m));
    std::memset(xb + static_cast<std::size_t>(m) * ldb, 0, sizeof(std::uint16_t) * (rows - m) * ldb);
    return xb;
}

} // namespace

void PackedWeight::multiply(const float* x, int m, float* y, const Epilogue& e) const
{
    if (m <= 0)
        return;
    const void* input = x;
    std::size_t ldx = static_cast<std::size_t>(k_);
    if (isBf16(layout_)) {
        std::size_t ldb = 0;
        input = toBf16Rows(layout_, x, m, ldx, k_, ldb, true);
        ldx = ldb;
    }
    spread(input, m, ldx, y, static_cast<std::size_t>(outputs()), e);
}

void PackedWeight::spread(const void* x, int m, std::size_t ldx, float* y, std::size_t ldy, const Epilogue& e) const
{
    // With few panels a thread (a 1024-column product has 32), the threads that finish their
    // last panel first wait up to a panel's time for the slowest: then each panel's rows are
    // split in parts too, and the pieces claimed one by one. A part's rows are a whole number
    // of the kernel's row blocks (AMX's tiles take 32).
    const std::size_t panels = panelCount();
    const std::size_t threads = kernels::threads();
    const int rowBlock = layout_ == PackedLayout::bf16Amx ? 32 : 8;
    std::size_t parts = 1;
    if (panels < 8 * threads)
        parts = std::min((8 * threads + panels - 1) / panels, static_cast<std::size_t>(std::max(1, m / rowBlock)));
    if (parts <= 1) {
        kernels::parallelShrinking(panels, [&](std::size_t begin, std::size_t end) {
            multiplyPanels(begin, end, x, m, ldx, y, ldy, e);
        });
        return;
    }
    const int rowsPerPart = static_cast<int>((static_cast<std::size_t>(m) + parts - 1) / parts + rowBlock - 1) / rowBlock * rowBlock;
    const std::size_t xBytes = isBf16(layout_) ? 2 : 4;
    kernels::parallelEach(panels * parts, [&](std::size_t item) {
        const std::size_t panel = item / parts;
        const int r0 = static_cast<int>(item % parts) * rowsPerPart, rows = std::min(m - r0, rowsPerPart);
        if (rows <= 0)
            return;
        Epilogue part = e;
        float* yPart = y ? y + static_cast<std::size_t>(r0) * ldy : nullptr;
        if (e.bf16)
            part.bf16 = e.bf16 + static_cast<std::size_t>(r0) * ldy;
        const void* xPart = static_cast<const char*>(x) + static_cast<std::size_t>(r0) * ldx * xBytes;
        multiplyPanels(panel, panel + 1, xPart, rows, ldx, yPart, ldy, part);
    });
}

void PackedWeight::multiplyHere(const float* x, int m, std::size_t ldx, float* y, std::size_t ldy,
                                const Epilogue& e) const
{
    if (m <= 0)
        return;
    if (isBf16(layout_)) {
        std::size_t ldb = 0;
        const std::uint16_t* xb = toBf16Rows(layout_, x, m, ldx, k_, ldb, false);
        multiplyPanels(0, panelCount(), xb, m, ldb, y, ldy, e);
        return;
    }
    multiplyPanels(0, panelCount(), x, m, ldx, y, ldy, e);
}

bool PackedWeight::takesBf16() const { return !empty() && layout_ == PackedLayout::bf16Avx512 && k_ % 2 == 0; }

namespace {

void checkBf16Input(PackedLayout layout)
{
    if (layout != PackedLayout::bf16Avx512)
        throw std::logic_error("BF16 rows are multiplied by the AVX512-BF16 kernel only");
}

} // namespace

void PackedWeight::multiply(const std::uint16_t* x, int m, std::size_t ldx, float* y, std::size_t ldy,
                            const Epilogue& e) const
{
    checkBf16Input(layout_);
    if (m > 0)
        spread(x, m, ldx, y, ldy, e);
}

void PackedWeight::multiplyHere(const std::uint16_t* x, int m, std::size_t ldx, float* y, std::size_t ldy,
                                const Epilogue& e) const
{
    checkBf16Input(layout_);
    if (m > 0)
        multiplyPanels(0, panelCount(), x, m, ldx, y, ldy, e);
}

void PackedWeight::multiplyPartHere(const float* x, int m, std::size_t ldx, float* y, std::size_t ldy,
                                    const Epilogue& e, const ProductPart& part) const
{
    if (isBf16(layout_))
        throw std::logic_error("a BF16 kernel's part takes BF16 rows");
    if (m > 0)
        multiplyPanels(part.panelBegin, part.panelEnd, x, m, ldx, y, ldy, e, part.depthBegin, part.depthEnd);
}

void PackedWeight::multiplyPartHere(const std::uint16_t* x, int m, std::size_t ldx, float* y, std::size_t ldy,
                                    const Epilogue& e, const ProductPart& part) const
{
    checkBf16Input(layout_);
    if (m > 0)
        multiplyPanels(part.panelBegin, part.panelEnd, x, m, ldx, y, ldy, e, part.depthBegin, part.depthEnd);
}

void PackedWeight::multiplyAll(std::span<const Job> jobs)
{
    // A job whose rows must be converted first converts them into the calling thread's one
    // buffer, so such jobs run one by one.
    bool together = true;
    for (const Job& job : jobs)
        together = together && (job.xBf16 ? job.weight->layout_ == PackedLayout::bf16Avx512 : !isBf16(job.weight->layout_));
    if (!together) {
        for (const Job& job : jobs) {
            if (job.xBf16)
                job.weight->multiply(job.xBf16, job.m, job.ldx, job.y, job.ldy, job.epilogue);
            else if (job.ldx == static_cast<std::size_t>(job.weight->k_) && job.ldy == static_cast<std::size_t>(job.weight->outputs()))
                job.weight->multiply(job.x, job.m, job.y, job.epilogue);
            else
                kernels::parallel(static_cast<std::size_t>(job.m), 16, [&](std::size_t begin, std::size_t end) {
                    job.weight->multiplyHere(job.x + begin * job.ldx, static_cast<int>(end - begin), job.ldx,
                                             job.y + begin * job.ldy, job.ldy, job.epilogue);
                });
        }
        return;
    }
    std::vector<std::size_t> firstPanel(jobs.size() + 1, 0);
    for (std::size_t i = 0; i < jobs.size(); ++i)
        firstPanel[i + 1] = firstPanel[i] + (jobs[i].m > 0 ? jobs[i].weight->panelCount() : 0);
    kernels::parallelShrinking(firstPanel.back(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = 0; i < jobs.size() && begin < end; ++i) {
            if (begin >= firstPanel[i + 1])
                continue;
            const Job& job = jobs[i];
            const std::size_t stop = std::min(end, firstPanel[i + 1]);
            const void* x = job.xBf16 ? static_cast<const void*>(job.xBf16) : static_cast<const void*>(job.x);
            job.weight->multiplyPanels(begin - firstPanel[i], stop - firstPanel[i], x, job.m, job.ldx, job.y, job.ldy,
                                       job.epilogue);
            begin = stop;
        }
    });
}

} // namespace korvel::speech
