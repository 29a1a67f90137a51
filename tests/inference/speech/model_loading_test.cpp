/*
 * Tests that ParakeetModel::load refuses broken files, unexpected tensors and unsupported
 * configurations with errors naming the file and the offending item. It also checks that missing
 * preprocessor keys take their defaults, and that ParakeetModel::shared hands out one model per
 * folder. A tiny model is built once per suite. ModelCopy reads its weights and config into
 * memory, lets a case change them, and writes a spoilt copy to a fresh folder. loadError turns any
 * exception from loading into its message.
 */
#include "inference/speech/parakeet_model.h"
#include "inference/speech/speech_error.h"
#include "inference/tensor/safetensors.h"
#include "tests/support/speech_fixtures.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>

namespace korvel::speech {
namespace {

namespace fs = std::filesystem;
using tensor::DType;
using tensor::TensorData;
using Tensors = std::map<std::string, TensorData>;

// A copy of a tiny model whose weights or config a case then spoils.
struct ModelCopy {
    fs::path dir;
    Tensors tensors;
    nlohmann::json config;

    // Each tensor is rebuilt from floats() with its recorded shape, and the config is parsed as
    // JSON, so a case edits plain maps and JSON rather than files.
    explicit ModelCopy(const fs::path& source)
    {
        dir = testing::makeTempDir("spoilt").toStdString();
        const auto file = tensor::SafeTensorsFile::open(source / "model.safetensors");
        for (const auto& name : file->names())
            tensors[name] = TensorData::fromFloats(file->floats(name), file->info(name).shape);
        std::ifstream in(source / "config.json");
        config = nlohmann::json::parse(in);
    }

