#pragma once

// The Qwen3 decoder (grouped-query attention with per-head RMS norms before RoPE, SwiGLU
// feed-forward, tied or separate output head) over affine 4-bit weights, run on the CPU with
// 32-bit float activations.

#include "inference/text/kv_cache.h"
#include "inference/text/quant.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace korvel::tensor {
class ComputePool;
}

namespace korvel::text {

// A model the runtime cannot run, or model files that are missing or inconsistent.
class ModelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Qwen3Config {
    int hiddenSize = 0;
    int layers = 0;
    int heads = 0;
    int kvHeads = 0;
    int headDim = 0;
    int intermediateSize = 0;
    int vocabSize = 0;
    double ropeTheta = 1000000.0;
    float rmsNormEps = 1e-6f;
    bool tiedEmbeddings = true;
    std::vector<int> eosTokenIds;

    // Throws ModelError for another architecture or an option the runtime does not implement.
    static Qwen3Config fromJson(const nlohmann::json& config);
};

struct Qwen3Layer {
    QuantMatrix q, k, v, o, gate, up, down;
    std::vector<float> inputNorm, postAttentionNorm, qNorm, kNorm;
};

struct Qwen3Weights {
    QuantMatrix embedding;
    std::optional<QuantMatrix> outputHead; // absent when tied to the embedding
    std::vector<Qwen3Layer> layers;
    std::vector<float> norm;
    std::vector<std::shared_ptr<const void>> owners; // keep the mapped files or buffers alive

    std::size_t quantizedBytes() const; // bytes of 4-bit weights, scales and biases
};

class Qwen3Model {
public:
    // Matrices in the files' layout are repacked for the kernels (see packRowBlocks).
    Qwen3Model(Qwen3Config config, Qwen3Weights weights, tensor::ComputePool& pool);
    ~Qwen3Model();

    // Reads config.json and the safetensors weights of a model folder (one file, or shards
    // named by model.safetensors.index.json). Throws ModelError or the reader's error.
    static std::shared_ptr<Qwen3Model> load(const std::filesystem::path& folder, tensor::ComputePool& pool);

    const Qwen3Config& config() const { return config_; }
    const Qwen3Weights& weights() const { return weights_; }
    PromptCache makeCache() const;

    // Runs the tokens after what the cache holds, appending them to it. Returns the logits of
    // the last position, or of every position when allPositions ([tokens][vocab]).
    std::vector<float> forward(std::span<const int> tokens, PromptCache& cache, bool allPositions = false) const;

private:
    struct PrefillBuffers;

    Qwen3Config config_;
    Qwen3Weights weights_;
    tensor::ComputePool& pool_;
    mutable std::mutex buffersMutex_;
    std::unique_ptr<PrefillBuffers> buffers_;
};

} // namespace korvel::text
