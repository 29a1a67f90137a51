#pragma once

// A linear layer's weight repacked once at load time for a matrix kernel of our own: the
// encoder multiplies ~125 activation rows per 10 s of audio by every weight, so a BLAS call
// spends much of its time repacking the weight on each call. Packed here, each weight streams
// from memory exactly once per product. Used only where the CPU has AVX-512; elsewhere the
// linear layers stay on BLAS.

#include <cstddef>
#include <memory>
#include <span>

namespace korvel::speech {

class PackedWeight {
public:
    static constexpr int panel = 32; // output columns per panel

    static bool supported(); // this CPU runs the kernel

    // w is [n, k] row-major (out x in), rows ldw apart (0: k).
    static PackedWeight pack(const float* w, int n, int k, std::size_t ldw = 0);
    // b is [k, n] row-major (in x out), rows ldb apart (0: n): the right factor of x * b.
    static PackedWeight packColumns(const float* b, int k, int n, std::size_t ldb = 0);

    bool empty() const { return panels() == nullptr; }
    int n() const { return n_; }
    int k() const { return k_; }

    // y[m, n] = x[m, k] * W^T (+ bias[n] when given), split over the compute pool.
    void multiply(const float* x, int m, float* y, const float* bias) const;
    // The same with row strides, on the calling thread only (for work already split up).
    void multiplyHere(const float* x, int m, std::size_t ldx, float* y, std::size_t ldy, const float* bias) const;

    // The packed panels as one block, so that a cache file can keep them between launches
    // (empty when nothing is packed).
    std::span<const std::byte> storage() const;
    // The size of that block for an [n, k] weight; 0 for an empty shape.
    static std::size_t storageBytes(int n, int k);
    // A weight over a block that storage() gave before (e.g. mapped from a file), kept alive by
    // owner; empty when the block's size or alignment does not fit [n, k].
    static PackedWeight adopt(std::span<const std::byte> block, int n, int k, std::shared_ptr<const void> owner);

private:
    void multiplyPanels(std::size_t begin, std::size_t end, const float* x, int m, std::size_t ldx, float* y,
                        std::size_t ldy, const float* bias) const;
    int n_ = 0, k_ = 0;
    // Panels of [k][panel], the last one zero-padded; left uninitialised until packed, since a
    // model's worth of weights is gigabytes.
    std::unique_ptr<float[]> data_;
    // Or panels stored elsewhere (an adopted block) and what keeps them alive.
    const float* adopted_ = nullptr;
    std::shared_ptr<const void> owner_;
    const float* panels() const { return data_ ? data_.get() : adopted_; }
    static std::unique_ptr<float[]> allocate(int n, int k);
};

} // namespace korvel::speech
