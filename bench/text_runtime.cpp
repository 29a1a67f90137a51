// The text runtime at the real model's shapes (Qwen3 4B: 36 layers, width 2560, 32/8 heads of
// 128, feed-forward 9728, vocabulary 151936; affine 4-bit, groups of 64, bf16 scales) with
// random weights made in memory. In one run: the machine's yardsticks (read bandwidth, OpenBLAS
// sgemm), decode and prefill speed, decode as a share of the bandwidth ceiling (every weight
// byte read once per token), the cleanup of a 40-word dictation after a cached prompt prefix and
// the peak memory; then the ratios to llama.cpp measured on this kind of machine and the targets.

#include "inference/tensor/gemm.h"
#include "inference/tensor/safetensors.h"
#include "inference/tensor/thread_pool.h"
#include "inference/text/draft_budget.h"
#include "inference/text/attention.h"
#include "inference/text/prompt_lookup.h"
#include "inference/text/qwen3_model.h"

#include <benchmark/benchmark.h>

#include <cpuid.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <immintrin.h>
#include <memory>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

using namespace korvel;
using namespace korvel::text;

namespace {

using Clock = std::chrono::steady_clock;

// AMX tiles (CPUID leaf 7, EDX bit 24), to pick the yardsticks measured on that kind of processor.
bool processorHasAmx()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (d & (1u << 24));
}

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Token counts of the cleanup request: the cleanup prompt (1357 characters) renders to about
// 330 tokens with its turn markers; a 40-word dictation in its tags and turn to about 65; its
// cleaned answer to about 55 plus the end token.
constexpr int prefixTokens = 330;
constexpr int dictationTokens = 65;
constexpr int answerTokens = 56;

// A random matrix in the files' layout, packed for the kernels as a load packs it; the
// unpacked bytes go at once, as a load lets the file's pages go.
QuantMatrix randomMatrix(std::vector<std::shared_ptr<const void>>& owners, int rows, int columns, std::uint64_t seed)
{
    QuantMatrix m;
    m.rows = rows;
    m.columns = columns;
    const std::size_t weightBytes = std::size_t(rows) * std::size_t(columns) / 2;
    const std::size_t groups = std::size_t(rows) * std::size_t(columns / groupSize);
    std::unique_ptr<std::uint8_t[]> weight(new std::uint8_t[weightBytes]);
    std::vector<std::uint16_t> scales(groups, tensor::floatToBfloat16(0.002f)), biases(groups, tensor::floatToBfloat16(-0.015f));
    auto& pool = tensor::ComputePool::shared();
    pool.parallelFor(weightBytes / 8, 4096, [&](std::size_t begin, std::size_t end) {
        std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + begin;
        for (std::size_t i = begin; i < end; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(weight.get() + i * 8, &state, 8);
        }
    });
    m.weight = weight.get();
    m.scales = scales.data();
    m.biases = biases.data();
    m.scaleType = ScaleType::bf16;
    owners.push_back(packRowBlocks(m, pool));
    return m;
}

struct Model {
    std::unique_ptr<Qwen3Model> model;
};

Model& fullSizeModel()
{
    static Model m = [] {
        Model made;
        Qwen3Config c;
        c.hiddenSize = 2560;
        c.layers = 36;
        c.heads = 32;
        c.kvHeads = 8;
        c.headDim = 128;
        c.intermediateSize = 9728;
        c.vocabSize = 151936;
        c.ropeTheta = 5000000.0;
        c.rmsNormEps = 1e-6f;
        Qwen3Weights w;
        std::uint64_t seed = 1;
        w.embedding = randomMatrix(w.owners, c.vocabSize, c.hiddenSize, seed++);
        for (int i = 0; i < c.layers; ++i) {
            Qwen3Layer l;
            l.q = randomMatrix(w.owners, 4096, 2560, seed++);
            l.k = randomMatrix(w.owners, 1024, 2560, seed++);
            l.v = randomMatrix(w.owners, 1024, 2560, seed++);
            l.o = randomMatrix(w.owners, 2560, 4096, seed++);
            l.gate = randomMatrix(w.owners, 9728, 2560, seed++);
            l.up = randomMatrix(w.owners, 9728, 2560, seed++);
            l.down = randomMatrix(w.owners, 2560, 9728, seed++);
            l.inputNorm.assign(2560, 1.0f);
            l.postAttentionNorm.assign(2560, 1.0f);
            l.qNorm.assign(128, 1.0f);
            l.kNorm.assign(128, 1.0f);
            w.layers.push_back(std::move(l));
        }
        w.norm.assign(2560, 1.0f);
        made.model = std::make_unique<Qwen3Model>(c, std::move(w), tensor::ComputePool::shared());
        return made;
    }();
    return m;
}

