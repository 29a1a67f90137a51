#include "inference/text/qwen3_model.h"

#include "inference/tensor/safetensors.h"
#include "inference/tensor/thread_pool.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>

namespace korvel::text {

namespace {

using nlohmann::json;

int intField(const json& config, const char* key)
{
    if (!config.contains(key) || !config[key].is_number_integer())
        throw ModelError(std::string("The model's config.json lacks ") + key);
    return config[key].get<int>();
}

void rmsNorm(const float* x, const float* weight, float* out, int n, float eps)
{
    double sum = 0;
    for (int i = 0; i < n; ++i)
        sum += double(x[i]) * double(x[i]);
    const float inverse = float(1.0 / std::sqrt(sum / n + double(eps)));
    for (int i = 0; i < n; ++i)
        out[i] = x[i] * inverse * weight[i];
}

// Rotates halves (the non-interleaved layout) by the angles of one position.
void rope(float* x, const float* cosines, const float* sines, int dim)
{
    const int half = dim / 2;
    for (int j = 0; j < half; ++j) {
        const float a = x[j], b = x[j + half];
        x[j] = a * cosines[j] - b * sines[j];
        x[j + half] = a * sines[j] + b * cosines[j];
    }
}

class WeightReader {
public:
    explicit WeightReader(const std::filesystem::path& folder) : folder_(folder)
    {
        const auto index = folder / "model.safetensors.index.json";
        std::set<std::string> files;
        if (std::filesystem::exists(index)) {
            std::ifstream in(index);
            json parsed;
            try {
                parsed = json::parse(in);
            } catch (const std::exception& error) {
                throw ModelError("The model's weight index " + index.string() + " is not valid JSON: " + error.what());
            }
            for (auto& [name, file] : parsed.at("weight_map").items())
                files.insert(file.get<std::string>());
        } else if (std::filesystem::exists(folder / "model.safetensors")) {
            files.insert("model.safetensors");
        } else {
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                const std::string name = entry.path().filename().string();
                if (name.rfind("model", 0) == 0 && entry.path().extension() == ".safetensors")
                    files.insert(name);
            }
        }
        if (files.empty())
            throw ModelError("The model folder " + folder.string() + " has no weights (model.safetensors)");
        for (const std::string& name : files) {
            if (name.find('/') != std::string::npos || name.find("..") != std::string::npos)
                throw ModelError("The model's weight index names an unsafe file: " + name);
            const auto path = folder / name;
            if (!std::filesystem::exists(path))
                throw ModelError("The model file " + path.string() + " is missing");
            auto file = tensor::SafeTensorsFile::open(path);
            for (const std::string& tensorName : file->names())
                byName_[tensorName] = file;
            files_.push_back(file);
        }
    }

    bool contains(const std::string& name) const { return byName_.count(name) > 0; }

    const tensor::SafeTensorsFile& file(const std::string& name) const
    {
        auto it = byName_.find(name);
        if (it == byName_.end())
            throw ModelError("The model weights lack the tensor " + name);
        return *it->second;
    }

    QuantMatrix matrix(const std::string& prefix, int rows, int columns) const
    {
        const std::string w = prefix + ".weight", s = prefix + ".scales", b = prefix + ".biases";
        if (contains(w) && !contains(s))
            throw ModelError("The model weight " + w + " is not 4-bit quantised; only 4-bit models run here");
        const auto& wi = file(w).info(w);
        const auto& si = file(s).info(s);
        const auto& bi = file(b).info(b);
        const std::vector<std::int64_t> packed{rows, columns / 8}, grouped{rows, columns / groupSize};
        if (wi.dtype != tensor::DType::U32 || wi.shape != packed)
            throw ModelError("The model weight " + w + " has an unexpected type or shape");
        if (si.shape != grouped || bi.shape != grouped || si.dtype != bi.dtype)
            throw ModelError("The model scales or biases of " + prefix + " have an unexpected shape");
        QuantMatrix m;
        m.rows = rows;
        m.columns = columns;
        m.weight = reinterpret_cast<const std::uint8_t*>(file(w).bytes(w).data());
        m.scales = file(s).bytes(s).data();
        m.biases = file(b).bytes(b).data();
        switch (si.dtype) {
        case tensor::DType::BF16: m.scaleType = ScaleType::bf16; break;
        case tensor::DType::F16: m.scaleType = ScaleType::f16; break;
        case tensor::DType::F32: m.scaleType = ScaleType::f32; break;
        default: throw ModelError("The model scales of " + prefix + " have an unsupported type");
        }
        return m;
    }

