#pragma GCC target("amx-tile,amx-int8,avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,avx2,fma,f16c")
// The GEMM on AMX tiles: a tile multiply of 16 tokens by 16 rows by one group of 64 inputs per
// instruction. The weights are unpacked exactly as for the 512-bit GEMM (the nibble vectors of a
// row vector are the 16 rows of a B tile), the activations come in blocks of 16 tokens (a group of
// a block is one A tile), and the scales are applied to the tile's int32 sums as vectors.

#include "inference/text/intrinsics.h"

#include "inference/text/quant_kernels.h"

#define KORVEL_GEMM_LANES 16
#include "inference/text/quant_gemm_body.inc"

#include <cpuid.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace korvel::text::detail {

bool amxUsable()
{
    static const bool usable = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || !(d & (1u << 24)) || !(d & (1u << 25)))
            return false;
        // Linux hands out the tile state only to processes that ask for it.
        constexpr long requestPermission = 0x1023, tileData = 18;
        return syscall(SYS_arch_prctl, requestPermission, tileData) == 0;
    }();
    return usable;
}

namespace {

using namespace gemm;

struct alignas(64) TileConfig {
    std::uint8_t palette = 1;
    std::uint8_t startRow = 0;
    std::uint8_t reserved[14] = {};
    std::uint16_t bytesPerRow[16] = {};
    std::uint8_t rows[16] = {};
};

// Tiles 0, 1 and 5, 6: the sums of two blocks of 16 tokens by the two row vectors; 2 and 7:
// the blocks' inputs of one group; 3 and 4: the two row vectors' weights of that group.
constexpr int rowVectors = 2;

template <ScaleType ST>
void amxTyped(const QuantMatrix& m, const QuantizedActivations& x, float* y, int n0, int n1)
{
    TileConfig config;
    for (int tile = 0; tile < 8; ++tile) {
        config.bytesPerRow[tile] = 64;
        config.rows[tile] = 16;
    }
    _tile_loadconfig(&config);
    constexpr int blockRows = rowVectors * lanes;
    const int G = m.groups();
    alignas(64) VI packed[2][rowVectors * 16];
    alignas(64) std::int32_t sums[2][2 * rowVectors][16][16];
    alignas(64) float facc[tokenChunk * blockRows];
    auto tileAt = [&](int token, int g) {
        return x.values.data() + (std::size_t(token / 16) * std::size_t(G) + std::size_t(g)) * 1024;
    };
    for (int nb = n0; nb < n1; nb += blockRows) {
        const int valid = std::min(blockRows, n1 - nb);
        VI offsets[rowVectors];
        rowOffsets<rowVectors>(valid, m.columns / 2, offsets);
        for (int tc = 0; tc < x.tokens; tc += tokenChunk) {
            const int tn = std::min(tokenChunk, x.tokens - tc);
            std::fill(facc, facc + std::size_t(tn) * blockRows, 0.0f);
            VF sv[2][rowVectors], bv[2][rowVectors];
            packGroup<ST, rowVectors>(m, nb, valid, offsets, 0, packed[0], sv[0], bv[0]);
            for (int g = 0; g < G; ++g) {
                const int current = g & 1;
                _tile_loadd(3, packed[current], 64);
                _tile_loadd(4, packed[current] + 16, 64);
                // The next group unpacks while the tiles multiply this one: a tile load of
                // freshly stored vectors would wait for them.
                if (g + 1 < G)
                    packGroup<ST, rowVectors>(m, nb, valid, offsets, g + 1, packed[current ^ 1], sv[current ^ 1], bv[current ^ 1]);
                // Two blocks of 16 tokens at a time on four sum tiles; their sums are scaled
                // while the tiles multiply the next two: reading a tile store back at once stalls.
                int pending = -1;
                for (int t0 = 0; t0 < tn + 32; t0 += 32) {
                    if (t0 < tn) {
                        // A last block of fewer than 16 tokens reads the padding rows the
                        // activations keep for it; their sums are dropped.
                        auto& out = sums[(t0 / 32) & 1];
                        _tile_loadd(2, tileAt(tc + t0, g), 64);
                        _tile_zero(0);
                        _tile_zero(1);
                        _tile_dpbsud(0, 2, 3);
                        _tile_dpbsud(1, 2, 4);
                        if (t0 + 16 < tn) {
                            _tile_loadd(7, tileAt(tc + t0 + 16, g), 64);
                            _tile_zero(5);
                            _tile_zero(6);
                            _tile_dpbsud(5, 7, 3);
                            _tile_dpbsud(6, 7, 4);
                        }
                        _tile_stored(0, out[0], 64);
                        _tile_stored(1, out[1], 64);
                        if (t0 + 16 < tn) {
                            _tile_stored(5, out[2], 64);
                            _tile_stored(6, out[3], 64);
                        }
                    }
                    if (pending >= 0) {
                        const int count = std::min(32, tn - pending);
                        const std::size_t tg = std::size_t(tc + pending) * std::size_t(G) + std::size_t(g);
                        auto& in = sums[(pending / 32) & 1];
                        for (int t = 0; t < count; ++t) {
                            const VF d = set1F(x.scales[tg + std::size_t(t) * std::size_t(G)]);
                            const VF s = set1F(x.sums[tg + std::size_t(t) * std::size_t(G)]);
                            for (int r = 0; r < rowVectors; ++r) {
                                float* f = facc + ((pending + t) * rowVectors + r) * lanes;
                                const VF c = toFloat(_mm512_load_si512(in[(t / 16) * 2 + r][t % 16]));
                                storeF(f, fmadd(bv[current][r], s, fmadd(c, mul(sv[current][r], d), loadF(f))));
                            }
                        }
                    }
                    pending = t0 < tn ? t0 : -1;
                }
            }
            for (int t = 0; t < tn; ++t) {
                float* out = y + std::size_t(tc + t) * std::size_t(m.rows) + std::size_t(nb);
                const float* f = facc + t * blockRows;
                std::copy(f, f + valid, out);
            }
        }
    }
    _tile_release();
}

} // namespace

void gemmAmx(const QuantMatrix& m, const QuantizedActivations& x, float* y, int n0, int n1)
{
    switch (m.scaleType) {
    case ScaleType::bf16: amxTyped<ScaleType::bf16>(m, x, y, n0, n1); break;
    case ScaleType::f16: amxTyped<ScaleType::f16>(m, x, y, n0, n1); break;
    case ScaleType::f32: amxTyped<ScaleType::f32>(m, x, y, n0, n1); break;
    }
}

} // namespace korvel::text::detail
