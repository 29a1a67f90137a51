/*
 * Multiplies 4-bit affine-quantised weight matrices by activations on one kernel path, detected
 * once from the CPU or forced through KORVEL_TEXT_ISA, and changeable with setKernelPath. The
 * caller first quantizes the activations, which fixes a byte layout for the current path and token
 * count. multiply, multiplyRows or multiplyColumns then check that layout, pick a kernel per
 * matrix and split rows into jobs over the pool. packRowBlocks rewrites a plain matrix into the
 * row-blocked layout. On the exact path nothing is quantised: rows are dequantised and summed in
 * double against the source floats, which must outlive the multiply.
 */
#include "inference/text/quant.h"

#include "inference/tensor/safetensors.h"
#include "inference/tensor/thread_pool.h"
#include "inference/text/quant_kernels.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace korvel::text {

namespace {

// A bfloat16 is the top half of a float32, so shifting it up 16 bits and copying the bits gives
// the value exactly; memcpy keeps clear of aliasing rules.
inline float bf16(std::uint16_t bits)
{
    const std::uint32_t u = std::uint32_t(bits) << 16;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// Reads the index-th scale of a packed array by byte offset, so the base needs no alignment for
// the type; f16 goes through the tensor library's half conversion.
template <ScaleType ST>
inline float scaleAt(const void* base, std::size_t index)
{
    if constexpr (ST == ScaleType::f32) {
        float f;
        std::memcpy(&f, static_cast<const std::uint8_t*>(base) + index * 4, 4);
        return f;
    } else {
        std::uint16_t bits;
        std::memcpy(&bits, static_cast<const std::uint8_t*>(base) + index * 2, 2);
        if constexpr (ST == ScaleType::bf16)
            return bf16(bits);
        else
            return tensor::halfToFloat(bits);
    }
}

// Runtime dispatch to scaleAt; an enum value outside the three cases reads as 0.
float scaleValue(ScaleType type, const void* base, std::size_t index)
{
    switch (type) {
    case ScaleType::bf16: return scaleAt<ScaleType::bf16>(base, index);
    case ScaleType::f16: return scaleAt<ScaleType::f16>(base, index);
    case ScaleType::f32: return scaleAt<ScaleType::f32>(base, index);
    }
    return 0;
}

// True only when every listed feature is present, so a CPU with AVX-512F but without VNNI or BW
// does not qualify.
bool supports512()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("f16c") && __builtin_cpu_supports("fma");
}

// A forced name is honoured only where the CPU supports it; an unknown or unsupported name falls
// through to detection, and amx cannot be forced here.
KernelPath detectPath()
{
    if (const char* forced = std::getenv("KORVEL_TEXT_ISA")) {
        const std::string name = forced;
        if (name == "exact")
            return KernelPath::exact;
        if (name == "avx2" && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
            return KernelPath::avx2;
        if (name == "vnni" && __builtin_cpu_supports("avxvnni"))
            return KernelPath::vnni;
        if (name == "vnni512" && supports512())
            return KernelPath::vnni512;
    }
    __builtin_cpu_init();
    // Preference runs amx, vnni512, vnni, avx2; a CPU lacking any of AVX2, FMA or F16C gets the
    // float reference.
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma") || !__builtin_cpu_supports("f16c"))
        return KernelPath::exact;
    if (supports512())
        return detail::amxUsable() ? KernelPath::amx : KernelPath::vnni512;
    if (__builtin_cpu_supports("avxvnni"))
        return KernelPath::vnni;
    return KernelPath::avx2;
}

// From this many tokens the blocked GEMM beats the row kernels (a 512-bit row kernel that
// unpacked a group pair once for four tokens measured a little slower at 4 tokens).
constexpr int gemmMinTokens = 2;
// From this many tokens the AMX tiles take them (a tile holds 16), or the 512-bit GEMM.
constexpr int amxMinTokens = 16;

std::atomic<int>& pathSetting()
{
    // Detected once, on first use (function-local statics initialise once even across threads);
    // atomic so setKernelPath may change it while other threads read it.
    static std::atomic<int> path{static_cast<int>(detectPath())};
    return path;
}

// ---------------------------------------------------------------- exact path

// Columns [k0, k1) of rows [n0, n1), stored or added.
void exactRows(const QuantMatrix& m, const QuantizedActivations& x, float* y, int n0, int n1, int k0, int k1, bool add)
{
    // Dequantises each row once into a float buffer, then dots it with every token in double; y is
    // token-major, y[t * rows + n], and add accumulates instead of storing.
    std::vector<float> row(std::size_t(m.columns));
    for (int n = n0; n < n1; ++n) {
        m.dequantizeRow(n, row.data());
        for (int t = 0; t < x.tokens; ++t) {
            const float* xt = x.source + std::size_t(t) * std::size_t(m.columns);
            double acc = 0;
            for (int k = k0; k < k1; ++k)
                acc += double(row[std::size_t(k)]) * double(xt[k]);
            float& out = y[std::size_t(t) * std::size_t(m.rows) + std::size_t(n)];
            out = add ? out + float(acc) : float(acc);
        }
    }
}

void exactRows(const QuantMatrix& m, const QuantizedActivations& x, float* const* outputs, int n0, int n1)
{
    // Only outputs[0] is used, over all columns, stored rather than added.
    exactRows(m, x, outputs[0], n0, n1, 0, m.columns, false);
}

} // namespace

// Value = scale * nibble + bias, low nibble to the even column: byte 0x3A with scale 0.5 and bias
// -1 gives 4 then 0.5. A row-blocked chunk spreads a block's rows over 64-byte stripes, 4 bytes
// per row each, followed at offset 512 by the block's scales and then its biases.
void QuantMatrix::dequantizeRow(int row, float* out) const
{
    if (rowBlocks) {
        const std::size_t chunk = blockGroupBytes(), r = std::size_t(row % rowBlock);
        const std::uint8_t* block = weight + std::size_t(row / rowBlock) * std::size_t(groups()) * chunk;
        for (int g = 0; g < groups(); ++g) {
            const std::uint8_t* piece = block + std::size_t(g) * chunk;
            const float scale = scaleValue(scaleType, piece + 512, r);
            const float bias = scaleValue(scaleType, piece + 512 + rowBlock * scaleBytes(), r);
            for (int i = 0; i < groupSize / 2; ++i) {
                const std::uint8_t byte = piece[std::size_t(i / 4) * 64 + r * 4 + std::size_t(i % 4)];
                out[g * groupSize + 2 * i] = scale * float(byte & 0x0F) + bias;
                out[g * groupSize + 2 * i + 1] = scale * float(byte >> 4) + bias;
            }
        }
        return;
    }
    // The plain layout: a row's nibbles contiguous, 32 bytes a group, with scales and biases in
    // [row][group] arrays.
    const std::uint8_t* w = weight + std::size_t(row) * std::size_t(columns) / 2;
    const std::size_t sb = std::size_t(row) * std::size_t(groups());
    for (int g = 0; g < groups(); ++g) {
        const float scale = scaleValue(scaleType, scales, sb + std::size_t(g));
        const float bias = scaleValue(scaleType, biases, sb + std::size_t(g));
        for (int i = 0; i < groupSize / 2; ++i) {
            const std::uint8_t byte = w[std::size_t(g) * 32 + std::size_t(i)];
            out[g * groupSize + 2 * i] = scale * float(byte & 0x0F) + bias;
            out[g * groupSize + 2 * i + 1] = scale * float(byte >> 4) + bias;
        }
    }
}

// Repacks a plain matrix into row blocks in a mapping of its own and points m at it, nulling
// scales and biases since they now sit inside each chunk; the returned owner unmaps it, so it must
// outlive every use of m. An already blocked matrix gets an empty owner and is left as it is.
std::shared_ptr<const void> packRowBlocks(QuantMatrix& m, tensor::ComputePool& pool)
{
    if (m.rowBlocks)
        return {};
    const std::size_t G = std::size_t(m.groups()), sb = m.scaleBytes(), chunk = m.blockGroupBytes();
    const std::size_t blocks = std::size_t(m.rows + QuantMatrix::rowBlock - 1) / QuantMatrix::rowBlock;
    // Pages of their own: freed, they go back to the system at once (the heap would keep the
    // holes the load's temporaries leave between long-lived blocks), and large pages where the
    // system gives them, since decoding streams every byte once a token.
    const std::size_t bytes = std::max<std::size_t>(blocks * G * chunk, 64);
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    // Rounded up to whole pages, the length the deleter unmaps; the 64-byte floor above keeps an
    // empty matrix from asking for a zero-length mapping, which mmap refuses.
    const std::size_t mapped = (bytes + page - 1) / page * page;
    void* memory = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    ::madvise(memory, mapped, MADV_HUGEPAGE);
#endif
    auto* packed = static_cast<std::uint8_t*>(memory);
    std::shared_ptr<const void> owner(packed, [mapped](const void* p) { ::munmap(const_cast<void*>(p), mapped); });
    // The original pointers are read from this copy, since m is repointed only after packing.
    const QuantMatrix source = m;
    // One block per task: each block writes only its own chunks, so tasks never overlap.
    pool.parallelFor(blocks, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t b = begin; b < end; ++b)
            for (std::size_t g = 0; g < G; ++g) {
                std::uint8_t* piece = packed + (b * G + g) * chunk;
                // Zeroed first: in a last block with fewer rows than rowBlock, the absent rows
                // keep zero nibbles, scales and biases.
                std::memset(piece, 0, chunk);
                for (std::size_t r = 0; r < std::size_t(QuantMatrix::rowBlock); ++r) {
                    const std::size_t n = b * QuantMatrix::rowBlock + r;
                    if (n >= std::size_t(source.rows))
                        break;
                    const std::uint8_t* row = source.weight + n * std::size_t(source.columns) / 2 + g * 32;
                    // Bytes 4j..4j+3 of the row's group go to stripe j at the row's 4-byte slot,
                    // the inverse of dequantizeRow's indexing.
                    for (std::size_t j = 0; j < 8; ++j)
                        std::memcpy(piece + j * 64 + r * 4, row + j * 4, 4);
                    // Scales of the block's rows sit from offset 512, biases rowBlock entries
                    // after them.
                    std::memcpy(piece + 512 + r * sb, static_cast<const std::uint8_t*>(source.scales) + (n * G + g) * sb, sb);
                    std::memcpy(piece + 512 + (QuantMatrix::rowBlock + r) * sb,
                                static_cast<const std::uint8_t*>(source.biases) + (n * G + g) * sb, sb);
                }
            }
    });
    m.weight = packed;
    m.scales = nullptr;
    m.biases = nullptr;
    m.rowBlocks = true;
    return owner;
}

