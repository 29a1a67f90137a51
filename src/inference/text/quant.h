#pragma once

// Affine 4-bit matrices in the MLX layout and the kernels that multiply by them.
// A matrix W [N out, K in] is packed as N rows of K/2 bytes (element 2b in the low nibble of
// byte b, 2b+1 in the high one); every 64 consecutive inputs of a row share a scale and a bias:
// w[n][k] = scale[n][k/64] * q + bias[n][k/64]. Weights are never expanded: activations are
// quantised to 8 bits per group of 64 and multiplied with integer dot products.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace korvel::tensor {
class ComputePool;
}

namespace korvel::text {

inline constexpr int groupSize = 64;

enum class ScaleType { bf16, f16, f32 };

struct QuantMatrix {
    int rows = 0;    // N
    int columns = 0; // K
    const std::uint8_t* weight = nullptr; // N * K/2 bytes, possibly unaligned
    const void* scales = nullptr;         // N * K/64 values of scaleType
    const void* biases = nullptr;
    ScaleType scaleType = ScaleType::bf16;
    // Packed in row blocks (see packRowBlocks): weight then points at the blocks, and the
    // scales and biases are inside them.
    bool rowBlocks = false;

    int groups() const { return columns / groupSize; }
    std::size_t scaleBytes() const { return scaleType == ScaleType::f32 ? 4 : 2; }
    // Bytes of one group of a row block: 16 rows' nibbles, then their scales and biases.
    std::size_t blockGroupBytes() const { return std::size_t(rowBlock) * (groupSize / 2 + 2 * scaleBytes()); }
    static constexpr int rowBlock = 16;
    // One dequantised row, for embedding look-ups and tests.
    void dequantizeRow(int row, float* out) const;
};

// Repacks a matrix for the kernels, once at load: blocks of 16 rows, each group of a block one
// piece of [8 dwords][16 rows] of nibbles (a 64-byte line holds dword j of every row, the lanes
// of the kernels' vectors), then the 16 rows' scales and their biases. Every kernel then streams
// one sequential run of bytes with no gathers, and reads the same bytes as the plain layout
// (only a last partial block is padded, with zero weights, scales and biases). m points into
// the returned buffer afterwards; the caller keeps it alive. The pool splits the copying.
std::shared_ptr<const void> packRowBlocks(QuantMatrix& m, tensor::ComputePool& pool);

// Which kernel runs: the exact float path (slow, the reference), or integer dot products with
// AVX2, AVX-VNNI or AVX-512 VNNI, or AMX tiles for blocks of many tokens (AVX-512 VNNI for the
// rest). "auto" picks the best the processor has; KORVEL_TEXT_ISA overrides it.
enum class KernelPath { exact, avx2, vnni, vnni512, amx };
KernelPath activeKernelPath();
void setKernelPath(KernelPath path); // tests
const char* kernelPathName(KernelPath path);

// Activations of M tokens quantised for the integer kernels: per token and group a scale,
// the exact float sum of the group, and 64 int8 values split into even and odd halves.
struct QuantizedActivations {
    int tokens = 0;
    int columns = 0;
    // [tokens][groups][64] (32 even, then 32 odd), or for the 512-bit path [tokens][group
    // pairs][128] (even of both groups, then odd of both; an odd last group pairs with zeros).
    // For AMX tiles, blocks of 16 tokens [token blocks][groups][16 tokens][64], the token count
    // rounded up to a whole block, so a tile of one group is 1 KiB in one piece.
    // Inputs of more tokens than the small-batch kernels take, bound for the GEMMs, are stored
    // group-major instead: [groups][tokens][64], or [group pairs][tokens][128], so a group's
    // inputs of every token lie in one run (a token-major stride of a few KiB mapped them all
    // to a few first-level cache sets).
    std::vector<std::int8_t> values;
    bool pairedGroups = false;
    bool tokenBlocks = false;
    bool groupMajor = false;
    std::vector<float> scales;       // [tokens][groups]
    std::vector<float> sums;         // [tokens][groups]
    const float* source = nullptr;   // the float rows, for the exact path

    void quantize(const float* x, int tokens, int columns);
    // The same, with the tokens split over the pool.
    void quantize(const float* x, int tokens, int columns, tensor::ComputePool& pool);
    // The same in pieces, for steps that make their inputs a slice at a time: prepare lays the
    // storage out for x, then quantizeGroups(g0, g1) fills the groups [g0, g1) (the 64-column
    // groups from column 64 * g0) of every token, or of tokens [t0, t1), from x; slices may be
    // filled concurrently.
    void prepare(const float* x, int tokens, int columns);
    void quantizeGroups(int g0, int g1);
    void quantizeGroups(int g0, int g1, int t0, int t1);

private:
    void quantizeTokens(const float* x, int t0, int t1, int g0, int g1);
};

// y[t][n] = sum_k W[n][k] x[t][k] for several matrices that share the input, in one dispatch:
// outputs[i] is [tokens][matrices[i].rows]. The pool splits the rows.
void multiply(std::span<const QuantMatrix* const> matrices, const QuantizedActivations& x,
              std::span<float* const> outputs, tensor::ComputePool& pool);
void multiply(const QuantMatrix& matrix, const QuantizedActivations& x, float* output, tensor::ComputePool& pool);
// Rows [n0, n1) of one matrix on the calling thread, into y[t * rows + n]: for steps that
// already run inside a pool job. A row-blocked matrix is fastest split at multiples of 16.
void multiplyRows(const QuantMatrix& matrix, const QuantizedActivations& x, float* y, int n0, int n1);
// Adds to y[t * rows + n], for rows [n0, n1), the products over the column groups [g0, g1)
// alone (columns 64 * g0 .. 64 * g1): one slice of a product split by columns, whose slices'
// sums add up to the whole. A row-blocked matrix of at most eight tokens on the integer paths;
// the calling thread.
void multiplyColumns(const QuantMatrix& matrix, const QuantizedActivations& x, float* y, int n0, int n1, int g0, int g1);

// Runs job(i) for i in [0, count) on the pool's threads, each thread claiming the next job as
// it finishes one, so a thread the system preempts holds up only the job it is on.
void forEachJob(tensor::ComputePool& pool, std::size_t count, const std::function<void(std::size_t)>& job);

// Float helpers with SIMD paths.
float dot(const float* a, const float* b, int n);
void axpy(float a, const float* x, float* y, int n); // y += a x

} // namespace korvel::text
