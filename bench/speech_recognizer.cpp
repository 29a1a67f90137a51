// The speech recognizer at full size: a model of the real v2 shapes (random weights, written
// once to a temporary folder by a child process, so that its 2.5 GB of generation buffers do
// not count toward this process's peak memory), 10 s of audio, and the machine's own sgemm
// throughput on the encoder's matrix shapes as the yardstick.
//
// Prints: sgemm GFLOP/s on those shapes, the encoder's achieved GFLOP/s and its ratio to that,
// the real-time factor of the whole recognition, peak resident memory, and the whole
// recognition against the ONNX Runtime encoder anchors and our targets for 8 and 2 cores.
// The model is loaded as the recogniser loads it (BF16 where the CPU has AVX512-BF16);
// KORVEL_SPEECH_ISA=avx512|avx2|blas|bf16 picks another kernel.

#include "inference/speech/encoder.h"
#include "inference/speech/features.h"
#include "inference/speech/parakeet_model.h"
#include "inference/speech/parakeet_recognizer.h"
#include "inference/speech/tdt_decoder.h"
#include "inference/tensor/gemm.h"
#include "inference/tensor/safetensors.h"
#include "inference/tensor/thread_pool.h"

#include "bench/full_size_parakeet.h"

#include <benchmark/benchmark.h>

#include <cpuid.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace korvel;
using tensor::DType;
using tensor::TensorData;

using namespace korvel::bench;
constexpr double audioSeconds = 10.0;
std::vector<float> tenSecondsOfAudio() { return voicedAudio(audioSeconds); }

// The encoder's matrix products for T frames after subsampling: (m, n, k, count).
struct Shape {
    const char* name;
    int m, n, k, count;
};
std::vector<Shape> encoderShapes(int featureFrames)
{
    const int t1 = (featureFrames - 1) / 2 + 1, t2 = (t1 - 1) / 2 + 1, T = (t2 - 1) / 2 + 1;
    const int D = dModel, F = dModel * ffMult;
    return {
        {"subsampling pointwise 1", t2 * 32, channels, channels, 1},
        {"subsampling pointwise 2", T * 16, channels, channels, 1},
        {"subsampling out", T, D, channels * 16, 1},
        {"feed-forward up", T, F, D, 2 * layers},
        {"feed-forward down", T, D, F, 2 * layers},
        {"q, k, v, out", T, D, D, 4 * layers},
        {"positions", 2 * T - 1, D, D, layers},
        {"conv pointwise 1", T, 2 * D, D, layers},
        {"conv pointwise 2", T, D, D, layers},
        {"attention scores", T, T, D / heads, heads * layers},
        {"attention positions", T, 2 * T - 1, D / heads, heads * layers},
        {"attention values", T, D / heads, T, heads * layers},
    };
}

double shapeFlops(const std::vector<Shape>& shapes)
{
    double f = 0;
    for (const auto& s : shapes)
        f += 2.0 * s.m * s.n * s.k * s.count;
    return f;
}

struct Fixture {
    fs::path dir;
    std::shared_ptr<const speech::ParakeetModel> model;
    std::vector<float> audio = tenSecondsOfAudio();
    int featureFrames = 0;
    static constexpr double notRun = 1e9; // a benchmark the filter left out keeps this
    double sgemmSeconds = notRun, encoderSeconds = notRun, recognizeSeconds = notRun, featureSeconds = notRun,
           decodeSeconds = notRun;
    std::size_t tokens = 0;
    long recognitionPeakKb = 0; // before the sgemm yardstick allocates its own matrices
};

long peakResidentKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}
Fixture* fixture = nullptr;

