#include "inference/tensor/safetensors.h"
#include "inference/tensor/thread_pool.h"
#include "inference/text/runtime.h"
#include "tests/support/kernel_path_scope.h"
#include "tests/support/temp_home.h"
#include "tests/support/tiny_text_model.h"
#include "tests/support/test_compute_pool.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>

using namespace korvel;
using namespace korvel::text;

namespace {

tensor::ComputePool& pool() { return korvel::testing::testComputePool(); }

const std::vector<int> prompt = {3, 141, 59, 26, 53, 58, 97, 93, 238, 46, 264, 33};

std::vector<std::vector<float>> referenceLogits(const std::filesystem::path& model, const std::vector<int>& tokens)
{
    QStringList ids;
    for (int t : tokens)
        ids << QString::number(t);
    const auto out = nlohmann::json::parse(
        korvel::testing::runTool("ref_qwen3.py", {"forward", QString::fromStdString(model.string()), ids.join(',')}));
    return out["logits"].get<std::vector<std::vector<float>>>();
}

// The largest difference relative to the largest reference logit of the row.
double relativeError(const float* actual, const std::vector<float>& expected)
{
    double worst = 0, scale = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        worst = std::max(worst, std::fabs(double(actual[i]) - expected[i]));
        scale = std::max(scale, std::fabs(double(expected[i])));
    }
    return worst / scale;
}

using PathScope = korvel::testing::KernelPathScope;

// Every kernel path against the float64 reference: the exact path to rounding; the integer
// paths round activations to 8 bits per group, which the tiny random model (widths of 64, so
// no averaging over long dot products) amplifies to several per cent of the logit range. Their
// kernels are checked exactly in quant_test.
std::vector<std::pair<KernelPath, double>> paths()
{
    return {{KernelPath::exact, 1e-4}, {KernelPath::avx2, 0.2}, {KernelPath::vnni, 0.2}, {KernelPath::vnni512, 0.2}};
}

} // namespace

// One prefill, prefill-then-continue through the cache, and trim-then-refeed all give the
// reference's logits at every position; over variants of the file format as well (F16 and F32
// scales, a header that leaves the U32 data misaligned, padded vocabulary rows).
TEST(Qwen3ModelTest, LogitsMatchTheReferenceThroughTheCache)
{
    for (const QStringList& options : {QStringList{}, QStringList{"--scales", "F16", "--misalign", "--pad-vocab", "8"},
                                       QStringList{"--scales", "F32", "--layers", "3"}}) {
        SCOPED_TRACE(options.join(' ').toStdString());
        const auto folder = korvel::testing::tinyTextModel(options);
        const auto expected = referenceLogits(folder, prompt);
        auto model = Qwen3Model::load(folder, pool());
        const std::size_t V = std::size_t(model->config().vocabSize);
        for (auto [path, tolerance] : paths()) {
            PathScope scope(path);
            SCOPED_TRACE(kernelPathName(activeKernelPath()));
            auto full = model->makeCache();
            const auto all = model->forward(prompt, full, true);
            ASSERT_EQ(all.size(), prompt.size() * V);
            for (std::size_t t = 0; t < prompt.size(); ++t)
                EXPECT_LT(relativeError(&all[t * V], expected[t]), tolerance) << "position " << t;

            auto split = model->makeCache();
            model->forward(std::span(prompt).first(7), split);
            const auto rest = model->forward(std::span(prompt).subspan(7), split, true);
            for (std::size_t t = 7; t < prompt.size(); ++t)
                EXPECT_LT(relativeError(&rest[(t - 7) * V], expected[t]), tolerance) << "position " << t;

            EXPECT_EQ(full[0]->trim(5), 5);
            for (std::size_t i = 1; i < full.size(); ++i)
                full[i]->trim(5);
            const auto refed = model->forward(std::span(prompt).subspan(7), full);
            EXPECT_LT(relativeError(refed.data(), expected.back()), tolerance);
        }
    }
}

