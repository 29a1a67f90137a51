// One live pass at the longest the live loop gives it: a window of 16 s with 3 s of context
// before it, so 19 s of audio recognised, with the full-size v2 model (random weights) behind
// the real speech-model wrapper, the real speech gate (its one new chunk analysed), the live
// transcript and the voice-command renderer: what the live loop does every 0.25 s.
//
// Prints the pass's median time beside its targets: at most 0.22 s on 8 cores (so four passes a
// second hold) and 0.6 s on 2.

#include "bench/full_size_parakeet.h"
#include "commands/voice_commands.h"
#include "engine/async/thread_pool_executor.h"
#include "engine/live_transcript.h"
#include "engine/live_window.h"
#include "engine/speech_gate.h"
#include "engine/transcriber.h"
#include "inference/tensor/gemm.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace korvel;

constexpr std::int64_t rate = 16000;
constexpr std::int64_t windowStart = 3 * rate; // after a freeze at 3 s: 3 s of context before it
constexpr std::int64_t total = windowStart + 16 * rate;

struct Fixture {
    std::shared_ptr<const std::vector<float>> audio;
    std::unique_ptr<Transcriber> transcriber;
    std::shared_ptr<SpeechGate> gate;
};
Fixture* fixture = nullptr;

template <class T>
T await(Task<T> task)
{
    return spawn(std::move(task), ThreadPoolExecutor::shared()).wait();
}

void BM_LivePass19s(benchmark::State& state)
{
    const auto audio = fixture->audio;
    const AudioFrom audioFrom = [audio](std::int64_t from) {
        return std::vector<float>(audio->begin() + std::min<std::int64_t>(from, total), audio->begin() + total);
    };
    for (auto _ : state) {
        state.PauseTiming();
        // A window that starts at 3 s, and a gate that has heard all but the pass's new chunk.
        LiveWindow window;
        window.freeze(0, windowStart, {});
        await(fixture->gate->reset());
        await(fixture->gate->update(total - SpeechGate::chunkSize, audioFrom));
        // The pass before, a quarter second earlier: what the recogniser keeps of one pass for
        // the next is that of a live loop, not of the same audio again.
        await(fixture->transcriber->transcribeWords(std::vector<float>(audio->begin(), audio->begin() + total - rate / 4)));
        LiveTranscript transcript;
        state.ResumeTiming();

        const QStringList words = await(window.hypothesis(total, audioFrom, *fixture->transcriber, fixture->gate.get()));
        transcript.update(words.join(u' '));
        window.advance(total, int(transcript.committed().size()));
        const auto rendered =
            VoiceCommands::render({}, {}, transcript.committed(), false, VoiceCommands::StartCase::keep, false, false);
        benchmark::DoNotOptimize(LiveTranscript::edit(QString(), rendered.text));
    }
}

// The time a pass took in each repetition, for the median.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                seconds.push_back(run.real_accumulated_time / double(run.iterations));
    }
    std::vector<double> seconds;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // The model goes into a hub cache of its own, where the shipped recognizer finds it offline.
    const fs::path cache = fs::temp_directory_path() / ("korvel-bench-live-" + std::to_string(getpid()));
    const std::string commit = "0123456789abcdef0123456789abcdef01234567";
    const fs::path repo = cache / "models--mlx-community--parakeet-tdt-0.6b-v2";
    fs::create_directories(repo / "snapshots" / commit);
    fs::create_directories(repo / "refs");
    std::ofstream(repo / "refs" / "main") << commit;
    std::fprintf(stderr, "writing a full-size model to %s ...\n", cache.c_str());
    if (!bench::writeFullSizeModelInChild(repo / "snapshots" / commit)) {
        fs::remove_all(cache);
        return 1;
    }
    setenv("HF_HUB_CACHE", cache.c_str(), 1);
    setenv("HF_HUB_OFFLINE", "1", 1);

    Fixture f;
    f.audio = std::make_shared<const std::vector<float>>(bench::voicedAudio(double(total) / rate));
    try {
        f.transcriber = std::make_unique<Transcriber>(2);
        await(f.transcriber->load());
        const fs::path weights = fs::path(KORVEL_SOURCE_DIR) / "data" / "silero_vad_16k_op15.onnx";
        f.gate = await(SpeechGate::create([weights] { return VoiceActivityDetector::fromFile(weights); }));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot set up: %s\n", e.what());
        fs::remove_all(cache);
        return 1;
    }
    fs::remove_all(cache); // the model stays mapped
    fixture = &f;

    benchmark::RegisterBenchmark("live/pass_19s", &BM_LivePass19s)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(3)
        ->Repetitions(3)
        ->UseRealTime();
    Collector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const int threads = tensor::blasThreads();
    std::printf("\nfull-size v2 model, one live pass over 19 s of audio, %d compute threads\n", threads);
    if (!reporter.seconds.empty()) {
        std::vector<double> sorted = reporter.seconds;
        std::sort(sorted.begin(), sorted.end());
        const double median = sorted[sorted.size() / 2];
        // A pass is started every 0.25 s: the share of that interval one pass takes is the ratio.
        const bool judged = threads == 8 || threads == 2;
        const double target = threads == 2 ? 0.6 : 0.22;
        std::printf("  %-36s %12s %22s %8s  %-28s %s\n", "figure", "ours", "yardstick", "ratio", "target", "verdict");
        char ours[32], ratio[16], targetText[32];
        std::snprintf(ours, sizeof ours, "%.3f s", median);
        std::snprintf(ratio, sizeof ratio, "%.2fx", median / 0.25);
        std::snprintf(targetText, sizeof targetText, "<= %.2f s", target);
        std::printf("  %-36s %12s %22s %8s  %-28s %s\n", "live pass over a 19 s window", ours, "0.25 s between passes",
                    ratio, targetText, !judged ? "not judged here" : median <= target ? "met" : "MISSED");
    }
    return 0;
}
