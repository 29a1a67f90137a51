#pragma once

// How many draft tokens the next pass feeds. A fed draft token costs a share of a pass, so the
// length follows how well drafts fare: two more after a draft taken whole, one less after a
// rejection, between 1 and the most allowed.

#include <algorithm>

namespace korvel::text {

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
