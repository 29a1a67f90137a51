#pragma once

// Greedy TDT decoding of one utterance: the prediction network (embedding and LSTM layers) and
// the joint, in the label-looping order of NeMo's default strategy. Every call starts from a
// fresh decoder state.

#include "inference/speech/encoder.h"
#include "inference/speech/parakeet_model.h"

#include <vector>

namespace korvel::speech {

struct DecodedToken {
    int id = 0;
    int frame = 0;    // start, in encoder frames
    int duration = 0; // in encoder frames

    bool operator==(const DecodedToken&) const = default;
};

// The prediction network's state: h and c per LSTM layer.
struct PredictionState {
    std::vector<float> h, c; // [layers * hidden]
    static PredictionState fresh(const ParakeetConfig& config);
};

std::vector<DecodedToken> decodeGreedy(const ParakeetModel& model, const EncoderOutput& encoded);

} // namespace korvel::speech
