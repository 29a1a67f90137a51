// Loading the speech model at full size (random weights of the real v2 shapes): each launch is a
// child process of its own, as a real launch is, that loads the model and then recognises 10 s
// of audio. Three kinds of launch:
//   packing      no packed-weight cache: the weights are packed at every launch
//   first        an empty cache: packs, then writes the cache file in the background
//   second       the cache file is there: mapped, nothing packed
// Prints each launch's load time, its peak resident memory after loading and after the
// recognition, and whether every launch heard the same tokens. The page cache is warm (the files
// were just written), as when the application is started again. KORVEL_BENCH_FP32=1 measures the
// FP32 kernels instead of the application's choice.

#include "inference/speech/parakeet_model.h"
#include "inference/speech/parakeet_recognizer.h"

#include "bench/full_size_parakeet.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>

namespace {

namespace fs = std::filesystem;
using namespace korvel;

struct Launch {
    double loadSeconds = 0, writtenSeconds = 0;
    long loadPeakKb = 0, recognitionPeakKb = 0;
    long privateKb = 0, fileKb = 0; // resident after the recognition: private memory, file pages
    std::size_t transcriptHash = 0;
    bool ok = false;
};

// RssAnon and RssFile of /proc/self/status: what of the resident memory is the process's own
// and what is pages of mapped files (the model, the cache, the libraries).
std::pair<long, long> residentSplitKb()
{
    std::ifstream status("/proc/self/status");
    long anon = 0, file = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("RssAnon:"))
            anon = std::stol(line.substr(8));
        else if (line.starts_with("RssFile:"))
            file = std::stol(line.substr(8));
    }
    return {anon, file};
}

long peakResidentKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

fs::path modelDir, cacheDir;
bool fp32 = false; // KORVEL_BENCH_FP32=1: the FP32 kernels everywhere, as before BF16

// One launch in a child process, so that no page, thread or allocation of an earlier launch counts.
Launch launch(bool withCache)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        Launch l;
        try {
            const auto start = std::chrono::steady_clock::now();
            // As the application loads it (ParakeetModel::shared): BF16 where the CPU has it.
            const auto model = speech::ParakeetModel::load(
                modelDir, {.bf16 = !fp32, .packCache = withCache ? cacheDir : fs::path()});
            l.loadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            l.loadPeakKb = peakResidentKb();
            const auto transcript = speech::recognize(*model, bench::voicedAudio(10.0));
            std::string ids;
            for (const auto& t : transcript.tokens)
                ids += std::to_string(t.id) + "," + std::to_string(t.frame) + ";";
            l.transcriptHash = std::hash<std::string>{}(ids);
            l.recognitionPeakKb = peakResidentKb();
            std::tie(l.privateKb, l.fileKb) = residentSplitKb();
            speech::PackedWeightCache::waitForWrites();
            l.writtenSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            l.ok = true;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "launch failed: %s\n", e.what());
        }
        const bool written = write(fds[1], &l, sizeof l) == static_cast<ssize_t>(sizeof l);
        _exit(written ? 0 : 1);
    }
    close(fds[1]);
    Launch l;
    const bool read = ::read(fds[0], &l, sizeof l) == static_cast<ssize_t>(sizeof l);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!read)
        l.ok = false;
    return l;
}

struct Summary {
    double best = 1e9, written = 0;
    long loadPeakKb = 0, recognitionPeakKb = 0, privateKb = 0, fileKb = 0;
    std::size_t hash = 0;
    bool ok = true;
};
Summary packing, first, second;

void run(benchmark::State& state, bool withCache, bool clearCache, Summary& summary)
{
    for (auto _ : state) {
        if (clearCache)
            fs::remove_all(cacheDir);
        const Launch l = launch(withCache);
        if (!l.ok) {
            summary.ok = false;
            state.SkipWithError("the launch failed");
            break;
        }
        state.SetIterationTime(l.loadSeconds);
        summary.best = std::min(summary.best, l.loadSeconds);
        summary.loadPeakKb = std::max(summary.loadPeakKb, l.loadPeakKb);
        summary.recognitionPeakKb = std::max(summary.recognitionPeakKb, l.recognitionPeakKb);
        summary.hash = l.transcriptHash;
        summary.written = std::max(summary.written, l.writtenSeconds);
        summary.privateKb = l.privateKb;
        summary.fileKb = l.fileKb;
    }
    state.counters["peak_load_GB"] = summary.loadPeakKb / 1024.0 / 1024.0;
    state.counters["peak_recognition_GB"] = summary.recognitionPeakKb / 1024.0 / 1024.0;
}

void BM_LoadPackingEveryTime(benchmark::State& state) { run(state, false, false, packing); }
void BM_LoadFirstLaunch(benchmark::State& state) { run(state, true, true, first); }
void BM_LoadSecondLaunch(benchmark::State& state) { run(state, true, false, second); }

double loadAverage()
{
    double avg[1] = {0};
    return getloadavg(avg, 1) == 1 ? avg[0] : -1;
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    fp32 = std::getenv("KORVEL_BENCH_FP32") != nullptr;
    const fs::path root = fs::temp_directory_path() / ("korvel-bench-load-" + std::to_string(getpid()));
    modelDir = root / "model";
    cacheDir = root / "cache";
    fs::create_directories(modelDir);
    std::fprintf(stderr, "writing a full-size model to %s ...\n", modelDir.c_str());
    if (!bench::writeFullSizeModelInChild(modelDir)) {
        fs::remove_all(root);
        return 1;
    }
    const double loadBefore = loadAverage();
    // The second launches run after a first one has written the file; packing alone first.
    for (auto [name, fn, runs] : {std::tuple{"speech/load_packing_every_time", &BM_LoadPackingEveryTime, 2},
                                  {"speech/load_first_launch", &BM_LoadFirstLaunch, 2},
                                  {"speech/load_second_launch", &BM_LoadSecondLaunch, 5}})
        benchmark::RegisterBenchmark(name, fn)->UseManualTime()->Iterations(runs)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::uintmax_t cacheBytes = 0;
    std::error_code ec;
    for (fs::directory_iterator it(cacheDir, ec), end; !ec && it != end; it.increment(ec))
        cacheBytes += it->file_size(ec);
    fs::remove_all(root);

    std::printf("\nfull-size v2 model, %s, each launch a new process (load average %.1f before, %.1f after)\n",
                fp32 ? "FP32 kernels" : "the application's kernels (BF16 encoder where the CPU has it)", loadBefore,
                loadAverage());
    const auto line = [](const char* name, const Summary& s) {
        constexpr double gb = 1024.0 * 1024.0; // from kB, in GiB as ru_maxrss figures elsewhere
        std::printf("  %-28s load %.3f s (best), peak %.2f GB after loading, %.2f GB after recognising 10 s "
                    "(then resident: %.2f GB private, %.2f GB of mapped files)\n",
                    name, s.best, s.loadPeakKb / gb, s.recognitionPeakKb / gb, s.privateKb / gb, s.fileKb / gb);
    };
    line("packing at every launch:", packing);
    line("first launch (writes cache):", first);
    std::printf("  %-28s the cache file written (in the background, flushed to disk) %.1f s after the start\n", "",
                first.written);
    line("second launch (maps cache):", second);
    std::printf("  cache file: %.2f GB; same tokens on every launch: %s; second launch under 1 s: %s\n",
                cacheBytes / 1e9,
                packing.hash == first.hash && first.hash == second.hash ? "yes" : "NO",
                second.best < 1.0 ? "yes" : "NO");
    return packing.ok && first.ok && second.ok ? 0 : 1;
}