// After a cache long enough that a step reads each head's positions in parts over the threads,
// a step of one token and a verify pass of a few give the logits of one prefill of them all (to
// the rounding of each path: the integer paths quantise the two ways' activations differently).
TEST(Qwen3ModelTest, StepsAfterALongCacheMatchOnePrefill)
{
    const auto folder = korvel::testing::tinyTextModel();
    auto model = Qwen3Model::load(folder, pool());
    const std::size_t V = std::size_t(model->config().vocabSize);
    std::vector<int> tokens;
    for (int i = 0; i < 306; ++i)
        tokens.push_back(3 + i * 37 % 250);
    for (auto [path, tolerance] : paths()) {
        PathScope scope(path);
        SCOPED_TRACE(kernelPathName(activeKernelPath()));
        auto whole = model->makeCache();
        const auto expected = model->forward(tokens, whole, true);
        auto cache = model->makeCache();
        model->forward(std::span(tokens).first(300), cache);
        const auto one = model->forward(std::span(tokens).subspan(300, 1), cache);
        const auto five = model->forward(std::span(tokens).subspan(301), cache, true);
        auto row = [&](std::size_t t) { return std::vector<float>(&expected[t * V], &expected[(t + 1) * V]); };
        EXPECT_LT(relativeError(one.data(), row(300)), tolerance);
        for (std::size_t t = 301; t < tokens.size(); ++t)
            EXPECT_LT(relativeError(&five[(t - 301) * V], row(t)), tolerance) << "position " << t;
    }
}

// The threads of a step add their sums in a fixed order: runs on the pool give the same logits
// to the last bit, however the threads happened to take the jobs (a seeded draw depends on it).
TEST(Qwen3ModelTest, StepsOnManyThreadsGiveTheSameLogitsEveryRun)
{
    const auto folder = korvel::testing::tinyTextModel();
    auto model = Qwen3Model::load(folder, pool());
    std::vector<int> tokens;
    for (int i = 0; i < 206; ++i)
        tokens.push_back(3 + i * 53 % 250);
    for (const KernelPath path : {KernelPath::exact, KernelPath::avx2, KernelPath::vnni512}) {
        PathScope scope(path);
        SCOPED_TRACE(kernelPathName(activeKernelPath()));
        auto run = [&] {
            auto cache = model->makeCache();
            model->forward(std::span(tokens).first(200), cache);
            auto logits = model->forward(std::span(tokens).subspan(200, 1), cache);
            const auto verify = model->forward(std::span(tokens).subspan(201), cache, true);
            logits.insert(logits.end(), verify.begin(), verify.end());
            return logits;
        };
        const auto first = run();
        for (int again = 0; again < 4; ++again)
            ASSERT_EQ(run(), first) << "run " << again;
    }
}

// Greedy decoding follows the reference's continuation wherever its top two logits are apart.
TEST(Qwen3ModelTest, GreedyGenerationMatchesTheReference)
{
    const auto folder = korvel::testing::tinyTextModel();
    QStringList ids;
    for (int t : prompt)
        ids << QString::number(t);
    const auto golden = nlohmann::json::parse(
        korvel::testing::runTool("ref_qwen3.py", {"greedy", QString::fromStdString(folder.string()), ids.join(','), "10"}));
    auto model = Qwen3Model::load(folder, pool());
    PathScope scope(KernelPath::exact);
    auto cache = model->makeCache();
    auto logits = model->forward(prompt, cache);
    for (std::size_t step = 0; step < golden["tokens"].size(); ++step) {
        const int token = int(std::max_element(logits.begin(), logits.end()) - logits.begin());
        if (golden["margins"][step].get<double>() > 1e-3) {
            EXPECT_EQ(token, golden["tokens"][step].get<int>()) << "step " << step;
        }
        const int feed[] = {golden["tokens"][step].get<int>()};
        logits = model->forward(feed, cache);
    }
}