std::vector<int> tokens(int n, int from = 1000)
{
    std::vector<int> out(static_cast<std::size_t>(n));
    std::iota(out.begin(), out.end(), from);
    return out;
}

struct Figures {
    double bandwidth = 0; // bytes per second
    double sgemmFlops = 0;
    double dispatchesPerToken = 0;
    double decodeRate = 0;
    double bestStepRate = 0; // the fastest single step's
    double matvecRate = 0;
    double prefillRate = 0;
    double prefixSeconds = 0;
    double cleanupSeconds = 0;
    double draftedCleanupSeconds = 0; // at most 6 drafts a pass
    double verifySeconds = 0;         // one pass of the last token and 6 drafts
    double stepSeconds = 0;           // one decoded token, as the verify benchmark runs it
} figures;

__attribute__((target("avx2"))) std::uint64_t readAll(const std::uint8_t* data, std::size_t bytes)
{
    __m256i acc = _mm256_setzero_si256();
    for (std::size_t i = 0; i + 128 <= bytes; i += 128) {
        acc = _mm256_xor_si256(acc, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i)));
        acc = _mm256_xor_si256(acc, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 32)));
        acc = _mm256_xor_si256(acc, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 64)));
        acc = _mm256_xor_si256(acc, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 96)));
    }
    return std::uint64_t(_mm256_extract_epi64(acc, 0));
}

// Read bandwidth over the model's own weight buffers, as decoding reads them.
void BM_MemoryBandwidth(benchmark::State& state)
{
    Model& m = fullSizeModel();
    std::size_t total = 0;
    for (auto _ : state) {
        std::atomic<std::uint64_t> sink{0};
        // Split the large blocks across the pool in 1 MiB pieces.
        std::vector<std::pair<const std::uint8_t*, std::size_t>> pieces;
        const auto& w = m.model->weights();
        auto add = [&](const QuantMatrix& q) {
            const std::size_t bytes = std::size_t(q.rows) * std::size_t(q.columns) / 2;
            for (std::size_t at = 0; at < bytes; at += (1u << 20))
                pieces.emplace_back(q.weight + at, std::min<std::size_t>(1u << 20, bytes - at));
        };
        add(w.embedding);
        for (const auto& l : w.layers)
            for (const QuantMatrix* q : {&l.q, &l.k, &l.v, &l.o, &l.gate, &l.up, &l.down})
                add(*q);
        const auto t0 = Clock::now();
        // Pieces taken by the next thread free, as the products take their jobs: a static split
        // would measure the slowest thread on a busy machine, not the memory.
        forEachJob(tensor::ComputePool::shared(), pieces.size(),
                   [&](std::size_t i) { sink ^= readAll(pieces[i].first, pieces[i].second); });
        const double elapsed = seconds(t0);
        total = 0;
        for (auto& p : pieces)
            total += p.second;
        state.SetIterationTime(elapsed);
        figures.bandwidth = std::max(figures.bandwidth, double(total) / elapsed);
        benchmark::DoNotOptimize(sink.load());
    }
    state.counters["GB/s"] = figures.bandwidth / 1e9;
}

// The machine's float product yardstick: OpenBLAS sgemm of 1024-square matrices, split over the
// pool as the runtimes' products are.
void BM_Sgemm(benchmark::State& state)
{
    const std::size_t n = 1024;
    std::vector<float> a(n * n, 0.5f), b(n * n, 0.25f), c(n * n);
    tensor::gemm(n, n, n, a.data(), b.data(), c.data());
    for (auto _ : state) {
        const auto t0 = Clock::now();
        tensor::gemm(n, n, n, a.data(), b.data(), c.data());
        const double elapsed = seconds(t0);
        state.SetIterationTime(elapsed);
        figures.sgemmFlops = std::max(figures.sgemmFlops, 2.0 * double(n * n * n) / elapsed);
    }
    state.counters["GFLOP/s"] = figures.sgemmFlops / 1e9;
}