void BM_SgemmOnEncoderShapes(benchmark::State& state)
{
    // The encoder's products at their real sizes and counts, in the layout it uses (weights
    // stored [out, in], so B transposed), one after another: the machine's sgemm yardstick.
    const auto shapes = encoderShapes(fixture->featureFrames);
    std::size_t biggest = 0;
    for (const auto& s : shapes)
        biggest = std::max({biggest, static_cast<std::size_t>(s.m) * s.k, static_cast<std::size_t>(s.n) * s.k,
                            static_cast<std::size_t>(s.m) * s.n});
    std::vector<float> a(biggest, 0.01f), c(biggest);
    // One weight per product, as the encoder has: repeated products must not run from cache.
    std::vector<std::vector<float>> weights;
    for (const auto& s : shapes)
        for (int i = 0; i < std::min(s.count, 4); ++i)
            weights.emplace_back(static_cast<std::size_t>(s.n) * s.k, 0.02f);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::size_t wi = 0;
        for (const auto& s : shapes) {
            const int copies = std::min(s.count, 4);
            for (int i = 0; i < s.count; ++i)
                tensor::gemm(s.m, s.n, s.k, a.data(), weights[wi + i % copies].data(), c.data(), tensor::Transpose::Yes);
            wi += copies;
        }
        benchmark::ClobberMemory();
        const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        fixture->sgemmSeconds = std::min(fixture->sgemmSeconds, sec);
    }
    state.counters["GFLOP/s"] = benchmark::Counter(shapeFlops(shapes) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Encoder10s(benchmark::State& state)
{
    const speech::FeatureExtractor extractor(fixture->model->config().preprocessor);
    const auto features = extractor.compute(fixture->audio);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto out = speech::encode(*fixture->model, features);
        benchmark::DoNotOptimize(out.values.data());
        const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        fixture->encoderSeconds = std::min(fixture->encoderSeconds, sec);
    }
    state.counters["GFLOP/s"] =
        benchmark::Counter(shapeFlops(encoderShapes(features.frames)) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

template <typename F>
double timed(F&& f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Features10s(benchmark::State& state)
{
    const speech::FeatureExtractor extractor(fixture->model->config().preprocessor);
    for (auto _ : state)
        fixture->featureSeconds = std::min(fixture->featureSeconds, timed([&] {
            auto features = extractor.compute(fixture->audio);
            benchmark::DoNotOptimize(features.values.data());
        }));
}

void BM_Decode10s(benchmark::State& state)
{
    const auto features = speech::FeatureExtractor(fixture->model->config().preprocessor).compute(fixture->audio);
    const auto encoded = speech::encode(*fixture->model, features);
    for (auto _ : state)
        fixture->decodeSeconds = std::min(fixture->decodeSeconds, timed([&] {
            auto tokens = speech::decodeGreedy(*fixture->model, encoded);
            benchmark::DoNotOptimize(tokens.data());
        }));
}

void BM_Recognize10s(benchmark::State& state)
{
    // Two recordings that differ in their first sample, in turn: no recognition takes frames of
    // features from the one before (a live loop's passes do), so each is a new recording's.
    std::vector<float> other = fixture->audio;
    other[0] += 1e-3f;
    bool second = false;
    for (auto _ : state) {
        const std::vector<float>& audio = second ? other : fixture->audio;
        second = !second;
        const auto start = std::chrono::steady_clock::now();
        auto t = speech::recognize(*fixture->model, audio);
        benchmark::DoNotOptimize(t.text.data());
        const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        fixture->recognizeSeconds = std::min(fixture->recognizeSeconds, sec);
        fixture->tokens = t.tokens.size();
    }
    state.counters["best_RTF"] = fixture->recognizeSeconds / audioSeconds;
    fixture->recognitionPeakKb = peakResidentKb();
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    Fixture f;
    f.dir = fs::temp_directory_path() / ("korvel-bench-speech-" + std::to_string(getpid()));
    fs::create_directories(f.dir);
    std::fprintf(stderr, "writing a full-size model to %s ...\n", f.dir.c_str());
    if (!writeFullSizeModelInChild(f.dir)) {
        fs::remove_all(f.dir);
        return 1;
    }
    try {
        const auto start = std::chrono::steady_clock::now();
        // No packed-weight cache: the folder is new on every run, so its file would only pile up.
        f.model = speech::ParakeetModel::load(f.dir, {.bf16 = true, .packCache = {}});
        std::fprintf(stderr, "loaded in %.2f s\n",
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot load the model: %s\n", e.what());
        fs::remove_all(f.dir);
        return 1;
    }
    // The model stays mapped; the file can go now.
    fs::remove_all(f.dir);
    f.featureFrames = speech::FeatureExtractor(f.model->config().preprocessor).validFrames(f.audio.size());
    fixture = &f;

    // BLAS last: its idle threads keep spinning for a while after a call and would slow down
    // whatever runs next.
    for (auto [name, fn] : {std::pair{"speech/features_10s", &BM_Features10s}, {"speech/encoder_10s", &BM_Encoder10s},
                            {"speech/decode_10s", &BM_Decode10s}, {"speech/recognize_10s", &BM_Recognize10s},
                            {"sgemm/encoder_shapes_10s", &BM_SgemmOnEncoderShapes}})
        benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const double flops = shapeFlops(encoderShapes(f.featureFrames));
    const auto ran = [](double seconds) { return seconds < Fixture::notRun; };
    const auto secondsText = [&](double seconds) {
        char text[32];
        if (ran(seconds))
            std::snprintf(text, sizeof text, "%.3f s", seconds);
        else
            std::snprintf(text, sizeof text, "not run");
        return std::string(text);
    };
    const auto& layer = f.model->weights().layers.front().ff1Up;
    const unsigned threads = tensor::ComputePool::shared().threads();
    std::printf("\nfull-size v2 model, %.0f s of audio, %u compute threads, %d BLAS threads, encoder kernel %s "
                "(best of the runs above)\n",
                audioSeconds, threads, tensor::blasThreads(), layer.packed.empty() ? "blas" : layer.packed.layoutName());
    if (ran(f.sgemmSeconds))
        std::printf("  sgemm on the encoder's shapes: %.1f GFLOP/s (%.1f GFLOP in %.3f s)\n", flops / f.sgemmSeconds / 1e9,
                    flops / 1e9, f.sgemmSeconds);
    else
        std::printf("  sgemm on the encoder's shapes: not run\n");
    if (ran(f.encoderSeconds)) {
        const double achieved = flops / f.encoderSeconds / 1e9;
        std::printf("  encoder: %.3f s, %.1f GFLOP/s", f.encoderSeconds, achieved);
        if (ran(f.sgemmSeconds))
            std::printf(" = %.0f %% of the sgemm figure", 100 * achieved / (flops / f.sgemmSeconds / 1e9));
        std::printf("\n");
    } else {
        std::printf("  encoder: not run\n");
    }
    std::printf("  features: %s, decoding: %s\n", secondsText(f.featureSeconds).c_str(), secondsText(f.decodeSeconds).c_str());
    if (ran(f.recognizeSeconds)) {
        std::printf("  recognition: %.3f s for %.0f s of audio, RTF %.4f, %zu tokens\n", f.recognizeSeconds, audioSeconds,
                    f.recognizeSeconds / audioSeconds, f.tokens);
        std::printf("  peak resident memory of the recognition (model, all of the above but the sgemm run): %.2f GB\n",
                    f.recognitionPeakKb / 1024.0 / 1024.0);
        // The ONNX Runtime 1.31 encoder alone (the v2 encoder, random weights of the real
        // shapes), measured beside this benchmark in one quiet sitting on each kind of
        // processor; the target is half its time, and the peak memory stays within today's.
        struct Anchor {
            const char* processor;
            bool amx;
            unsigned threads;
            double ort;
        };
        unsigned a = 0, b = 0, c = 0, d = 0;
        const bool amx = __get_cpuid_count(7, 0, &a, &b, &c, &d) && (d & (1u << 24));
        const Anchor anchors[] = {{"AMD EPYC, Zen 5, AVX-512 VNNI/BF16, no AMX", false, 8, 0.292},
                                  {"AMD EPYC, Zen 5, AVX-512 VNNI/BF16, no AMX", false, 2, 0.668},
                                  {"Intel Xeon with AMX", true, 8, 0.28},
                                  {"Intel Xeon with AMX", true, 2, 0.66}};
        const Anchor* anchor = nullptr;
        for (const Anchor& x : anchors)
            if (x.threads == threads && x.amx == amx)
                anchor = &x;
        const double peakGb = f.recognitionPeakKb / 1024.0 / 1024.0;
        std::printf("\nFigures, yardsticks and targets (%s, %u threads; ONNX Runtime row from %s)\n",
                    amx ? "a processor with AMX" : "a processor without AMX", threads,
                    anchor ? anchor->processor : "no processor of this kind at this thread count");
        std::printf("  %-36s %12s %22s %8s  %-28s %s\n", "figure", "ours", "yardstick", "ratio", "target", "verdict");
        char ours[32], yard[40], ratio[16];
        std::snprintf(ours, sizeof ours, "%.3f s", f.recognizeSeconds);
        std::snprintf(yard, sizeof yard, anchor ? "%.3f s ONNX Runtime" : "-", anchor ? anchor->ort : 0.0);
        std::snprintf(ratio, sizeof ratio, anchor ? "%.2fx" : "-", anchor ? f.recognizeSeconds / anchor->ort : 0.0);
        std::printf("  %-36s %12s %22s %8s  %-28s %s\n", "whole recognition of 10 s", ours, yard, ratio,
                    "<= 0.5x ONNX Runtime", !anchor ? "not judged here" : f.recognizeSeconds <= 0.5 * anchor->ort ? "met" : "MISSED");
        std::snprintf(ours, sizeof ours, "%.2f GB", peakGb);
        std::snprintf(ratio, sizeof ratio, "%.2fx", peakGb / 1.25);
        std::printf("  %-36s %12s %22s %8s  %-28s %s\n", "speech peak memory", ours, "1.25 GB before", ratio, "<= 1.25 GB",
                    peakGb <= 1.25 ? "met" : "MISSED");
    } else {
        std::printf("  recognition: not run\n");
    }
    return 0;
}
