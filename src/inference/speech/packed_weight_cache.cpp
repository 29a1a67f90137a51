/*
 * Keeps a model's packed weights in one file per model source and layout. identify derives the
 * file name and a key, open maps the file read-only and checks its header, and find wraps each
 * named block as a PackedWeight that holds the mapping alive. write and writeLater produce the
 * file through a temporary and a rename. Mapping is shared by the cache and every weight found in
 * it, so the file stays mapped until the last of them goes. writeLater runs writes on detached
 * threads counted in a process-wide tally that waitForWrites waits on.
 */
#include "inference/speech/packed_weight_cache.h"

#include "inference/hub/sha256.h"
#include "inference/speech/packed_weight_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace korvel::speech {

namespace fs = std::filesystem;

// Owns one mmap region and unmaps it when the last shared_ptr (the cache or an adopted weight)
// lets go. data stays null until the map succeeds, so a mapping dropped after a failed mmap unmaps
// nothing.
struct PackedWeightCache::Mapping {
    const std::byte* data = nullptr;
    std::size_t size = 0;
    ~Mapping()
    {
        if (data)
            munmap(const_cast<std::byte*>(data), size);
    }
};

PackedWeightCache::~PackedWeightCache() = default;

fs::path PackedWeightCache::defaultFolder()
{
    // A relative XDG_CACHE_HOME is invalid by the base-directory rules and is ignored.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/')
        return fs::path(xdg) / "korvel";
    // HOME is used only when set and non-empty; otherwise the empty path tells the caller there is
    // no cache folder.
    if (const char* home = std::getenv("HOME"); home && home[0])
        return fs::path(home) / ".cache" / "korvel";
    return {};
}

namespace {

// Resolves symlinks and ".." where the path exists; on any error, such as a missing path, it
// returns the path unchanged rather than throwing.
fs::path canonicalOr(const fs::path& p)
{
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    return ec ? p : c;
}

// Size, modification time to the nanosecond and device:inode: a file replaced in place changes at
// least one, which changes the key and so rejects the old cache file. A missing file gives "<name>
// missing", still a stable part of the key.
std::string fileStamp(const fs::path& p)
{
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0)
        return p.filename().string() + " missing";
    return p.filename().string() + " " + std::to_string(st.st_size) + " bytes, modified "
           + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ", inode "
           + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Keeps letters, digits, '-' and '_' and turns every other byte into '_', so "x+glu" becomes
// "x_glu" in the file name.
std::string fileNamePart(const std::string& s)
{
    std::string out;
    for (char c : s)
        out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
    return out;
}

// Text from the file, fit for one log line: no control characters, not too long.
std::string printable(const std::string& s)
{
    std::string out;
    for (char c : s.substr(0, 80))
        out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    // A 100-character string gives its first 80 characters, control bytes as '?', then "...".
    return s.size() > 80 ? out + "..." : out;
}

std::runtime_error writeError(const fs::path& file, const std::string& what)
{
    return std::runtime_error("Cannot write the packed-weight cache " + file.string() + ": " + what);
}

// Makes every missing folder of the path private, as the base-directory rules ask, and the
// cache's own folder private even when it was there before.
void makePrivateFolder(const fs::path& folder)
{
    fs::path at;
    // Each prefix of the path is made in turn with mode 0700; EEXIST is accepted, so folders that
    // already exist keep their modes and only the last one is tightened below.
    for (const auto& part : folder) {
        at /= part;
        if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST)
            throw writeError(folder, std::string("cannot make the folder: ") + std::strerror(errno));
    }
    struct stat st {};
    // stat follows symlinks, so a link to a folder passes; anything else at that path stops the
    // write.
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw writeError(folder, "it is not a folder");
    // Only a folder this user owns is narrowed, and chmod's failure is ignored.
    if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid())
        ::chmod(folder.c_str(), 0700);
}

// A write cut short by a crash leaves its temporary file; one older than any write takes is
// removed so that gigabytes do not pile up.
void removeStaleTemporaries(const fs::path& folder, const std::string& prefix)
{
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    // An error while listing ends the sweep quietly; a stale temporary left behind is only wasted
    // space.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || !it->is_regular_file(ec))
            continue;
        std::error_code timeError;
        const auto when = it->last_write_time(timeError);
        // Thirty minutes since the last write marks a temporary as abandoned; a removal that fails
        // is ignored.
        if (!timeError && now - when > std::chrono::minutes(30))
            fs::remove(it->path(), timeError);
    }
}

