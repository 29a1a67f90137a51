#include "inference/text/kv_cache.h"

#include <gtest/gtest.h>

#include <vector>

using namespace korvel::text;

namespace {

// A layer of two heads of width 2 holding `tokens` rows whose values say their position.
std::shared_ptr<KVCache> numberedLayer(int tokens)
{
    auto layer = std::make_shared<KVCache>(2, 2);
    for (int t = 0; t < tokens; ++t) {
        const std::vector<float> keys(4, float(t)), values(4, float(-t));
        layer->append(keys.data(), values.data(), 1);
    }
    return layer;
}

} // namespace

// Truncating keeps a prefix: past the end changes nothing, below zero empties; the rows that
// stay keep their contents, and a row appended afterwards lands right after them.
TEST(KVCacheTest, TruncateKeepsTheFirstPositions)
{
    struct Case {
        int keep, expected;
    };
    for (const Case c : {Case{5, 5}, Case{9, 5}, Case{3, 3}, Case{0, 0}, Case{-2, 0}}) {
        SCOPED_TRACE(c.keep);
        PromptCache cache{numberedLayer(5), numberedLayer(5)};
        truncatePromptCache(cache, c.keep);
        for (const auto& layer : cache)
            EXPECT_EQ(layer->offset(), c.expected);
        const std::vector<float> keys(4, 100.0f), values(4, -100.0f);
        cache[0]->append(keys.data(), values.data(), 1);
        const float* rows = cache[0]->keys();
        for (int t = 0; t < c.expected; ++t)
            EXPECT_EQ(rows[t * 4], float(t));
        EXPECT_EQ(rows[c.expected * 4], 100.0f);
    }
}
