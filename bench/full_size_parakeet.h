/*
 * Fills a name-to-tensor map through randomTensor, which draws every value from one Random stream,
 * then writes that map with writeSafeTensors beside a config.json built from the same size
 * constants. Because all tensors share one generator and are drawn in a fixed order, adding or
 * reordering a tensor changes every weight drawn after it. writeFullSizeModelInChild runs the
 * whole write in a forked process and reports only success. voicedAudio stands apart from the
 * model and only shares its 16 kHz rate.
 */
#pragma once

// A Parakeet TDT model of the real v2 shapes with random weights, for the benchmarks: written to a
// folder in the hub file format (config.json + model.safetensors, 2.5 GB), and a voiced-like test
// signal to feed it.

#include "inference/tensor/safetensors.h"

#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace korvel::bench {

// The published v2 shapes.
constexpr int melBins = 128, layers = 24, dModel = 1024, heads = 8, ffMult = 4, channels = 256, kernel = 9;
// These sizes feed both the tensor shapes and config.json, so changing one here keeps the weights
// and the config in step.
constexpr int vocab = 1024, predHidden = 640, predLayers = 2, jointHidden = 640, durations = 5;

// A xorshift generator whose whole state is s, so the same seed gives the same weights on every
// run.
struct Random {
    std::uint64_t s;
    float next() // uniform in [-1, 1)
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        // The top 24 bits, 0 to 2^24 - 1, less 2^23 and divided by 2^23: 0 gives -1, and 2^24 - 1
        // gives 1 - 2^-23.
        return static_cast<float>(static_cast<std::int64_t>(s >> 40) - (1 << 23)) / (1 << 23);
    }
};

// The element count is the product of the shape, and an empty shape gives 1. The buffer holds four
// bytes per F32 element. Each value is offset plus scale times a draw, so it lies in [offset -
// scale, offset + scale).
inline tensor::TensorData randomTensor(Random& rng, std::vector<std::int64_t> shape, float scale, float offset = 0)
{
    tensor::TensorData t;
    t.dtype = tensor::DType::F32;
    std::int64_t n = 1;
    for (auto d : shape)
        n *= d;
    t.shape = std::move(shape);
    t.data.resize(static_cast<std::size_t>(n) * 4);
    auto* f = reinterpret_cast<float*>(t.data.data());
    for (std::int64_t i = 0; i < n; ++i)
        f[i] = offset + scale * rng.next();
    return t;
}

// Uniform weights with the variance of 1/fan_in, so activations stay in range through 24 layers.
inline float fanIn(std::int64_t n) { return std::sqrt(3.0f / static_cast<float>(n)); }

