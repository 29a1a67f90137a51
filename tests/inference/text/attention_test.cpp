#include "inference/tensor/thread_pool.h"
#include "inference/text/attention.h"
#include "inference/text/quant.h"
#include "tests/support/kernel_path_scope.h"
#include "tests/support/test_compute_pool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using namespace korvel;
using namespace korvel::text;

namespace {

tensor::ComputePool& pool() { return korvel::testing::testComputePool(); }

// Causal attention written out per query, head and position in float64.
std::vector<double> reference(const AttentionInput& in)
{
    const int group = in.heads / in.kvHeads, d = in.headDim, cached = in.positions - in.tokens;
    std::vector<double> out(std::size_t(in.tokens) * std::size_t(in.heads) * std::size_t(d), 0.0);
    for (int t = 0; t < in.tokens; ++t)
        for (int h = 0; h < in.heads; ++h) {
            const float* q = in.queries + (std::size_t(t) * std::size_t(in.heads) + std::size_t(h)) * std::size_t(d);
            const int g = h / group, span = cached + t + 1;
            std::vector<double> scores(static_cast<std::size_t>(span));
            double best = -INFINITY, total = 0;
            for (int p = 0; p < span; ++p) {
                const float* k = in.keys + (std::size_t(p) * std::size_t(in.kvHeads) + std::size_t(g)) * std::size_t(d);
                double s = 0;
                for (int j = 0; j < d; ++j)
                    s += double(q[j]) * double(k[j]);
                scores[std::size_t(p)] = s * in.scale;
                best = std::max(best, scores[std::size_t(p)]);
            }
            for (double& s : scores)
                total += (s = std::exp(s - best));
            double* o = &out[(std::size_t(t) * std::size_t(in.heads) + std::size_t(h)) * std::size_t(d)];
            for (int p = 0; p < span; ++p) {
                const float* v = in.values + (std::size_t(p) * std::size_t(in.kvHeads) + std::size_t(g)) * std::size_t(d);
                for (int j = 0; j < d; ++j)
                    o[j] += scores[std::size_t(p)] / total * v[j];
            }
        }
    return out;
}

using PathScope = korvel::testing::KernelPathScope;

// Queries, keys and values drawn at random for `tokens` new queries after `cached` positions,
// and the input that reads them.
struct RandomAttention {
    std::vector<float> q, k, v;
    AttentionInput in;

    RandomAttention(int tokens, int cached, int heads, int kvHeads, int headDim, float scale, std::mt19937& random)
        : q(std::size_t(tokens * heads * headDim)), k(std::size_t((cached + tokens) * kvHeads * headDim)), v(k.size())
    {
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        for (auto* data : {&q, &k, &v})
            for (float& x : *data)
                x = uniform(random);
        in.queries = q.data();
        in.tokens = tokens;
        in.keys = k.data();
        in.values = v.data();
        in.positions = cached + tokens;
        in.heads = heads;
        in.kvHeads = kvHeads;
        in.headDim = headDim;
        in.scale = scale;
    }
    RandomAttention(const RandomAttention&) = delete; // `in` points into the vectors
};

} // namespace

// Blocks of new queries (one, two, odd, and past the row tiles and job blocks) after caches of
// no, one and an odd number of positions, over ratios of query to key-value heads and head
// widths with and without a vector tail; a large score scale checks that the softmax subtracts
// its maximum. The exact path and the vector kernels of either width match the float64 reference.
TEST(AttentionTest, MatchesThePlainReference)
{
    struct Case {
        int tokens, cached, heads, kvHeads, headDim;
        float scale;
    };
    const Case cases[] = {
        {1, 0, 4, 4, 16, 0.25f},  {1, 1, 8, 2, 128, 0.09f}, {1, 37, 32, 8, 128, 0.09f}, {2, 0, 2, 1, 24, 0.2f},
        {2, 13, 6, 3, 5, 0.5f},   {7, 0, 4, 1, 64, 0.125f}, {7, 1, 8, 4, 40, 0.16f},    {7, 29, 3, 3, 8, 30.0f},
        {64, 0, 8, 2, 128, 0.09f}, {70, 9, 4, 2, 24, 0.2f}, {65, 131, 4, 1, 16, 0.25f},
    };
    std::mt19937 random(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.tokens << " queries after " << c.cached << ", " << c.heads << "/"
                                          << c.kvHeads << " heads of " << c.headDim);
        const RandomAttention a(c.tokens, c.cached, c.heads, c.kvHeads, c.headDim, c.scale, random);
        const AttentionInput& in = a.in;
        const std::vector<float>& q = a.q;
        const std::vector<double> expected = reference(in);
        // The 512-bit path has kernels of its own; the AVX2 ones serve the other integer paths.
        for (const KernelPath path : {KernelPath::exact, KernelPath::avx2, KernelPath::vnni512}) {
            PathScope scope(path);
            SCOPED_TRACE(kernelPathName(activeKernelPath()));
            std::vector<float> out(q.size(), NAN);
            attend(in, out.data(), pool());
            double worst = 0;
            for (std::size_t i = 0; i < out.size(); ++i)
                worst = std::max(worst, std::fabs(double(out[i]) - expected[i]));
            EXPECT_LT(worst, 2e-6);
        }
    }
}

