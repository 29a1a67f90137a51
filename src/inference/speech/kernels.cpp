/*
 * Dense transducer kernels. Linear layers go to a layer's packed weight when it has one, and
 * otherwise to tensor::gemm or gemv with the bias preloaded into the output. The GLU, SiLU and
 * layer-norm loops run over contiguous rows. All splitting goes through parallel, parallelEach or
 * parallelShrinking, which hand ranges of [0, count) to the shared compute pool through an atomic
 * counter, so threads that finish early claim more.
 */
#include "inference/speech/kernels.h"

#include "inference/tensor/gemm.h"
#include "inference/tensor/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

namespace korvel::speech::kernels {

void gemmNT(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float beta, float* c,
            int ldc)
{
    // B is [n, k] row-major, so its transpose gives the n output columns: a linear layer's [out,
    // in] weight passes as it is stored.
    tensor::gemm(tensor::Transpose::No, tensor::Transpose::Yes, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void gemmNN(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc)
{
    // beta 0: c is overwritten, not added to.
    tensor::gemm(tensor::Transpose::No, tensor::Transpose::No, m, n, k, 1.0f, a, lda, b, ldb, 0.0f, c, ldc);
}

void linear(const float* x, int rows, const Linear& l, float* y, Epilogue tail)
{
    const int out = l.out(), in = l.in();
    // No rows: nothing is written, not even the bias.
    if (rows == 0)
        return;
    // The caller's tail.bias is replaced by the layer's own bias (or null), whatever the caller
    // set.
    tail.bias = l.bias.empty() ? nullptr : l.bias.data();
    if (!l.packed.empty()) {
        l.packed.multiply(x, rows, y, tail);
        return;
    }
    const std::size_t n = static_cast<std::size_t>(rows) * out;
    float beta = 0.0f, alpha = 1.0f;
    // Accumulating gives y += scale * (x W^T + bias): the bias is added here with the same alpha,
    // then gemm adds the product with beta 1.
    if (tail.accumulate) {
        alpha = tail.scale;
        beta = 1.0f;
        if (tail.bias)
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < out; ++c)
                    y[static_cast<std::size_t>(r) * out + c] += alpha * tail.bias[c];
    } else if (tail.bias) {
        for (int r = 0; r < rows; ++r)
            std::copy(tail.bias, tail.bias + out, y + static_cast<std::size_t>(r) * out);
        beta = 1.0f;
    }
    gemmNT(rows, out, in, alpha, x, in, l.weight.data(), in, beta, y, out);
    // The activation runs over all rows * out values after the whole product is written.
    if (tail.activation == Epilogue::Activation::silu)
        swishInPlace(y, n);
    else if (tail.activation == Epilogue::Activation::relu)
        for (std::size_t i = 0; i < n; ++i)
            y[i] = std::max(y[i], 0.0f);
}

void linearGlu(const float* x, int rows, const Linear& l, float* y)
{
    if (rows == 0)
        return;
    // A gated packed weight applies the gate in its own tail and writes the half-width output
    // directly.
    if (l.packed.gated()) {
        l.packed.multiply(x, rows, y, l.bias.empty() ? nullptr : l.bias.data());
        return;
    }
    const int half = l.out() / 2;
    thread_local std::vector<float> full;
    // The scratch only grows, keeping the largest size this thread has needed.
    if (full.size() < static_cast<std::size_t>(rows) * 2 * half)
        full.resize(static_cast<std::size_t>(rows) * 2 * half);
    const float* values = full.data(); // the workers see their own thread_local, not this one
    linear(x, rows, l, full.data());
    // Row t of the product holds the value half, then the gate half. Output c is a[c] *
    // sigmoid(a[half + c]), and output rows are half values apart.
    parallel(static_cast<std::size_t>(rows), 8, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
            const float* a = values + t * 2 * half;
            float* o = y + t * half;
            for (int c = 0; c < half; ++c)
                o[c] = a[c] / (1.0f + fastExp(-a[half + c]));
        }
    });
}

