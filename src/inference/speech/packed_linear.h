#pragma once

// A linear layer's weight repacked once at load time for a matrix kernel of our own: the
// encoder multiplies ~125 activation rows per 10 s of audio by every weight, so a BLAS call
// spends much of its time repacking the weight on each call. Packed here, each weight streams
// from memory exactly once per product. Where the CPU runs none of the kernels (no AVX2+FMA),
// the linear layers stay on BLAS.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace korvel::speech {

// How a packed weight is laid out, which is also which kernel multiplies by it. Part of a
// stored weight's identity: a block packed for one layout means nothing to another.
enum class PackedLayout : std::uint8_t {
    fp32Avx512, // panels of 32 columns, [k][32] floats
    bf16Avx512, // panels of 32 columns, [k/2][32][2] bfloat16 pairs (vdpbf16ps), FP32 sums
    fp32Avx2,   // panels of 16 columns, [k][16] floats
    bf16Amx,    // as bf16Avx512 with k rounded up to 32, for AMX tiles (16 pairs deep)
};
// "fp32-avx512-p32", "bf16-avx512-p32", "fp32-avx2-p16", "bf16-amx-p32k32"
const char* layoutName(PackedLayout layout);
bool cpuRuns(PackedLayout layout);
// The FP32 layout of the same instruction set, for the products kept in FP32.
PackedLayout fp32Counterpart(PackedLayout layout);

// The best FP32 layout this CPU runs (AVX-512, else AVX2+FMA), or the one KORVEL_SPEECH_ISA
// names ("avx512", "avx2"; "blas": none) where the CPU runs it. Empty: BLAS for everything.
std::optional<PackedLayout> exactLayout();
// The same, but BF16 where the CPU has it: AMX tiles, else AVX512-BF16 (KORVEL_SPEECH_ISA=amx
// or bf16 forces one, and the FP32 names above forbid both).
std::optional<PackedLayout> fastestLayout();

// What follows the product, applied while the sums are still in registers.
struct Epilogue {
    enum class Activation : std::uint8_t { none, relu, silu };
    const float* bias = nullptr; // [n] (for a gated weight, in the original column order)
    Activation activation = Activation::none;
    // y = y + scale * (x W^T + bias): the product added to what y holds (a residual). Not
    // combined with an activation.
    bool accumulate = false;
    float scale = 1.0f;
    // Where set, the outputs go here as BF16 rows (ldy values apart) instead of into y: the
    // input of a BF16 product that takes it as it is, with no conversion pass between. Not
    // combined with `accumulate`.
    std::uint16_t* bf16 = nullptr;
};

// A part of a product: output panels [panelBegin, panelEnd) over depths [depthBegin, depthEnd)
// (even for a BF16 layout). x and y stay whole rows: a panel's outputs land where they would
// in the whole product, and the depths read are those of x's row. One head of attention is
// such a part of keys or values packed once for every head.
struct ProductPart {
    std::size_t panelBegin = 0, panelEnd = 0;
    int depthBegin = 0, depthEnd = 0;
};

class PackedWeight {
public:
    static bool supported() { return exactLayout().has_value(); } // this CPU runs an own kernel

    // w is [n, k] row-major (out x in), rows ldw apart (0: k). `gated`: the product is followed
    // by a GLU over its halves, so the output has n / 2 columns, y[c] = a[c] * sigmoid(a[c + n/2]);
    // each panel then holds matching columns of both halves.
    static PackedWeight pack(const float* w, int n, int k, std::size_t ldw = 0,
                             std::optional<PackedLayout> layout = std::nullopt, bool gated = false);
    // b is [k, n] row-major (in x out), rows ldb apart (0: n): the right factor of x * b.
    static PackedWeight packColumns(const float* b, int k, int n, std::size_t ldb = 0,
                                    std::optional<PackedLayout> layout = std::nullopt);

    bool empty() const { return block() == nullptr; }
    int n() const { return n_; }           // the product's columns (before a GLU)
    int k() const { return k_; }
    int outputs() const { return gated_ ? n_ / 2 : n_; }
    bool gated() const { return gated_; }
    PackedLayout layout() const { return layout_; }
    // The layout's name, "+glu" for a gated weight: what a stored copy must match.
    const char* layoutName() const;
    std::size_t storageBytes() const; // the one contiguous block the values live in
    // That block, so that a cache file can keep it between launches (empty when nothing is packed).
    std::span<const std::byte> storage() const { return {block(), storageBytes()}; }
    // A weight over a block that storage() gave before (e.g. mapped from a file), kept alive by
    // owner; empty when the block's size or 64-byte alignment does not fit the shape and
    // layout, or this CPU does not run the layout.
    static PackedWeight adopt(std::span<const std::byte> block, int n, int k, PackedLayout layout, bool gated,
                              std::shared_ptr<const void> owner);

