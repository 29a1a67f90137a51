#pragma once

// Packed weights kept between launches: packing a full-size model takes seconds, mapping the
// packed panels back from a file of our own takes milliseconds. One file per model source and
// kernel layout, under $XDG_CACHE_HOME/korvel (when absolute) or ~/.cache/korvel, holding every
// packed weight of the model (format in packed_weight_file.h). A newer snapshot of the same
// model replaces its file. The file is mapped read-only, so its pages are shared by every
// process and can be dropped by the kernel under memory pressure like any file's.

#include "inference/speech/packed_linear.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace korvel::speech {

class PackedWeightCache {
public:
    // $XDG_CACHE_HOME/korvel when that is absolute, else $HOME/.cache/korvel; empty without a home.
    static std::filesystem::path defaultFolder();

    // Where a model folder's packed weights live and the key that says they are its own: the
    // repository and commit when the folder is a hub snapshot (models--*/snapshots/<commit>), else
    // the folder's path; with both, the weight files' size, time and inode, since a snapshot
    // folder is only a naming convention and a file can be replaced under it.
    struct Identity {
        std::filesystem::path file;
        std::string key;
    };
    static Identity identify(const std::filesystem::path& cacheFolder, const std::filesystem::path& modelFolder,
                             const std::string& layout);

    // Maps the file when it is a regular file whose header is sound and names this key and
    // layout; otherwise nothing, with why saying what is wrong ("" when there is no file).
    static std::shared_ptr<const PackedWeightCache> open(const std::filesystem::path& file, const std::string& key,
                                                         const std::string& layout, std::string* why);

    // The stored weight called name over the mapping; empty when there is none of shape [n, k]
    // in that layout (gated: followed by a GLU).
    PackedWeight find(const std::string& name, int n, int k, PackedLayout layout, bool gated) const;
    std::size_t size() const { return entries_.size(); }

    using Weights = std::vector<std::pair<std::string, const PackedWeight*>>;

    // Writes the weights atomically: a private temporary file in the same folder, flushed to
    // disk, then renamed over the old one. The folder is made private (0700), the file too
    // (0600). With an owner, the weights are read only while it lives: when it goes first, the
    // write is given up, leaving nothing, and false returned. Throws std::runtime_error naming
    // the file.
    static bool write(const std::filesystem::path& file, const std::string& key, const std::string& layout,
                      const Weights& weights, const std::weak_ptr<const void>* owner = nullptr);
    // The same on a thread of its own, so that a load never waits for the disk (a full-size
    // model is gigabytes); a failure is logged in one line to stderr.
    static void writeLater(std::filesystem::path file, std::string key, std::string layout, Weights weights,
                           std::weak_ptr<const void> owner);
    // Waits until every write that writeLater started has ended.
    static void waitForWrites();

    ~PackedWeightCache();
    PackedWeightCache(const PackedWeightCache&) = delete;
    PackedWeightCache& operator=(const PackedWeightCache&) = delete;

private:
    PackedWeightCache() = default;
    struct Mapping;
    std::shared_ptr<const Mapping> mapping_;
    struct Block {
        std::string layout;
        int n, k;
        std::size_t offset, bytes;
    };
    std::map<std::string, Block> entries_;
};

} // namespace korvel::speech
