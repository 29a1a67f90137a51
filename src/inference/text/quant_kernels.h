#pragma once

// The integer kernels, each built in a translation unit of its own for its instruction set
// and chosen at run time; the project itself is never built for the build machine's processor.

#include "inference/text/quant.h"

namespace korvel::text::detail {

void intRowsAvx2(const QuantMatrix& m, const QuantizedActivations& x, float* y, int n0, int n1);
void intRowsVnni(const QuantMatrix& m, const QuantizedActivations& x, float* y, int n0, int n1);
// Needs the group-pair activation layout (QuantizedActivations::pairedGroups).
void intRowsVnni512(const QuantMatrix& m, const QuantizedActivations& x, float* y, int n0, int n1);
// The same products as a GEMM over blocks of tokens, for inputs of several tokens; either
// activation layout.
void gemmAvx2(const QuantMatrix& m, const QuantizedActivations& x, float* y, int n0, int n1);
void gemmVnni(const QuantMatrix& m, const QuantizedActivations& x, float* y, int n0, int n1);
void gemmVnni512(const QuantMatrix& m, const QuantizedActivations& x, float* y, int n0, int n1);
// A few tokens (at most smallBatchTokens a pass; more make several passes) on a row-blocked
// matrix: each 64-byte line of weights is read once and met by every token's inputs, with
// independent sums per row vector and token. Any activation layout of the path.
constexpr int smallBatchTokens = 8;
void blocksAvx2(const QuantMatrix& m, const QuantizedActivations& x, float* y, int n0, int n1);
void blocksVnni(const QuantMatrix& m, const QuantizedActivations& x, float* y, int n0, int n1);
void blocksVnni512(const QuantMatrix& m, const QuantizedActivations& x, float* y, int n0, int n1);
// The same over the column groups [g0, g1) only, added to y: one slice of a product split by
// columns.
void blocksAvx2Slice(const QuantMatrix& m, const QuantizedActivations& x, float* y, int n0, int n1, int g0, int g1);
void blocksVnniSlice(const QuantMatrix& m, const QuantizedActivations& x, float* y, int n0, int n1, int g0, int g1);
void blocksVnni512Slice(const QuantMatrix& m, const QuantizedActivations& x, float* y, int n0, int n1, int g0, int g1);
// The GEMMs and the AMX kernel take either matrix layout; a row-blocked one from a row that is
// a multiple of 16.
// AMX tiles: needs the plain activation layout, padded to a multiple of 16 tokens. amxUsable
// asks the system for the tile state once.
bool amxUsable();
void gemmAmx(const QuantMatrix& m, const QuantizedActivations& x, float* y, int n0, int n1);
float dotAvx2(const float* a, const float* b, int n);
void axpyAvx2(float a, const float* x, float* y, int n);
// One group of 64 inputs to 8 bits: its scale (amax / 127), its float sum, and the 32 even and
// 32 odd inputs, rounded to nearest even.
void quantizeGroupAvx2(const float* in, std::int8_t* even, std::int8_t* odd, float& scale, float& sum);

} // namespace korvel::text::detail
