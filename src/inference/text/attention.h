#pragma once

// Causal grouped-query attention of a block of new tokens against the key-value cache that
// already holds them. Per key-value head, the query heads that share it and a block of query
// positions form the rows of small matrix products: scores = Q·Kᵀ over the cached positions,
// the causal mask, a softmax per row, then scores·V. The keys and values are read once per
// block of rows rather than once per query.

#include <cstddef>
#include <span>

namespace korvel::tensor {
class ComputePool;
}

namespace korvel::text {

struct QuantizedActivations;

struct AttentionInput {
    const float* queries = nullptr; // [tokens][heads * headDim], after norm and rotation
    int tokens = 0;                 // the new positions: positions - tokens .. positions - 1
    const float* keys = nullptr;    // [positions][kvHeads * headDim], the new tokens included
    const float* values = nullptr;
    int positions = 0;
    int heads = 0;
    int kvHeads = 0;
    int headDim = 0;
    float scale = 1.0f; // applied to the scores before the softmax
};

// out is [tokens][heads * headDim]. Splits the work over the pool by key-value head and block
// of query positions. With quantized (prepared for out), each job also quantises the rows it
// wrote, for the output projection: no pass of its own over the output.
// scratch, when given, holds attentionScratchFloats(input) floats for the keys laid out for the
// score tiles; otherwise attend allocates them.
void attend(const AttentionInput& input, float* out, tensor::ComputePool& pool, QuantizedActivations* quantized = nullptr,
            float* scratch = nullptr);
std::size_t attentionScratchFloats(const AttentionInput& input);

// The query heads of one key-value head for queries [queryBegin, queryEnd), on the calling
// thread: for steps that already run inside a pool job.
void attendGroup(const AttentionInput& input, int kvHead, int queryBegin, int queryEnd, float* out);

// One share of attendGroup's work, for splitting a long cache over threads: the same rows
// against positions [positionBegin, positionEnd) only, each normalised over those alone. out
// is laid out as attendGroup's; maxes and sums ([tokens][heads]) receive each row's largest
// score and its sum of exp(score - largest) (zero where the row sees none of the positions).
struct AttentionPart {
    float* out = nullptr;
    float* maxes = nullptr;
    float* sums = nullptr;
};
void attendGroupPart(const AttentionInput& input, int kvHead, int queryBegin, int queryEnd, int positionBegin,
                     int positionEnd, const AttentionPart& part);
// The parts that together cover every position, combined into attendGroup's output.
void combineAttentionParts(const AttentionInput& input, int kvHead, int queryBegin, int queryEnd,
                           std::span<const AttentionPart> parts, float* out);

} // namespace korvel::text
