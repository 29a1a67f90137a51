// The text passes that run on every rendering of a live dictation: spoken numbers, the user
// vocabulary (near-miss search against the system word list), and a spelling fix on a field.
#include "engine/number_formatting.h"
#include "engine/spelling_fix.h"
#include "engine/system_dictionary.h"
#include "engine/vocabulary.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

using namespace korvel;

namespace {

QString dictation(int sentences) {
    const QString sentence = QStringLiteral(
        "so the meeting with cooper netties is at three thirty five and we expect twenty five "
        "hundred people, about fifty percent of them from nineteen eighty four onwards. ");
    return sentence.repeated(sentences);
}

QList<Vocabulary::Term> someTerms(int count) {
    QList<Vocabulary::Term> terms{Vocabulary::Term::make("Kubernetes", {"cooper netties"}),
                                  Vocabulary::Term::make("WordPress")};
    for (int i = terms.size(); i < count; ++i)
        terms.append(Vocabulary::Term::make(QStringLiteral("Term%1xq").arg(i), {"some phrase"}));
    return terms;
}

void BM_NumberFormatting(benchmark::State& state) {
    const QString text = dictation(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(NumberFormatting::apply(text));
    state.SetItemsProcessed(state.iterations() * text.count(u' '));
}
BENCHMARK(BM_NumberFormatting)->Arg(1)->Arg(10);

void BM_VocabularyApply(benchmark::State& state) {
    SystemDictionary::words(); // read once per process, as in the application
    const QString text = dictation(4);
    const QList<Vocabulary::Term> terms = someTerms(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Vocabulary::apply(text, terms));
    state.SetItemsProcessed(state.iterations() * text.count(u' '));
}
BENCHMARK(BM_VocabularyApply)->Arg(2)->Arg(20)->Arg(200);

// A 10,000-term list on a 1 KB final text, target at most 20 ms. Terms of every length and
// first letter, so that the near-miss search has many candidates near each heard word.
QList<Vocabulary::Term> manyTerms(int count) {
    QList<Vocabulary::Term> terms{Vocabulary::Term::make("Kubernetes", {"cooper netties"}),
                                  Vocabulary::Term::make("WordPress")};
    const QString letters = QStringLiteral("abcdefghijklmnopqrstuvwxyz");
    for (int i = terms.size(); i < count; ++i) {
        QString word;
        for (int n = i; word.size() < 4 + i % 6; n = n / 26 + i % 7)
            word += letters[n % 26];
        word[0] = word[0].toUpper();
        terms.append(Vocabulary::Term::make(word + QString::number(i % 10), {word.toLower() + " one"}));
    }
    return terms;
}

double tenThousandFigure = -1;

// Cold: the list is new to the process, so its index is built first, as after an edit of the
// list. Warm: the same list again, as on every later rendering.
void vocabularyTenThousand(benchmark::State& state, bool cold) {
    SystemDictionary::words();
    const QString text = dictation(8).left(1024);
    QList<Vocabulary::Term> terms = manyTerms(10'000);
    Vocabulary::apply(text, terms);
    double total = 0;
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            terms = manyTerms(10'000); // fresh ids: a list the index has not seen
            state.ResumeTiming();
        }
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(Vocabulary::apply(text, terms));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
    }
    const double each = total / double(state.iterations());
    if (cold)
        tenThousandFigure = each;
    state.SetLabel(each <= 0.020 ? "target <= 20 ms: met" : "target <= 20 ms: MISSED");
}
void BM_VocabularyTenThousandTermsCold(benchmark::State& state) { vocabularyTenThousand(state, true); }
void BM_VocabularyTenThousandTermsWarm(benchmark::State& state) { vocabularyTenThousand(state, false); }
BENCHMARK(BM_VocabularyTenThousandTermsCold)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_VocabularyTenThousandTermsWarm)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SystemWordListRead(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(SystemDictionary::read(SystemDictionary::defaultPath));
}
BENCHMARK(BM_SystemWordListRead)->Unit(benchmark::kMillisecond);

void BM_SpellingFixApply(benchmark::State& state) {
    const QString field = dictation(int(state.range(0)));
    const auto request = SpellingFix::parse("change cooper netties to Kubernetes");
    for (auto _ : state)
        benchmark::DoNotOptimize(SpellingFix::apply(*request, field));
    state.SetBytesProcessed(state.iterations() * field.size() * 2);
}
BENCHMARK(BM_SpellingFixApply)->Arg(1)->Arg(20);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (tenThousandFigure >= 0)
        std::printf("10,000-term vocabulary on a 1 KB text, index built: %.2f ms (target <= 20 ms: %s)\n",
                    tenThousandFigure * 1e3, tenThousandFigure <= 0.020 ? "met" : "missed");
    return 0;
}
