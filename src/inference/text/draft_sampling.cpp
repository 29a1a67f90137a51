/*
 * Walks a verify pass's logits row by row, drawing one token per row and stopping at the first
 * draw that leaves the draft, at a token emit refuses, or at the row past the last draft.
 */
#include "inference/text/draft_sampling.h"

#include <stdexcept>

namespace korvel::text {

DraftVerdict sampleAlongDraft(Sampler& sampler, std::span<const float> rows, std::span<const int> draft,
                              std::vector<int>& history, const std::function<bool(int)>& emit)
{
    const std::size_t positions = draft.size() + 1;
    if (rows.empty() || rows.size() % positions != 0)
        throw std::invalid_argument("The logits do not hold one row per fed position");
    const std::size_t vocabulary = rows.size() / positions;
    for (std::size_t i = 0; i < positions; ++i) {
        const auto row = rows.subspan(i * vocabulary, vocabulary);
        const int token = sampler.next(std::vector<float>(row.begin(), row.end()), history);
        if (!emit(token))
            return {int(i), true};
        history.push_back(token);
        // At i == draft.size() the draw follows every draft, so the returned count is draft.size()
        // and all drafts stand.
        if (i == draft.size() || token != draft[i])
            return {int(i), false};
    }
    return {int(draft.size()), false}; // not reached: the last row always returns
}

} // namespace korvel::text
