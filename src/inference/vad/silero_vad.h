#pragma once

// Silero VAD v6.2 (16 kHz), run natively from the weights of its opset-15 ONNX file.
// One step takes 512 new samples with the 64 samples before them as context: a short-time
// Fourier transform, four 1-D convolutions and an LSTM cell whose state carries over to the next
// step. A chunk of 4096 samples is eight such steps; its probability is the largest of the
// eight, so a short burst of speech inside a chunk is not averaged away.

#include "inference/vad/onnx_initializers.h"

#include <array>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace korvel::vad {

class SileroVad {
public:
    static constexpr int sampleRate = 16000;
    static constexpr int windowSize = 512;
    static constexpr int contextSize = 64;
    static constexpr int windowsPerChunk = 8;
    static constexpr int chunkSize = windowSize * windowsPerChunk; // 4096
    static constexpr int hiddenSize = 128;

    // Everything one stream carries from step to step; all zeros for a fresh stream.
    struct StreamState {
        std::array<float, hiddenSize> h{};
        std::array<float, hiddenSize> c{};
        std::array<float, contextSize> context{};
        bool operator==(const StreamState&) const = default;
    };

    // Checks every weight's name and shape. Throws ModelFileError.
    static std::shared_ptr<const SileroVad> load(const std::filesystem::path& path);
    static std::shared_ptr<const SileroVad> fromInitializers(std::vector<OnnxTensor> tensors);

    // The speech probability of 4096 samples; `windowProbabilities`, when not empty, receives the
    // eight per-window values. Safe to call from several threads with separate states.
    float processChunk(std::span<const float> chunk, StreamState& state,
                       std::span<float> windowProbabilities = {}) const;
    // One step of 512 samples.
    float processWindow(std::span<const float> window, StreamState& state) const;

private:
    struct Conv {
        int in = 0, out = 0, stride = 1;
        std::vector<double> weight; // [out][in][3]
        std::vector<double> bias;
    };

    SileroVad() = default;
    float process(const float* samples, int windows, StreamState& state, float* windowProbabilities) const;

    // Weights are kept as doubles, transposed for the kernel. The arithmetic runs in double: the convolutions' ReLUs and the output around 0.5 are
    // sensitive enough that float rounding moves probabilities by 1e-5.
    std::vector<double> basis_; // [258][256]: cosine rows then negated sine rows of a Hann-windowed DFT
    std::array<Conv, 4> encoder_;
    std::vector<double> weightIh_, weightHh_; // [512][128], gate order i, f, g, o
    std::vector<double> biasSum_;             // bias_ih + bias_hh
    std::vector<double> outWeight_;           // [128]
    double outBias_ = 0;
};

} // namespace korvel::vad