TEST(Qwen3ModelTest, CopiesAreIndependentAndFilesRoundTrip)
{
    auto model = Qwen3Model::load(korvel::testing::tinyTextModel(), pool());
    auto cache = model->makeCache();
    model->forward(prompt, cache);
    auto copy = copyPromptCache(cache);
    const int feed[] = {7};
    model->forward(feed, copy);
    EXPECT_EQ(cache[0]->offset(), int(prompt.size()));
    EXPECT_EQ(copy[0]->offset(), int(prompt.size()) + 1);

    const auto file = std::filesystem::path(korvel::testing::makeTempDir("kv").toStdString()) / "cache.safetensors";
    savePromptCache(file, cache, {{"note", "kept"}});
    std::map<std::string, std::string> metadata;
    const PromptCache loaded = loadPromptCache(file, &metadata);
    EXPECT_EQ(metadata["note"], "kept");
    ASSERT_EQ(loaded.size(), cache.size());
    for (std::size_t i = 0; i < cache.size(); ++i) {
        ASSERT_EQ(loaded[i]->offset(), cache[i]->offset());
        const std::size_t n = std::size_t(cache[i]->offset()) * cache[i]->rowWidth();
        EXPECT_EQ(0, std::memcmp(loaded[i]->keys(), cache[i]->keys(), n * sizeof(float)));
        EXPECT_EQ(0, std::memcmp(loaded[i]->values(), cache[i]->values(), n * sizeof(float)));
    }
    EXPECT_EQ(loaded[0]->copy()->trim(1000), int(prompt.size())); // trimming clamps to what is held

    // A cache of another layer count does not fit; a truncated file does not load.
    PromptCache shorter(loaded.begin(), loaded.end() - 1);
    EXPECT_THROW(model->forward(feed, shorter), KVCacheError);
    std::filesystem::resize_file(file, std::filesystem::file_size(file) - 100);
    EXPECT_ANY_THROW(loadPromptCache(file));
}

// A prompt cache file's layer sizes are checked before the loader loops over them: no heads or
// no head size, or counts beyond what a model has (and beyond int), are errors; an empty layer
// loads as an empty cache.
TEST(Qwen3ModelTest, PromptCacheFilesOfUnusableSizesAreRefused)
{
    const auto folder = std::filesystem::path(korvel::testing::makeTempDir("kv-sizes").toStdString());
    auto write = [&](std::vector<std::int64_t> shape) {
        const auto file = folder / "cache.safetensors";
        std::int64_t count = 1;
        for (const auto d : shape)
            count *= d;
        const std::vector<float> data(std::size_t(count), 0.5f);
        tensor::writeSafeTensors(file, {{"0.0", tensor::TensorData::fromFloats(data, shape)},
                                        {"0.1", tensor::TensorData::fromFloats(data, shape)}});
        return file;
    };
    for (const auto& shape : std::vector<std::vector<std::int64_t>>{
             {1, 0, 3, 4}, {1, 2, 3, 0}, {1, 4294967296, 0, 1}, {1, 1, 4294967296, 0}, {1, 5000, 0, 1}, {1, 1, 0, 70000}}) {
        SCOPED_TRACE(::testing::PrintToString(shape));
        try {
            loadPromptCache(write(shape));
            ADD_FAILURE() << "expected a cache error";
        } catch (const KVCacheError& error) {
            EXPECT_NE(std::string(error.what()).find("has a layer of an unusable size"), std::string::npos) << error.what();
        }
    }
    const PromptCache empty = loadPromptCache(write({1, 2, 0, 4}));
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0]->offset(), 0);
    EXPECT_EQ(empty[0]->rowWidth(), 8u);
}

// Clear errors for an architecture, files or tensors the runtime cannot use.
TEST(Qwen3ModelTest, LoadFailuresSayWhatIsWrong)
{
    const auto source = korvel::testing::tinyTextModel();
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> damage;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"architecture",
         [](const std::filesystem::path& dir) {
             std::ifstream in(dir / "config.json");
             auto config = nlohmann::json::parse(in);
             in.close();
             config["model_type"] = "llama";
             std::ofstream(dir / "config.json") << config.dump();
         },
         "Unsupported model architecture"},
        {"no weights", [](const std::filesystem::path& dir) { std::filesystem::remove(dir / "model.safetensors"); }, "has no weights"},
        {"no tokenizer", [](const std::filesystem::path& dir) { std::filesystem::remove(dir / "tokenizer.json"); }, "tokenizer.json is missing"},
        {"truncated weights",
         [](const std::filesystem::path& dir) {
             std::filesystem::resize_file(dir / "model.safetensors", std::filesystem::file_size(dir / "model.safetensors") / 2);
         },
         "model.safetensors"},
        {"corrupt header",
         [](const std::filesystem::path& dir) {
             std::fstream f(dir / "model.safetensors", std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(9);
             f.write("\x01\x02\x03", 3);
         },
         "model.safetensors"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dir = std::filesystem::path(korvel::testing::makeTempDir("broken").toStdString());
        for (const auto& entry : std::filesystem::directory_iterator(source))
            std::filesystem::copy_file(entry.path(), dir / entry.path().filename());
        c.damage(dir);
        try {
            ModelContainer::load(dir, {}, pool());
            ADD_FAILURE() << "the load succeeded";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}