KernelPath activeKernelPath() { return static_cast<KernelPath>(pathSetting().load()); }

// Steps a request down to what the CPU has, amx to vnni512 to vnni to avx2: asking for amx on an
// AVX-VNNI-only CPU ends at vnni. Every request becomes exact when detection gives exact.
// Activations prepared before a change may no longer match, and multiply then throws logic_error.
void setKernelPath(KernelPath path)
{
    if (path != KernelPath::exact && detectPath() == KernelPath::exact)
        path = KernelPath::exact;
    if (path == KernelPath::amx && !(supports512() && detail::amxUsable()))
        path = KernelPath::vnni512;
    if (path == KernelPath::vnni512 && !supports512())
        path = KernelPath::vnni;
    if (path == KernelPath::vnni && !__builtin_cpu_supports("avxvnni"))
        path = KernelPath::avx2;
    pathSetting().store(static_cast<int>(path));
}

const char* kernelPathName(KernelPath path)
{
    switch (path) {
    case KernelPath::exact: return "exact";
    case KernelPath::avx2: return "avx2";
    case KernelPath::vnni: return "avx-vnni";
    case KernelPath::vnni512: return "avx512-vnni";
    case KernelPath::amx: return "amx";
    }
    return "?";
}

// prepare records the source and layout; on the exact path nothing is quantised, since the exact
// kernels read x itself.
void QuantizedActivations::quantize(const float* x, int tokenCount, int columnCount)
{
    prepare(x, tokenCount, columnCount);
    if (activeKernelPath() != KernelPath::exact)
        quantizeTokens(x, 0, tokenCount, 0, columnCount / groupSize);
}

