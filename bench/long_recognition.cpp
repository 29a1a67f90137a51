// Long audio through the speech-model wrapper at full size, as the final pass of an on-release
// dictation and --transcribe take it: a 16 kHz WAV file read by the audio converter, then
// Transcriber::transcribe on a model of the real v2 shapes (random weights, written by a child
// process). 30 and 60 minutes, each in a child process of its own so that each peak is its own.
//
// Prints the time of each (the model's loading left out) and its peak resident memory (the
// model's included), against the targets: 60 minutes in at most 2.5 GB, and in at most 2.2 times
// the time of 30 minutes.

#include "engine/async/thread_pool_executor.h"
#include "engine/transcriber.h"
#include "platform/audio_converter.h"
#include "platform/speech_recognizer.h"

#include "bench/bench_child.h"
#include "bench/full_size_parakeet.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace korvel;

// The shipped recognizer with the model folder given instead of downloaded.
class FolderRecognizer final : public SpeechRecognizer {
public:
    explicit FolderRecognizer(fs::path folder) : folder_(std::move(folder)) {}
    fs::path download(int) override { return folder_; }
    std::shared_ptr<SpeechModels> load(const fs::path& folder, int version) override { return inner_->load(folder, version); }
    std::shared_ptr<RecognizerManager> makeManager(std::shared_ptr<SpeechModels> models) override
    {
        return inner_->makeManager(std::move(models));
    }
    std::vector<RecognizedWord> wordTimings(const std::vector<TokenTiming>& tokens) override
    {
        return inner_->wordTimings(tokens);
    }

private:
    fs::path folder_;
    std::shared_ptr<SpeechRecognizer> inner_ = SpeechRecognizer::makeDefault();
};

// A recording of `minutes` of the voiced-like signal, one minute of it over and over.
bool writeRecording(const fs::path& path, int minutes)
{
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        return false;
    const std::vector<float> minute = bench::voicedAudio(60);
    for (int m = 0; m < minutes; ++m)
        sf_writef_float(file, minute.data(), sf_count_t(minute.size()));
    sf_close(file);
    return true;
}

struct Figures {
    fs::path model, folder;
    bench::ChildRun runs[2]; // 30 and 60 minutes
} figures;

template <class T>
T await(Task<T> task)
{
    return spawn(std::move(task), ThreadPoolExecutor::shared()).wait();
}

void BM_TranscribeFile(benchmark::State& state)
{
    const int minutes = int(state.range(0));
    const fs::path recording = figures.folder / ("recording-" + std::to_string(minutes) + ".wav");
    if (!writeRecording(recording, minutes)) {
        state.SkipWithError("cannot write the recording");
        return;
    }
    for (auto _ : state) {
        const bench::ChildRun run = bench::inChild([&] {
            Transcriber transcriber(2, std::make_shared<FolderRecognizer>(figures.model));
            await(transcriber.load());
            const auto start = std::chrono::steady_clock::now();
            std::vector<float> samples = AudioConverter::readFile(recording);
            const QString text = await(transcriber.transcribe(std::move(samples)));
            benchmark::DoNotOptimize(text.size());
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        });
        if (!run.ok) {
            state.SkipWithError("the transcription failed");
            break;
        }
        state.SetIterationTime(run.seconds);
        figures.runs[minutes == 30 ? 0 : 1] = run;
        state.counters["peak_GB"] = double(run.peakKb) / 1024 / 1024;
    }
    fs::remove(recording);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    figures.folder = fs::temp_directory_path() / ("korvel-bench-long-" + std::to_string(getpid()));
    figures.model = figures.folder / "model";
    fs::create_directories(figures.model);
    // The packed weights the recognizer caches go to a folder of this run, not the user's.
    ::setenv("XDG_CACHE_HOME", (figures.folder / "cache").c_str(), 1);
    std::fprintf(stderr, "writing a full-size model to %s ...\n", figures.model.c_str());
    if (!bench::writeFullSizeModelInChild(figures.model)) {
        fs::remove_all(figures.folder);
        return 1;
    }
    benchmark::RegisterBenchmark("transcribe_file/minutes", &BM_TranscribeFile)
        ->Arg(30)
        ->Arg(60)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(figures.folder);

    const bench::ChildRun& half = figures.runs[0];
    const bench::ChildRun& whole = figures.runs[1];
    std::printf("\nfull-size v2 model (random weights), a 16 kHz WAV read and transcribed whole\n");
    for (const auto& [minutes, run] : {std::pair{30, half}, std::pair{60, whole}})
        if (run.ok)
            std::printf("  %d minutes: %.1f s, peak resident memory %.2f GB\n", minutes, run.seconds,
                        double(run.peakKb) / 1024 / 1024);
        else
            std::printf("  %d minutes: not run\n", minutes);
    if (whole.ok) {
        const double gb = double(whole.peakKb) / 1024 / 1024;
        std::printf("  target: 60 minutes in at most 2.5 GB: %.2f GB, %s\n", gb, gb <= 2.5 ? "met" : "missed");
    }
    if (half.ok && whole.ok) {
        const double ratio = whole.seconds / half.seconds;
        std::printf("  target: 60 minutes in at most 2.2 x the time of 30: %.2f x, %s\n", ratio,
                    ratio <= 2.2 ? "met" : "missed");
    }
    return 0;
}
