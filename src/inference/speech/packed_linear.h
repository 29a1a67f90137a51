#pragma once

// A linear layer's weight repacked once at load time for a matrix kernel of our own: the
// encoder multiplies ~125 activation rows per 10 s of audio by every weight, so a BLAS call
// spends much of its time repacking the weight on each call. Packed here, each weight streams
// from memory exactly once per product. Used only where the CPU has AVX-512; elsewhere the
// linear layers stay on BLAS.

#include <cstddef>
#include <memory>

namespace korvel::speech {

class PackedWeight {
public:
    static constexpr int panel = 32; // output columns per panel

    static bool supported(); // this CPU runs the kernel

    // w is [n, k] row-major (out x in), rows ldw apart (0: k).
    static PackedWeight pack(const float* w, int n, int k, std::size_t ldw = 0);
    // b is [k, n] row-major (in x out), rows ldb apart (0: n): the right factor of x * b.
    static PackedWeight packColumns(const float* b, int k, int n, std::size_t ldb = 0);

    bool empty() const { return data_ == nullptr; }
    int n() const { return n_; }
    int k() const { return k_; }

    // y[m, n] = x[m, k] * W^T (+ bias[n] when given), split over the compute pool.
    void multiply(const float* x, int m, float* y, const float* bias) const;
    // The same with row strides, on the calling thread only (for work already split up).
    void multiplyHere(const float* x, int m, std::size_t ldx, float* y, std::size_t ldy, const float* bias) const;

private:
    void multiplyPanels(std::size_t begin, std::size_t end, const float* x, int m, std::size_t ldx, float* y,
                        std::size_t ldy, const float* bias) const;
    int n_ = 0, k_ = 0;
    // Panels of [k][panel], the last one zero-padded; left uninitialised until packed, since a
    // model's worth of weights is gigabytes.
    std::unique_ptr<float[]> data_;
    static std::unique_ptr<float[]> allocate(int n, int k);
};

} // namespace korvel::speech
