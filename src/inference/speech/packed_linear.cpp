#include "inference/speech/packed_linear.h"

#include "inference/speech/kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace korvel::speech {

bool PackedWeight::supported()
{
    static const bool yes = __builtin_cpu_supports("avx512f");
    return yes;
}

std::unique_ptr<float[]> PackedWeight::allocate(int n, int k)
{
    const std::size_t panels = static_cast<std::size_t>((n + panel - 1) / panel);
    std::unique_ptr<float[]> data(new float[std::max<std::size_t>(1, panels * k * panel)]);
    // Only the last panel's padding columns need zeros; everything else is written.
    const int used = n - static_cast<int>(panels - 1) * panel;
    if (panels > 0 && used < panel) {
        float* last = data.get() + (panels - 1) * k * panel;
        for (int kk = 0; kk < k; ++kk)
            std::memset(last + static_cast<std::size_t>(kk) * panel + used, 0, sizeof(float) * (panel - used));
    }
    return data;
}

PackedWeight PackedWeight::pack(const float* w, int n, int k, std::size_t ldw)
{
    if (ldw == 0)
        ldw = static_cast<std::size_t>(k);
    PackedWeight p;
    p.n_ = n;
    p.k_ = k;
    const int panels = (n + panel - 1) / panel;
    p.data_ = allocate(n, k);
    float* out = p.data_.get();
    const auto body = [&](std::size_t begin, std::size_t end) {
        constexpr int block = 16; // a 16 x 32 tile of the panel stays in L1 while 32 rows fill it
        for (std::size_t q = begin; q < end; ++q) {
            float* dst = out + q * static_cast<std::size_t>(k) * panel;
            const int cols = std::min(panel, n - static_cast<int>(q) * panel);
            for (int k0 = 0; k0 < k; k0 += block) {
                const int k1 = std::min(k, k0 + block);
                for (int j = 0; j < cols; ++j) {
                    const float* src = w + (q * panel + j) * ldw;
                    for (int kk = k0; kk < k1; ++kk)
                        dst[static_cast<std::size_t>(kk) * panel + j] = src[kk];
                }
            }
        }
    };
    // Small matrices (attention, per head) are packed by the thread that uses them.
    if (static_cast<std::size_t>(n) * k >= (1u << 16))
        kernels::parallel(static_cast<std::size_t>(panels), 1, body);
    else
        body(0, static_cast<std::size_t>(panels));
    return p;
}

PackedWeight PackedWeight::packColumns(const float* b, int k, int n, std::size_t ldb)
{
    if (ldb == 0)
        ldb = static_cast<std::size_t>(n);
    PackedWeight p;
    p.n_ = n;
    p.k_ = k;
    const int panels = (n + panel - 1) / panel;
    p.data_ = allocate(n, k);
    for (int q = 0; q < panels; ++q) {
        float* dst = p.data_.get() + static_cast<std::size_t>(q) * k * panel;
        const int cols = std::min(panel, n - q * panel);
        for (int kk = 0; kk < k; ++kk)
            std::memcpy(dst + static_cast<std::size_t>(kk) * panel, b + kk * ldb + q * panel, sizeof(float) * cols);
    }
    return p;
}

std::size_t PackedWeight::storageBytes(int n, int k)
{
    if (n <= 0 || k <= 0)
        return 0;
    return static_cast<std::size_t>((n + panel - 1) / panel) * static_cast<std::size_t>(k) * panel * sizeof(float);
}

std::span<const std::byte> PackedWeight::storage() const
{
    if (empty())
        return {};
    return {reinterpret_cast<const std::byte*>(panels()), storageBytes(n_, k_)};
}

PackedWeight PackedWeight::adopt(std::span<const std::byte> block, int n, int k, std::shared_ptr<const void> owner)
{
    PackedWeight p;
    const std::size_t bytes = storageBytes(n, k);
    if (bytes == 0 || block.size() != bytes || reinterpret_cast<std::uintptr_t>(block.data()) % alignof(float) != 0)
        return p;
    p.n_ = n;
    p.k_ = k;
    p.adopted_ = reinterpret_cast<const float*>(block.data());
    p.owner_ = std::move(owner);
    return p;
}