void QuantizedActivations::quantizeGroups(int g0, int g1) { quantizeGroups(g0, g1, 0, tokens); }

// Quantises a range later, from the source prepare recorded, which must still be valid; the range
// is checked even on the exact path, where nothing else happens.
void QuantizedActivations::quantizeGroups(int g0, int g1, int t0, int t1)
{
    if (g0 < 0 || g1 > columns / groupSize || g0 > g1 || t0 < 0 || t1 > tokens || t0 > t1)
        throw std::invalid_argument("the groups to quantise lie outside the activations");
    if (activeKernelPath() != KernelPath::exact)
        quantizeTokens(source, t0, t1, g0, g1);
}

void QuantizedActivations::quantize(const float* x, int tokenCount, int columnCount, tensor::ComputePool& pool)
{
    prepare(x, tokenCount, columnCount);
    if (activeKernelPath() == KernelPath::exact)
        return;
    const int G = columnCount / groupSize;
    // Fewer than 4 tokens or a single thread run inline; otherwise tokens are split over the pool,
    // each token writing only its own slots.
    if (tokenCount < 4 || pool.threads() < 2) {
        quantizeTokens(x, 0, tokenCount, 0, G);
        return;
    }
    pool.parallelFor(std::size_t(tokenCount), 2, [&](std::size_t begin, std::size_t end) {
        quantizeTokens(x, int(begin), int(end), 0, G);
    });
}

