// The speech recognizer at full size: a model of the real v2 shapes (random weights, written
// once to a temporary folder by a child process, so that its 2.5 GB of generation buffers do
// not count toward this process's peak memory), 10 s of audio, and the machine's own sgemm
// throughput on the encoder's matrix shapes as the yardstick.
//
// Prints: sgemm GFLOP/s on those shapes, the encoder's achieved GFLOP/s and its ratio to that,
// the real-time factor of the whole recognition, and peak resident memory.

#include "inference/speech/encoder.h"
#include "inference/speech/features.h"
#include "inference/speech/parakeet_model.h"
#include "inference/speech/parakeet_recognizer.h"
#include "inference/speech/tdt_decoder.h"
#include "inference/tensor/gemm.h"
#include "inference/tensor/safetensors.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

namespace fs = std::filesystem;
using namespace korvel;
using tensor::DType;
using tensor::TensorData;

// The published v2 shapes.
constexpr int melBins = 128, layers = 24, dModel = 1024, heads = 8, ffMult = 4, channels = 256, kernel = 9;
constexpr int vocab = 1024, predHidden = 640, predLayers = 2, jointHidden = 640, durations = 5;
constexpr double audioSeconds = 10.0;

struct Random {
    std::uint64_t s;
    float next() // uniform in [-1, 1)
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<float>(static_cast<std::int64_t>(s >> 40) - (1 << 23)) / (1 << 23);
    }
};

TensorData randomTensor(Random& rng, std::vector<std::int64_t> shape, float scale, float offset = 0)
{
    TensorData t;
    t.dtype = DType::F32;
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
float fanIn(std::int64_t n) { return std::sqrt(3.0f / static_cast<float>(n)); }

void writeFullSizeModel(const fs::path& dir)
{
    Random rng{0x9E3779B97F4A7C15ull};
    std::map<std::string, TensorData> w;
    const std::int64_t C = channels, D = dModel, F = dModel * ffMult, H = heads;
    const std::string pre = "encoder.pre_encode.";
    w[pre + "conv.0.weight"] = randomTensor(rng, {C, 3, 3, 1}, 0.5f);
    w[pre + "conv.0.bias"] = randomTensor(rng, {C}, 0.1f);
    for (int dw : {2, 5}) {
        w[pre + "conv." + std::to_string(dw) + ".weight"] = randomTensor(rng, {C, 3, 3, 1}, 0.5f);
        w[pre + "conv." + std::to_string(dw) + ".bias"] = randomTensor(rng, {C}, 0.1f);
        w[pre + "conv." + std::to_string(dw + 1) + ".weight"] = randomTensor(rng, {C, 1, 1, C}, fanIn(C));
        w[pre + "conv." + std::to_string(dw + 1) + ".bias"] = randomTensor(rng, {C}, 0.1f);
    }
    w[pre + "out.weight"] = randomTensor(rng, {D, C * 16}, fanIn(C * 16));
    w[pre + "out.bias"] = randomTensor(rng, {D}, 0.1f);
    for (int l = 0; l < layers; ++l) {
        const std::string p = "encoder.layers." + std::to_string(l) + ".";
        for (const char* n : {"norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"}) {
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
        w[p + "conv.batch_norm.running_var"] = randomTensor(rng, {D}, 0.25f, 1.0f);
    }
    const std::int64_t P = predHidden, J = jointHidden, V = vocab;
    w["decoder.prediction.embed.weight"] = randomTensor(rng, {V + 1, P}, 0.5f);
    for (int l = 0; l < predLayers; ++l) {
        const std::string p = "decoder.prediction.dec_rnn.lstm." + std::to_string(l) + ".";
        w[p + "Wx"] = randomTensor(rng, {4 * P, P}, fanIn(P));
        w[p + "Wh"] = randomTensor(rng, {4 * P, P}, fanIn(P));
        w[p + "bias"] = randomTensor(rng, {4 * P}, 0.1f);
    }
    w["joint.enc.weight"] = randomTensor(rng, {J, D}, fanIn(D));
    w["joint.enc.bias"] = randomTensor(rng, {J}, 0.1f);
    w["joint.pred.weight"] = randomTensor(rng, {J, P}, fanIn(P));
    w["joint.pred.bias"] = randomTensor(rng, {J}, 0.1f);
    w["joint.joint_net.2.weight"] = randomTensor(rng, {V + 1 + durations, J}, fanIn(J));
    // Durations biased toward 3 frames, so that a random joint emits at most about as many
    // tokens as real speech (~40 per 10 s) instead of max_symbols on every frame.
    TensorData bias = randomTensor(rng, {V + 1 + durations}, 0.1f);
    reinterpret_cast<float*>(bias.data.data())[V + 1 + 3] += 20.0f;
    w["joint.joint_net.2.bias"] = std::move(bias);
    tensor::writeSafeTensors(dir / "model.safetensors", w, {{"format", "mlx"}});

    nlohmann::json vocabulary = nlohmann::json::array();
    vocabulary.push_back("<unk>");
    for (int i = 1; i < vocab; ++i)
    {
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

std::vector<float> tenSecondsOfAudio()
{
    // A voiced-like signal: harmonics with a slow vibrato, plus a little noise.
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> x(static_cast<std::size_t>(audioSeconds * 16000));
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = i / 16000.0, f0 = 140 + 20 * std::sin(2 * M_PI * 0.7 * t);
        double v = 0;
        for (int h = 1; h <= 8; ++h)
            v += std::sin(2 * M_PI * f0 * h * t) / h;
        x[i] = static_cast<float>(0.1 * v * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t))) + noise(rng);
    }
    return x;
}

// The encoder's matrix products for T frames after subsampling: (m, n, k, count).
struct Shape {
    const char* name;
    int m, n, k, count;
};
std::vector<Shape> encoderShapes(int featureFrames)
{
    const int t1 = (featureFrames - 1) / 2 + 1, t2 = (t1 - 1) / 2 + 1, T = (t2 - 1) / 2 + 1;
    const int D = dModel, F = dModel * ffMult;
    return {
        {"subsampling pointwise 1", t2 * 32, channels, channels, 1},
        {"subsampling pointwise 2", T * 16, channels, channels, 1},
        {"subsampling out", T, D, channels * 16, 1},
        {"feed-forward up", T, F, D, 2 * layers},
        {"feed-forward down", T, D, F, 2 * layers},
        {"q, k, v, out", T, D, D, 4 * layers},
        {"positions", 2 * T - 1, D, D, layers},
        {"conv pointwise 1", T, 2 * D, D, layers},
        {"conv pointwise 2", T, D, D, layers},
        {"attention scores", T, T, D / heads, heads * layers},
        {"attention positions", T, 2 * T - 1, D / heads, heads * layers},
        {"attention values", T, D / heads, T, heads * layers},
    };
}

double shapeFlops(const std::vector<Shape>& shapes)
{
    double f = 0;
    for (const auto& s : shapes)
        f += 2.0 * s.m * s.n * s.k * s.count;
    return f;
}

struct Fixture {
    fs::path dir;
    std::shared_ptr<const speech::ParakeetModel> model;
    std::vector<float> audio = tenSecondsOfAudio();
    int featureFrames = 0;
    double sgemmSeconds = 1e9, encoderSeconds = 1e9, recognizeSeconds = 1e9, featureSeconds = 1e9, decodeSeconds = 1e9;
    std::size_t tokens = 0;
    long recognitionPeakKb = 0; // before the sgemm yardstick allocates its own matrices
};

long peakResidentKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}
Fixture* fixture = nullptr;

