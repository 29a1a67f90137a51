#pragma once

// The whole recognition of one utterance: features, encoder, greedy TDT decoding, text and
// token timings. Stateless between calls: each call decodes from a fresh state.

#include "inference/speech/features.h"
#include "inference/speech/parakeet_model.h"
#include "inference/speech/tdt_decoder.h"
#include "inference/speech/word_timing.h"

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace korvel::speech {

struct RecognizedToken {
    int id = 0;
    std::string text;      // pieceText() of the vocabulary piece
    int frame = 0;         // start, in encoder frames
    int duration = 0;      // in encoder frames
    double start = 0, end = 0; // seconds
};

struct Transcript {
    std::string text;
    std::vector<RecognizedToken> tokens;
};

// Samples are 16 kHz mono floats (the model's sample rate). Fewer than two feature frames
// (under 20 ms) give an empty transcript without running the network.
Transcript recognize(const ParakeetModel& model, std::span<const float> samples);
// The encoder and the decoder over features made already; times count from their first frame.
Transcript recognizeFeatures(const ParakeetModel& model, const Features& features);
// Throws SpeechError when a sample is not a number (NaN or infinity).
void checkSamples(std::span<const float> samples);

std::vector<WordSpan> wordTimings(const ParakeetModel& model, const std::vector<RecognizedToken>& tokens);

// The hub repository of a model version: 2 or 3. Throws SpeechError for any other.
std::string repositoryForVersion(int version);
// The snapshot folder of a version's config.json and model.safetensors in the hub cache,
// downloading what is missing. Throws (hub::HubError) when that is impossible.
std::filesystem::path downloadModel(int version);

} // namespace korvel::speech
