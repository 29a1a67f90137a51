#pragma once

// A linear layer's weight repacked once at load time for a matrix kernel of our own: the
// encoder multiplies ~125 activation rows per 10 s of audio by every weight, so a BLAS call
// spends much of its time repacking the weight on each call. Packed here, each weight streams
// from memory exactly once per product. Used only where the CPU has AVX-512; elsewhere the
// linear layers stay on BLAS.

#include <cstddef>
#include <vector>

namespace korvel::speech {

class PackedWeight {
public:
    static constexpr int panel = 32; // output columns per panel

    static bool supported(); // this CPU runs the kernel

    // w is [n, k] row-major (out x in).
    static PackedWeight pack(const float* w, int n, int k);

    bool empty() const { return data_.empty(); }
    int n() const { return n_; }
    int k() const { return k_; }

    // y[m, n] = x[m, k] * W^T (+ bias[n] when given).
    void multiply(const float* x, int m, float* y, const float* bias) const;

private:
    int n_ = 0, k_ = 0;
    std::vector<float> data_; // panels of [k][panel], the last one zero-padded
};

} // namespace korvel::speech
