// The voice-activity detector's cost: it runs on every 4096 samples of a dictation.
#include "inference/vad/silero_vad.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

namespace {

using korvel::vad::SileroVad;

std::shared_ptr<const SileroVad> model()
{
    static const auto loaded = SileroVad::load(KORVEL_SOURCE_DIR "/data/silero_vad_16k_op15.onnx");
    return loaded;
}

// One second of a noisy tone, so the ReLUs see realistic, non-zero activations.
std::vector<float> audio(std::size_t samples)
{
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> out(samples);
    for (std::size_t i = 0; i < samples; ++i)
        out[i] = 0.3f * std::sin(2 * 3.14159265f * 220.0f * float(i) / 16000.0f) + noise(random);
    return out;
}

// Seconds of audio processed per iteration: 4096 samples = 0.256 s.
void chunk(benchmark::State& state)
{
    const auto vad = model();
    const auto samples = audio(SileroVad::chunkSize);
    SileroVad::StreamState stream;
    for (auto _ : state)
        benchmark::DoNotOptimize(vad->processChunk(samples, stream));
    const double audioSeconds = double(state.iterations()) * SileroVad::chunkSize / SileroVad::sampleRate;
    state.counters["per_audio_second"] =
        benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(chunk)->Unit(benchmark::kMicrosecond);

void window(benchmark::State& state)
{
    const auto vad = model();
    const auto samples = audio(SileroVad::windowSize);
    SileroVad::StreamState stream;
    for (auto _ : state)
        benchmark::DoNotOptimize(vad->processWindow(samples, stream));
}
BENCHMARK(window)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