    std::vector<float> vector(const std::string& name, int size) const
    {
        try {
            return file(name).floats(name, {size});
        } catch (const tensor::SafeTensorsError& error) {
            throw ModelError(error.what());
        }
    }

    void keepAlive(std::vector<std::shared_ptr<const void>>& owners) const
    {
        for (const auto& file : files_)
            owners.push_back(file);
    }

private:
    std::filesystem::path folder_;
    std::vector<std::shared_ptr<tensor::SafeTensorsFile>> files_;
    std::map<std::string, std::shared_ptr<tensor::SafeTensorsFile>> byName_;
};

} // namespace

Qwen3Config Qwen3Config::fromJson(const json& config)
{
    const std::string type = config.value("model_type", std::string());
    if (type != "qwen3")
        throw ModelError("Unsupported model architecture \"" + type + "\": this runtime runs Qwen3 models");
    Qwen3Config c;
    c.hiddenSize = intField(config, "hidden_size");
    c.layers = intField(config, "num_hidden_layers");
    c.heads = intField(config, "num_attention_heads");
    c.kvHeads = config.contains("num_key_value_heads") ? intField(config, "num_key_value_heads") : c.heads;
    c.headDim = config.contains("head_dim") ? intField(config, "head_dim") : (c.heads ? c.hiddenSize / c.heads : 0);
    c.intermediateSize = intField(config, "intermediate_size");
    c.vocabSize = intField(config, "vocab_size");
    c.ropeTheta = config.value("rope_theta", 1000000.0);
    c.rmsNormEps = config.value("rms_norm_eps", 1e-6f);
    c.tiedEmbeddings = config.value("tie_word_embeddings", true);
    if (config.contains("rope_scaling") && !config["rope_scaling"].is_null()) {
        const json& scaling = config["rope_scaling"];
        const std::string kind = scaling.value("type", scaling.value("rope_type", std::string()));
        if (kind != "default")
            throw ModelError("Unsupported model option: rope_scaling \"" + kind + "\"");
    }
    if (config.value("use_sliding_window", false))
        throw ModelError("Unsupported model option: use_sliding_window");
    const json* quantization = config.contains("quantization")          ? &config["quantization"]
                               : config.contains("quantization_config") ? &config["quantization_config"]
                                                                        : nullptr;
    if (!quantization)
        throw ModelError("Unsupported model: the weights are not quantised (only 4-bit models run here)");
    if (quantization->value("group_size", 0) != groupSize || quantization->value("bits", 0) != 4 ||
        quantization->value("mode", std::string("affine")) != "affine")
        throw ModelError("Unsupported model quantisation: only affine 4-bit with groups of 64 runs here");
    if (c.layers <= 0 || c.heads <= 0 || c.kvHeads <= 0 || c.heads % c.kvHeads != 0 || c.headDim <= 0 ||
        c.headDim % 2 != 0 || c.vocabSize <= 0)
        throw ModelError("The model's config.json has inconsistent sizes");
    for (int width : {c.hiddenSize, c.intermediateSize, c.heads * c.headDim})
        if (width <= 0 || width % groupSize != 0)
            throw ModelError("The model's widths are not multiples of the quantisation group size");
    if (config.contains("eos_token_id")) {
        const json& eos = config["eos_token_id"];
        if (eos.is_number_integer())
            c.eosTokenIds.push_back(eos.get<int>());
        else if (eos.is_array())
            for (const json& id : eos)
                c.eosTokenIds.push_back(id.get<int>());
    }
    return c;
}

