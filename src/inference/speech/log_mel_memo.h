#pragma once

// The samples of the last recording and their log-mel frames before normalisation. A live loop
// recognises the same window again and again, each time with a quarter second more at its end:
// the frames whose samples are unchanged (all but the last few) are taken from here instead of
// being transformed again. Each frame depends on its own samples only, so the features are the
// same to the bit.

#include <cstddef>
#include <vector>

namespace korvel::speech {

struct LogMelMemo {
    // Recordings longer than this are not kept (a minute: a live window or a short dictation).
    static constexpr std::size_t maxSamples = 60 * 16000;
    std::vector<float> samples;
    std::vector<float> values; // [frames][bins], before normalisation
    int bins = 0;
};

} // namespace korvel::speech
