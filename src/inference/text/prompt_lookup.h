#pragma once

// Draft tokens for decoding several at a pass, taken from the text so far: an answer that mostly
// repeats its prompt (a cleanup, a rewrite) continues the way an earlier occurrence of its
// last few tokens did.

#include <span>
#include <vector>

namespace korvel::text {

// The tokens that followed the latest few tokens of context where they occurred before: the
// longest suffix of up to maxNgram tokens that occurs earlier wins, and among its
// occurrences the one with the longest continuation (the latest on ties). At most
// maxDraft tokens; empty when no suffix recurs.
std::vector<int> lookUpDraft(std::span<const int> context, int maxDraft, int maxNgram = 3);

} // namespace korvel::text
