// The renderer runs on the whole segment on every live pass: render a 200-word dictation the
// way the live loop does, one growing prefix per pass.
#include "commands/voice_commands.h"
#include "engine/vocabulary.h"

#include <benchmark/benchmark.h>

#include <QStringList>
#include <QTemporaryDir>

namespace {

using korvel::VoiceCommands::StartCase;

QStringList dictation()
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
    QStringList words = text.split(' ', Qt::SkipEmptyParts);
    while (words.size() < 200)
        words.append(words.mid(0, 200 - words.size()));
    return words.mid(0, 200);
}

void renderEveryPrefix(benchmark::State& state, StartCase startCase, bool lowercaseStarts)
{
    korvel::VoiceCommands::lowercaseSentenceStarts = lowercaseStarts;
    const QStringList words = dictation();
    std::vector<QStringList> prefixes;
    for (qsizetype n = 1; n <= words.size(); ++n)
        prefixes.push_back(words.mid(0, n));
    korvel::VoiceCommands::render(words, true, startCase, false, false); // builds the tables
    size_t pass = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            korvel::VoiceCommands::render(prefixes[pass], true, startCase, false, false));
        pass = (pass + 1) % prefixes.size();
    }
    state.SetLabel("one pass, prefixes of 1 to 200 words in turn");
    korvel::VoiceCommands::lowercaseSentenceStarts = false;
}

void renderWholeList(benchmark::State& state)
{
    const QStringList words = dictation();
    for (auto _ : state)
        benchmark::DoNotOptimize(korvel::VoiceCommands::render(words, true, StartCase::keep, false, false));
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
        benchmark::DoNotOptimize(korvel::VoiceCommands::render(words, true, StartCase::keep, false, false));
    state.SetLabel("one pass over 200 capitalised words without sentence marks");
}

BENCHMARK(BM_RenderPass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderPassLowercasingStarts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderFull200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderFull200TitleCase)->Unit(benchmark::kMicrosecond);

} // namespace

// A private home folder, so the vocabulary stored for the run never touches the user's own.
int main(int argc, char** argv)
{
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    korvel::Vocabulary::save({korvel::Vocabulary::Term::make("Kubernetes", {"cooper netties"}),
                              korvel::Vocabulary::Term::make("Anna", {"ana"}),
                              korvel::Vocabulary::Term::make("PostgreSQL", {"postgres"})},
                             korvel::Vocabulary::SaveOrigin::user);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
