#include "inference/tensor/thread_pool.h"
#include "inference/text/draft_budget.h"
#include "inference/text/draft_sampling.h"
#include "inference/text/prompt_lookup.h"
#include "inference/text/runtime.h"
#include "tests/support/kernel_path_scope.h"
#include "tests/support/tiny_text_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

using namespace korvel;
using namespace korvel::text;

namespace {

tensor::ComputePool& pool()
{
    static tensor::ComputePool p(2);
    return p;
}

const nlohmann::ordered_json noThinking = {{"enable_thinking", false}};

GenerateParameters parameters(int maxTokens, float temperature, int draftTokens, std::uint64_t seed = 1)
{
    GenerateParameters p;
    p.maxTokens = maxTokens;
    p.temperature = temperature;
    p.draftTokens = draftTokens;
    p.seed = seed;
    return p;
}

// The distribution the sampler should draw from: softmax at the temperature over the smallest
// set of most likely tokens whose probability reaches top-p.
std::vector<double> target(const std::vector<float>& logits, double temperature, double topP)
{
    std::vector<double> p(logits.size());
    const double best = *std::max_element(logits.begin(), logits.end());
    double total = 0;
    for (std::size_t i = 0; i < p.size(); ++i)
        total += p[i] = std::exp(logits[i] - best);
    std::vector<std::size_t> order(p.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return p[a] > p[b]; });
    std::vector<bool> keep(p.size(), false);
    double kept = 0;
    for (std::size_t i : order) {
        if (kept >= topP * total)
            break;
        keep[i] = true;
        kept += p[i];
    }
    double sum = 0;
    for (std::size_t i = 0; i < p.size(); ++i)
        sum += p[i] = keep[i] ? std::exp((logits[i] - best) / temperature) : 0.0;
    for (double& v : p)
        v /= sum;
    return p;
}

} // namespace

// The longest recurring suffix wins over a shorter one; of its occurrences the first that
// continues at or after the copy's place, else the longest continuation (the latest on ties),
// which in a repeating run is its start.
TEST(PromptLookupTest, DraftsWhatFollowedTheLongestRecurringSuffix)
{
    struct Case {
        const char* name;
        std::vector<int> context;
        int maxDraft;
        std::size_t from;
        std::vector<int> draft;
        std::size_t source;
    };
    const std::vector<int> copy = {1, 2, 3, 9, 9, 3, 5, 6, 1, 2, 3};
    const std::vector<int> twice = {2, 8, 1, 2, 9, 1, 5, 2};
    const Case cases[] = {
        {"nothing recurs", {1, 2, 3, 4}, 8, 0, {}, 0},
        {"one token", {7}, 8, 0, {}, 0},
        {"no room", {1, 2, 1}, 0, 0, {}, 0},
        {"a three-gram over the last token's later occurrence", copy, 8, 0, {9, 9, 3, 5, 6, 1, 2, 3}, 3},
        {"capped at the room", copy, 2, 0, {9, 9}, 3},
        {"the continuation ends where the context does", {4, 5, 6, 4, 5}, 8, 0, {6, 4, 5}, 2},
        {"the first occurrence from the copy's place", twice, 2, 0, {8, 1}, 1},
        {"a later one once the copy has passed the first", twice, 2, 2, {9, 1}, 4},
        {"past every occurrence: the latest of equally long ones", twice, 2, 7, {9, 1}, 4},
        {"past every occurrence: the longest continuation", {2, 8, 7, 5, 2, 9, 2}, 8, 6, {8, 7, 5, 2, 9, 2}, 1},
        {"a repeating run drafts from its start", {3, 5, 5, 5, 5, 5}, 8, 6, {5, 5}, 4},
        {"a place past the end", {4, 5, 6, 4, 5}, 8, std::size_t(-1), {6, 4, 5}, 2},
    };
    for (const Case& c : cases) {
        const Draft draft = lookUpDraft(c.context, c.maxDraft, c.from);
        EXPECT_EQ(draft.tokens, c.draft) << c.name;
        if (!c.draft.empty()) {
            EXPECT_EQ(draft.source, c.source) << c.name;
        }
    }
}