void writeAll(int fd, const void* data, std::size_t size, const fs::path& file)
{
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        // At most 1 GiB per call; a short write just advances and loops.
        const ssize_t n = ::write(fd, p, std::min<std::size_t>(size, 1u << 30));
        if (n < 0 && errno == EINTR)
            continue;
        // A zero return is reported as EIO so the loop cannot spin without progress.
        if (n <= 0)
            throw writeError(file, std::strerror(n < 0 ? errno : EIO));
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

} // namespace

PackedWeightCache::Identity PackedWeightCache::identify(const fs::path& cacheFolder, const fs::path& modelFolder,
                                                        const std::string& layout)
{
    // A trailing slash leaves an empty filename, so the parent is taken to reach the last real
    // component.
    fs::path folder = fs::absolute(modelFolder).lexically_normal();
    if (folder.filename().empty())
        folder = folder.parent_path();
    const fs::path snapshots = folder.parent_path(), repo = snapshots.parent_path();
    // E.g. ".../models--org--m/snapshots/abc123" gives snapshots ".../snapshots" and repo
    // ".../models--org--m", so the key becomes "snapshot models--org--m@abc123 in <canonical
    // repo>".
    const bool snapshot = snapshots.filename() == "snapshots" && repo.filename().string().starts_with("models--");
    const std::string source = canonicalOr(snapshot ? repo : folder).string();
    Identity id;
    id.key = snapshot ? "snapshot " + repo.filename().string() + "@" + folder.filename().string() + " in " + source
                      : "folder " + source;
    for (const char* name : {"config.json", "model.safetensors"})
        id.key += "; " + fileStamp(folder / name);
    hub::Sha256 sha;
    sha.update(source);
    // The name hashes only the source, not the commit, so a newer snapshot of the same repository
    // gets the same file and replaces it; the commit lives in the key. 16 hex digits keep 64 bits
    // of the digest.
    id.file = cacheFolder / ("speech-" + sha.hexDigest().substr(0, 16) + "-" + fileNamePart(layout) + ".packed");
    return id;
}

std::shared_ptr<const PackedWeightCache> PackedWeightCache::open(const fs::path& file, const std::string& key,
                                                                 const std::string& layout, std::string* why)
{
    std::string reason;
    const auto fail = [&](std::string what) -> std::shared_ptr<const PackedWeightCache> {
        if (why)
            *why = std::move(what);
        return nullptr;
    };
    // Non-blocking, so that a FIFO put in the file's place cannot hang the load.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return fail(errno == ENOENT ? "" : std::string("cannot be opened: ") + std::strerror(errno));
    struct stat st {};
    // fstat on the open descriptor checks the very file that will be mapped.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("is not a regular file");
    }
    // A zero-length mmap fails, so an empty file is turned away first with a clearer reason.
    if (st.st_size == 0) {
        ::close(fd);
        return fail("is empty");
    }
    auto mapping = std::make_shared<Mapping>();
    // The descriptor is closed right after; the mapping stays valid without it.
    void* addr = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (addr == MAP_FAILED)
        return fail(std::string("cannot be mapped: ") + std::strerror(errno));
    mapping->data = static_cast<const std::byte*>(addr);
    mapping->size = static_cast<std::size_t>(st.st_size);

    const auto header = packed_file::decode({mapping->data, mapping->size}, &reason);
    if (!header)
        return fail(reason);
    if (header->layout != layout)
        return fail("holds another kernel layout (" + printable(header->layout) + ")");
    if (header->key != key)
        return fail("holds the weights of another model or of an older copy of it");
    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<PackedWeightCache> cache(new PackedWeightCache);
    for (const auto& e : header->entries)
        if (!cache->entries_.emplace(e.name, Block{e.layout, e.n, e.k, e.offset, e.bytes}).second)
            return fail("names the weight \"" + printable(e.name) + "\" twice");
    // The first recognition reads every page; start reading them from disk now.
    ::madvise(const_cast<std::byte*>(mapping->data), mapping->size, MADV_WILLNEED);
    // The mapping is attached only after every check has passed.
    cache->mapping_ = std::move(mapping);
    return cache;
}

PackedWeight PackedWeightCache::find(const std::string& name, int n, int k, PackedLayout layout, bool gated) const
{
    const auto it = entries_.find(name);
    // An unknown name or another shape gives an empty weight, leaving the caller to pack that one
    // afresh.
    if (it == entries_.end() || it->second.n != n || it->second.k != k)
        return {};
    const Block& b = it->second;
    // mapping_ goes in as owner, so the weight keeps the file mapped even after this cache is
    // gone.
    PackedWeight w = PackedWeight::adopt({mapping_->data + b.offset, b.bytes}, n, k, layout, gated, mapping_);
    // The block's size fits the layout asked for; its name must too (two layouts may have the
    // same size).
    if (w.empty() || b.layout != w.layoutName())
        return {};
    return w;
}

