#pragma once

// Small UTF-8 helpers for the tokenizer and the template interpreter.

#include <cstdint>
#include <string>
#include <vector>

namespace korvel::text::utf8 {

std::string encode(std::uint32_t codePoint);
// The length a lead byte announces (1 for a stray continuation byte).
int sequenceLength(unsigned char lead);
// Code points of valid UTF-8; invalid bytes become U+FFFD.
std::vector<std::uint32_t> codePoints(const std::string& text);
std::string fromCodePoints(const std::vector<std::uint32_t>& codePoints);
// Replaces each maximal invalid subsequence with U+FFFD, as lossy UTF-8 conversions do.
std::string repair(const std::string& bytes);

} // namespace korvel::text::utf8
