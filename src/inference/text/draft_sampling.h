#pragma once

// Verifying draft tokens against the model's own distribution. With p the distribution the
// sampler draws from (penalties, temperature and top-p applied), the rule for a draft that
// proposes x with certainty is: accept x with probability p(x); on a rejection draw from p
// without x, renormalised; after the last accepted draft draw once more from the next
// position. The sampler's single inverse-CDF draw realises exactly that: it lands on x with
// probability p(x), and a draw that misses x is distributed as p without x. So verifying
// takes one draw per token, as plain decoding does, and with the same seed yields the same
// tokens as decoding one token at a time (greedy decoding is the zero-temperature case).

#include "inference/text/runtime.h"

#include <functional>
#include <span>
#include <vector>

namespace korvel::text {

struct DraftVerdict {
    int acceptedDrafts = 0; // the fed positions after these drafts hold tokens the answer does not have
    bool ended = false;     // emit refused a token (an end token, the cap); nothing was drawn after it
};

// rows holds draft.size() + 1 rows of logits: after the last emitted token, then after each
// draft token. Draws the token after each row in turn while the token drawn is the draft's
// next one. Each token goes to emit first, which says whether it belongs to the answer (then
// it is added to history, which the sampler's penalties read) or ends it.
DraftVerdict sampleAlongDraft(Sampler& sampler, std::span<const float> rows, std::span<const int> draft,
                              std::vector<int>& history, const std::function<bool(int)>& emit);

} // namespace korvel::text