void BM_Decode(benchmark::State& state)
{
    Model& m = fullSizeModel();
    auto cache = m.model->makeCache();
    const auto prompt = tokens(prefixTokens + dictationTokens);
    m.model->forward(prompt, cache);
    int token = 5000;
    auto& pool = tensor::ComputePool::shared();
    const std::uint64_t dispatchesBefore = pool.dispatches();
    double best = INFINITY;
    for (auto _ : state) {
        const int feed[] = {token};
        const auto t0 = Clock::now();
        auto logits = m.model->forward(feed, cache);
        const double took = seconds(t0);
        state.SetIterationTime(took);
        best = std::min(best, took);
        token = 1000 + int(std::max_element(logits.begin(), logits.end()) - logits.begin()) % 100000;
    }
    figures.dispatchesPerToken = double(pool.dispatches() - dispatchesBefore) / double(state.iterations());
    state.counters["dispatches"] = figures.dispatchesPerToken;
    // The fastest step: on a shared machine, the figure least disturbed by other work.
    state.counters["best ms"] = best * 1e3;
    figures.bestStepRate = std::max(figures.bestStepRate, 1.0 / best); // over every repetition
}

void BM_Prefill100(benchmark::State& state)
{
    Model& m = fullSizeModel();
    auto prefix = m.model->makeCache();
    m.model->forward(tokens(prefixTokens), prefix);
    for (auto _ : state) {
        auto cache = copyPromptCache(prefix);
        const auto t0 = Clock::now();
        m.model->forward(tokens(100, 3000), cache);
        state.SetIterationTime(seconds(t0));
    }
}

// The cleanup request after warm-up: copy the cached prefix, prefill the dictation, decode the
// answer token by token.
void BM_Cleanup40Words(benchmark::State& state)
{
    Model& m = fullSizeModel();
    auto prefix = m.model->makeCache();
    const auto t0 = Clock::now();
    m.model->forward(tokens(prefixTokens + 1), prefix);
    figures.prefixSeconds = seconds(t0);
    for (auto& layer : prefix)
        layer->trim(1);
    for (auto _ : state) {
        const auto start = Clock::now();
        auto cache = copyPromptCache(prefix);
        auto logits = m.model->forward(tokens(dictationTokens, 4000), cache);
        for (int i = 0; i < answerTokens; ++i) {
            const int feed[] = {1000 + int(std::max_element(logits.begin(), logits.end()) - logits.begin()) % 100000};
            logits = m.model->forward(feed, cache);
        }
        const double elapsed = seconds(start);
        state.SetIterationTime(elapsed);
        figures.cleanupSeconds = figures.cleanupSeconds == 0 ? elapsed : std::min(figures.cleanupSeconds, elapsed);
    }
}

// One decoding pass that verifies k drafts: the last token and the drafts fed together, with
// the logits of every position. Against BM_Decode it gives the price of a draft.
void BM_VerifyDrafts(benchmark::State& state)
{
    Model& m = fullSizeModel();
    auto cache = m.model->makeCache();
    m.model->forward(tokens(prefixTokens + dictationTokens), cache);
    const int k = int(state.range(0));
    double best = INFINITY;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        m.model->forward(tokens(k + 1, 6000), cache, k > 0);
        const double took = seconds(t0);
        state.SetIterationTime(took);
        best = std::min(best, took);
        trimPromptCache(cache, k + 1);
    }
    state.counters["best ms"] = best * 1e3;
}

// A dictation and its cleanup as a tokenizer of the Qwen kind cuts them: a word with its
// leading space is one token, punctuation another; the same text is the same token.
struct CleanupText {
    std::vector<int> prompt; // the user turn after the cached prefix
    std::vector<int> answer; // the cleaned text and the end token
};

CleanupText cleanupText()
{
    std::map<std::string, int> ids;
    auto id = [&](const std::string& piece) { return ids.emplace(piece, 4000 + int(ids.size())).first->second; };
    auto words = [&](const std::string& text, std::vector<int>& out) {
        std::istringstream in(text);
        std::string word;
        for (bool first = true; in >> word; first = false) {
            std::string mark;
            if (std::string(",.?").find(word.back()) != std::string::npos)
                mark = word.substr(word.size() - 1), word.pop_back();
            out.push_back(id(first ? word : " " + word));
            if (!mark.empty())
                out.push_back(id(mark));
        }
    };
    CleanupText t;
    for (const char* piece : {"<|im_start|>", "user", "\n", "<dictation>"})
        t.prompt.push_back(id(piece));
    words("um so I was thinking that we should uh move the meeting to Thursday because the the team is still working "
          "on the report and you know I think we need more time to review it before we send it to the client and also "
          "can you ask Sarah if she can join us at 3 no wait at 4",
          t.prompt);
    for (const char* piece : {"</dictation>", "<|im_end|>", "\n", "<|im_start|>", "assistant", "\n"})
        t.prompt.push_back(id(piece));
    words("So I was thinking that we should move the meeting to Thursday, because the team is still working on the "
          "report, and I think we need more time to review it before we send it to the client. Also, can you ask Sarah "
          "if she can join us at 4?",
          t.answer);
    t.answer.push_back(id("<|im_end|>"));
    return t;
}

