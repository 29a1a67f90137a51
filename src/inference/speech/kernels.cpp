#include "inference/speech/kernels.h"

#include "inference/tensor/gemm.h"
#include "inference/tensor/thread_pool.h"

#include <cmath>

namespace korvel::speech::kernels {

void gemmNT(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float beta, float* c,
            int ldc)
{
    tensor::gemm(tensor::Transpose::No, tensor::Transpose::Yes, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void gemmNN(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc)
{
    tensor::gemm(tensor::Transpose::No, tensor::Transpose::No, m, n, k, 1.0f, a, lda, b, ldb, 0.0f, c, ldc);
}

void linear(const float* x, int rows, const Linear& l, float* y)
{
    const int out = l.out(), in = l.in();
    if (rows == 0)
        return;
    if (!l.packed.empty()) {
        l.packed.multiply(x, rows, y, l.bias.empty() ? nullptr : l.bias.data());
        return;
    }
    float beta = 0.0f;
    if (!l.bias.empty()) {
        for (int r = 0; r < rows; ++r)
            std::copy(l.bias.data(), l.bias.data() + out, y + static_cast<std::size_t>(r) * out);
        beta = 1.0f;
    }
    gemmNT(rows, out, in, 1.0f, x, in, l.weight.data(), in, beta, y, out);
}

void linearVector(const float* x, const Linear& l, float* y)
{
    const int out = l.out(), in = l.in();
    if (!l.packed.empty()) {
        // One row is too little work to wake the pool for: the wake-ups cost more than they save.
        l.packed.multiplyHere(x, 1, static_cast<std::size_t>(in), y, static_cast<std::size_t>(out),
                              l.bias.empty() ? nullptr : l.bias.data());
        return;
    }
    float beta = 0.0f;
    if (!l.bias.empty()) {
        std::copy(l.bias.data(), l.bias.data() + out, y);
        beta = 1.0f;
    }
    tensor::gemv(out, in, l.weight.data(), x, y, tensor::Transpose::No, 1.0f, beta);
}

void parallel(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body)
{
    tensor::ComputePool::shared().parallelFor(count, grain, body);
}

void layerNorm(const float* x, int rows, int dim, const Norm& norm, float* y, float eps)
{
    const float* g = norm.weight.data();
    const float* b = norm.bias.data();
    parallel(static_cast<std::size_t>(rows), 8, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
        const float* xr = x + static_cast<std::size_t>(r) * dim;
        float* yr = y + static_cast<std::size_t>(r) * dim;
        double sum = 0;
        for (int i = 0; i < dim; ++i)
            sum += xr[i];
        const float mean = static_cast<float>(sum / dim);
        double sq = 0;
        for (int i = 0; i < dim; ++i) {
            const float d = xr[i] - mean;
            sq += static_cast<double>(d) * d;
        }
        const float inv = static_cast<float>(1.0 / std::sqrt(sq / dim + eps));
        for (int i = 0; i < dim; ++i)
            yr[i] = (xr[i] - mean) * inv * g[i] + b[i];
    }
    });
}

float sigmoid(float x) { return 1.0f / (1.0f + fastExp(-x)); }

void swishInPlace(float* x, std::size_t n)
{
    parallel(n, 16384, [x](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            x[i] = x[i] / (1.0f + fastExp(-x[i]));
    });
}

} // namespace korvel::speech::kernels
