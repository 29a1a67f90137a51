// A long dictation's text passes: the voice-command rendering (which runs the spoken numbers and
// the vocabulary on what it renders) and a spelling fix on the result, for dictation-like word
// lists of 10 KB, 100 KB and 1 MB. The time should grow in step with the length; the target is
// 1 MB through all of it in at most 2 s.
#include "commands/voice_commands.h"
#include "engine/spelling_fix.h"
#include "engine/system_dictionary.h"
#include "engine/vocabulary.h"
#include "vocabulary_home.h"

#include <benchmark/benchmark.h>

#include <QStringList>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using korvel::VoiceCommands::StartCase;

// One paragraph as spoken, with the commands a dictation has: punctuation, line breaks,
// deletions of the last sentence, the last word and a named word, and undo.
QStringList paragraph()
{
    return QStringLiteral(
               "So I talked to Sarah this morning about the quarterly budget comma and she thinks we should "
               "move the launch to March. The design team still needs two more weeks for the review, and "
               "marketing wants the new landing page live before the conference in Berlin. new line "
               "Can we check whether the servers in Frankfurt can handle twice the traffic question mark "
               "I'd also like a short summary of the open issues. Tom said the login bug is fixed comma but "
               "the export to PDF still fails on large files. scratch that The export works now. new paragraph "
               "Next steps colon finish the budget draft, send it to Anna and Paul, and schedule a call with "
               "the agency for Thursday at three thirty. Please remind everyone that the offices are closed on "
               "Friday Friday delete last word. If anything changes I'll send an update. Let me know what you "
               "think period Thanks again for the cooper netties help, it really made a big difference delete big "
               "for the whole team. new line Also the new hires start on Monday undo that Monday, so we need "
               "twenty five laptops, accounts and a desk for each of them. Ask Maria about the parking permits. ")
        .split(u' ', Qt::SkipEmptyParts);
}

QStringList dictation(qsizetype characters)
{
    const QStringList one = paragraph();
    QStringList words;
    qsizetype length = 0;
    while (length < characters) {
        for (const QString& w : one) {
            words.push_back(w);
            length += w.size() + 1;
        }
    }
    return words;
}

struct Figure {
    std::string name;
    double seconds;
};
std::vector<Figure> figures;

void BM_LongDictation(benchmark::State& state)
{
    const QStringList words = dictation(state.range(0));
    const auto request = korvel::SpellingFix::parse(QStringLiteral("change Frankfurt to Frankfort"));
    if (!request) {
        state.SkipWithError("the spelling fix request does not parse");
        return;
    }
    korvel::VoiceCommands::render({}, {}, paragraph(), false, StartCase::keep, false, false); // the tables
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const korvel::VoiceCommands::Rendered rendered =
            korvel::VoiceCommands::render({}, {}, words, false, StartCase::keep, false, false);
        benchmark::DoNotOptimize(korvel::SpellingFix::apply(*request, rendered.text));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
    }
    const double each = total / double(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.counters["words"] = double(words.size());
    if (state.range(0) >= 1'000'000) {
        state.SetLabel(each <= 2.0 ? "target <= 2 s: met" : "target <= 2 s: MISSED");
        figures.push_back({"1 MB of dictation through render, numbers, vocabulary and a spelling fix", each});
    }
}
BENCHMARK(BM_LongDictation)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

} // namespace

int main(int argc, char** argv)
{
    const korvel::bench::VocabularyHome home;
    korvel::SystemDictionary::words(); // read once per process, as in the application
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const Figure& f : figures)
        std::printf("%s: %.3f s (target <= 2 s: %s)\n", f.name.c_str(), f.seconds, f.seconds <= 2.0 ? "met" : "missed");
    return 0;
}