void linearVector(const float* x, const Linear& l, float* y)
{
    const int out = l.out(), in = l.in();
    if (!l.packed.empty()) {
        multiplyRow(l.packed, x, y, {l.bias.empty() ? nullptr : l.bias.data()});
        return;
    }
    float beta = 0.0f;
    // The bias is preloaded into y and beta is 1, so gemv adds W x onto it; without a bias, beta 0
    // overwrites y.
    if (!l.bias.empty()) {
        std::copy(l.bias.data(), l.bias.data() + out, y);
        beta = 1.0f;
    }
    tensor::gemv(out, in, l.weight.data(), x, y, tensor::Transpose::No, 1.0f, beta);
}

void multiplyRow(const PackedWeight& w, const float* x, float* y, const Epilogue& tail)
{
    // A small weight is too little work to wake the pool for. A large one (the decoder's LSTM
    // and joint, megabytes each, once or twice per decoded step) streams from the shared cache
    // at one core's bandwidth; split, each core streams its own columns. It pays where the
    // other threads take enough values off this one to outweigh waking them (measured: a
    // 640 x 640 weight gains on 8 threads and loses on 2).
    constexpr std::size_t spreadFrom = std::size_t(1) << 18; // values
    const std::size_t values = static_cast<std::size_t>(w.n()) * w.k();
    // values - values / threads is what the other threads take off this one. For 640 x 640 =
    // 409600 values, 8 threads leave 358400 >= 262144 (spread) and 2 threads leave 204800 (run
    // here). With one thread the difference is 0, so the product always runs here.
    if (values - values / threads() >= spreadFrom)
        w.multiply(x, 1, y, tail);
    else
        w.multiplyHere(x, 1, static_cast<std::size_t>(w.k()), y, static_cast<std::size_t>(w.outputs()), tail);
}

void parallel(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body)
{
    // A few pieces a thread, each claimed by the next thread free: with one piece a thread, the
    // threads that finish first (or that the system did not preempt) wait for the slowest.
    tensor::ComputePool& pool = tensor::ComputePool::shared();
    const std::size_t threads = pool.threads();
    // Up to four pieces a thread, each at least grain long. For example, count 1000, grain 8 and 8
    // threads give min(125, 32) = 32 pieces.
    const std::size_t pieces = std::min(count / std::max<std::size_t>(1, grain), threads * 4);
    // No more pieces than threads: the pool's own split of count by grain is used.
    if (pieces <= threads) {
        pool.parallelFor(count, grain, body);
        return;
    }
    // The size is rounded up: 1000 over 32 pieces gives 32, so piece i = 31 covers 992 to 1000,
    // and i = 32 fails i * size < count and ends the loop.
    const std::size_t size = (count + pieces - 1) / pieces;
    std::atomic<std::size_t> next{0};
    // One task per thread; each keeps claiming the next piece index from the counter until the
    // pieces pass count.
    pool.parallelFor(threads, 1, [&](std::size_t, std::size_t) {
        for (std::size_t i = next.fetch_add(1); i * size < count; i = next.fetch_add(1))
            body(i * size, std::min(count, (i + 1) * size));
    });
}

void parallelEach(std::size_t count, const std::function<void(std::size_t)>& body)
{
    tensor::ComputePool& pool = tensor::ComputePool::shared();
    // No more workers than items.
    const std::size_t threads = std::min<std::size_t>(pool.threads(), count);
    std::atomic<std::size_t> next{0};
    pool.parallelFor(threads, 1, [&](std::size_t, std::size_t) {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1))
            body(i);
    });
}

void parallelShrinking(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body)
{
    tensor::ComputePool& pool = tensor::ComputePool::shared();
    const std::size_t threads = std::min<std::size_t>(pool.threads(), count);
    // With one thread or one item, the body runs once on the calling thread over the whole range;
    // nothing runs for count 0.
    if (threads <= 1) {
        if (count > 0)
            body(0, count);
        return;
    }
    std::atomic<std::size_t> next{0};
    pool.parallelFor(threads, 1, [&](std::size_t, std::size_t) {
        std::size_t begin = next.load(std::memory_order_relaxed), take = 0;
        for (;;) {
            do {
                if (begin >= count)
                    return;
                // Each claim takes what is left over twice the threads. For count 64 and 4 threads
                // the claims are 8, then 56 / 8 = 7, and so on, down to single items.
                take = std::max<std::size_t>(1, (count - begin) / (2 * threads));
            } while (!next.compare_exchange_weak(begin, begin + take, std::memory_order_relaxed));
            body(begin, begin + take);
            begin = next.load(std::memory_order_relaxed);
        }
    });
}