    // Overwrites both files in the copy's folder with the current, possibly spoilt, contents and
    // returns that folder for loading.
    fs::path write() const
    {
        tensor::writeSafeTensors(dir / "model.safetensors", tensors);
        std::ofstream(dir / "config.json") << config.dump(1);
        return dir;
    }
};

// Any std::exception counts, so parse, file and validation errors all surface as messages.
// "(loaded)" marks a load that did not throw.
std::string loadError(const fs::path& dir)
{
    try {
        ParakeetModel::load(dir);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(loaded)";
}

class SpeechModelLoading : public ::testing::Test {
protected:
    // The tiny model is made once and shared by all tests in the suite. Tests must copy it before
    // changing anything.
    static void SetUpTestSuite() { tiny = new fs::path(testing::makeTinyParakeet("v2", 6)); }
    static void TearDownTestSuite() { delete tiny; }
    static fs::path* tiny;
};
fs::path* SpeechModelLoading::tiny = nullptr;

TEST_F(SpeechModelLoading, BrokenFilesGiveAnErrorNamingTheFile)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        std::string mentions; // besides the file
    };
    // Keeps only the first keep bytes: 20 cuts inside the header, file size minus 100 cuts into
    // the data, and 0 empties the file.
    const auto truncate = [](const fs::path& p, std::uintmax_t keep) { fs::resize_file(p, keep); };
    const Case cases[] = {
        {"missing config", [](const fs::path& d) { fs::remove(d / "config.json"); }, "config.json"},
        {"missing weights", [](const fs::path& d) { fs::remove(d / "model.safetensors"); }, "model.safetensors"},
        {"config not JSON", [](const fs::path& d) { std::ofstream(d / "config.json") << "{\"encoder\": "; },
         "config.json"},
        {"weights truncated in the data",
         [&](const fs::path& d) { truncate(d / "model.safetensors", fs::file_size(d / "model.safetensors") - 100); },
         "model.safetensors"},
        {"weights truncated in the header", [&](const fs::path& d) { truncate(d / "model.safetensors", 20); },
         "model.safetensors"},
        {"empty weights", [&](const fs::path& d) { truncate(d / "model.safetensors", 0); }, "model.safetensors"},
        {"garbage weights", [](const fs::path& d) { std::ofstream(d / "model.safetensors") << std::string(4096, '\xff'); },
         "model.safetensors"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case spoils its own recursive copy, so neither the shared model nor other cases are
        // affected.
        const fs::path dir = testing::makeTempDir("broken").toStdString();
        fs::copy(*tiny, dir, fs::copy_options::recursive);
        c.spoil(dir);
        const std::string error = loadError(dir);
        EXPECT_NE(error, "(loaded)");
        // The error must contain the spoilt file's full path, not just its name.
        EXPECT_NE(error.find((dir / c.mentions).string()), std::string::npos) << error;
    }
}

TEST_F(SpeechModelLoading, UnexpectedTensorsAreErrorsNamingTheTensor)
{
    struct Case {
        const char* name;
        std::function<void(Tensors&)> spoil;
        std::string mentions;
    };
    // A single named tensor is the target of most spoilings, so each error can be checked for that
    // exact name.
    const std::string q = "encoder.layers.1.self_attn.linear_q.weight";
    const Case cases[] = {
        {"missing", [&](Tensors& t) { t.erase(q); }, q},
        {"wrong shape", [&](Tensors& t) { t[q] = TensorData::fromFloats(std::vector<float>(32 * 31), {32, 31}); },
         q},
        {"transposed convolution (PyTorch layout)",
         [](Tensors& t) {
             t["encoder.layers.0.conv.depthwise_conv.weight"] = TensorData::fromFloats(std::vector<float>(32 * 9), {32, 1, 9});
         },
         "encoder.layers.0.conv.depthwise_conv.weight"},
        {"integer dtype",
         [&](Tensors& t) {
             // Built by hand with dtype I32 and 4 bytes per element. The error must name the
             // dtype.
             TensorData d;
             d.dtype = DType::I32;
             d.shape = {32, 32};
             d.data.resize(32 * 32 * 4);
             t[q] = d;
         },
         "I32"},
        {"a layer more than the config has",
         [](Tensors& t) { t["encoder.layers.2.norm_out.weight"] = TensorData::fromFloats(std::vector<float>(32), {32}); },
         "encoder.layers.2.norm_out.weight"},
        {"an unknown name", [](Tensors& t) { t["joint.extra.weight"] = TensorData::fromFloats({1.0f}, {1}); },
         "joint.extra.weight"},
        {"a negative running variance",
         [](Tensors& t) {
             t["encoder.layers.0.conv.batch_norm.running_var"] = TensorData::fromFloats(std::vector<float>(32, -1.0f), {32});
         },
         "running_var"},
    };
    // Each case starts from a fresh in-memory copy, then writes it to its own folder.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelCopy copy(*tiny);
        c.spoil(copy.tensors);
        const std::string error = loadError(copy.write());
        EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
        // Every tensor error also names the weights file.
        EXPECT_NE(error.find("model.safetensors"), std::string::npos) << error;
    }
}

TEST_F(SpeechModelLoading, RejectsConfigurationsItDoesNotImplement)
{
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> spoil;
        std::string mentions;
    };
    // Each change must be refused with an error naming the config key. The last group gives
    // numbers that are out of int range, fractional, too large for a sane FFT or window, or a zero
    // hop written as -0.0.
    const Case cases[] = {
        {"striding subsampling", [](auto& c) { c["encoder"]["subsampling"] = "striding"; }, "encoder.subsampling"},
        {"causal subsampling", [](auto& c) { c["encoder"]["causal_downsampling"] = true; }, "causal_downsampling"},
        {"local attention", [](auto& c) { c["encoder"]["self_attention_model"] = "rel_pos_local_attn"; },
         "self_attention_model"},
        {"limited context", [](auto& c) { c["encoder"]["att_context_size"] = {70, 1}; }, "att_context_size"},
        {"layer-norm convolution", [](auto& c) { c["encoder"]["conv_norm_type"] = "layer_norm"; }, "conv_norm_type"},
        {"tanh joint", [](auto& c) { c["joint"]["jointnet"]["activation"] = "tanh"; }, "activation"},
        {"plain RNN-T", [](auto& c) { c["decoding"]["model_type"] = "rnnt"; }, "model_type"},
        {"vocabulary size mismatch", [](auto& c) { c["decoder"]["vocab_size"] = 99; }, "vocab_size"},
        {"durations mismatch", [](auto& c) { c["decoding"]["durations"] = {0, 1, 2}; }, "num_extra_outputs"},
        {"features mismatch", [](auto& c) { c["encoder"]["feat_in"] = 80; }, "feat_in"},
        {"no preprocessor", [](auto& c) { c.erase("preprocessor"); }, "preprocessor"},
        {"exact padding", [](auto& c) { c["preprocessor"]["exact_pad"] = true; }, "exact_pad"},
        {"a narrower mel range", [](auto& c) { c["preprocessor"]["highfreq"] = 7600; }, "highfreq"},
        {"a reduction layer", [](auto& c) { c["encoder"]["reduction"] = "pooling"; }, "reduction"},
        {"another sample rate", [](auto& c) { c["preprocessor"]["sample_rate"] = 8000; }, "sample_rate"},
        {"text where a number belongs", [](auto& c) { c["encoder"]["d_model"] = "wide"; }, "encoder.d_model"},
        // Numbers a conversion to int would wrap or leave undefined.
        {"a float far beyond int", [](auto& c) { c["encoder"]["n_layers"] = 1e300; }, "encoder.n_layers"},
        {"a fraction where an integer belongs", [](auto& c) { c["decoder"]["vocab_size"] = 4.5; }, "decoder.vocab_size"},
        {"an integer beyond int", [](auto& c) { c["encoder"]["d_model"] = 4294967312LL; }, "encoder.d_model"},
        {"a float among the durations", [](auto& c) { c["decoding"]["durations"] = {0, 1, 2e10, 4, 8}; },
         "decoding.durations"},
        {"an FFT size past int", [](auto& c) { c["preprocessor"]["n_fft"] = 4294967296LL; }, "preprocessor.n_fft"},
        {"an FFT size of 2^30", [](auto& c) { c["preprocessor"]["n_fft"] = 1 << 30; }, "preprocessor.n_fft"},
        {"a window of hours", [](auto& c) { c["preprocessor"]["window_size"] = 1e6; }, "preprocessor.window_size"},
        {"a hop of no time", [](auto& c) { c["preprocessor"]["window_stride"] = -0.0; }, "preprocessor.window_stride"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelCopy copy(*tiny);
        c.spoil(copy.config);
        const std::string error = loadError(copy.write());
        EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
        // Every config error also names config.json.
        EXPECT_NE(error.find("config.json"), std::string::npos) << error;
    }
}

TEST_F(SpeechModelLoading, MissingPreprocessorKeysTakeTheDefaults)
{
    ModelCopy copy(*tiny);
    // Only the preprocessor keys listed here are removed; the config has to fill them from
    // defaults.
    for (const char* key : {"n_fft", "window", "log", "frame_splicing", "pad_to", "dither", "pad_value"})
        copy.config["preprocessor"].erase(key);
    copy.config["decoding"].erase("greedy");
    copy.config["decoding"].erase("model_type"); // older configs: the durations say TDT
    copy.config["decoding"].erase("durations");  // and may keep them in model_defaults only
    // A highfreq of 8000 is accepted, unlike the 7600 refused above.
    copy.config["preprocessor"]["highfreq"] = 8000;
    // The model must still load with the greedy settings, model type and durations removed from
    // decoding.
    const auto model = ParakeetModel::load(copy.write());
    EXPECT_EQ(model->config().preprocessor.nFft, 512); // next power of two above the 400-sample window
    EXPECT_DOUBLE_EQ(model->config().preprocessor.preemph, 0.97);
    EXPECT_EQ(model->config().maxSymbols, 10);
    // maxSymbols falls back to 10 once the greedy settings are gone.
    EXPECT_DOUBLE_EQ(model->config().frameSeconds(), 0.08);
    // The frame length follows the config: hop times the subsampling factor.
    copy.config["preprocessor"]["window_stride"] = 0.02;
    copy.config["encoder"]["subsampling_factor"] = 4;
    EXPECT_DOUBLE_EQ(ParakeetConfig::parse(copy.config.dump(), "test").frameSeconds(), 0.08);
    copy.config["encoder"]["subsampling_factor"] = 16;
    // With a hop of 0.02 s, a subsampling factor of 4 gives 0.08 s per frame, and 16 gives 0.32 s.
    EXPECT_DOUBLE_EQ(ParakeetConfig::parse(copy.config.dump(), "test").frameSeconds(), 0.32);
}

TEST_F(SpeechModelLoading, OneModelPerFolderWhileAnyoneHoldsIt)
{
    auto a = ParakeetModel::shared(*tiny);
    // The same folder written with "." and a trailing separator must give the same instance, so
    // paths are compared after normalising.
    auto b = ParakeetModel::shared(*tiny / "." / "");
    EXPECT_EQ(a.get(), b.get());
    const auto other = ParakeetModel::shared(testing::makeTinyParakeet("v3", 0));
    EXPECT_NE(other.get(), a.get());
    // A weak pointer checks that dropping both holders frees the model.
    std::weak_ptr<const ParakeetModel> gone = a;
    a.reset();
    b.reset();
    EXPECT_TRUE(gone.expired()); // the cache does not keep a model alive
    // A later request loads the model again rather than failing.
    EXPECT_NE(ParakeetModel::shared(*tiny), nullptr);
}

} // namespace
} // namespace korvel::speech