// The cleanup with prompt-lookup drafts (at most range(0) a pass; 0 is one token a pass).
// Random weights do not repeat the dictation, so the answer is fixed in advance and a draft
// token counts as accepted when it is the answer's next one; the passes are the real ones,
// so the time is what a model that answers this way costs.
void BM_Cleanup40WordsDrafted(benchmark::State& state)
{
    Model& m = fullSizeModel();
    auto prefix = m.model->makeCache();
    m.model->forward(tokens(prefixTokens), prefix);
    const int maxDraft = int(state.range(0));
    const CleanupText text = cleanupText();
    const std::vector<int>& answer = text.answer;
    double passes = 0, drafted = 0, accepted = 0;
    for (auto _ : state) {
        DraftBudget budget(maxDraft);
        const auto start = Clock::now();
        auto cache = copyPromptCache(prefix);
        m.model->forward(text.prompt, cache);
        // The first answer token comes from the prompt's logits; every pass then draws up to
        // the end token.
        std::vector<int> history = text.prompt;
        history.push_back(answer[0]);
        std::size_t copied = 0;
        while (history.size() - text.prompt.size() < answer.size()) {
            const std::size_t drawn = history.size() - text.prompt.size();
            const Draft draft = lookUpDraft(history, budget.limit(), copied);
            std::vector<int> feed{history.back()};
            feed.insert(feed.end(), draft.tokens.begin(), draft.tokens.end());
            benchmark::DoNotOptimize(m.model->forward(feed, cache, !draft.tokens.empty()));
            // A drafted end token ends the answer like a drawn one, so it is drawn, not taken.
            std::size_t taken = 0;
            while (taken < draft.tokens.size() && drawn + taken + 1 < answer.size() &&
                   draft.tokens[taken] == answer[drawn + taken])
                ++taken;
            trimPromptCache(cache, int(draft.tokens.size() - taken));
            budget.record(int(draft.tokens.size()), int(taken));
            if (taken > 0)
                copied = draft.source + taken;
            else if (!draft.tokens.empty() && draft.source < text.prompt.size())
                copied = draft.source + 1;
            history.insert(history.end(), answer.begin() + std::ptrdiff_t(drawn),
                           answer.begin() + std::ptrdiff_t(drawn + taken + 1));
            passes += 1;
            drafted += double(draft.tokens.size());
            accepted += double(taken);
        }
        state.SetIterationTime(seconds(start));
    }
    const double runs = double(state.iterations());
    state.counters["prompt"] = double(text.prompt.size());
    state.counters["answer"] = double(answer.size());
    state.counters["passes"] = passes / runs;
    state.counters["fed/pass"] = (passes + drafted) / passes;
    state.counters["accepted"] = drafted > 0 ? accepted / drafted : 0;
}

BENCHMARK(BM_MemoryBandwidth)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sgemm)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->UseManualTime()->Iterations(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Prefill100)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cleanup40Words)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyDrafts)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(6)->Arg(8)->Arg(12)->Arg(16);
BENCHMARK(BM_Cleanup40WordsDrafted)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond)->Arg(0)->Arg(4)->Arg(6)->Arg(8);

// Collects the per-benchmark times so the summary can be printed after the table. Each
// repetition's own runs are added up, so --benchmark_repetitions gives the mean over all of them;
// the aggregates (mean, median, stddev, cv) are no step times and count only where the program was
// told to report nothing else.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.iterations <= 0)
                continue;
            const std::string key = run.run_name.function_name + "/" + run.run_name.args;
            if (run.run_type == Run::RT_Iteration) {
                Sum& sum = iterations_[key];
                sum.seconds += run.real_accumulated_time;
                sum.iterations += double(run.iterations);
            } else if (run.aggregate_name == "mean") {
                Sum& sum = means_[key];
                sum.seconds = run.real_accumulated_time;
                sum.iterations = double(run.iterations);
            }
        }
    }

    // The time of one iteration of a benchmark and argument, or 0 when it did not run.
    double perIteration(const std::string& function, const std::string& args = {}) const
    {
        const std::string key = function + "/" + args;
        for (const auto* sums : {&iterations_, &means_}) {
            if (const auto found = sums->find(key); found != sums->end() && found->second.iterations > 0)
                return found->second.seconds / found->second.iterations;
        }
        return 0;
    }

