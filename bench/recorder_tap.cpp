// The cost of one captured buffer on the input's thread: conversion to 16 kHz mono, the append
// under the lock, the hand-off to the writer and the level.
#include "engine/async/manual_main_executor.h"
#include "engine/recorder.h"
#include "platform/audio_converter.h"
#include "platform/sim/sim_microphone.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QTemporaryDir>

#include <cmath>

namespace {

using namespace korvel;

std::vector<float> tone(double rate, int channels)
{
    std::vector<float> out(Microphone::bufferFrames * std::size_t(channels));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = float(0.3 * std::sin(2 * M_PI * 440 * double(i / std::size_t(channels)) / rate));
    return out;
}

void StreamConversion(benchmark::State& state)
{
    const double rate = double(state.range(0));
    const int channels = int(state.range(1));
    const std::vector<float> buffer = tone(rate, channels);
    AudioConverter::Stream stream;
    for (auto _ : state)
        benchmark::DoNotOptimize(stream.process(buffer.data(), Microphone::bufferFrames, channels, rate));
    state.SetItemsProcessed(state.iterations() * std::int64_t(Microphone::bufferFrames));
}
BENCHMARK(StreamConversion)->Args({16000, 1})->Args({44100, 1})->Args({48000, 2});

void RecorderTap(benchmark::State& state)
{
    const double rate = double(state.range(0));
    const int channels = int(state.range(1));
    const std::vector<float> buffer = tone(rate, channels);
    ManualMainExecutor main;
    auto microphone = std::make_shared<SimMicrophone>();
    Recorder recorder(microphone, main);
    recorder.setOnLevel([](float level) { benchmark::DoNotOptimize(level); });
    recorder.start();
    int pushed = 0;
    for (auto _ : state) {
        microphone->push(buffer, channels, rate);
        recorder.discard(recorder.sampleCount() - 64000); // as the live loop keeps it
        if (++pushed % 500 == 0) { // keep the file and the disk small
            state.PauseTiming();
            if (auto file = recorder.stop().file)
                QFile::remove(*file);
            recorder.start();
            state.ResumeTiming();
        }
    }
    if (auto file = recorder.stop().file)
        QFile::remove(*file);
    state.SetItemsProcessed(state.iterations() * std::int64_t(Microphone::bufferFrames));
}
BENCHMARK(RecorderTap)->Args({16000, 1})->Args({48000, 2});

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home; // the recordings go to a scratch home, never the user's
    qputenv("HOME", home.path().toLocal8Bit());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