    // A weight of this shape whose panels are filled later (fillRows, fillColumns), by several
    // threads at once if need be: the attention's keys and values, refilled for every layer.
    static PackedWeight unfilled(int n, int k, PackedLayout layout);
    std::size_t panels() const { return panelCount(); }
    int panelOutputs() const { return gated_ ? panelWidth() / 2 : panelWidth(); } // output columns a panel holds
    // Panels [begin, end) from w [n, k] (rows ldw apart) as pack() fills them, or from b [k, n]
    // as packColumns() does; from FP32 values, or from BF16 ones for a BF16 layout.
    void fillRows(std::size_t begin, std::size_t end, const float* w, std::size_t ldw);
    void fillRows(std::size_t begin, std::size_t end, const std::uint16_t* w, std::size_t ldw);
    void fillColumns(std::size_t begin, std::size_t end, const float* b, std::size_t ldb);
    void fillColumns(std::size_t begin, std::size_t end, const std::uint16_t* b, std::size_t ldb);

    // Whether this weight's kernel multiplies BF16 rows as they are (the AVX512-BF16 one, an
    // even depth): their producer can then write them so (Epilogue::bf16).
    bool takesBf16() const;

    // y[m, outputs] = epilogue(x[m, k] * W^T), split over the compute pool.
    void multiply(const float* x, int m, float* y, const Epilogue& epilogue) const;
    void multiply(const float* x, int m, float* y, const float* bias) const { multiply(x, m, y, Epilogue{bias}); }
    // The same with row strides, on the calling thread only (for work already split up).
    void multiplyHere(const float* x, int m, std::size_t ldx, float* y, std::size_t ldy, const Epilogue& epilogue) const;
    void multiplyHere(const float* x, int m, std::size_t ldx, float* y, std::size_t ldy, const float* bias) const
    {
        multiplyHere(x, m, ldx, y, ldy, Epilogue{bias});
    }

    // The same for x already BF16 rows (ldx values apart; k values, and a zero after them for
    // an odd k) and a BF16 layout other than AMX's.
    void multiply(const std::uint16_t* x, int m, std::size_t ldx, float* y, std::size_t ldy,
                  const Epilogue& epilogue) const;
    void multiplyHere(const std::uint16_t* x, int m, std::size_t ldx, float* y, std::size_t ldy,
                      const Epilogue& epilogue) const;
    // A part of the product on the calling thread (not for AMX's layout).
    void multiplyPartHere(const float* x, int m, std::size_t ldx, float* y, std::size_t ldy, const Epilogue& epilogue,
                          const ProductPart& part) const;
    void multiplyPartHere(const std::uint16_t* x, int m, std::size_t ldx, float* y, std::size_t ldy,
                          const Epilogue& epilogue, const ProductPart& part) const;

    // Several products in one dispatch over the pool: their panels are shared out together,
    // so no thread waits at the end of one for the next to start.
    struct Job {
        const PackedWeight* weight = nullptr;
        const float* x = nullptr;          // FP32 rows,
        const std::uint16_t* xBf16 = nullptr; // or BF16 ones where the weight takes them
        std::size_t ldx = 0;
        int m = 0;
        float* y = nullptr;
        std::size_t ldy = 0;
        Epilogue epilogue;
    };
    static void multiplyAll(std::span<const Job> jobs);

private:
    struct Free {
        void operator()(void* p) const;
    };
    void allocate();
    // x is FP32 rows, or BF16 ones for a BF16 layout; depths in values.
    void multiplyPanels(std::size_t begin, std::size_t end, const void* x, int m, std::size_t ldx, float* y,
                        std::size_t ldy, const Epilogue& epilogue, int depthBegin, int depthEnd) const;
    void multiplyPanels(std::size_t begin, std::size_t end, const void* x, int m, std::size_t ldx, float* y,
                        std::size_t ldy, const Epilogue& epilogue) const
    {
        multiplyPanels(begin, end, x, m, ldx, y, ldy, epilogue, 0, k_);
    }
    // Over the pool, in panels or, where there are few, in parts of panels.
    void spread(const void* x, int m, std::size_t ldx, float* y, std::size_t ldy, const Epilogue& epilogue) const;
    int panelWidth() const;
    std::size_t panelCount() const;
    int n_ = 0, k_ = 0;
    PackedLayout layout_ = PackedLayout::fp32Avx512;
    bool gated_ = false;
    // One 64-byte aligned block of panels, the last one zero-padded; left uninitialised until
    // packed, since a model's worth of weights is gigabytes.
    std::unique_ptr<std::byte[], Free> data_;
    // Or a block stored elsewhere (adopted) and what keeps it alive.
    const std::byte* adopted_ = nullptr;
    std::shared_ptr<const void> owner_;
    const std::byte* block() const { return data_ ? data_.get() : adopted_; }
};

} // namespace korvel::speech
