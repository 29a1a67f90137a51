#pragma once

// The key-value cache of one attention layer, token-major ([position][kv head][head dim],
// 32-bit floats), and the files that hold a list of them: tensors "{i}.0" (keys) and "{i}.1"
// (values) of shape [1, kv heads, tokens, head dim] with metadata "0.{i}" = "" and
// "2.{i}" = "KVCache", and user metadata under "1.{key}".

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace korvel::text {

class KVCacheError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class KVCache {
public:
    KVCache(int kvHeads, int headDim);

    int kvHeads() const { return kvHeads_; }
    int headDim() const { return headDim_; }
    int offset() const { return offset_; } // tokens held
    // Drops up to n tokens from the end; returns how many went.
    int trim(int n);
    // Keeps the first `positions` tokens (clamped to what is held), as after rejected drafts.
    void truncate(int positions) { trim(offset_ - positions); }
    // A deep copy of the tokens held; appending to either leaves the other unchanged.
    std::shared_ptr<KVCache> copy() const;

    // Appends tokens rows of keys and values, each [tokens][kvHeads * headDim].
    void append(const float* keys, const float* values, int tokens);
    // Makes room for tokens rows and counts them as held; the caller fills them through the
    // returned key and value rows (valid until the cache next grows).
    std::pair<float*, float*> extend(int tokens);
    const float* keys() const { return keys_.get(); }
    const float* values() const { return values_.get(); }
    std::size_t rowWidth() const { return std::size_t(kvHeads_) * std::size_t(headDim_); }
    std::size_t bytes() const { return 2 * capacity_ * sizeof(float); }

private:
    // Room for tokens rows, the held ones kept.
    void reserve(int tokens);

    int kvHeads_;
    int headDim_;
    int offset_ = 0;
    // Left uninitialised past the held rows: the room a cache grows into costs no memory until
    // rows are written there.
    std::size_t capacity_ = 0; // floats in each buffer
    int mapped_ = 0;           // rows whose pages are known to be mapped
    std::unique_ptr<float[]> keys_;
    std::unique_ptr<float[]> values_;
};

using PromptCache = std::vector<std::shared_ptr<KVCache>>;

PromptCache copyPromptCache(const PromptCache& cache);
// Trims every layer by n tokens.
void trimPromptCache(PromptCache& cache, int n);
// Keeps the first `positions` tokens of every layer.
void truncatePromptCache(PromptCache& cache, int positions);

// Throws KVCacheError when the file cannot be written.
void savePromptCache(const std::filesystem::path& path, const PromptCache& cache,
                     const std::map<std::string, std::string>& metadata = {});
// Throws KVCacheError (or the safetensors reader's error) for a missing, truncated or
// inconsistent file.
PromptCache loadPromptCache(const std::filesystem::path& path, std::map<std::string, std::string>* metadata = nullptr);

} // namespace korvel::text
