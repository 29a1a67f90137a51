#pragma once

// Element-wise steps of the feed-forward block.

#include <cstddef>

namespace korvel::text {

// gate[i] = SiLU(gate[i]) · up[i]: std::exp on the exact kernel path, eight at a time otherwise.
void siluMul(float* gate, const float* up, std::size_t n);

} // namespace korvel::text