std::size_t Qwen3Weights::quantizedBytes() const
{
    auto size = [](const QuantMatrix& m) {
        const std::size_t scaleBytes = m.scaleType == ScaleType::f32 ? 4 : 2;
        return std::size_t(m.rows) * std::size_t(m.columns) / 2 + 2 * std::size_t(m.rows) * std::size_t(m.groups()) * scaleBytes;
    };
    std::size_t total = size(embedding) + (outputHead ? size(*outputHead) : 0);
    for (const Qwen3Layer& l : layers)
        total += size(l.q) + size(l.k) + size(l.v) + size(l.o) + size(l.gate) + size(l.up) + size(l.down);
    return total;
}

Qwen3Model::Qwen3Model(Qwen3Config config, Qwen3Weights weights, tensor::ComputePool& pool)
    : config_(std::move(config)), weights_(std::move(weights)), pool_(pool)
{
}

std::shared_ptr<Qwen3Model> Qwen3Model::load(const std::filesystem::path& folder, tensor::ComputePool& pool)
{
    const auto configPath = folder / "config.json";
    std::ifstream in(configPath);
    if (!in)
        throw ModelError("The model file " + configPath.string() + " is missing");
    json parsed;
    try {
        parsed = json::parse(in);
    } catch (const std::exception& error) {
        throw ModelError("The model's config.json is not valid JSON: " + std::string(error.what()));
    }
    Qwen3Config c = Qwen3Config::fromJson(parsed);
    WeightReader reader(folder);
    Qwen3Weights w;
    const int D = c.hiddenSize, F = c.intermediateSize, qWidth = c.heads * c.headDim, kvWidth = c.kvHeads * c.headDim;
    w.embedding = reader.matrix("model.embed_tokens", c.vocabSize, D);
    if (reader.contains("lm_head.weight"))
        w.outputHead = reader.matrix("lm_head", c.vocabSize, D);
    else if (!c.tiedEmbeddings)
        throw ModelError("The model weights lack the tensor lm_head.weight");
    for (int i = 0; i < c.layers; ++i) {
        const std::string p = "model.layers." + std::to_string(i) + ".";
        Qwen3Layer l;
        l.q = reader.matrix(p + "self_attn.q_proj", qWidth, D);
        l.k = reader.matrix(p + "self_attn.k_proj", kvWidth, D);
        l.v = reader.matrix(p + "self_attn.v_proj", kvWidth, D);
        l.o = reader.matrix(p + "self_attn.o_proj", D, qWidth);
        l.gate = reader.matrix(p + "mlp.gate_proj", F, D);
        l.up = reader.matrix(p + "mlp.up_proj", F, D);
        l.down = reader.matrix(p + "mlp.down_proj", D, F);
        l.inputNorm = reader.vector(p + "input_layernorm.weight", D);
        l.postAttentionNorm = reader.vector(p + "post_attention_layernorm.weight", D);
        l.qNorm = reader.vector(p + "self_attn.q_norm.weight", c.headDim);
        l.kNorm = reader.vector(p + "self_attn.k_norm.weight", c.headDim);
        w.layers.push_back(std::move(l));
    }
    w.norm = reader.vector("model.norm.weight", D);
    reader.keepAlive(w.owners);
    return std::make_shared<Qwen3Model>(std::move(c), std::move(w), pool);
}

PromptCache Qwen3Model::makeCache() const
{
    PromptCache cache;
    for (int i = 0; i < config_.layers; ++i)
        cache.push_back(std::make_shared<KVCache>(config_.kvHeads, config_.headDim));
    return cache;
}