// Greedy rows with a known best token each: the verdict says how many fed drafts stay in the
// cache and whether the answer ended, and history gets exactly the emitted tokens.
TEST(DraftSamplingTest, VerdictAtEveryBoundary)
{
    const int vocabulary = 6, stop = 5;
    auto rows = [&](std::vector<int> best) {
        std::vector<float> out(best.size() * std::size_t(vocabulary), 0.0f);
        for (std::size_t i = 0; i < best.size(); ++i)
            out[i * std::size_t(vocabulary) + std::size_t(best[i])] = 4.0f;
        return out;
    };
    struct Case {
        const char* name;
        std::vector<int> best; // the best token of each row: after the last token, then each draft
        std::vector<int> draft;
        int cap;               // tokens the answer may still take
        std::vector<int> emitted;
        int accepted;
        bool ended;
    };
    const Case cases[] = {
        {"no draft", {2}, {}, 9, {2}, 0, false},
        {"the first draft rejected", {2, 3, 4}, {1, 3}, 9, {2}, 0, false},
        {"a draft rejected midway", {1, 4, 4}, {1, 3}, 9, {1, 4}, 1, false},
        {"every draft taken, then one more", {1, 3, 4}, {1, 3}, 9, {1, 3, 4}, 2, false},
        {"an end token as the first draft", {stop, 3}, {stop}, 9, {}, 0, true},
        {"an end token inside the draft", {1, stop, 4}, {1, stop}, 9, {1}, 1, true},
        {"the cap inside the draft", {1, 3, 4}, {1, 3}, 1, {1}, 1, true},
        {"the cap after the last draft", {1, 3, 4}, {1, 3}, 2, {1, 3}, 2, true},
    };
    for (const Case& c : cases) {
        Sampler sampler(parameters(0, 0.0f, 0));
        std::vector<int> history{0}, emitted;
        const auto logits = rows(c.best);
        const DraftVerdict verdict = sampleAlongDraft(sampler, logits, c.draft, history, [&](int token) {
            if (token == stop || int(emitted.size()) >= c.cap)
                return false;
            emitted.push_back(token);
            return true;
        });
        EXPECT_EQ(emitted, c.emitted) << c.name;
        EXPECT_EQ(history, [&] { auto h = std::vector<int>{0}; h.insert(h.end(), c.emitted.begin(), c.emitted.end()); return h; }())
            << c.name;
        EXPECT_EQ(verdict.acceptedDrafts, c.accepted) << c.name;
        EXPECT_EQ(verdict.ended, c.ended) << c.name;
    }
    Sampler sampler(parameters(0, 0.0f, 0));
    std::vector<int> history;
    EXPECT_THROW(sampleAlongDraft(sampler, std::vector<float>(7), std::vector<int>{1}, history, [](int) { return true; }),
                 std::invalid_argument);
}

// Over 20000 seeds, the sequences drawn through a two-token draft follow the target
// distribution: the first token from the first row (the draft's x1 accepted with probability
// p0(x1)), then, only after x1, the second row, and after x1 x2 the third. Every sequence's
// count stays within 5 binomial standard deviations of its expectation (a false alarm rate
// under 1e-5 for the dozen bins; the seeds are fixed, so the test never flakes). A rule that
// resampled a rejected x1 from p0 with x1 still in it would put x1 at 0.51 instead of 0.30
// (at top-p 1), some 60 deviations off.
TEST(DraftSamplingTest, DrawsFollowTheTargetDistribution)
{
    const std::vector<std::vector<float>> logits = {
        {1.2f, 0.9f, 0.3f, -0.4f, 0.0f}, {0.1f, 0.5f, 0.4f, -1.0f, 0.2f}, {-0.2f, 0.3f, 0.8f, 0.0f, 0.6f}};
    const std::vector<int> draft = {1, 2};
    for (float topP : {1.0f, 0.8f}) {
        SCOPED_TRACE(topP);
        const float temperature = 0.6f;
        std::vector<float> rows;
        std::vector<std::vector<double>> p;
        for (const auto& row : logits) {
            rows.insert(rows.end(), row.begin(), row.end());
            p.push_back(target(row, temperature, topP));
        }
        // Expected probability of every sequence that ends at the first token off the draft.
        std::map<std::vector<int>, double> expected;
        for (int a = 0; a < 5; ++a) {
            if (a != draft[0]) {
                expected[{a}] = p[0][a];
                continue;
            }
            for (int b = 0; b < 5; ++b) {
                if (b != draft[1]) {
                    expected[{a, b}] = p[0][a] * p[1][b];
                    continue;
                }
                for (int c = 0; c < 5; ++c)
                    expected[{a, b, c}] = p[0][a] * p[1][b] * p[2][c];
            }
        }
        const int trials = 20000;
        std::map<std::vector<int>, int> counts;
        for (int seed = 1; seed <= trials; ++seed) {
            GenerateParameters g = parameters(8, temperature, 0, std::uint64_t(seed));
            g.topP = topP;
            Sampler sampler(g);
            std::vector<int> history, drawn;
            sampleAlongDraft(sampler, rows, draft, history, [&](int token) {
                drawn.push_back(token);
                return true;
            });
            ++counts[drawn];
        }
        for (const auto& [sequence, count] : counts)
            EXPECT_TRUE(expected.count(sequence)) << "a sequence off the draft's rules, first token " << sequence[0];
        for (const auto& [sequence, probability] : expected) {
            const double mean = trials * probability;
            const double bound = 5 * std::sqrt(mean * (1 - probability)) + 0.5;
            EXPECT_NEAR(counts[sequence], mean, bound) << "sequence starting " << sequence[0] << " of length " << sequence.size();
        }
    }
}