// Fixes the layout flags from the path and token count: AMX with amxMinTokens or more tokens
// stores them in blocks of 16 per group; otherwise the 512-bit paths pair groups; above
// smallBatchTokens tokens, outside tiles, groups come first.
void QuantizedActivations::prepare(const float* x, int tokenCount, int columnCount)
{
    if (columnCount % groupSize != 0)
        throw std::invalid_argument("activation width is not a multiple of the group size");
    tokens = tokenCount;
    columns = columnCount;
    source = x;
    if (activeKernelPath() == KernelPath::exact)
        return;
    const int G = columnCount / groupSize;
    const KernelPath path = activeKernelPath();
    const bool tiles = path == KernelPath::amx && tokenCount >= amxMinTokens;
    pairedGroups = !tiles && (path == KernelPath::vnni512 || path == KernelPath::amx);
    tokenBlocks = tiles;
    groupMajor = !tiles && tokenCount > detail::smallBatchTokens;
    // Pairs need an even count: G = 5 stores 6 groups.
    const std::size_t groupsStored = pairedGroups ? std::size_t(G + 1) / 2 * 2 : std::size_t(G);
    // Only an odd last group's partner and the tiles' padding are never written; every other
    // byte is.
    const std::size_t storedTokens = tiles ? std::size_t(tokenCount + 15) / 16 * 16 : std::size_t(tokenCount);
    // E.g. 20 tokens on tiles store 32; the 12 padding rows are zeroed below so they read as
    // zeros.
    values.resize(storedTokens * groupsStored * groupSize);
    for (std::size_t t = std::size_t(tokenCount); t < storedTokens; ++t)
        for (std::size_t g = 0; g < groupsStored; ++g) {
            std::int8_t* row = values.data() + ((t / 16 * groupsStored + g) * 16 + t % 16) * groupSize;
            std::fill(row, row + groupSize, std::int8_t(0));
        }
    // With an odd G the last pair has no partner: its bytes 32-63 and 96-127, the partner's even
    // and odd halves, are zeroed.
    if (pairedGroups && G % 2)
        for (int t = 0; t < tokenCount; ++t) {
            std::int8_t* pair = values.data() + (groupMajor ? (std::size_t(G - 1) * std::size_t(tokenCount) + std::size_t(2 * t)) * groupSize
                                                            : (std::size_t(t) * groupsStored + std::size_t(G - 1)) * groupSize);
            std::fill(pair + 32, pair + 64, std::int8_t(0));
            std::fill(pair + 96, pair + 128, std::int8_t(0));
        }
    // Scales and sums are indexed t * G + g whatever the value layout.
    scales.resize(std::size_t(tokenCount) * std::size_t(G));
    sums.resize(std::size_t(tokenCount) * std::size_t(G));
}

