#pragma once

// A loaded Parakeet TDT model: its config and its weights, checked against the config tensor by
// tensor (name, shape, dtype). F32 tensors are used in place in the read-only mapping of
// model.safetensors, so every process and every recogniser shares the same pages; F16 and BF16
// tensors are widened to F32 once at load time (those that get packed only when packed, one at a
// time). Packed weights come from the packed-weight cache when it holds them. Immutable after
// loading, so one instance serves every recogniser of the same model folder at once.

#include "inference/speech/log_mel_memo.h"
#include "inference/speech/packed_linear.h"
#include "inference/speech/packed_weight_cache.h"
#include "inference/speech/parakeet_config.h"
#include "inference/speech/position_products.h"
#include "inference/speech/word_timing.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel::tensor {
class SafeTensorsFile;
}

namespace korvel::speech {

// A float tensor: in place in the mapping, or owned after widening.
class Weight {
public:
    Weight() = default;
    Weight(Weight&&) noexcept = default;
    Weight& operator=(Weight&&) noexcept = default;
    Weight(const Weight&) = delete;
    Weight& operator=(const Weight&) = delete;

    const float* data() const { return data_; }
    bool empty() const { return data_ == nullptr; }
    const std::vector<std::int64_t>& shape() const { return shape_; }
    std::size_t size() const;
    const std::string& name() const { return name_; } // the tensor's name in the weights file

    static Weight inPlace(const float* data, std::vector<std::int64_t> shape);
    static Weight owned(std::vector<float> values, std::vector<std::int64_t> shape);
    Weight named(std::string name) &&;

    // Gives the values back once a packed copy replaces them: owned memory is freed, mapped
    // pages are dropped from this process (the shape stays).
    void release();

private:
    const float* data_ = nullptr;
    std::vector<std::int64_t> shape_;
    std::vector<float> owned_;
    std::string name_;
};

struct Linear {
    Weight weight; // [out, in]; released when packed
    Weight bias;   // [out], may be empty
    PackedWeight packed; // the weight for the own kernel, when the CPU runs it
    int out() const { return static_cast<int>(weight.shape()[0]); }
    int in() const { return static_cast<int>(weight.size() / weight.shape()[0]); }
};

struct Norm {
    Weight weight, bias;
};

struct ConformerLayer {
    Norm ff1Norm, attNorm, convNorm, ff2Norm, outNorm;
    Linear ff1Up, ff1Down, ff2Up, ff2Down;
    Linear q, k, v, out, pos;
    Weight posBiasU, posBiasV;      // [heads, d_k]
    Linear pointwise1, pointwise2;  // [2d, d], [d, d]
    Weight depthwise;               // [d, kernel]
    Weight depthwiseBias;           // may be empty
    std::vector<float> bnScale, bnShift; // batch norm folded: x*scale + shift
};

struct SubsamplingStage {
    Weight depthwise, depthwiseBias; // [C, 3, 3, 1], [C]
    Weight pointwise, pointwiseBias; // [C, 1, 1, C], [C]
    PackedWeight pointwisePacked;    // when the CPU runs the own kernel
};

struct ParakeetWeights {
    Weight conv0, conv0Bias;         // [C, 3, 3, 1], [C]
    std::vector<SubsamplingStage> stages;
    Linear subsamplingOut;           // [d, C * F']
    std::vector<ConformerLayer> layers;
    Weight embedding;                // [V + 1, P]
    struct Lstm {
        Weight wx, wh, bias;         // [4P, P], [4P, P], [4P] (input and hidden biases summed)
        PackedWeight wxPacked, whPacked; // when the CPU runs the own kernel
    };
    std::vector<Lstm> lstm;
    Linear jointEnc, jointPred, jointOut;
};

struct LoadOptions {
    // Repack the weights for an own kernel where the CPU runs one (AVX-512 or AVX2+FMA);
    // otherwise every product goes to BLAS.
    bool packWeights = true;
    // The encoder's products in BF16 (FP32 sums) where the CPU has AVX512-BF16: about twice as
    // fast, with the encoder's output ~1e-2 from FP32. The recogniser's choice; FP32 otherwise.
    bool bf16 = false;
    // This kernel for the encoder's products instead of the CPU's choice (tests, benchmarks).
    std::optional<PackedLayout> layout = {};
    // Where packed weights are kept between launches (PackedWeightCache); empty: pack at every
    // load and keep nothing.
    std::filesystem::path packCache = PackedWeightCache::defaultFolder();
};

class ParakeetModel {
public:
    // Loads config.json and model.safetensors from a model folder. Throws SpeechError naming the
    // file (and the tensor) for anything missing, truncated, corrupt or unexpected.
    static std::shared_ptr<const ParakeetModel> load(const std::filesystem::path& folder, LoadOptions options = {});
    // As load(), but returns the instance already loaded from the same folder while any user
    // holds it.
    static std::shared_ptr<const ParakeetModel> shared(const std::filesystem::path& folder);

    const ParakeetConfig& config() const { return config_; }
    const ParakeetWeights& weights() const { return weights_; }
    const std::filesystem::path& folder() const { return folder_; }
    const PunctuationMarks& punctuation() const { return punctuation_; }
    // The attention's position terms kept between recognitions (filled by the encoder).
    PositionProducts& positionProducts() const { return positionProducts_; }
    // The last recording's features, for the next one (used under the one recognition lock).
    LogMelMemo& logMelMemo() const { return logMelMemo_; }

    ~ParakeetModel();

private:
    ParakeetModel() = default;
    std::filesystem::path folder_;
    ParakeetConfig config_;
    std::shared_ptr<tensor::SafeTensorsFile> file_;
    ParakeetWeights weights_;
    PunctuationMarks punctuation_;
    mutable PositionProducts positionProducts_;
    mutable LogMelMemo logMelMemo_;
};

} // namespace korvel::speech
