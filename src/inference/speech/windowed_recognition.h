#pragma once

// Recognition of long audio in overlapping windows. The encoder's attention and its first stage
// grow with the length of what it is given (hours would need tens of gigabytes), so audio longer
// than a window is recognised window by window and the words are joined at a seam inside each
// overlap, chosen by the words' own timings: a word both windows start on the same frame, else a
// moment where neither window's words say anything, else the middle of the overlap. Every window
// gets the features of the whole, normalised over the whole. Memory is that of one window and
// the features of one piece; time is linear.

#include "inference/speech/parakeet_model.h"
#include "inference/speech/parakeet_recognizer.h"

#include <span>

namespace korvel::speech {

struct Windowing {
    // Audio up to this long is recognised in one piece.
    double windowSeconds = 60;
    // How long neighbouring windows share; at most half a window.
    double overlapSeconds = 10;
};

// As recognize(), with token frames and times counted from the first sample of the whole audio.
// Throws SpeechError for a window of under two encoder frames or an overlap outside 0..half of it.
Transcript recognizeInWindows(const ParakeetModel& model, std::span<const float> samples, const Windowing& windowing = {});

} // namespace korvel::speech
