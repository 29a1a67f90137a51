// Matrix products at the speech encoder's shapes, the compute pool's fork-join cost, and reading
// half-precision tensors as floats.
#include "src/inference/tensor/gemm.h"
#include "src/inference/tensor/safetensors.h"
#include "src/inference/tensor/thread_pool.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <unistd.h>

using namespace korvel::tensor;

namespace {

// Seeds the generator with 1 on every call, so each run gets the same values; x and w in BM_Gemm
// share their leading values because both start from that seed.
std::vector<float> randomValues(std::size_t count)
{
    std::mt19937 random(1);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(count);
    for (auto& x : v) {
        x = dist(random);
    }
    return v;
}

// out[m, n] = x[m, k] · W[n, k]ᵀ; args: m, n, k.
void BM_Gemm(benchmark::State& state)
{
    // The three arguments are m, n and k in that order, taken from one Args triple.
    const auto m = static_cast<std::size_t>(state.range(0)), n = static_cast<std::size_t>(state.range(1)),
               k = static_cast<std::size_t>(state.range(2));
    const auto x = randomValues(m * k), w = randomValues(n * k);
    std::vector<float> out(m * n);
    for (auto _ : state) {
        gemm(m, n, k, x.data(), w.data(), out.data(), Transpose::Yes);
        benchmark::DoNotOptimize(out.data());
    }
    // Each product is counted as 2·m·n·k operations, one multiply and one add per term: for 125,
    // 1024, 1024 that is 2·125·1024·1024 ≈ 0.26 GFLOP a call. The rate flag multiplies this by the
    // iterations and divides by the elapsed time.
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * m * n * k, benchmark::Counter::kIsIterationInvariantRate,
                                                   benchmark::Counter::kIs1000);
    state.counters["threads"] = blasThreads();
}
// Uses 125 rows against square, widening (n = 4096) and narrowing (k = 4096) weights.
BENCHMARK(BM_Gemm)->Args({125, 1024, 1024})->Args({125, 4096, 1024})->Args({125, 1024, 4096})->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Gemv(benchmark::State& state)
{
    const std::size_t m = 2560, n = 640;
    const auto a = randomValues(m * n), x = randomValues(n);
    std::vector<float> y(m);
    for (auto _ : state) {
        gemv(m, n, a.data(), x.data(), y.data());
        benchmark::DoNotOptimize(y.data());
    }
}
BENCHMARK(BM_Gemv)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One parallelFor over tiny ranges: what splitting a loop costs before any work.
void BM_ParallelForOverhead(benchmark::State& state)
{
    auto& pool = ComputePool::shared();
    std::vector<std::size_t> sink(pool.threads());
    for (auto _ : state) {
        // Asks for as many items as threads with a grain of 1, so each item is a single add and
        // the time is almost all dispatch and join. b is below threads(), so sink[b] stays in
        // range.
        pool.parallelFor(pool.threads(), 1, [&](std::size_t b, std::size_t e) { sink[b] += e - b; });
    }
    state.counters["threads"] = pool.threads();
}
BENCHMARK(BM_ParallelForOverhead)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_FloatsFrom(benchmark::State& state, DType dtype)
{
    // Sets the count to 4,194,304 values, which is 16 MiB of F32 data and 8 MiB at F16 or BF16.
    const std::size_t count = 4u << 20;
    // Puts the process id in the name so that concurrent runs write separate files.
    const auto path = std::filesystem::temp_directory_path() / ("korvel-bench-" + std::to_string(::getpid()) + ".safetensors");
    writeSafeTensors(path, {{"w", TensorData::fromFloats(randomValues(count), {static_cast<std::int64_t>(count)}, dtype)}});
    const auto file = SafeTensorsFile::open(path);
    for (auto _ : state) {
        auto values = file->floats("w");
        benchmark::DoNotOptimize(values.data());
    }
    // Reports values converted per second, whatever the stored width.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    std::filesystem::remove(path);
}
BENCHMARK_CAPTURE(BM_FloatsFrom, F32, DType::F32)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FloatsFrom, F16, DType::F16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FloatsFrom, BF16, DType::BF16)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
