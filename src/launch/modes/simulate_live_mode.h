#pragma once

#include "engine/async/task.h"
#include "engine/speech_gate.h"
#include "engine/transcriber.h"

#include <vector>

namespace korvel::SimulateLiveMode {

// Replays the audio file after the option through the live pipeline (window, transcript, gate and
// renderer) in steps of 0.25 s of audio, printing one line per pass, the Return and selection
// actions it would carry out, the final pass and the most audio the recorder would have held.
// Returns the exit status: 0, or 1 after an "error: " line.
Task<int> run(int index);

// The replay itself, over samples already read and with the caller's loaded speech model and gate;
// prints what run() prints after loading. Throws the speech model's errors.
Task<void> simulate(std::vector<float> samples, Transcriber& transcriber, SpeechGate& gate);

} // namespace korvel::SimulateLiveMode