std::vector<float> Qwen3Model::forward(std::span<const int> tokens, PromptCache& cache, bool allPositions) const
{
    const Qwen3Config& c = config_;
    const int L = static_cast<int>(tokens.size());
    if (L == 0)
        throw std::invalid_argument("forward needs at least one token");
    if (cache.size() != std::size_t(c.layers))
        throw KVCacheError("The key-value cache has " + std::to_string(cache.size()) + " layers; the model has " +
                           std::to_string(c.layers));
    for (const auto& layer : cache)
        if (layer->kvHeads() != c.kvHeads || layer->headDim() != c.headDim || layer->offset() != cache[0]->offset())
            throw KVCacheError("The key-value cache does not fit this model");
    const int D = c.hiddenSize, H = c.heads, Hkv = c.kvHeads, d = c.headDim, F = c.intermediateSize;
    const int qWidth = H * d, kvWidth = Hkv * d, group = H / Hkv;
    const int offset = cache[0]->offset();
    const std::size_t uL = std::size_t(L);

    std::vector<float> h(uL * std::size_t(D)), x(uL * std::size_t(D));
    for (int t = 0; t < L; ++t) {
        if (tokens[std::size_t(t)] < 0 || tokens[std::size_t(t)] >= weights_.embedding.rows)
            throw std::out_of_range("token id " + std::to_string(tokens[std::size_t(t)]) + " is outside the vocabulary");
        weights_.embedding.dequantizeRow(tokens[std::size_t(t)], &h[std::size_t(t) * std::size_t(D)]);
    }

    // Angles in double: positions reach tens of thousands and the base is large.
    const int half = d / 2;
    std::vector<float> cosines(uL * std::size_t(half)), sines(uL * std::size_t(half));
    for (int t = 0; t < L; ++t)
        for (int j = 0; j < half; ++j) {
            const double inverseFrequency = std::exp(-double(j) * std::log(c.ropeTheta) / double(half));
            const double angle = double(offset + t) * inverseFrequency;
            cosines[std::size_t(t) * std::size_t(half) + std::size_t(j)] = float(std::cos(angle));
            sines[std::size_t(t) * std::size_t(half) + std::size_t(j)] = float(std::sin(angle));
        }

    std::vector<float> q(uL * std::size_t(qWidth)), k(uL * std::size_t(kvWidth)), v(uL * std::size_t(kvWidth));
    std::vector<float> attention(uL * std::size_t(qWidth)), projected(uL * std::size_t(D));
    std::vector<float> gate(uL * std::size_t(F)), up(uL * std::size_t(F));
    QuantizedActivations xq;
    const float attentionScale = 1.0f / std::sqrt(float(d));

    for (int li = 0; li < c.layers; ++li) {
        const Qwen3Layer& layer = weights_.layers[std::size_t(li)];
        KVCache& kv = *cache[std::size_t(li)];
        for (int t = 0; t < L; ++t)
            rmsNorm(&h[std::size_t(t) * std::size_t(D)], layer.inputNorm.data(), &x[std::size_t(t) * std::size_t(D)], D, c.rmsNormEps);
        xq.quantize(x.data(), L, D, pool_);
        {
            const QuantMatrix* ms[] = {&layer.q, &layer.k, &layer.v};
            float* outs[] = {q.data(), k.data(), v.data()};
            multiply(ms, xq, outs, pool_);
        }
        for (int t = 0; t < L; ++t) {
            const float* cs = &cosines[std::size_t(t) * std::size_t(half)];
            const float* sn = &sines[std::size_t(t) * std::size_t(half)];
            for (int hh = 0; hh < H; ++hh) {
                float* head = &q[std::size_t(t) * std::size_t(qWidth) + std::size_t(hh) * std::size_t(d)];
                rmsNorm(head, layer.qNorm.data(), head, d, c.rmsNormEps);
                rope(head, cs, sn, d);
            }
            for (int hh = 0; hh < Hkv; ++hh) {
                float* head = &k[std::size_t(t) * std::size_t(kvWidth) + std::size_t(hh) * std::size_t(d)];
                rmsNorm(head, layer.kNorm.data(), head, d, c.rmsNormEps);
                rope(head, cs, sn, d);
            }
        }
        kv.append(k.data(), v.data(), L);
        const float* keys = kv.keys();
        const float* values = kv.values();
        // One job per query head and a block of query positions; the heads of one KV group
        // read the same keys and values.
        const int block = 8;
        const std::size_t blocks = std::size_t((L + block - 1) / block);
        forEachJob(pool_, std::size_t(H) * blocks, [&](std::size_t item) {
            const int hh = int(item % std::size_t(H));
            const int t0 = int(item / std::size_t(H)) * block;
            const int g = hh / group;
            std::vector<float> scores(std::size_t(offset + L));
            for (int t = t0; t < std::min(L, t0 + block); ++t) {
                const int span = offset + t + 1; // causal: earlier positions and this one
                const float* query = &q[std::size_t(t) * std::size_t(qWidth) + std::size_t(hh) * std::size_t(d)];
                float best = -INFINITY;
                for (int p = 0; p < span; ++p) {
                    scores[std::size_t(p)] = dot(query, keys + std::size_t(p) * std::size_t(kvWidth) + std::size_t(g) * std::size_t(d), d) * attentionScale;
                    best = std::max(best, scores[std::size_t(p)]);
                }
                double total = 0;
                for (int p = 0; p < span; ++p) {
                    scores[std::size_t(p)] = std::exp(scores[std::size_t(p)] - best);
                    total += scores[std::size_t(p)];
                }
                float* out = &attention[std::size_t(t) * std::size_t(qWidth) + std::size_t(hh) * std::size_t(d)];
                std::fill(out, out + d, 0.0f);
                const float inverse = float(1.0 / total);
                for (int p = 0; p < span; ++p)
                    axpy(scores[std::size_t(p)] * inverse, values + std::size_t(p) * std::size_t(kvWidth) + std::size_t(g) * std::size_t(d), out, d);
            }
        });
        xq.quantize(attention.data(), L, qWidth, pool_);
        multiply(layer.o, xq, projected.data(), pool_);
        for (std::size_t i = 0; i < h.size(); ++i)
            h[i] += projected[i];

        for (int t = 0; t < L; ++t)
            rmsNorm(&h[std::size_t(t) * std::size_t(D)], layer.postAttentionNorm.data(), &x[std::size_t(t) * std::size_t(D)], D, c.rmsNormEps);
        xq.quantize(x.data(), L, D, pool_);
        {
            const QuantMatrix* ms[] = {&layer.gate, &layer.up};
            float* outs[] = {gate.data(), up.data()};
            multiply(ms, xq, outs, pool_);
        }
        for (std::size_t i = 0; i < gate.size(); ++i) {
            const float z = gate[i];
            gate[i] = z / (1.0f + std::exp(-z)) * up[i];
        }
        xq.quantize(gate.data(), L, F, pool_);
        multiply(layer.down, xq, projected.data(), pool_);
        for (std::size_t i = 0; i < h.size(); ++i)
            h[i] += projected[i];
    }

    const int first = allPositions ? 0 : L - 1;
    const int rows = L - first;
    std::vector<float> normed(std::size_t(rows) * std::size_t(D));
    for (int t = first; t < L; ++t)
        rmsNorm(&h[std::size_t(t) * std::size_t(D)], weights_.norm.data(), &normed[std::size_t(t - first) * std::size_t(D)], D, c.rmsNormEps);
    const QuantMatrix& head = weights_.outputHead ? *weights_.outputHead : weights_.embedding;
    std::vector<float> logits(std::size_t(rows) * std::size_t(head.rows));
    xq.quantize(normed.data(), rows, D, pool_);
    multiply(head, xq, logits.data(), pool_);
    return logits;
}

} // namespace korvel::text
