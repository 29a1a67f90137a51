#pragma once

// How many draft tokens the next pass feeds. A fed draft token costs a share of a pass, so the
// length follows how well drafts fare: two more after a draft taken whole, one less after a
// rejection, between 1 and the most allowed.

#include "inference/text/quant.h"

#include <algorithm>

namespace korvel::text {

// The most draft tokens a pass feeds when the caller leaves it to the runtime. The integer
// paths verify a few tokens in one pass of the small-batch kernels, which read each weight once
// for all of them: the text-runtime benchmark's cleanup with drafts (at most 6) against one
// token a pass takes 0.5-0.8 of the time there. The exact path is the slow float reference,
// whose pass costs in proportion to the tokens fed, so drafts that are half rejected lose.
inline int defaultDraftTokens(KernelPath path) { return path == KernelPath::exact ? 0 : 6; }

class DraftBudget {
public:
    explicit DraftBudget(int most) : most_(std::max(most, 0)), limit_(most_) {}

    int limit() const { return limit_; }
    void record(int drafted, int accepted)
    {
        if (drafted > 0)
            limit_ = accepted == drafted ? std::min(limit_ + 2, most_) : std::max(limit_ - 1, std::min(most_, 1));
    }

private:
    int most_;
    int limit_;
};

} // namespace korvel::text