bool PackedWeightCache::write(const fs::path& file, const std::string& key, const std::string& layout,
                              const Weights& weights, const std::weak_ptr<const void>* owner)
{
    const fs::path folder = file.parent_path();
    makePrivateFolder(folder);
    // Hidden, and named after the file it becomes.
    std::string prefix = std::string(".").append(file.filename().string()).append(".");
    removeStaleTemporaries(folder, prefix);

    packed_file::Header header{key, layout, {}};
    {
        // The owner is held only while sizes and layouts are read; if it is already gone, false is
        // returned before any file is made.
        const auto alive = owner ? owner->lock() : nullptr;
        if (owner && !alive)
            return false;
        for (const auto& [name, weight] : weights)
            header.entries.push_back({name, weight->layoutName(), weight->n(), weight->k(), 0, weight->storage().size()});
    }
    // encode also fills in each entry's offset, which the loop below uses to place the blocks.
    const std::vector<std::byte> head = packed_file::encode(header);

    std::string temporary = (folder / (prefix + "XXXXXX")).string();
    // mkstemp replaces the XXXXXX in place, so temporary then holds the real name to unlink or
    // rename.
    int fd = ::mkstemp(temporary.data()); // 0600
    if (fd < 0)
        throw writeError(file, std::strerror(errno));
    bool abandoned = false;
    try {
        writeAll(fd, head.data(), head.size(), file);
        std::uint64_t at = head.size();
        static const std::byte zeros[packed_file::alignment] = {};
        for (std::size_t i = 0; i < weights.size() && !abandoned; ++i) {
            // Held one weight at a time, so that a model dropped meanwhile is freed promptly.
            const auto alive = owner ? owner->lock() : nullptr;
            if (owner && !alive) {
                abandoned = true;
                break;
            }
            // Zeros fill the gap from the previous block's end to this block's aligned offset;
            // were the alignment 4096, a block ending at 5000 is followed by 3192 zeros and the
            // next block starts at 8192.
            writeAll(fd, zeros, header.entries[i].offset - at, file);
            const auto block = weights[i].second->storage();
            writeAll(fd, block.data(), block.size(), file);
            at = header.entries[i].offset + block.size();
        }
        // On disk before the rename, so that a crash leaves the old file or the whole new one.
        if (!abandoned && ::fdatasync(fd) != 0)
            throw writeError(file, std::strerror(errno));
        // fd is cleared first so the catch below does not close it twice; a failed close matters
        // only for a file that is kept.
        const int closed = ::close(fd);
        fd = -1;
        if (closed != 0 && !abandoned)
            throw writeError(file, std::strerror(errno));
    } catch (...) {
        // Any failure closes and removes the temporary before the exception goes on, leaving no
        // partial file behind.
        if (fd >= 0)
            ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    if (abandoned) {
        ::unlink(temporary.c_str());
        return false;
    }
    // rename replaces the old file in one step; on failure the temporary is removed and errno is
    // saved before unlink can change it.
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw writeError(file, std::strerror(error));
    }
    return true;
}

namespace {

// Process-wide count of writes started by writeLater, guarded by mutex; done is signalled each
// time one ends.
struct Writes {
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;
};

Writes& writes()
{
    // Never destroyed: a write may still run while the process exits.
    static Writes* w = new Writes;
    return *w;
}

} // namespace

void PackedWeightCache::writeLater(fs::path file, std::string key, std::string layout, Weights weights,
                                   std::weak_ptr<const void> owner)
{
    {
        std::lock_guard lock(writes().mutex);
        // Counted before the thread starts, so a waitForWrites called right after writeLater
        // already waits for it.
        ++writes().running;
    }
    std::thread([file = std::move(file), key = std::move(key), layout = std::move(layout),
                 weights = std::move(weights), owner = std::move(owner)] {
        // Caught here because an exception leaving a thread's function ends the process with
        // std::terminate.
        try {
            write(file, key, layout, weights, &owner);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
        }
        // The count drops only after write has returned; notify_all wakes every waiter.
        std::lock_guard lock(writes().mutex);
        --writes().running;
        writes().done.notify_all();
    }).detach();
}

void PackedWeightCache::waitForWrites()
{
    std::unique_lock lock(writes().mutex);
    // The predicate guards against spurious wakeups and returns at once when no write is running.
    writes().done.wait(lock, [] { return writes().running == 0; });
}

} // namespace korvel::speech
