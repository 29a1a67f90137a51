#pragma once

// How many draft tokens the next pass feeds. A fed draft token costs a share of a pass, so the
// length follows how well drafts fare: two more after a draft taken whole, one less after a
// rejection, between 1 and the most allowed.

#include "inference/text/quant.h"

#include <algorithm>

namespace korvel::text {

// The most draft tokens a pass feeds when the caller leaves it to the runtime: drafts only
// where the text-runtime benchmark's cleanup shows them winning. On the 512-bit paths a verify
// pass of 7 tokens reads each weight once for all of them at little more than a step's cost, and
// the cleanup with drafts (at most 6) took 0.5-0.8 of the time of one token a pass, on 2 and 8
// threads (0.52-0.62 on 2 once the verify pass packed its inputs and read each head's cache
// once). On AVX-VNNI, once the 256-bit kernel unrolled a group whole (its 7-token products cost
// about 3 steps' on one thread, not 3.4), the cleanup with drafts took 0.65 (best of three) and
// 0.5 (median) of the undrafted time on 2 threads, 0.86 and 0.78 on 8, on a busy 8-core Zen 5.
// On AVX2 (no VNNI) the 7-token products cost 5 steps', and the drafted cleanup took 0.95 (best)
// and 0.86 (median) of the time on 2 threads, 0.88 on 8, within the noise of that machine and
// near the quiet figures before (0.9-1.0): no gain to count on.
// The exact path is the float reference, whose pass costs in proportion to its tokens.
inline int defaultDraftTokens(KernelPath path)
{
    return path == KernelPath::vnni512 || path == KernelPath::amx || path == KernelPath::vnni ? 6 : 0;
}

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