std::size_t threads() { return tensor::ComputePool::shared().threads(); }

namespace {

// Sums of 16 lanes, so that the loops vectorise (a single float accumulator would not, and
// double halves the width): with two passes (mean, then squared deviations) single precision
// stays ~1e-6 from the double-precision norm on rows of a thousand values.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void
normRows(const float* x, std::size_t begin, std::size_t end, int dim, const float* g, const float* b, float* y,
         std::uint16_t* y16, float eps)
{
    // Sixteen partial sums are independent accumulators the compiler can vectorise; the dim % 16
    // leftover values go to a scalar sum that the lanes are then added into.
    constexpr int lanes = 16;
    for (std::size_t r = begin; r < end; ++r) {
        const float* xr = x + r * dim;
        float part[lanes] = {};
        int i = 0;
        for (; i + lanes <= dim; i += lanes)
            for (int j = 0; j < lanes; ++j)
                part[j] += xr[i + j];
        float sum = 0;
        for (; i < dim; ++i)
            sum += xr[i];
        for (int j = 0; j < lanes; ++j)
            sum += part[j];
        const float mean = sum / static_cast<float>(dim);
        float sq[lanes] = {};
        i = 0;
        for (; i + lanes <= dim; i += lanes)
            for (int j = 0; j < lanes; ++j) {
                const float d = xr[i + j] - mean;
                sq[j] += d * d;
            }
        float total = 0;
        for (; i < dim; ++i)
            total += (xr[i] - mean) * (xr[i] - mean);
        for (int j = 0; j < lanes; ++j)
            total += sq[j];
        // The variance divides by dim, not dim - 1, and eps sits inside the root: y = (x - mean) /
        // sqrt(var + eps) * g + b.
        const float inv = 1.0f / std::sqrt(total / static_cast<float>(dim) + eps);
        // A BF16 destination takes the row in place of the float one; the caller passes the other
        // pointer as null.
        if (y16) {
            std::uint16_t* out = y16 + r * dim;
            for (i = 0; i < dim; ++i)
                out[i] = bf16Bits((xr[i] - mean) * inv * g[i] + b[i]);
            continue;
        }
        float* yr = y + r * dim;
        for (i = 0; i < dim; ++i)
            yr[i] = (xr[i] - mean) * inv * g[i] + b[i];
    }
}

} // namespace

void layerNorm(const float* x, int rows, int dim, const Norm& norm, float* y, float eps)
{
    const float* g = norm.weight.data();
    const float* b = norm.bias.data();
    // Each row is normalised on its own, so pieces of at least eight rows run in any order.
    parallel(static_cast<std::size_t>(rows), 8,
             [&](std::size_t begin, std::size_t end) { normRows(x, begin, end, dim, g, b, y, nullptr, eps); });
}

void layerNorm(const float* x, int rows, int dim, const Norm& norm, std::uint16_t* y, float eps)
{
    const float* g = norm.weight.data();
    const float* b = norm.bias.data();
    parallel(static_cast<std::size_t>(rows), 8,
             [&](std::size_t begin, std::size_t end) { normRows(x, begin, end, dim, g, b, nullptr, y, eps); });
}

float sigmoid(float x) { return 1.0f / (1.0f + fastExp(-x)); }

void swishInPlace(float* x, std::size_t n)
{
    // SiLU elementwise, x * sigmoid(x) as x / (1 + e^-x), split in pieces of at least 16384
    // values.
    parallel(n, 16384, [x](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            x[i] = x[i] / (1.0f + fastExp(-x[i]));
    });
}

} // namespace korvel::speech::kernels