// Finds each group's two destinations (even, odd) in the chosen layout and lets quantizeGroupAvx2
// fill them and the group's scale and sum.
void QuantizedActivations::quantizeTokens(const float* x, int t0, int t1, int g0, int g1)
{
    const int G = columns / groupSize;
    const std::size_t groupsStored = pairedGroups ? std::size_t(G + 1) / 2 * 2 : std::size_t(G);
    for (int t = t0; t < t1; ++t)
        for (int g = g0; g < g1; ++g) {
            const float* in = x + std::size_t(t) * std::size_t(columns) + std::size_t(g) * groupSize;
            const std::size_t tg = std::size_t(t) * std::size_t(G) + std::size_t(g);
            std::int8_t* even;
            std::int8_t* odd;
            if (tokenBlocks) {
                // Tiles: per run of 16 tokens and per group, the 16 tokens' values lie
                // consecutively.
                even = values.data() + ((std::size_t(t / 16) * std::size_t(G) + std::size_t(g)) * 16 + std::size_t(t % 16)) * groupSize;
                odd = even + 32;
            } else if (pairedGroups) {
                // A pair holds two groups at 0/32 (even halves) and 64/96 (odd halves);
                // group-major order puts every token's pair for groups g & ~1 and g | 1 together,
                // two group slots a token.
                const std::size_t pairAt = groupMajor ? std::size_t(g & ~1) * std::size_t(tokens) + std::size_t(2 * t)
                                                      : std::size_t(t) * groupsStored + std::size_t(g & ~1);
                std::int8_t* pair = values.data() + pairAt * groupSize;
                even = pair + (g & 1) * 32;
                odd = pair + 64 + (g & 1) * 32;
            } else if (groupMajor) {
                even = values.data() + (std::size_t(g) * std::size_t(tokens) + std::size_t(t)) * groupSize;
                odd = even + 32;
            } else {
                even = values.data() + tg * groupSize;
                odd = even + 32;
            }
            detail::quantizeGroupAvx2(in, even, odd, scales[tg], sums[tg]);
        }
}

namespace {

using Kernel = void (*)(const QuantMatrix&, const QuantizedActivations&, float*, int, int);

// Recomputes prepare's tile and pairing choices for the current path; a mismatch means the
// activations were prepared on another path, and is refused.
void checkLayout(KernelPath path, const QuantizedActivations& x)
{
    const bool tiles = path == KernelPath::amx && x.tokens >= amxMinTokens;
    const bool wide = path == KernelPath::vnni512 || (path == KernelPath::amx && !tiles);
    if (x.pairedGroups != wide || x.tokenBlocks != tiles)
        throw std::logic_error("the activations were prepared for another kernel");
}

// A few tokens on a row-blocked matrix go through the small-batch kernels, which stream the
// weights once for all of them; more through the GEMM, which unpacks each block of weights once
// for a whole chunk of tokens. A plain matrix (the layout the files hold) takes the row kernels
// for one token and the GEMM with gathers for several.
Kernel kernelFor(KernelPath path, const QuantMatrix& m, const QuantizedActivations& x)
{
    // E.g. a plain matrix with 1 token on avx2 takes intRowsAvx2, with 2 tokens gemmAvx2; a plain
    // matrix with 20 tokens on amx takes gemmAmx. AMX below amxMinTokens uses the 512-bit kernels.
    const bool tiles = path == KernelPath::amx && x.tokens >= amxMinTokens;
    const bool wide = path == KernelPath::vnni512 || (path == KernelPath::amx && !tiles);
    if (m.rowBlocks && x.tokens <= detail::smallBatchTokens)
        return wide ? detail::blocksVnni512 : path == KernelPath::vnni ? detail::blocksVnni : detail::blocksAvx2;
    if (tiles)
        return detail::gemmAmx;
    if (m.rowBlocks || x.tokens >= gemmMinTokens)
        return wide ? detail::gemmVnni512 : path == KernelPath::vnni ? detail::gemmVnni : detail::gemmAvx2;
    return wide ? detail::intRowsVnni512 : path == KernelPath::vnni ? detail::intRowsVnni : detail::intRowsAvx2;
}

void checkMatrix(const QuantMatrix& m, const QuantizedActivations& x)
{
    if (m.columns != x.columns)
        throw std::invalid_argument("matrix width does not match the activations");
    if (m.groups() > 1024)
        throw std::invalid_argument("matrix rows are wider than the kernels take");
}

} // namespace

