// The history is written whole after every dictation and read whole at launch, and a missing file
// is rebuilt from the debug log: all three grow with the number of dictations kept.
#include "app/history_entry.h"
#include "app/history_log.h"

#include <benchmark/benchmark.h>

using namespace korvel;

namespace {

// Entries differ only in the file name, whose minute field is i % 60 padded to two digits. For
// example, i = 7 and i = 67 both give 09-07-00Z.
QList<HistoryEntry> someEntries(int count) {
    QList<HistoryEntry> entries;
    for (int i = 0; i < count; ++i)
        entries.append(HistoryEntry::make("Editor", HistoryEntry::liveMode, HistoryEntry::tapGesture, 4.5,
                                          "so the meeting is at three thirty and we expect about fifty people",
                                          QStringLiteral("2025-01-31T09-%1-00Z.wav").arg(i % 60, 2, 10, QChar('0'))));
    return entries;
}

void BM_HistoryEncode(benchmark::State& state) {
    const QList<HistoryEntry> entries = someEntries(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(HistoryFile::encode(entries));
    // Counting entries rather than iterations makes the 100 and 10000 runs comparable per
    // dictation.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HistoryEncode)->Arg(100)->Arg(10000);

void BM_HistoryDecode(benchmark::State& state) {
    // The data is encoded once, outside the loop, so only decoding is timed.
    const QByteArray data = HistoryFile::encode(someEntries(int(state.range(0))));
    for (auto _ : state)
        benchmark::DoNotOptimize(HistoryFile::decode(data));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HistoryDecode)->Arg(100)->Arg(10000);

void BM_HistoryRebuildFromLog(benchmark::State& state) {
    QByteArray log;
    // Each count appends one dictation's three log lines: the recording start, the saved file and
    // the transcript.
    for (int i = 0; i < state.range(0); ++i)
        log += "2025-01-31T09:00:00Z Recording into org.example.Editor, can type: true\n"
               "2025-01-31T09:00:03Z Saved recording 2025-01-31T09-00-00Z.wav\n"
               "2025-01-31T09:00:04Z [3.2s audio, final pass 0.45s, hold-to-talk, typed on release] "
               "so the meeting is at three thirty\n";
    // Every name lookup finds nothing.
    const auto names = [](const QString&) -> std::optional<QString> { return std::nullopt; };
    for (auto _ : state)
        benchmark::DoNotOptimize(HistoryLog::parse({log}, names, {}));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HistoryRebuildFromLog)->Arg(10000);

} // namespace

BENCHMARK_MAIN();
