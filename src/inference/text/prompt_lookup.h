#pragma once

// Draft tokens for decoding several at a pass, taken from the text so far: an answer that
// mostly repeats its prompt (a cleanup, a rewrite) continues the way an earlier occurrence of
// its last few tokens did.

#include <cstddef>
#include <span>
#include <vector>

namespace korvel::text {

struct Draft {
    std::vector<int> tokens;
    std::size_t source = 0; // where the tokens stand in the context
};

// The tokens that followed the longest suffix of up to maxNgram tokens of context that
// occurred before, at most maxDraft of them; none when no suffix recurs. A copy goes through
// its source in order, so of the suffix's occurrences the first whose continuation starts at
// or after `from` wins; without one, the longest continuation (the latest on ties).
Draft lookUpDraft(std::span<const int> context, int maxDraft, std::size_t from = 0, int maxNgram = 3);

} // namespace korvel::text