// Splits all matrices' rows into jobs of one matrix's row range each, which write disjoint slices
// of that matrix's output, and runs them through forEachJob; layout and widths are checked before
// any job runs.
void multiply(std::span<const QuantMatrix* const> matrices, const QuantizedActivations& x,
              std::span<float* const> outputs, tensor::ComputePool& pool)
{
    struct Job {
        std::size_t matrix;
        int n0, n1;
    };
    const KernelPath path = activeKernelPath();
    // Jobs of contiguous rows, a few per thread: long enough runs for the hardware prefetcher
    // (small jobs scattered over threads measured twice as slow), enough of them to balance.
    std::size_t totalRows = 0;
    for (const QuantMatrix* m : matrices)
        totalRows += std::size_t(m->rows);
    int rowsPerJob = int(totalRows / (std::size_t(pool.threads()) * 4));
    // E.g. 8 threads over 4096 rows: 4096 / 32 = 128, a multiple of 32 within 64-512, so 128 rows
    // a job; the exact path takes 4.
    rowsPerJob = path == KernelPath::exact ? 4 : std::clamp((rowsPerJob + 31) / 32 * 32, 64, 512);
    if (path != KernelPath::exact)
        checkLayout(path, x);
    std::vector<Job> jobs;
    for (const QuantMatrix* m : matrices)
        checkMatrix(*m, x);
    if (path != KernelPath::exact && x.tokens > detail::smallBatchTokens) {
        // The GEMM is compute-bound and its jobs take about equal times per block of 32 rows:
        // four jobs a thread in whole blocks, the larger ones first, so the threads finish
        // together (jobs rounded to a fixed size left the last round a few threads short).
        constexpr int blockRows = 32;
        std::size_t blocks = 0;
        for (const QuantMatrix* m : matrices)
            blocks += std::size_t((m->rows + blockRows - 1) / blockRows);
        const std::size_t wanted = std::max<std::size_t>(1, std::size_t(pool.threads()) * 4);
        for (std::size_t i = 0; i < matrices.size(); ++i) {
            const int rows = matrices[i]->rows, own = (rows + blockRows - 1) / blockRows;
            // Each matrix's share of threads * 4 jobs by its 32-row blocks, between 1 and its
            // block count: 2 threads with 1000 and 200 rows (32 and 7 blocks) give 7 jobs and 1.
            const int count = int(std::clamp<std::size_t>((wanted * std::size_t(own) + blocks / 2) / blocks, 1, std::size_t(own)));
            int n = 0;
            for (int j = 0; j < count; ++j) {
                // The first own % count jobs are a block longer and the last is cut at the
                // matrix's end: 32 blocks in 7 jobs run 5,5,5,5,4,4,4 blocks, the last ending at
                // row 1000.
                const int size = (own / count + (j < own % count ? 1 : 0)) * blockRows;
                jobs.push_back({i, n, std::min(rows, n + size)});
                n += size;
            }
        }
        // Longest first so long jobs start early; stable so equal jobs keep row order.
        std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.n1 - a.n0 > b.n1 - b.n0; });
    } else {
        for (std::size_t i = 0; i < matrices.size(); ++i)
            for (int n = 0; n < matrices[i]->rows; n += rowsPerJob)
                jobs.push_back({i, n, std::min(matrices[i]->rows, n + rowsPerJob)});
    }
    // The kernel is chosen per job from its matrix, so plain and row-blocked matrices can share
    // one call.
    forEachJob(pool, jobs.size(), [&](std::size_t j) {
        const Job& job = jobs[j];
        const QuantMatrix& m = *matrices[job.matrix];
        float* y = outputs[job.matrix];
        if (path == KernelPath::exact)
            exactRows(m, x, &y, job.n0, job.n1);
        else
            kernelFor(path, m, x)(m, x, y, job.n0, job.n1);
    });
}

