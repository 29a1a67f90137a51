// What reading an audio file costs when the file is made to cost: compressed silence of many
// channels at a high rate, and a FLAC whose header claims 2^36 - 1 frames. Each read runs in a
// child process of its own, so that its peak resident memory is its own: the audio converter's
// readFile (history replay's transcription, comparison, the developer modes) and replay's decoding.
//
// Prints time and peak memory of each against the targets: no file costs more than a fixed
// multiple (6 x) of the four-hour 16 kHz mono recording; a reader holds the 16 kHz result and a
// block, never what a header claims; a claim beyond the bounds is refused at once.

#include "platform/audio_converter.h"
#include "platform/audio_output.h"

#include "bench/bench_child.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <QString>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace korvel;

// A FLAC of silence written block by block, then, when `claimed` is set, its STREAMINFO's
// 36-bit total-samples field set to that.
bool writeSilence(const fs::path& path, int rate, int channels, double seconds, std::uint64_t claimed = 0)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        return false;
    const std::vector<float> block(std::size_t(rate) * std::size_t(channels), 0.0f);
    for (double done = 0; done < seconds; done += 1)
        sf_writef_float(file, block.data(), rate);
    sf_close(file);
    if (!claimed)
        return true;
    std::fstream patch(path, std::ios::in | std::ios::out | std::ios::binary);
    unsigned char field[8];
    patch.seekg(8 + 10);
    patch.read(reinterpret_cast<char*>(field), 8);
    std::uint64_t bits = 0;
    for (unsigned char byte : field)
        bits = bits << 8 | byte;
    bits = (bits & ~((std::uint64_t(1) << 36) - 1)) | claimed;
    for (int i = 7; i >= 0; --i, bits >>= 8)
        field[i] = static_cast<unsigned char>(bits & 0xFF);
    patch.seekp(8 + 10);
    patch.write(reinterpret_cast<const char*>(field), 8);
    return bool(patch);
}

struct Case {
    const char* name;
    int rate, channels;
    double seconds;
    std::uint64_t claimed;
    bool replay; // through replay's decoding rather than readFile
};

const Case cases[] = {
    {"8 channels at 192 kHz, 2 minutes of silence, readFile", 192000, 8, 120, 0, false},
    {"8 channels at 192 kHz, 1 minute of silence, replay", 192000, 8, 60, 0, true},
    {"claims 2^36 - 1 frames, holds 1 s, readFile", 16000, 1, 1, (std::uint64_t(1) << 36) - 1, false},
    {"claims 2^36 - 1 frames, holds 1 s, replay", 16000, 1, 1, (std::uint64_t(1) << 36) - 1, true},
    {"claims 3 hours at 16 kHz, holds 1 s, replay", 16000, 1, 1, 3ull * 3600 * 16000, true},
};

struct Result {
    bench::ChildRun run;
    double fileKb = 0;
    bool accepted = false;
};
Result results[std::size(cases)];
fs::path folder;

// The child's own growth, above what it had when it began (the benchmark library and Qt).
long baselineKb = 0;

void BM_ReadFile(benchmark::State& state)
{
    const Case& c = cases[state.range(0)];
    const fs::path path = folder / ("case-" + std::to_string(state.range(0)) + ".flac");
    if (!writeSilence(path, c.rate, c.channels, c.seconds, c.claimed)) {
        state.SkipWithError("cannot write the file");
        return;
    }
    Result& result = results[state.range(0)];
    result.fileKb = double(fs::file_size(path)) / 1024;
    for (auto _ : state) {
        result.run = bench::inChild([&] {
            const auto start = std::chrono::steady_clock::now();
            bool accepted = false;
            if (c.replay) {
                accepted = AudioOutput::system().open(QString::fromStdString(path.string())) != nullptr;
            } else {
                try {
                    accepted = !AudioConverter::readFile(path).empty();
                } catch (const AudioFileError&) {
                }
            }
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // The sign carries whether the file was taken; the time is what matters.
            return accepted ? seconds + 1e6 : seconds;
        });
        result.accepted = result.run.seconds >= 1e6;
        if (result.accepted)
            result.run.seconds -= 1e6;
        state.SetIterationTime(result.run.seconds);
        state.counters["peak_MB"] = double(result.run.peakKb - baselineKb) / 1024;
    }
    fs::remove(path);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    folder = fs::temp_directory_path() / ("korvel-bench-audio-" + std::to_string(getpid()));
    fs::create_directories(folder);
    baselineKb = bench::inChild([] { return 0.0; }).peakKb;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        benchmark::RegisterBenchmark((std::string("audio_file/") + cases[i].name).c_str(), &BM_ReadFile)
            ->Arg(int(i))
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(folder);

    const double fourHoursMb = AudioConverter::maximumFileSeconds * AudioConverter::targetRate * 4 / 1024 / 1024;
    const double boundMb = 6 * fourHoursMb;
    std::printf("\nthe four-hour 16 kHz mono recording: %.0f MB; the bound for any file: 6 x that, %.0f MB\n", fourHoursMb,
                boundMb);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Result& r = results[i];
        if (!r.run.ok) {
            std::printf("  %s: not run\n", c.name);
            continue;
        }
        const double grewMb = double(r.run.peakKb - baselineKb) / 1024;
        // What a reader may hold: the 16 kHz result (replay: the file's own frames, as it plays
        // them) plus blocks; what the file really holds, not its claim.
        const double held = c.replay ? c.seconds * c.rate * c.channels * 4 : c.seconds * AudioConverter::targetRate * 4;
        const double allowedMb = held / 1024 / 1024 + 64;
        const bool met = grewMb <= allowedMb && grewMb <= boundMb && (c.claimed < (std::uint64_t(1) << 36) - 1 || r.run.seconds < 1);
        std::printf("  %s (a %.0f KB file): %s in %.3f s, peak %.0f MB above the start; target at most %.0f MB%s: %s\n",
                    c.name, r.fileKb, r.accepted ? "read" : "refused", r.run.seconds, grewMb, allowedMb,
                    c.claimed >= (std::uint64_t(1) << 36) - 1 ? " and under 1 s" : "", met ? "met" : "missed");
    }
    return 0;
}
