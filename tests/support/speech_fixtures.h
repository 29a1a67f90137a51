#pragma once

// Fixtures for the speech recognizer's tests: tiny models in the hub file format made by
// tools/speech/make_tiny_parakeet.py, the numpy oracle tools/speech/parakeet_oracle.py, and real
// speech from espeak-ng. Every helper fails the calling test (ADD_FAILURE) and returns empty
// values when a tool does not run.

#include <filesystem>
#include <string>
#include <vector>

namespace korvel::testing {

// Makes a tiny model ("v2" or "v3" like) in a new folder and returns the folder. A local one
// decides from a short stretch of audio only (no attention output, a joint deaf to the prediction
// network), so that context beyond it, as a window leaves out, changes nothing much.
std::filesystem::path makeTinyParakeet(const std::string& variant, int seed, const std::string& dtype = "F32",
                                       bool local = false);

// espeak-ng speech, as the project's audio converter reads it: 16 kHz mono floats.
std::vector<float> espeakSamples(const std::string& text);

struct OracleResult {
    int featureFrames = 0, featureBins = 0;
    std::vector<float> features;
    std::vector<float> filterbank; // feature mode only
    int encoderFrames = 0, encoderDim = 0;
    std::vector<float> encoder;
    struct Token {
        int id, frame, duration;
    };
    std::vector<Token> tokens;
    double minMargin = 0; // smallest gap between the best and second-best logit of any decision
    std::string text;
    struct Word {
        std::string word;
        double start, end;
    };
    std::vector<Word> words;
};

// Runs the oracle over a whole model folder.
OracleResult runParakeetOracle(const std::filesystem::path& modelDir, const std::vector<float>& samples);
// Runs only its feature extractor with the preprocessor of a config.json.
OracleResult runFeatureOracle(const std::filesystem::path& configJson, const std::vector<float>& samples);

// Largest absolute difference, or infinity when the sizes differ.
float maxAbsDifference(const std::vector<float>& a, const std::vector<float>& b);

} // namespace korvel::testing
