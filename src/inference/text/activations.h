#pragma once

// Element-wise steps between the products: the norms, the rotation of query and key heads, the
// gated activation of the feed-forward block.

#include <cstddef>

namespace korvel::text {

// gate[i] = SiLU(gate[i]) · up[i]: std::exp on the exact kernel path, eight at a time otherwise.
void siluMul(float* gate, const float* up, std::size_t n);

// out = x / sqrt(mean(x²) + eps) · weight over n values (out may be x). The squares are summed in
// double, in eight running sums, then added pairwise: the same values on every kernel path.
void rmsNorm(const float* x, const float* weight, float* out, int n, float eps);

// Rotates the halves of a head of dim values (the non-interleaved layout) by one position's
// angles, dim / 2 cosines and sines: the same values on every kernel path.
void rotateHalves(float* x, const float* cosines, const float* sines, int dim);

} // namespace korvel::text