inline void writeFullSizeModel(const std::filesystem::path& dir)
{
    // A fixed seed, so the written model is identical on every run.
    Random rng{0x9E3779B97F4A7C15ull};
    std::map<std::string, tensor::TensorData> w;
    const std::int64_t C = channels, D = dModel, F = dModel * ffMult, H = heads;
    const std::string pre = "encoder.pre_encode.";
    w[pre + "conv.0.weight"] = randomTensor(rng, {C, 3, 3, 1}, 0.5f);
    w[pre + "conv.0.bias"] = randomTensor(rng, {C}, 0.1f);
    // The subsampling stack is conv.0, then depthwise convs 2 and 5. Each is followed by the
    // pointwise conv at the next index, 3 and 6, whose weight mixes all C channels.
    for (int dw : {2, 5}) {
        w[pre + "conv." + std::to_string(dw) + ".weight"] = randomTensor(rng, {C, 3, 3, 1}, 0.5f);
        w[pre + "conv." + std::to_string(dw) + ".bias"] = randomTensor(rng, {C}, 0.1f);
        w[pre + "conv." + std::to_string(dw + 1) + ".weight"] = randomTensor(rng, {C, 1, 1, C}, fanIn(C));
        w[pre + "conv." + std::to_string(dw + 1) + ".bias"] = randomTensor(rng, {C}, 0.1f);
    }
    // C * 16 = 4096 inputs: 256 channels times 16, which is the 128 mel bins divided by the
    // subsampling factor of 8.
    w[pre + "out.weight"] = randomTensor(rng, {D, C * 16}, fanIn(C * 16));
    w[pre + "out.bias"] = randomTensor(rng, {D}, 0.1f);
    for (int l = 0; l < layers; ++l) {
        const std::string p = "encoder.layers." + std::to_string(l) + ".";
        for (const char* n : {"norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"}) {
            // Offset 1 and spread 0.1 put the norm scales in [0.9, 1.1), near identity.
            w[p + n + ".weight"] = randomTensor(rng, {D}, 0.1f, 1.0f);
            w[p + n + ".bias"] = randomTensor(rng, {D}, 0.1f);
        }
        for (const char* ff : {"feed_forward1", "feed_forward2"}) {
            w[p + ff + ".linear1.weight"] = randomTensor(rng, {F, D}, fanIn(D));
            w[p + ff + ".linear2.weight"] = randomTensor(rng, {D, F}, fanIn(F));
        }
        for (const char* n : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"})
            w[p + "self_attn." + n + ".weight"] = randomTensor(rng, {D, D}, fanIn(D));
        w[p + "self_attn.pos_bias_u"] = randomTensor(rng, {H, D / H}, 0.1f);
        w[p + "self_attn.pos_bias_v"] = randomTensor(rng, {H, D / H}, 0.1f);
        w[p + "conv.pointwise_conv1.weight"] = randomTensor(rng, {2 * D, 1, D}, fanIn(D));
        w[p + "conv.depthwise_conv.weight"] = randomTensor(rng, {D, kernel, 1}, fanIn(kernel));
        w[p + "conv.pointwise_conv2.weight"] = randomTensor(rng, {D, 1, D}, fanIn(D));
        w[p + "conv.batch_norm.weight"] = randomTensor(rng, {D}, 0.1f, 1.0f);
        w[p + "conv.batch_norm.bias"] = randomTensor(rng, {D}, 0.1f);
        w[p + "conv.batch_norm.running_mean"] = randomTensor(rng, {D}, 0.1f);
        // Offset 1 with spread 0.25 keeps every running variance in [0.75, 1.25), never zero or
        // negative.
        w[p + "conv.batch_norm.running_var"] = randomTensor(rng, {D}, 0.25f, 1.0f);
    }
    const std::int64_t P = predHidden, J = jointHidden, V = vocab;
    // One row beyond the vocabulary, 1025 rows in all.
    w["decoder.prediction.embed.weight"] = randomTensor(rng, {V + 1, P}, 0.5f);
    for (int l = 0; l < predLayers; ++l) {
        const std::string p = "decoder.prediction.dec_rnn.lstm." + std::to_string(l) + ".";
        // Four gate blocks of P rows each: 2560 rows for P = 640.
        w[p + "Wx"] = randomTensor(rng, {4 * P, P}, fanIn(P));
        w[p + "Wh"] = randomTensor(rng, {4 * P, P}, fanIn(P));
        w[p + "bias"] = randomTensor(rng, {4 * P}, 0.1f);
    }
    w["joint.enc.weight"] = randomTensor(rng, {J, D}, fanIn(D));
    w["joint.enc.bias"] = randomTensor(rng, {J}, 0.1f);
    w["joint.pred.weight"] = randomTensor(rng, {J, P}, fanIn(P));
    w["joint.pred.bias"] = randomTensor(rng, {J}, 0.1f);
    // 1024 + 1 + 5 = 1030 rows: the token logits, followed by the five duration logits.
    w["joint.joint_net.2.weight"] = randomTensor(rng, {V + 1 + durations, J}, fanIn(J));
    // Durations biased toward 3 frames, so that a random joint emits at most about as many
    // tokens as real speech (~40 per 10 s) instead of max_symbols on every frame.
    tensor::TensorData bias = randomTensor(rng, {V + 1 + durations}, 0.1f);
    // Index V + 1 + 3 = 1028 is the logit of duration 3 in the config's list 0 to 4. Adding 20
    // outweighs the random bias spread of 0.1.
    reinterpret_cast<float*>(bias.data.data())[V + 1 + 3] += 20.0f;
    w["joint.joint_net.2.bias"] = std::move(bias);
    tensor::writeSafeTensors(dir / "model.safetensors", w, {{"format", "mlx"}});

    // Index 0 is "<unk>" and ids 1 to 1023 follow, so the list has exactly vocab entries, matching
    // num_classes.
    nlohmann::json vocabulary = nlohmann::json::array();
    vocabulary.push_back("<unk>");
    for (int i = 1; i < vocab; ++i)
    {
        // Two ids in every three take the prefixed form: ids 1 and 2 do, and id 3 does not.
        std::string piece = i % 3 ? "\xE2\x96\x81p" : "p"; // word starts and continuations
        piece += std::to_string(i);
        vocabulary.push_back(piece);
    }
    const nlohmann::json config = {
        {"preprocessor", {{"sample_rate", 16000}, {"normalize", "per_feature"}, {"window_size", 0.025},
                          {"window_stride", 0.01}, {"window", "hann"}, {"features", melBins}, {"n_fft", 512}}},
        {"encoder", {{"feat_in", melBins}, {"n_layers", layers}, {"d_model", dModel}, {"n_heads", heads},
                     {"ff_expansion_factor", ffMult}, {"subsampling", "dw_striding"}, {"subsampling_factor", 8},
                     {"subsampling_conv_channels", channels}, {"conv_kernel_size", kernel}, {"xscaling", false},
                     {"use_bias", false}, {"self_attention_model", "rel_pos"}, {"att_context_size", {-1, -1}}}},
        {"decoder", {{"vocab_size", vocab}, {"blank_as_pad", true},
                     {"prednet", {{"pred_hidden", predHidden}, {"pred_rnn_layers", predLayers}}}}},
        {"joint", {{"num_classes", vocab}, {"vocabulary", vocabulary}, {"num_extra_outputs", durations},
                   {"jointnet", {{"joint_hidden", jointHidden}, {"activation", "relu"}}}}},
        {"decoding", {{"model_type", "tdt"}, {"durations", {0, 1, 2, 3, 4}}, {"greedy", {{"max_symbols", 10}}}}},
    };
    std::ofstream(dir / "config.json") << config.dump(1);
}

inline std::vector<float> voicedAudio(double seconds)
{
    // A voiced-like signal: harmonics with a slow vibrato, plus a little noise.
    std::mt19937 rng(3);
    // With the generator seeded at 3, the noise is the same on every call.
    std::normal_distribution<float> noise(0.0f, 0.01f);
    // The sample count is seconds * 16000, truncated: 10 s gives 160000 samples.
    std::vector<float> x(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < x.size(); ++i) {
        // The pitch wanders between 120 and 160 Hz, 0.7 times a second.
        const double t = i / 16000.0, f0 = 140 + 20 * std::sin(2 * M_PI * 0.7 * t);
        double v = 0;
        for (int h = 1; h <= 8; ++h)
            v += std::sin(2 * M_PI * f0 * h * t) / h;
        // Eight harmonics weighted 1/h sum to at most about 2.72. That sum is scaled by 0.1 and by
        // a 3 Hz envelope between 0.2 and 1.0, so samples stay within about ±0.27, plus noise with
        // a deviation of 0.01.
        x[i] = static_cast<float>(0.1 * v * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t))) + noise(rng);
    }
    return x;
}

// Writes the model in a child process, before the caller has touched BLAS, so that the 2.5 GB of
// generation buffers never count toward the caller's peak memory. False when it failed.
inline bool writeFullSizeModelInChild(const std::filesystem::path& dir)
{
    // The child writes and leaves through _exit, so the parent's exit handlers and unflushed stdio
    // buffers are not run a second time; the parent only waits.
    const pid_t child = fork();
    if (child == 0) {
        try {
            writeFullSizeModel(dir);
            _exit(0);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "cannot write the model: %s\n", e.what());
            _exit(1);
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    // True only for a normal exit with status 0; a caught exception (exit 1) or a crash reads as
    // failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace korvel::bench