// Quantised as attention writes it, the output holds the bytes, scales and sums of quantising
// it afterwards: where a key-value head's columns are whole groups (each job its own) and where
// they are not (after the jobs), on either layout of the integer paths.
TEST(AttentionTest, OutputQuantisedAlongTheWayMatchesQuantisingAfterwards)
{
    struct Case {
        int tokens, cached, heads, kvHeads, headDim;
    };
    const Case cases[] = {{64, 9, 8, 2, 128}, {5, 3, 8, 2, 128}, {33, 0, 4, 4, 16}, {12, 20, 6, 3, 32}};
    std::mt19937 random(3);
    for (const Case& c : cases)
        for (const KernelPath path : {KernelPath::avx2, KernelPath::vnni512}) {
            PathScope scope(path);
            SCOPED_TRACE(::testing::Message() << c.tokens << " queries, " << c.heads << "/" << c.kvHeads << " heads of "
                                              << c.headDim << " " << kernelPathName(activeKernelPath()));
            const RandomAttention a(c.tokens, c.cached, c.heads, c.kvHeads, c.headDim, 0.1f, random);
            const AttentionInput& in = a.in;
            const std::vector<float>& q = a.q;
            std::vector<float> out(q.size(), NAN), plain(q.size(), NAN);
            QuantizedActivations along, after;
            along.prepare(out.data(), c.tokens, c.heads * c.headDim);
            attend(in, out.data(), pool(), &along);
            attend(in, plain.data(), pool());
            after.quantize(plain.data(), c.tokens, c.heads * c.headDim);
            EXPECT_EQ(out, plain);
            EXPECT_EQ(along.values, after.values);
            EXPECT_EQ(along.scales, after.scales);
            EXPECT_EQ(along.sums, after.sums);
        }
}

// A key-value head's positions read in parts and combined give the head's attention read whole:
// one query and a verify pass's few after a long cache, split evenly, unevenly, with a part of
// a single position, and with parts that the earlier queries of the block do not reach (they
// see none of its positions); on every path.
TEST(AttentionTest, PartsOfThePositionsCombineIntoTheWhole)
{
    struct Case {
        int tokens, cached;
        std::vector<int> bounds; // the parts' first positions, then the end
    };
    const Case cases[] = {
        {1, 300, {0, 100, 200, 301}}, {1, 300, {0, 1, 250, 301}}, {1, 37, {0, 37, 38}},
        {7, 100, {0, 50, 101, 107}},  {7, 100, {0, 104, 107}},    {8, 0, {0, 2, 5, 8}},
    };
    std::mt19937 random(11);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.tokens << " queries after " << c.cached << ", " << c.bounds.size() - 1
                                          << " parts from " << c.bounds[1]);
        const RandomAttention a(c.tokens, c.cached, 8, 2, 128, 0.3f, random);
        const std::vector<double> expected = reference(a.in);
        for (const KernelPath path : {KernelPath::exact, KernelPath::avx2, KernelPath::vnni512}) {
            PathScope scope(path);
            SCOPED_TRACE(kernelPathName(activeKernelPath()));
            const std::size_t parts = c.bounds.size() - 1, rows = std::size_t(c.tokens) * 8;
            std::vector<std::vector<float>> outs(parts, std::vector<float>(a.q.size(), NAN)),
                stats(parts, std::vector<float>(2 * rows, NAN));
            std::vector<AttentionPart> views;
            for (std::size_t p = 0; p < parts; ++p)
                views.push_back({outs[p].data(), stats[p].data(), stats[p].data() + rows});
            std::vector<float> out(a.q.size(), NAN);
            for (int g = 0; g < 2; ++g) {
                for (std::size_t p = 0; p < parts; ++p)
                    attendGroupPart(a.in, g, 0, c.tokens, c.bounds[p], c.bounds[p + 1], views[p]);
                combineAttentionParts(a.in, g, 0, c.tokens, views, out.data());
            }
            double worst = 0;
            for (std::size_t i = 0; i < out.size(); ++i)
                worst = std::max(worst, std::fabs(double(out[i]) - expected[i]));
            EXPECT_LT(worst, 2e-6);
        }
    }
}

// A block with no new queries writes nothing; shapes that cannot hold are refused.
TEST(AttentionTest, EmptyBlocksAndInconsistentShapes)
{
    std::vector<float> data(64, 1.0f), out(64, 3.0f);
    AttentionInput in;
    in.queries = in.keys = in.values = data.data();
    in.heads = in.kvHeads = 1;
    in.headDim = 8;
    attend(in, out.data(), pool());
    EXPECT_EQ(out[0], 3.0f);
    in.tokens = 2;
    in.positions = 1; // fewer positions than the block that should be among them
    EXPECT_THROW(attend(in, out.data(), pool()), std::invalid_argument);
    in.positions = 2;
    in.heads = 3;
    in.kvHeads = 2;
    EXPECT_THROW(attend(in, out.data(), pool()), std::invalid_argument);
}
