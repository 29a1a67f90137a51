#pragma once

// The FastConformer encoder: dw_striding subsampling (stride 2 per stage), then the conformer
// layers (half-step feed-forward, relative-position self-attention, convolution module,
// half-step feed-forward, layer norm). Inference for one utterance at its exact length, so
// nothing is masked.

#include "inference/speech/features.h"
#include "inference/speech/parakeet_model.h"

#include <vector>

namespace korvel::speech {

struct EncoderOutput {
    int frames = 0;
    int dim = 0;
    std::vector<float> values; // [frames, dim]
};

// Encoder frames for a number of feature frames: (n - 1) / 2 + 1 per stage.
int encoderFrames(int featureFrames, int stages);

// pos_emb[j] = PE(T - 1 - j) for j in [0, 2T - 1): sin at even, cos at odd channels.
std::vector<float> relativePositions(int frames, int dim);

EncoderOutput encode(const ParakeetModel& model, const Features& features);

} // namespace korvel::speech
