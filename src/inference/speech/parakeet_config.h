#pragma once

// The parts of a Parakeet TDT model's config.json (NeMo's names) that the runtime uses. Values the
// published models may differ in are read, never assumed; missing preprocessor keys take NeMo's
// defaults. Variants the runtime does not implement are rejected at load time.

#include <filesystem>
#include <string>
#include <vector>

namespace korvel::speech {

struct PreprocessorConfig {
    int sampleRate = 16000;
    double windowSize = 0.025;   // seconds
    double windowStride = 0.01;  // seconds
    int features = 128;          // mel bins
    int nFft = 512;
    double preemph = 0.97;
    double logZeroGuard = 1.0 / (1 << 24); // added before the log
    int winLength() const;       // samples
    int hopLength() const;       // samples
};

struct EncoderConfig {
    int featIn = 128;
    int layers = 24;
    int dModel = 1024;
    int heads = 8;
    int ffExpansion = 4;
    int subsamplingFactor = 8;   // a power of two: log2 of it stride-2 stages
    int subsamplingChannels = 256;
    int convKernel = 9;
    bool xscaling = false;       // multiply the subsampling output by sqrt(d_model)
    bool useBias = false;
    double posEmbBase = 10000.0;
    int stages() const;          // stride-2 stages of the subsampling
    int subsampledFeatures() const; // mel bins left after the subsampling
};

struct ParakeetConfig {
    PreprocessorConfig preprocessor;
    EncoderConfig encoder;
    int vocabSize = 0;           // tokens without the blank; the blank's id is vocabSize
    int predHidden = 640;
    int predLayers = 2;
    int jointHidden = 640;
    std::vector<std::string> vocabulary;
    std::vector<int> durations;  // in encoder frames
    int maxSymbols = 10;         // tokens emitted on one frame before the decoder moves on

    int blank() const { return vocabSize; }
    int jointOutputs() const { return vocabSize + 1 + static_cast<int>(durations.size()); }
    // Seconds per encoder frame.
    double frameSeconds() const { return preprocessor.windowStride * encoder.subsamplingFactor; }

    // Parses and checks config.json text; `source` names the file in errors. Throws SpeechError.
    static ParakeetConfig parse(const std::string& json, const std::string& source);
    static ParakeetConfig load(const std::filesystem::path& path);
};

} // namespace korvel::speech
