// The renderer runs on the whole segment on every live pass: render a 200-word dictation the
// way the live loop does, one growing prefix per pass.
#include "commands/voice_commands.h"
#include "engine/vocabulary.h"
#include "engine/word_hashes.h"
#include "vocabulary_home.h"

#include <benchmark/benchmark.h>

#include <QStringList>

#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

namespace {

using korvel::VoiceCommands::StartCase;

QStringList dictation(qsizetype count = 200)
{
    const QString text = QStringLiteral(
        "So I talked to Sarah this morning about the quarterly budget comma and she thinks we should "
        "move the launch to March. The design team still needs two more weeks for the review, and "
        "marketing wants the new landing page live before the conference in Berlin. new line "
        "Can we check whether the servers in Frankfurt can handle twice the traffic question mark "
        "I'd also like a short summary of the open issues. Tom said the login bug is fixed comma but "
        "the export to PDF still fails on large files. scratch that The export works now. new paragraph "
        "Next steps colon finish the budget draft, send it to Anna and Paul, and schedule a call with "
        "the agency for Thursday at three. Please remind everyone that the offices are closed on "
        "Friday. If anything changes I'll send an update. Let me know what you think period "
        "Thanks again for your help with the planning, it really made a difference for the whole "
        "team. select that Also, the new hires start on Monday, so we need laptops, accounts and "
        "a desk for each of them. Ask Maria about the parking permits. new line Best regards");
    const QStringList one = text.split(' ', Qt::SkipEmptyParts);
    if (count == 0)
        return one;
    QStringList words;
    while (words.size() < count)
        words.append(one.mid(0, count - words.size()));
    return words;
}

void renderEveryPrefix(benchmark::State& state, StartCase startCase, bool lowercaseStarts)
{
    korvel::VoiceCommands::RenderSettings settings;
    settings.lowercaseSentenceStarts = lowercaseStarts;
    const QStringList words = dictation();
    std::vector<QStringList> prefixes;
    for (qsizetype n = 1; n <= words.size(); ++n)
        prefixes.push_back(words.mid(0, n));
    korvel::VoiceCommands::render({}, settings, words, true, startCase, false, false); // builds the tables
    size_t pass = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            korvel::VoiceCommands::render({}, settings, prefixes[pass], true, startCase, false, false));
        pass = (pass + 1) % prefixes.size();
    }
    state.SetLabel("one pass, prefixes of 1 to 200 words in turn");
}

void renderWholeList(benchmark::State& state)
{
    const QStringList words = dictation();
    for (auto _ : state)
        benchmark::DoNotOptimize(korvel::VoiceCommands::render({}, {}, words, true, StartCase::keep, false, false));
    state.SetLabel("one pass over all 200 words");
}

void BM_RenderPass(benchmark::State& state) { renderEveryPrefix(state, StartCase::keep, false); }
void BM_RenderPassLowercasingStarts(benchmark::State& state)
{
    renderEveryPrefix(state, StartCase::lowercase, true);
}
void BM_RenderFull200(benchmark::State& state) { renderWholeList(state); }

// Every word capitalised and no sentence mark: each word is a sentence boundary.
void BM_RenderFull200TitleCase(benchmark::State& state)
{
    QStringList words;
    for (const QString& w : dictation())
        words.push_back(w.left(1).toUpper() + w.mid(1).remove('.').remove('?'));
    for (auto _ : state)
        benchmark::DoNotOptimize(korvel::VoiceCommands::render({}, {}, words, true, StartCase::keep, false, false));
    state.SetLabel("one pass over 200 capitalised words without sentence marks");
}

// A live pass after some minutes of dictation (150 words a minute), one newly committed word
// per pass, the way the live loop renders its segment: through the segment's cache with the
// transcript's running hashes, or whole as before. The cached pass should cost the same after
// 60 minutes as after 1.
constexpr qsizetype wordsPerMinute = 150;
constexpr int livePasses = 100;
std::map<int, double> cachedPassSeconds;

void livePassAfter(benchmark::State& state, bool cached)
{
    const int minutes = int(state.range(0));
    // Whole repetitions of the dictation's paragraph, so every run's passes see the same words.
    const qsizetype paragraph = dictation(0).size();
    const qsizetype start = std::max<qsizetype>(1, (minutes * wordsPerMinute + paragraph / 2) / paragraph) * paragraph;
    const QStringList words = dictation(start + livePasses + 1);
    // The committed words grow in place, as the transcript's do, with their running hashes.
    QStringList committed;
    korvel::WordHashes hashes;
    korvel::VoiceCommands::RenderCache cache;
    auto commitOne = [&] {
        committed.append(words[committed.size()]);
        hashes.update(committed, committed.size() - 1);
    };
    while (committed.size() < start - 1) { // the passes before
        commitOne();
        korvel::VoiceCommands::render({}, {}, committed, 0, hashes, true, StartCase::keep, false, false, cache);
    }
    double total = 0;
    for (auto _ : state) {
        commitOne();
        const auto began = std::chrono::steady_clock::now();
        if (cached)
            benchmark::DoNotOptimize(
                korvel::VoiceCommands::render({}, {}, committed, 0, hashes, true, StartCase::keep, false, false,
                                              cache));
        else
            benchmark::DoNotOptimize(
                korvel::VoiceCommands::render({}, {}, committed, true, StartCase::keep, false, false));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        state.SetIterationTime(seconds);
        total += seconds;
    }
    state.counters["words"] = double(start);
    if (!cached)
        return;
    const double each = total / double(state.iterations());
    cachedPassSeconds[minutes] = each;
    if (minutes > 1 && cachedPassSeconds.count(1)) {
        // A tenth over the 1-minute figure still counts as the same, given the noise of a shared machine.
        const bool met = each <= cachedPassSeconds[1] * 1.1;
        state.SetLabel(met ? "target: no slower than after 1 minute: met"
                           : "target: no slower than after 1 minute: MISSED");
    }
}

void BM_LivePassCached(benchmark::State& state) { livePassAfter(state, true); }
void BM_LivePassWhole(benchmark::State& state) { livePassAfter(state, false); }
BENCHMARK(BM_LivePassCached)->Arg(1)->Arg(10)->Arg(60)->Iterations(livePasses)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LivePassWhole)->Arg(1)->Arg(60)->Iterations(livePasses)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_RenderPass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderPassLowercasingStarts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderFull200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderFull200TitleCase)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    const korvel::bench::VocabularyHome home;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (cachedPassSeconds.count(1) && cachedPassSeconds.count(60)) {
        const double one = cachedPassSeconds[1], sixty = cachedPassSeconds[60];
        std::printf("live pass rendering: %.1f us after 1 minute, %.1f us after 60 minutes (target: no slower "
                    "than after 1 minute, within a tenth for noise: %s)\n",
                    one * 1e6, sixty * 1e6, sixty <= one * 1.1 ? "met" : "missed");
    }
    return 0;
}
