#include "inference/text/kv_cache.h"

#include "inference/tensor/safetensors.h"
#include "inference/text/page_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace korvel::text {

namespace {
constexpr int growthStep = 256; // tokens added at a time when a cache grows
// Rows whose pages a growing cache maps in one call ahead of a decoded token: a row of a
// layer's keys is about a page, so one token at a time would fault a page in every buffer.
constexpr int mapAhead = 8;

// Bounds of a layer read from a file. Text models have a few dozen key-value heads of at most a
// few hundred values each; these leave room for any model while keeping the loader's loops short.
constexpr std::int64_t maxKvHeads = 4096;
constexpr std::int64_t maxHeadDim = 65536;
// A cache longer than this is no prompt a model could have read (contexts are far shorter).
constexpr std::int64_t maxCachedTokens = std::int64_t(1) << 24;
}

KVCache::KVCache(int kvHeads, int headDim) : kvHeads_(kvHeads), headDim_(headDim) {}

int KVCache::trim(int n)
{
    n = std::clamp(n, 0, offset_);
    offset_ -= n;
    return n;
}

std::shared_ptr<KVCache> KVCache::copy() const
{
    auto other = std::make_shared<KVCache>(kvHeads_, headDim_);
    const std::size_t used = std::size_t(offset_) * rowWidth();
    // Room for the tokens a copy is made to take (a request's prompt and answer after a cached
    // prefix), so its first prefill does not move the whole prefix again. The copy writes only
    // the rows it holds; the room's pages are taken as the tokens come.
    other->reserve(offset_ + growthStep);
    if (used > 0) {
        // The copy's pages mapped in one call each: a fault per page cost more than the copy.
        PageBuffer::prefault(other->keys_.get(), used * sizeof(float));
        PageBuffer::prefault(other->values_.get(), used * sizeof(float));
        std::memcpy(other->keys_.get(), keys_.get(), used * sizeof(float));
        std::memcpy(other->values_.get(), values_.get(), used * sizeof(float));
    }
    other->offset_ = offset_;
    other->mapped_ = offset_;
    return other;
}

void KVCache::append(const float* keys, const float* values, int tokens)
{
    if (tokens <= 0)
        return; // an empty layer (a cache saved before any token) may come with no buffers at all
    const std::size_t bytes = std::size_t(tokens) * rowWidth() * sizeof(float);
    const auto [k, v] = extend(tokens);
    std::memcpy(k, keys, bytes);
    std::memcpy(v, values, bytes);
}

std::pair<float*, float*> KVCache::extend(int tokens)
{
    const std::size_t width = rowWidth();
    const std::size_t needed = std::size_t(offset_ + std::max(tokens, 0)) * width;
    if (capacity_ < needed)
        reserve((offset_ + tokens + growthStep - 1) / growthStep * growthStep);
    const std::size_t at = std::size_t(offset_) * width;
    offset_ += std::max(tokens, 0);
    if (tokens > mapAhead) {
        mapped_ = std::max(mapped_, offset_); // a prefill maps its rows as its jobs write them
    } else if (width > 0 && offset_ > mapped_) {
        const int end = std::min(offset_ + mapAhead, int(capacity_ / width));
        const std::size_t from = std::size_t(mapped_) * width, bytes = std::size_t(end - mapped_) * width * sizeof(float);
        PageBuffer::prefault(keys_.get() + from, bytes);
        PageBuffer::prefault(values_.get() + from, bytes);
        mapped_ = end;
    }
    return {keys_.get() + at, values_.get() + at};
}

void KVCache::reserve(int tokens)
{
    const std::size_t capacity = std::size_t(std::max(tokens, 0)) * rowWidth();
    if (capacity <= capacity_)
        return;
    std::unique_ptr<float[]> keys(new float[capacity]), values(new float[capacity]);
    const std::size_t used = std::size_t(offset_) * rowWidth();
    if (used > 0) {
        PageBuffer::prefault(keys.get(), used * sizeof(float));
        PageBuffer::prefault(values.get(), used * sizeof(float));
        std::memcpy(keys.get(), keys_.get(), used * sizeof(float));
        std::memcpy(values.get(), values_.get(), used * sizeof(float));
    }
    keys_ = std::move(keys);
    values_ = std::move(values);
    capacity_ = capacity;
    mapped_ = offset_;
}

PromptCache copyPromptCache(const PromptCache& cache)
{
    PromptCache out;
    for (const auto& layer : cache)
        out.push_back(layer->copy());
    return out;
}

void trimPromptCache(PromptCache& cache, int n)
{
    for (auto& layer : cache)
        layer->trim(n);
}

