// The text passes that run on every rendering of a live dictation: spoken numbers, the user
// vocabulary (near-miss search against the system word list), and a spelling fix on a field.
#include "engine/number_formatting.h"
#include "engine/spelling_fix.h"
#include "engine/system_dictionary.h"
#include "engine/vocabulary.h"

#include <benchmark/benchmark.h>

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

BENCHMARK_MAIN();
