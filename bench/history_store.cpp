// What the history costs the main thread over years of use: an insert and a flag toggle at 20,000
// entries (the writer thread encodes and writes), the launch's load of 20,000 entries, and the
// rebuild of a 10 MB debug log (two rotated files) with the desktop's entries named. Each prints its
// figure and whether it meets its target.
#include "app/history_entry.h"
#include "app/history_store.h"
#include "engine/debug_log.h"
#include "platform/paths.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <map>
#include <memory>

using namespace korvel;

namespace {

constexpr int entryCount = 20000;

QList<HistoryEntry> someEntries(int count)
{
    QList<HistoryEntry> entries;
    entries.reserve(count);
    for (int i = 0; i < count; ++i)
        entries.append(HistoryEntry::make("Editor", HistoryEntry::liveMode, HistoryEntry::tapGesture, 4.5,
                                          "so the meeting is at three thirty and we expect about fifty people",
                                          QStringLiteral("2025-01-31T09-%1-00Z.wav").arg(i % 60, 2, 10, QChar('0'))));
    return entries;
}

void writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(data);
}

QString historyWith(int count)
{
    const QString url = Paths::supportFolder() + QStringLiteral("/history-%1.json").arg(count);
    if (!QFile::exists(url))
        writeFile(url, HistoryFile::encode(someEntries(count)));
    return url;
}

void BM_Insert(benchmark::State& state)
{
    HistoryStore store(historyWith(entryCount));
    store.load();
    for (auto _ : state)
        store.insert(HistoryEntry::make("Editor", HistoryEntry::liveMode, HistoryEntry::tapGesture, 2, "one more"));
    store.flush(); // after the loop: not timed
}

void BM_ToggleFlag(benchmark::State& state)
{
    HistoryStore store(historyWith(entryCount));
    store.load();
    const QUuid oldest = store.entries().last().id; // the longest search
    for (auto _ : state)
        store.toggleFlag(oldest);
    store.flush(); // after the loop: not timed
}

void BM_Load(benchmark::State& state)
{
    const QString url = historyWith(entryCount);
    for (auto _ : state) {
        HistoryStore store(url);
        store.load();
        benchmark::DoNotOptimize(store.entries().size());
    }
}

// Two 5 MB files as the log rotates them: dictations into 50 applications, with voice commands,
// numbers and recordings, and 300 installed applications to name them from.
void BM_RebuildFromLog(benchmark::State& state)
{
    const QString data = Paths::home() + "/xdg-data";
    for (int i = 0; i < 300; ++i)
        writeFile(data + QStringLiteral("/applications/org.example.App%1.desktop").arg(i),
                  QStringLiteral("[Desktop Entry]\nType=Application\nName=App %1\nExec=true\n").arg(i).toUtf8());
    qputenv("XDG_DATA_HOME", data.toUtf8());
    qputenv("XDG_DATA_DIRS", (Paths::home() + "/no-system-data").toUtf8());

    QList<QByteArray> texts;
    int dictation = 0;
    for (int file = 0; file < 2; ++file) {
        QByteArray text;
        while (text.size() < 5'000'000) {
            const QByteArray app = "org.example.App" + QByteArray::number(dictation % 50);
            text += "2025-01-31T09:00:00Z Recording into " + app + ", can type: true\n"
                    "2025-01-31T09:00:00Z Input: TestMic, 16000 Hz, 1 ch\n"
                    "2025-01-31T09:00:00Z Cursor context: after a sentence\n"
                    "2025-01-31T09:00:03Z Saved recording 2025-01-31T09-00-00Z.wav\n"
                    "2025-01-31T09:00:04Z [3.2s audio, final pass 0.45s, typed live, final pass corrected 0 chars] "
                    "so the meeting is at three thirty comma and we expect about fifty people period new line "
                    "bring twenty five chairs\n";
            ++dictation;
        }
        texts.append(text);
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(HistoryStore::importFromLogText(texts));
    state.counters["dictations"] = dictation;
}

// The largest time each may take, in milliseconds.
const std::map<std::string, double> targets{
    {"history/insert_20000", 5}, {"history/toggle_flag_20000", 5}, {"history/load_20000", 200},
    {"history/rebuild_10MB_log", 2000}};

class TargetReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto target = targets.find(run.run_name.function_name);
            if (target == targets.end() || run.run_type != Run::RT_Iteration)
                continue;
            const double ms = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e3;
            std::printf("%s: %.3f ms (target at most %.0f ms: %s)\n", target->first.c_str(), ms, target->second,
                        ms <= target->second ? "met" : "missed");
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Everything the stores touch goes below a home of its own.
    QTemporaryDir home(QDir::tempPath() + "/korvel-bench-history-XXXXXX");
    qputenv("HOME", home.path().toLocal8Bit());
    QDir(home.path()).mkpath("Library/Logs");
    QDir().mkpath(Paths::supportFolder());

    benchmark::RegisterBenchmark("history/insert_20000", &BM_Insert)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("history/toggle_flag_20000", &BM_ToggleFlag)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("history/load_20000", &BM_Load)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("history/rebuild_10MB_log", &BM_RebuildFromLog)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(3)
        ->UseRealTime();
    TargetReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