// Drafted decoding against one token at a time on tiny models: the same tokens, end, text and
// cache (the positions of rejected drafts dropped), and a second turn that goes on alike.
// The echo model repeats a token, so its drafts are taken (up to the full length); the random
// model's are mostly rejected; the single model's draft begins with the end token.
TEST(DraftDecodingTest, AnswersAndCachesMatchOneTokenAtATime)
{
    // The integer kernels round each activation to 8 bits; a verify pass sums in another order
    // than one token at a time, and on a tiny random model a rounding that tips the other way
    // moves later logits by up to a few tenths. On the exact path both orders agree to rounding,
    // so equal answers and caches say the drafting is right, not that the rounding was lucky.
    korvel::testing::KernelPathScope exact(KernelPath::exact);
    struct Case {
        const char* name;
        QStringList options;
        std::string message;
        int cap;
        float temperature;
        bool draftsTaken;
    };
    const Case cases[] = {
        {"echo to the cap", {"--variant", "echo"}, "hello", 30, 0.0f, true},
        {"echo, cap inside a draft", {"--variant", "echo"}, "hello", 13, 0.0f, true},
        {"echo, cap of one", {"--variant", "echo"}, "hello", 1, 0.0f, false},
        {"random greedy", {}, "the user said hello world, hello there", 24, 0.0f, false},
        {"random sampled", {}, "Return the same text, without the tags.", 24, 0.6f, false},
        {"single: an end token drafted", {"--variant", "single"}, "hello\na", 8, 0.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = ModelContainer::load(korvel::testing::tinyTextModel(c.options), {}, pool());
        for (std::uint64_t seed : {1u, 2u, 3u}) {
            ChatSession plain(model, "system", std::nullopt, parameters(c.cap, c.temperature, 0, seed), noThinking);
            ChatSession drafted(model, "system", std::nullopt, parameters(c.cap, c.temperature, 8, seed), noThinking);
            for (int turn = 0; turn < 2; ++turn) {
                const ChatAnswer a = plain.respond(c.message), b = drafted.respond(c.message);
                EXPECT_EQ(b.tokens, a.tokens) << "turn " << turn << " seed " << seed;
                EXPECT_EQ(b.reachedEnd, a.reachedEnd);
                EXPECT_EQ(b.text, a.text);
                EXPECT_EQ(a.draftedTokens, 0);
                EXPECT_LE(int(b.tokens.size()), c.cap);
                if (c.draftsTaken) { // a third of the answer or more came in drafts
                    EXPECT_GE(b.acceptedDrafts, int(b.tokens.size()) / 3);
                } else if (c.cap > 1) {
                    EXPECT_LT(b.acceptedDrafts, b.draftedTokens);
                }
                // The caches hold the same positions: the next token gives the same logits.
                ASSERT_EQ(drafted.cache()[0]->offset(), plain.cache()[0]->offset());
                PromptCache x = copyPromptCache(plain.cache()), y = copyPromptCache(drafted.cache());
                const int next[] = {7};
                const auto expected = model->model().forward(next, x), actual = model->model().forward(next, y);
                for (std::size_t i = 0; i < expected.size(); ++i)
                    ASSERT_NEAR(actual[i], expected[i], 1e-4) << i;
            }
        }
    }
}

// Left to the runtime (draftTokens below 0), drafts follow the kernel path: up to six a pass on
// the 512-bit and AVX-VNNI paths, where the benchmark's drafted cleanup wins, and none on the
// AVX2 and exact paths, whose pass costs several steps; a figure the caller gives wins on any
// path.
TEST(DraftDecodingTest, DefaultDraftsFollowTheKernelPath)
{
    auto model = ModelContainer::load(korvel::testing::tinyTextModel({"--variant", "echo"}), {}, pool());
    struct Case {
        KernelPath path;
        int draftTokens;
        bool drafts;
    };
    const Case cases[] = {{KernelPath::exact, -1, false}, {KernelPath::avx2, -1, false}, {KernelPath::vnni512, -1, true},
                          {KernelPath::vnni, -1, true},   {KernelPath::avx2, 4, true},    {KernelPath::vnni512, 0, false}};
    for (const Case& c : cases) {
        korvel::testing::KernelPathScope scope(c.path);
        if (activeKernelPath() != c.path)
            continue; // a processor without these kernels
        SCOPED_TRACE(std::string(kernelPathName(c.path)) + " " + std::to_string(c.draftTokens));
        EXPECT_EQ(defaultDraftTokens(c.path), c.path == KernelPath::vnni512 || c.path == KernelPath::vnni ? 6 : 0);
        ChatSession session(model, "system", std::nullopt, parameters(30, 0.0f, c.draftTokens), noThinking);
        const ChatAnswer answer = session.respond("hello");
        EXPECT_EQ(answer.draftedTokens > 0, c.drafts);
    }
}