// Runs rows [n0, n1) of one matrix on the calling thread with the same kernel choice as multiply.
void multiplyRows(const QuantMatrix& matrix, const QuantizedActivations& x, float* y, int n0, int n1)
{
    checkMatrix(matrix, x);
    const KernelPath path = activeKernelPath();
    if (path == KernelPath::exact) {
        exactRows(matrix, x, &y, n0, n1);
        return;
    }
    checkLayout(path, x);
    const Kernel kernel = kernelFor(path, matrix, x);
    // The GEMMs take a row-blocked matrix from a whole block: the head of a block that starts
    // before n0 goes through a scratch copy of the output.
    constexpr int block = QuantMatrix::rowBlock;
    if (matrix.rowBlocks && x.tokens > detail::smallBatchTokens && n0 % block != 0) {
        // From the block holding n0 to its end or n1: all tokens' outputs go to a scratch as wide
        // as the matrix, only outputs n0..to of each token are copied, and the rest continues from
        // to.
        const int from = n0 / block * block, to = std::min(n1, from + block);
        std::vector<float> scratch(std::size_t(x.tokens) * std::size_t(matrix.rows));
        kernel(matrix, x, scratch.data(), from, to);
        for (int t = 0; t < x.tokens; ++t) {
            const std::size_t at = std::size_t(t) * std::size_t(matrix.rows);
            std::copy(scratch.begin() + std::ptrdiff_t(at) + n0, scratch.begin() + std::ptrdiff_t(at) + to, y + at + std::size_t(n0));
        }
        n0 = to;
    }
    if (n0 < n1)
        kernel(matrix, x, y, n0, n1);
}

// Computes the products of groups [g0, g1) for rows [n0, n1); on the exact path they are added
// into y, so slices over disjoint group ranges sum to the full product.
void multiplyColumns(const QuantMatrix& matrix, const QuantizedActivations& x, float* y, int n0, int n1, int g0, int g1)
{
    checkMatrix(matrix, x);
    if (g0 < 0 || g1 > matrix.groups() || g0 > g1 || n0 < 0 || n1 > matrix.rows)
        throw std::invalid_argument("the slice lies outside the matrix");
    const KernelPath path = activeKernelPath();
    if (path == KernelPath::exact) {
        exactRows(matrix, x, y, n0, n1, g0 * groupSize, g1 * groupSize, true);
        return;
    }
    // Off the exact path only row-blocked matrices with at most smallBatchTokens tokens have slice
    // kernels.
    if (!matrix.rowBlocks || x.tokens > detail::smallBatchTokens)
        throw std::invalid_argument("column slices take a row-blocked matrix and at most eight tokens");
    checkLayout(path, x);
    const bool wide = path == KernelPath::vnni512 || path == KernelPath::amx;
    (wide ? detail::blocksVnni512Slice : path == KernelPath::vnni ? detail::blocksVnniSlice : detail::blocksAvx2Slice)(
        matrix, x, y, n0, n1, g0, g1);
}

void multiply(const QuantMatrix& matrix, const QuantizedActivations& x, float* output, tensor::ComputePool& pool)
{
    const QuantMatrix* m = &matrix;
    multiply(std::span<const QuantMatrix* const>(&m, 1), x, std::span<float* const>(&output, 1), pool);
}

// Dynamic scheduling: min(threads, count) workers each take the next index from a shared counter
// until it passes count, so uneven jobs balance; count 0 returns without touching the pool.
void forEachJob(tensor::ComputePool& pool, std::size_t count, const std::function<void(std::size_t)>& job)
{
    if (count == 0)
        return;
    std::atomic<std::size_t> next{0};
    const std::size_t workers = std::min<std::size_t>(pool.threads(), count);
    pool.parallelFor(workers, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t w = begin; w < end; ++w)
            for (std::size_t j = next.fetch_add(1); j < count; j = next.fetch_add(1))
                job(j);
    });
}

// Every non-exact path, the 512-bit ones included, uses the AVX2 kernel; the exact path sums in
// double and rounds once.
float dot(const float* a, const float* b, int n)
{
    if (activeKernelPath() != KernelPath::exact)
        return detail::dotAvx2(a, b, n);
    double sum = 0;
    for (int i = 0; i < n; ++i)
        sum += double(a[i]) * double(b[i]);
    return float(sum);
}

// y += a * x; unlike dot, the exact loop stays in float.
void axpy(float a, const float* x, float* y, int n)
{
    if (activeKernelPath() != KernelPath::exact)
        return detail::axpyAvx2(a, x, y, n);
    for (int i = 0; i < n; ++i)
        y[i] += a * x[i];
}

} // namespace korvel::text