void truncatePromptCache(PromptCache& cache, int positions)
{
    for (auto& layer : cache)
        layer->truncate(positions);
}

void savePromptCache(const std::filesystem::path& path, const PromptCache& cache,
                     const std::map<std::string, std::string>& metadata)
{
    std::map<std::string, tensor::TensorData> tensors;
    std::map<std::string, std::string> meta;
    for (std::size_t i = 0; i < cache.size(); ++i) {
        const KVCache& layer = *cache[i];
        const int heads = layer.kvHeads(), dim = layer.headDim(), tokens = layer.offset();
        // Token-major in memory, head-major ([1, heads, tokens, dim]) in the file.
        for (int which = 0; which < 2; ++which) {
            const float* source = which == 0 ? layer.keys() : layer.values();
            std::vector<float> data(std::size_t(heads) * std::size_t(tokens) * std::size_t(dim));
            for (int h = 0; h < heads; ++h)
                for (int t = 0; t < tokens; ++t)
                    std::memcpy(&data[(std::size_t(h) * std::size_t(tokens) + std::size_t(t)) * std::size_t(dim)],
                                source + std::size_t(t) * layer.rowWidth() + std::size_t(h) * std::size_t(dim),
                                std::size_t(dim) * sizeof(float));
            tensors[std::to_string(i) + "." + std::to_string(which)] =
                tensor::TensorData::fromFloats(data, {1, heads, tokens, dim});
        }
        meta["0." + std::to_string(i)] = "";
        meta["2." + std::to_string(i)] = "KVCache";
    }
    for (const auto& [key, value] : metadata)
        meta["1." + key] = value;
    try {
        tensor::writeSafeTensors(path, tensors, meta);
    } catch (const std::exception& error) {
        throw KVCacheError(std::string("Cannot save the prompt cache: ") + error.what());
    }
}

PromptCache loadPromptCache(const std::filesystem::path& path, std::map<std::string, std::string>* metadata)
{
    auto file = tensor::SafeTensorsFile::open(path);
    std::size_t layers = 0;
    while (file->contains(std::to_string(layers) + ".0"))
        ++layers;
    PromptCache cache;
    for (std::size_t i = 0; i < layers; ++i) {
        const std::string keyName = std::to_string(i) + ".0", valueName = std::to_string(i) + ".1";
        if (!file->contains(valueName))
            throw KVCacheError("The prompt cache file " + path.string() + " lacks the values of layer " + std::to_string(i));
        const auto& keyShape = file->info(keyName).shape;
        const auto& valueShape = file->info(valueName).shape;
        if (keyShape.size() != 4 || keyShape != valueShape || keyShape[0] != 1)
            throw KVCacheError("The prompt cache file " + path.string() + " has a layer of the wrong shape");
        if (keyShape[1] < 1 || keyShape[1] > maxKvHeads || keyShape[3] < 1 || keyShape[3] > maxHeadDim ||
            keyShape[2] < 0 || keyShape[2] > maxCachedTokens)
            throw KVCacheError("The prompt cache file " + path.string() + " has a layer of an unusable size");
        const int heads = int(keyShape[1]), tokens = int(keyShape[2]), dim = int(keyShape[3]);
        auto layer = std::make_shared<KVCache>(heads, dim);
        const std::vector<float> keys = file->floats(keyName), values = file->floats(valueName);
        std::vector<float> k(keys.size()), v(values.size());
        for (int h = 0; h < heads; ++h)
            for (int t = 0; t < tokens; ++t) {
                const std::size_t from = (std::size_t(h) * std::size_t(tokens) + std::size_t(t)) * std::size_t(dim);
                const std::size_t to = std::size_t(t) * layer->rowWidth() + std::size_t(h) * std::size_t(dim);
                std::memcpy(&k[to], &keys[from], std::size_t(dim) * sizeof(float));
                std::memcpy(&v[to], &values[from], std::size_t(dim) * sizeof(float));
            }
        layer->append(k.data(), v.data(), tokens);
        cache.push_back(std::move(layer));
    }
    for (const std::string& name : file->names()) {
        const std::string layer = name.substr(0, name.find('.'));
        const bool numbered = !layer.empty() && layer.size() < 6 &&
                              std::all_of(layer.begin(), layer.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!numbered || std::stoul(layer) >= layers || (name != layer + ".0" && name != layer + ".1"))
            throw KVCacheError("The prompt cache file " + path.string() + " holds an unexpected tensor " + name);
    }
    if (metadata) {
        metadata->clear();
        for (const auto& [key, value] : file->metadata())
            if (key.rfind("1.", 0) == 0)
                (*metadata)[key.substr(2)] = value;
    }
    return cache;
}

} // namespace korvel::text