private:
    struct Sum {
        double seconds = 0;
        double iterations = 0;
    };
    std::map<std::string, Sum> iterations_, means_;
};

// A rate from the time of one iteration, 0 for a benchmark that did not run.
double rate(double units, double perIteration) { return perIteration > 0 ? units / perIteration : 0; }

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    const auto t0 = Clock::now();
    Model& m = fullSizeModel();
    std::fprintf(stderr, "made a full-size random 4-bit model in %.1fs; kernels: %s; threads: %u\n", seconds(t0),
                 kernelPathName(activeKernelPath()), tensor::ComputePool::shared().threads());
    Collector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The exact function names: a prefix test would also take the products-only benchmark.
    figures.decodeRate = rate(1, reporter.perIteration("BM_Decode"));
    figures.matvecRate = rate(1, reporter.perIteration("BM_DecodeMatvecsOnly"));
    figures.prefillRate = rate(100, reporter.perIteration("BM_Prefill100"));
    figures.draftedCleanupSeconds = reporter.perIteration("BM_Cleanup40WordsDrafted", "6");
    figures.verifySeconds = reporter.perIteration("BM_VerifyDrafts", "6");
    figures.stepSeconds = reporter.perIteration("BM_VerifyDrafts", "0");

    const double weightBytes = double(m.model->weights().quantizedBytes());
    const double kvBytesPerToken = 36.0 * 2 * 8 * 128 * 4;
    const double bytesPerToken = weightBytes + kvBytesPerToken * (prefixTokens + dictationTokens);
    const double ceiling = figures.bandwidth / bytesPerToken;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double peak = double(usage.ru_maxrss) * 1024.0 / 1e9;
    const unsigned threads = tensor::ComputePool::shared().threads();
    std::printf("\nText runtime at Qwen3-4B shapes (%s kernels, %u threads)\n", kernelPathName(activeKernelPath()), threads);
    std::printf("  read bandwidth                 %8.1f GB/s\n", figures.bandwidth / 1e9);
    std::printf("  sgemm (OpenBLAS, 1024 square)  %8.1f GFLOP/s\n", figures.sgemmFlops / 1e9);
    std::printf("  bytes read per decoded token   %8.2f GB (weights %.2f GB + key-value cache)\n", bytesPerToken / 1e9,
                weightBytes / 1e9);
    std::printf("  decode ceiling                 %8.1f tokens/s\n", ceiling);
    std::printf("  decode, full step              %8.1f tokens/s = %.0f %% of the ceiling, %.0f pool dispatches a token\n",
                figures.decodeRate, 100.0 * figures.decodeRate / ceiling, figures.dispatchesPerToken);
    std::printf("  decode, fastest step           %8.1f tokens/s = %.0f %% of the ceiling\n", figures.bestStepRate,
                100.0 * figures.bestStepRate / ceiling);
    std::printf("  decode, matrix products alone  %8.1f tokens/s = %.0f %% of the ceiling\n", figures.matvecRate,
                100.0 * figures.matvecRate / ceiling);
    std::printf("  prefill, 100-token message     %8.1f tokens/s\n", figures.prefillRate);
    std::printf("  prompt prefix (%d tokens)     %8.2f s\n", prefixTokens, figures.prefixSeconds);
    std::printf("  cleanup of a 40-word dictation %8.2f s (%d prompt + %d answer tokens after the cached prefix)\n",
                figures.cleanupSeconds, dictationTokens, answerTokens);
    std::printf("  peak memory                    %8.2f GB\n", peak);

    // llama.cpp (upstream, CPU, native build, Q4_0) at the same shapes, measured beside this
    // benchmark in one quiet sitting on each kind of processor; the row of this processor's kind
    // and thread count is the yardstick.
    struct Anchor {
        const char* processor;
        bool amx;
        unsigned threads;
        double prefill, decode, prefix; // tokens/s, tokens/s, s (0: not measured)
    };
    const Anchor anchors[] = {
        {"AMD EPYC, Zen 5, AVX-512 VNNI/BF16, no AMX", false, 8, 127.0, 22.1, 2.64},
        {"AMD EPYC, Zen 5, AVX-512 VNNI/BF16, no AMX", false, 2, 43.7, 11.6, 7.95},
        {"Intel Xeon with AMX", true, 8, 155.0, 29.2, 0},
        {"Intel Xeon with AMX", true, 2, 49.5, 12.4, 0},
    };
    const bool amx = processorHasAmx();
    const Anchor* anchor = nullptr;
    for (const Anchor& a : anchors)
        if (a.threads == threads && a.amx == amx)
            anchor = &a;

    // Every figure with its yardstick, the ratio, the target and whether it is met. The targets
    // are set for 8 and for 2 cores; at other thread counts they are shown but not judged.
    const bool judged = threads == 8 || threads == 2, eight = threads == 8;
    std::printf("\nFigures, yardsticks and targets (%s, %u threads; llama.cpp rows from %s)\n",
                amx ? "a processor with AMX" : "a processor without AMX", threads,
                anchor ? anchor->processor : "no processor of this kind at this thread count");
    std::printf("  %-36s %12s %22s %8s  %-28s %s\n", "figure", "ours", "yardstick", "ratio", "target", "verdict");
    auto row = [&](const char* figure, double ours, const char* unit, double yardstick, const char* yardstickName,
                   double ratio, const std::string& target, bool applies, bool met) {
        char oursText[32], yardText[48], ratioText[16];
        std::snprintf(oursText, sizeof oursText, ours > 0 ? "%.2f %s" : "-", ours, unit);
        if (yardstick > 0)
            std::snprintf(yardText, sizeof yardText, "%.2f %s", yardstick, yardstickName);
        else
            std::snprintf(yardText, sizeof yardText, "-");
        std::snprintf(ratioText, sizeof ratioText, ratio > 0 ? "%.2fx" : "-", ratio);
        const char* verdict = ours <= 0 ? "not measured in this run"
                              : !applies ? "not judged here"
                              : met      ? "met"
                                         : "MISSED";
        std::printf("  %-36s %12s %22s %8s  %-28s %s\n", figure, oursText, yardText, ratioText, target.c_str(), verdict);
    };
    const double llamaPrefill = anchor ? anchor->prefill : 0, llamaDecode = anchor ? anchor->decode : 0;
    const double llamaPrefix = anchor ? anchor->prefix : 0;
    row("prefill, 100 tokens", figures.prefillRate, "tok/s", llamaPrefill, "llama.cpp",
        llamaPrefill > 0 ? figures.prefillRate / llamaPrefill : 0, ">= 1.5x llama.cpp", judged && llamaPrefill > 0,
        figures.prefillRate >= 1.5 * llamaPrefill);
    row("decode, full step", figures.decodeRate, "tok/s", ceiling, "ceiling", ceiling > 0 ? figures.decodeRate / ceiling : 0,
        ">= 0.85x the ceiling", judged && ceiling > 0, figures.decodeRate >= 0.85 * ceiling);
    row("decode against llama.cpp", figures.decodeRate, "tok/s", llamaDecode, "llama.cpp",
        llamaDecode > 0 ? figures.decodeRate / llamaDecode : 0, "(a yardstick only)", false, false);
    row("330-token prompt prefix", figures.prefixSeconds, "s", llamaPrefix, "s llama.cpp",
        llamaPrefix > 0 ? figures.prefixSeconds / llamaPrefix : 0, eight ? "<= 1.0 s" : "(set for 8 cores)", eight,
        figures.prefixSeconds <= 1.0);
    const double cleanupTarget = eight ? 1.0 : 2.5;
    char cleanupText[32];
    std::snprintf(cleanupText, sizeof cleanupText, "<= %.1f s", cleanupTarget);
    row("40-word cleanup after the prefix", figures.cleanupSeconds, "s", 0, "", 0, cleanupText, judged,
        figures.cleanupSeconds <= cleanupTarget);
    row("the same with drafts (at most 6)", figures.draftedCleanupSeconds, "s", figures.cleanupSeconds, "s undrafted",
        figures.cleanupSeconds > 0 ? figures.draftedCleanupSeconds / figures.cleanupSeconds : 0,
        std::string(cleanupText) + ", <= undrafted", judged,
        figures.draftedCleanupSeconds <= cleanupTarget && figures.draftedCleanupSeconds <= figures.cleanupSeconds);
    row("verify pass of 7 tokens", figures.verifySeconds * 1e3, "ms", figures.stepSeconds * 1e3, "ms a step",
        figures.stepSeconds > 0 ? figures.verifySeconds / figures.stepSeconds : 0, "<= 1.3x a decode step",
        figures.stepSeconds > 0, figures.verifySeconds <= 1.3 * figures.stepSeconds);
    row("peak memory", peak, "GB", 2.62, "GB before", peak / 2.62, "<= 2.62 GB", true, peak <= 2.62);
    return 0;
}
namespace {
// The matrix products of one decoded token alone, without the rest of the forward pass, in one
// pool dispatch a token as the decode step makes them (a dispatch per matrix would count a wait
// per matrix that the step does not have): every layer's matrices and the head in row ranges of
// 16-row multiples, a few per thread, each matrix into its own outputs.
void BM_DecodeMatvecsOnly(benchmark::State& state)
{
    Model& m = fullSizeModel();
    const auto& w = m.model->weights();
    std::vector<float> x(9728, 0.5f);
    QuantizedActivations x2560, x4096, x9728;
    x2560.quantize(x.data(), 1, 2560);
    x4096.quantize(x.data(), 1, 4096);
    x9728.quantize(x.data(), 1, 9728);
    auto& pool = tensor::ComputePool::shared();
    struct Job {
        const QuantMatrix* matrix;
        const QuantizedActivations* input;
        float* output;
        int n0, n1;
    };
    std::vector<const QuantMatrix*> matrices;
    for (const auto& l : w.layers)
        for (const QuantMatrix* q : {&l.q, &l.k, &l.v, &l.o, &l.gate, &l.up, &l.down})
            matrices.push_back(q);
    matrices.push_back(&w.embedding);
    std::size_t outputRows = 0;
    for (const QuantMatrix* q : matrices)
        outputRows += std::size_t(q->rows);
    std::vector<float> y(outputRows);
    std::vector<Job> jobs;
    std::size_t at = 0;
    for (const QuantMatrix* q : matrices) {
        const QuantizedActivations* in = q->columns == 2560 ? &x2560 : q->columns == 4096 ? &x4096 : &x9728;
        const int size = std::max(16, (q->rows / int(pool.threads() * 4) + 15) / 16 * 16);
        for (int n = 0; n < q->rows; n += size)
            jobs.push_back({q, in, y.data() + at, n, std::min(q->rows, n + size)});
        at += std::size_t(q->rows);
    }
    for (auto _ : state) {
        const auto t0 = Clock::now();
        forEachJob(pool, jobs.size(), [&](std::size_t i) {
            const Job& j = jobs[i];
            multiplyRows(*j.matrix, *j.input, j.output, j.n0, j.n1);
        });
        state.SetIterationTime(seconds(t0));
    }
}
BENCHMARK(BM_DecodeMatvecsOnly)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
} // namespace
namespace {
// The matrix products of a block of tokens alone (every layer's, not the head), as prefill
// (100 tokens) and a speculative verify pass (4) run them: GMAC/s and tokens/s.
void BM_BlockProductsOnly(benchmark::State& state)
{
    Model& m = fullSizeModel();
    const auto& w = m.model->weights();
    const int tokens = int(state.range(0));
    std::vector<float> x(std::size_t(tokens) * 9728), y(std::size_t(tokens) * 2 * 9728);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = float(int(i * 2654435761u % 2001) - 1000) / 1000.0f;
    auto& pool = tensor::ComputePool::shared();
    QuantizedActivations x2560, x4096, x9728;
    double macs = 0, elapsed = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (const auto& l : w.layers) {
            x2560.quantize(x.data(), tokens, 2560, pool);
            const QuantMatrix* qkv[] = {&l.q, &l.k, &l.v};
            float* o3[] = {y.data(), y.data() + std::size_t(tokens) * 4096, y.data() + std::size_t(tokens) * 5120};
            multiply(qkv, x2560, o3, pool);
            x4096.quantize(x.data(), tokens, 4096, pool);
            multiply(l.o, x4096, y.data(), pool);
            x2560.quantize(x.data(), tokens, 2560, pool);
            const QuantMatrix* gu[] = {&l.gate, &l.up};
            float* o2[] = {y.data(), y.data() + std::size_t(tokens) * 9728};
            multiply(gu, x2560, o2, pool);
            x9728.quantize(x.data(), tokens, 9728, pool);
            multiply(l.down, x9728, y.data(), pool);
        }
        const double took = seconds(t0);
        state.SetIterationTime(took);
        elapsed += took;
        for (const auto& l : w.layers)
            for (const QuantMatrix* q : {&l.q, &l.k, &l.v, &l.o, &l.gate, &l.up, &l.down})
                macs += double(q->rows) * double(q->columns) * tokens;
    }
    state.counters["GMAC/s"] = macs / 1e9 / elapsed;
    state.counters["tokens/s"] = double(tokens) * double(state.iterations()) / elapsed;
}
BENCHMARK(BM_BlockProductsOnly)->Arg(100)->Arg(7)->Arg(4)->Arg(1)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
} // namespace
namespace {
// The attention of a decode step (range(0) = 1) or of a verify pass (7) alone, at the model's
// shapes after the prefix and a dictation: every layer's heads as pool jobs, each head's
// positions in range(1) parts, the cache read from memory (36 layers' keys and values do not
// fit the caches). GB/s of the cache read.
void BM_DecodeAttentionOnly(benchmark::State& state)
{
    constexpr int layers = 36, heads = 32, kvHeads = 8, headDim = 128;
    const int tokens = int(state.range(0)), positions = prefixTokens + dictationTokens + tokens;
    const std::size_t perLayer = std::size_t(positions) * kvHeads * headDim;
    std::vector<float> keys(layers * perLayer), values(keys.size()), queries(std::size_t(tokens) * heads * headDim),
        out(queries.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        keys[i] = float(int(i * 2654435761u % 2001) - 1000) / 1000.0f;
        values[i] = 0.5f * keys[i];
    }
    for (std::size_t i = 0; i < queries.size(); ++i)
        queries[i] = float(int(i * 40503u % 2001) - 1000) / 1000.0f;
    auto& pool = tensor::ComputePool::shared();
    const int parts = int(state.range(1));
    std::vector<float> partRows(std::size_t(parts) * queries.size()), partStats(2 * std::size_t(parts) * tokens * heads);
    std::vector<AttentionPart> views;
    for (int p = 0; p < parts; ++p)
        views.push_back({&partRows[std::size_t(p) * queries.size()], &partStats[2 * std::size_t(p) * tokens * heads],
                         &partStats[(2 * std::size_t(p) + 1) * tokens * heads]});
    std::vector<std::atomic<int>> partsLeft(kvHeads);
    double elapsed = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int l = 0; l < layers; ++l) {
            AttentionInput in;
            in.queries = queries.data();
            in.tokens = tokens;
            in.keys = keys.data() + std::size_t(l) * perLayer;
            in.values = values.data() + std::size_t(l) * perLayer;
            in.positions = positions;
            in.heads = heads;
            in.kvHeads = kvHeads;
            in.headDim = headDim;
            in.scale = 1.0f / std::sqrt(float(headDim));
            if (parts == 1) {
                forEachJob(pool, kvHeads, [&](std::size_t g) { attendGroup(in, int(g), 0, tokens, out.data()); });
                continue;
            }
            // As a decode step splits it: each head's positions in parts, the last part of a
            // head to finish combining them.
            for (auto& left : partsLeft)
                left.store(parts, std::memory_order_relaxed);
            const int visible = positions - tokens + 1;
            forEachJob(pool, std::size_t(kvHeads) * std::size_t(parts), [&](std::size_t job) {
                const int g = int(job) / parts, p = int(job) % parts;
                attendGroupPart(in, g, 0, tokens, visible * p / parts, p + 1 == parts ? positions : visible * (p + 1) / parts,
                                views[std::size_t(p)]);
                if (partsLeft[std::size_t(g)].fetch_sub(1, std::memory_order_acq_rel) == 1)
                    combineAttentionParts(in, g, 0, tokens, views, out.data());
            });
        }
        const double took = seconds(t0);
        state.SetIterationTime(took);
        elapsed += took;
    }
    state.counters["GB/s"] = 2.0 * double(keys.size()) * sizeof(float) * double(state.iterations()) / elapsed / 1e9;
}
BENCHMARK(BM_DecodeAttentionOnly)->Args({1, 1})->Args({7, 1})->Args({1, 4})->Args({7, 4})->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
} // namespace
namespace {
// The prompt prefix read afresh into an empty cache (range(0) = 330 tokens), and a dictation's
// message after it (65): the prefills of the cleanup alone, each a few times, since the summary's
// prefix figure is one cold run.
void BM_PromptPrefill(benchmark::State& state)
{
    Model& m = fullSizeModel();
    const int count = int(state.range(0));
    PromptCache prefix;
    if (count != prefixTokens) {
        prefix = m.model->makeCache();
        m.model->forward(tokens(prefixTokens), prefix);
    }
    for (auto _ : state) {
        auto cache = prefix.empty() ? m.model->makeCache() : copyPromptCache(prefix);
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(m.model->forward(tokens(count, 4000), cache));
        state.SetIterationTime(seconds(t0));
    }
}
BENCHMARK(BM_PromptPrefill)->Arg(330)->Arg(65)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
} // namespace