void BM_SgemmOnEncoderShapes(benchmark::State& state)
{
    // The encoder's products at their real sizes and counts, in the layout it uses (weights
    // stored [out, in], so B transposed), one after another: the machine's sgemm yardstick.
    const auto shapes = encoderShapes(fixture->featureFrames);
    std::size_t biggest = 0;
    for (const auto& s : shapes)
        biggest = std::max({biggest, static_cast<std::size_t>(s.m) * s.k, static_cast<std::size_t>(s.n) * s.k,
                            static_cast<std::size_t>(s.m) * s.n});
    std::vector<float> a(biggest, 0.01f), c(biggest);
    // One weight per product, as the encoder has: repeated products must not run from cache.
    std::vector<std::vector<float>> weights;
    for (const auto& s : shapes)
        for (int i = 0; i < std::min(s.count, 4); ++i)
            weights.emplace_back(static_cast<std::size_t>(s.n) * s.k, 0.02f);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::size_t wi = 0;
        for (const auto& s : shapes) {
            const int copies = std::min(s.count, 4);
            for (int i = 0; i < s.count; ++i)
                tensor::gemm(s.m, s.n, s.k, a.data(), weights[wi + i % copies].data(), c.data(), tensor::Transpose::Yes);
            wi += copies;
        }
        benchmark::ClobberMemory();
        const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        fixture->sgemmSeconds = std::min(fixture->sgemmSeconds, sec);
    }
    state.counters["GFLOP/s"] = benchmark::Counter(shapeFlops(shapes) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Encoder10s(benchmark::State& state)
{
    const speech::FeatureExtractor extractor(fixture->model->config().preprocessor);
    const auto features = extractor.compute(fixture->audio);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto out = speech::encode(*fixture->model, features);
        benchmark::DoNotOptimize(out.values.data());
        const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        fixture->encoderSeconds = std::min(fixture->encoderSeconds, sec);
    }
    state.counters["GFLOP/s"] =
        benchmark::Counter(shapeFlops(encoderShapes(features.frames)) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

template <typename F>
double timed(F&& f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Features10s(benchmark::State& state)
{
    const speech::FeatureExtractor extractor(fixture->model->config().preprocessor);
    for (auto _ : state)
        fixture->featureSeconds = std::min(fixture->featureSeconds, timed([&] {
            auto features = extractor.compute(fixture->audio);
            benchmark::DoNotOptimize(features.values.data());
        }));
}

void BM_Decode10s(benchmark::State& state)
{
    const auto features = speech::FeatureExtractor(fixture->model->config().preprocessor).compute(fixture->audio);
    const auto encoded = speech::encode(*fixture->model, features);
    for (auto _ : state)
        fixture->decodeSeconds = std::min(fixture->decodeSeconds, timed([&] {
            auto tokens = speech::decodeGreedy(*fixture->model, encoded);
            benchmark::DoNotOptimize(tokens.data());
        }));
}

void BM_Recognize10s(benchmark::State& state)
{
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto t = speech::recognize(*fixture->model, fixture->audio);
        benchmark::DoNotOptimize(t.text.data());
        const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        fixture->recognizeSeconds = std::min(fixture->recognizeSeconds, sec);
        fixture->tokens = t.tokens.size();
    }
    state.counters["best_RTF"] = fixture->recognizeSeconds / audioSeconds;
    fixture->recognitionPeakKb = peakResidentKb();
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    Fixture f;
    f.dir = fs::temp_directory_path() / ("korvel-bench-speech-" + std::to_string(getpid()));
    fs::create_directories(f.dir);
    std::fprintf(stderr, "writing a full-size model to %s ...\n", f.dir.c_str());
    // Generated in a child, before this process has touched BLAS, so its buffers are not ours.
    const pid_t child = fork();
    if (child == 0) {
        try {
            writeFullSizeModel(f.dir);
            _exit(0);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "cannot write the model: %s\n", e.what());
            _exit(1);
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fs::remove_all(f.dir);
        return 1;
    }
    try {
        const auto start = std::chrono::steady_clock::now();
        f.model = speech::ParakeetModel::load(f.dir);
        std::fprintf(stderr, "loaded in %.2f s\n",
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot load the model: %s\n", e.what());
        fs::remove_all(f.dir);
        return 1;
    }
    // The model stays mapped; the file can go now.
    fs::remove_all(f.dir);
    f.featureFrames = speech::FeatureExtractor(f.model->config().preprocessor).validFrames(f.audio.size());
    fixture = &f;

    // BLAS last: its idle threads keep spinning for a while after a call and would slow down
    // whatever runs next.
    for (auto [name, fn] : {std::pair{"speech/features_10s", &BM_Features10s}, {"speech/encoder_10s", &BM_Encoder10s},
                            {"speech/decode_10s", &BM_Decode10s}, {"speech/recognize_10s", &BM_Recognize10s},
                            {"sgemm/encoder_shapes_10s", &BM_SgemmOnEncoderShapes}})
        benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const double flops = shapeFlops(encoderShapes(f.featureFrames));
    const double peak = flops / f.sgemmSeconds / 1e9, achieved = flops / f.encoderSeconds / 1e9;
    std::printf("\nfull-size v2 model, %.0f s of audio, %d BLAS threads (best of the runs above)\n", audioSeconds,
                tensor::blasThreads());
    std::printf("  sgemm on the encoder's shapes: %.1f GFLOP/s (%.1f GFLOP in %.3f s)\n", peak, flops / 1e9,
                f.sgemmSeconds);
    std::printf("  encoder: %.3f s, %.1f GFLOP/s = %.0f %% of the sgemm figure\n", f.encoderSeconds, achieved,
                100 * achieved / peak);
    std::printf("  features: %.3f s, decoding: %.3f s\n", f.featureSeconds, f.decodeSeconds);
    std::printf("  recognition: %.3f s for %.0f s of audio, RTF %.4f, %zu tokens\n", f.recognizeSeconds, audioSeconds,
                f.recognizeSeconds / audioSeconds, f.tokens);
    std::printf("  peak resident memory of the recognition (model, all of the above but the sgemm run): %.2f GB\n",
                f.recognitionPeakKb / 1024.0 / 1024.0);
    return 0;
}