namespace {

constexpr int kBlock = 256; // rows of a panel kept in L1 while a block of activation rows runs

// R activation rows times one 32-column panel, over k in [k0, k1). The accumulators live in
// y (first block: bias or zero), so blocks of k simply add up.
template <int R>
__attribute__((target("avx512f"))) inline void microKernel(const float* x, std::size_t ldx, const float* panel,
                                                           int k0, int k1, float* y, std::size_t ldy,
                                                           __mmask16 m0, __mmask16 m1)
{
    __m512 acc0[R], acc1[R];
    for (int r = 0; r < R; ++r) {
        acc0[r] = _mm512_maskz_loadu_ps(m0, y + r * ldy);
        acc1[r] = _mm512_maskz_loadu_ps(m1, y + r * ldy + 16);
    }
    for (int kk = k0; kk < k1; ++kk) {
        const __m512 w0 = _mm512_loadu_ps(panel + static_cast<std::size_t>(kk) * PackedWeight::panel);
        const __m512 w1 = _mm512_loadu_ps(panel + static_cast<std::size_t>(kk) * PackedWeight::panel + 16);
        for (int r = 0; r < R; ++r) {
            const __m512 xv = _mm512_set1_ps(x[r * ldx + kk]);
            acc0[r] = _mm512_fmadd_ps(xv, w0, acc0[r]);
            acc1[r] = _mm512_fmadd_ps(xv, w1, acc1[r]);
        }
    }
    for (int r = 0; r < R; ++r) {
        _mm512_mask_storeu_ps(y + r * ldy, m0, acc0[r]);
        _mm512_mask_storeu_ps(y + r * ldy + 16, m1, acc1[r]);
    }
}

using Kernel = void (*)(const float*, std::size_t, const float*, int, int, float*, std::size_t, __mmask16, __mmask16);
constexpr int maxRows = 8;
constexpr Kernel kernelsByRows[maxRows + 1] = {nullptr,         microKernel<1>, microKernel<2>, microKernel<3>,
                                               microKernel<4>, microKernel<5>, microKernel<6>, microKernel<7>,
                                               microKernel<8>};

} // namespace

void PackedWeight::multiplyPanels(std::size_t begin, std::size_t end, const float* x, int m, std::size_t ldx, float* y,
                                  std::size_t ldy, const float* bias) const
{
    const int n = n_, k = k_;
    for (std::size_t q = begin; q < end; ++q) {
        const int col = static_cast<int>(q) * panel;
        const int cols = std::min(panel, n - col);
        const __mmask16 m0 = cols >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << cols) - 1);
        const __mmask16 m1 = cols >= 32 ? 0xFFFF : cols <= 16 ? 0 : static_cast<__mmask16>((1u << (cols - 16)) - 1);
        for (int r = 0; r < m; ++r) {
            float* yr = y + static_cast<std::size_t>(r) * ldy + col;
            if (bias)
                std::memcpy(yr, bias + col, sizeof(float) * cols);
            else
                std::memset(yr, 0, sizeof(float) * cols);
        }
        const float* pq = panels() + q * static_cast<std::size_t>(k) * panel;
        for (int k0 = 0; k0 < k; k0 += kBlock) {
            const int k1 = std::min(k, k0 + kBlock);
            for (int r = 0; r < m; r += maxRows) {
                const int rows = std::min(maxRows, m - r);
                kernelsByRows[rows](x + static_cast<std::size_t>(r) * ldx, ldx, pq, k0, k1,
                                    y + static_cast<std::size_t>(r) * ldy + col, ldy, m0, m1);
            }
        }
    }
}

void PackedWeight::multiply(const float* x, int m, float* y, const float* bias) const
{
    const std::size_t panels = static_cast<std::size_t>((n_ + panel - 1) / panel);
    kernels::parallel(panels, 1, [&](std::size_t begin, std::size_t end) {
        multiplyPanels(begin, end, x, m, static_cast<std::size_t>(k_), y, static_cast<std::size_t>(n_), bias);
    });
}

void PackedWeight::multiplyHere(const float* x, int m, std::size_t ldx, float* y, std::size_t ldy,
                                const float* bias) const
{
    multiplyPanels(0, static_cast<std::size_t>((n_ + panel - 1) / panel), x, m, ldx, y, ldy, bias);
}

} // namespace korvel::speech
