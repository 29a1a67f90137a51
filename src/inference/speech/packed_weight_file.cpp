/*
 * Lays out and checks the header of a packed-weight file: a fixed part (magic, version, header
 * size, file size, checksum), then the key, the layout and a table giving each weight's name,
 * layout, shape, offset and size, with every integer stored little-endian. encode sizes the table
 * first so that it can place each block at an aligned offset past the header, then fills in the
 * sizes and the checksum. decode turns a file away at the first mismatch, reading through a
 * bounds-checked Reader, so a bad length cannot take it past the header.
 */
#include "inference/speech/packed_weight_file.h"

#include <cstring>
#include <limits>

namespace korvel::speech::packed_file {

namespace {

constexpr char magic[8] = {'K', 'O', 'R', 'V', 'P', 'A', 'C', 'K'};
// magic, version, header bytes, file bytes, checksum
constexpr std::size_t fixedBytes = 8 + 4 + 4 + 8 + 8;
// The checksum is the last fixed field, at byte 24.
static_assert(checksumOffset == 8 + 4 + 4 + 8);
// name length, layout length, n, k, offset, bytes
constexpr std::size_t entryFixedBytes = 4 + 4 + 4 + 4 + 8 + 8;

// Rounds up to the next multiple of alignment; with 64, 100 becomes 128 and 128 stays 128.
std::uint64_t alignUp(std::uint64_t v) { return (v + alignment - 1) / alignment * alignment; }

class Writer {
public:
    // Little-endian byte by byte whatever the host's order, for integral T only, since it goes
    // through a uint64 cast.
    template <typename T>
    void put(T v)
    {
        for (std::size_t i = 0; i < sizeof(T); ++i)
            out.push_back(static_cast<std::byte>(static_cast<std::uint64_t>(v) >> (8 * i)));
    }
    // A 32-bit length and then the raw bytes, with no terminator.
    void text(const std::string& s)
    {
        put(static_cast<std::uint32_t>(s.size()));
        for (char c : s)
            out.push_back(static_cast<std::byte>(c));
    }
    std::vector<std::byte> out;
};

// Reads inside the header only; any read past its end marks the reader failed and gives zeros.
class Reader {
public:
    explicit Reader(std::span<const std::byte> bytes, std::size_t at) : bytes_(bytes), at_(at) {}

    template <typename T>
    T get()
    {
        // Written as size minus position, so a large sizeof(T) cannot overflow the sum; at_ never
        // passes size.
        if (failed_ || bytes_.size() - at_ < sizeof(T)) {
            failed_ = true;
            return T{};
        }
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            v |= static_cast<std::uint64_t>(bytes_[at_ + i]) << (8 * i);
        at_ += sizeof(T);
        return static_cast<T>(v);
    }
    std::string text(std::size_t limit)
    {
        const std::uint32_t length = get<std::uint32_t>();
        // limit caps the length before any allocation; on failure the reader stays failed and
        // every later read gives zeros or "".
        if (failed_ || length > limit || bytes_.size() - at_ < length) {
            failed_ = true;
            return {};
        }
        std::string s(reinterpret_cast<const char*>(bytes_.data() + at_), length);
        at_ += length;
        return s;
    }
    bool failed() const { return failed_; }
    std::size_t left() const { return bytes_.size() - at_; }

private:
    std::span<const std::byte> bytes_;
    std::size_t at_;
    bool failed_ = false;
};

} // namespace

std::uint64_t checksum(std::span<const std::byte> header)
{
    // FNV-1a: the header is kilobytes, and this guards against damage, not against an attacker
    // (who could rewrite the whole file anyway).
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < header.size(); ++i) {
        // The checksum's own field is hashed as zero bytes, so encode (field still zero) and
        // decode (field filled in) compute the same value.
        const bool field = i >= checksumOffset && i < checksumOffset + 8;
        h = (h ^ (field ? 0u : static_cast<unsigned>(header[i]))) * 0x100000001b3ull;
    }
    return h;
}

std::vector<std::byte> encode(Header& header)
{
    Writer w;
    w.out.insert(w.out.end(), reinterpret_cast<const std::byte*>(magic), reinterpret_cast<const std::byte*>(magic) + 8);
    w.put(version);
    w.put(std::uint32_t{0}); // header bytes, set below
    w.put(std::uint64_t{0}); // file bytes
    w.put(std::uint64_t{0}); // checksum
    w.text(header.key);
    w.text(header.layout);
    w.put(static_cast<std::uint32_t>(header.entries.size()));
    // The bytes written so far plus each entry's 32 fixed bytes and its two strings give the
    // header's true size before any offset is known.
    std::size_t size = w.out.size();
    for (const Entry& e : header.entries)
        size += entryFixedBytes + e.name.size() + e.layout.size();
    const std::uint64_t headerBytes = alignUp(size);
    std::uint64_t offset = headerBytes;
    for (Entry& e : header.entries) {
        e.offset = offset;
        // Each next block starts at the aligned end of this one.
        offset = alignUp(offset + e.bytes);
        w.text(e.name);
        w.text(e.layout);
        w.put(static_cast<std::uint32_t>(e.n));
        w.put(static_cast<std::uint32_t>(e.k));
        w.put(e.offset);
        w.put(e.bytes);
    }
    // The file ends right after the last block, not at its padding.
    const std::uint64_t fileBytes = header.entries.empty() ? headerBytes
                                                           : header.entries.back().offset + header.entries.back().bytes;
    // Pads the header with zeros up to its aligned size.
    w.out.resize(headerBytes);
    Writer fields;
    fields.put(static_cast<std::uint32_t>(headerBytes));
    fields.put(fileBytes);
    // Header size and file size go in at byte 12, the slots left as zero above.
    std::memcpy(w.out.data() + 12, fields.out.data(), fields.out.size());
    Writer sum;
    // Hashed over the whole padded header, with the checksum field still zero.
    sum.put(checksum(w.out));
    std::memcpy(w.out.data() + checksumOffset, sum.out.data(), 8);
    return w.out;
}

std::optional<Header> decode(std::span<const std::byte> file, std::string* why)
{
    const auto fail = [&](const char* what) -> std::optional<Header> {
        if (why)
            *why = what;
        return std::nullopt;
    };
    if (file.size() < fixedBytes)
        return fail("is shorter than its header");
    if (std::memcmp(file.data(), magic, sizeof magic) != 0)
        return fail("is not a packed-weight file");
    Reader fixed(file, 8);
    if (fixed.get<std::uint32_t>() != version)
        return fail("has another format version");
    const std::uint64_t headerBytes = fixed.get<std::uint32_t>();
    const std::uint64_t fileBytes = fixed.get<std::uint64_t>();
    const std::uint64_t storedChecksum = fixed.get<std::uint64_t>();
    // An exact match is required, so a truncated or extended file is rejected.
    if (fileBytes != file.size())
        return fail("is not as long as its header says (truncated?)");
    if (headerBytes < fixedBytes || headerBytes > file.size() || headerBytes > maxHeaderBytes
        || headerBytes % alignment != 0)
        return fail("has a header size out of range");
    const std::span<const std::byte> bytes = file.first(static_cast<std::size_t>(headerBytes));
    // Only the header is hashed; the weight blocks themselves are not checked.
    if (packed_file::checksum(bytes) != storedChecksum)
        return fail("has a damaged header (checksum)");

    Reader r(bytes, fixedBytes);
    Header h;
    h.key = r.text(maxKeyBytes);
    h.layout = r.text(maxNameBytes);
    const std::uint32_t count = r.get<std::uint32_t>();
    // Every entry needs at least 32 bytes, so count is bounded by what is left; reserve then
    // cannot ask for a huge table.
    if (r.failed() || count > r.left() / entryFixedBytes)
        return fail("has a table longer than its header");
    h.entries.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        Entry e;
        e.name = r.text(maxNameBytes);
        e.layout = r.text(maxNameBytes);
        // Stored as uint32; a value of 2^31 or more turns negative here and is rejected just
        // below.
        e.n = static_cast<std::int32_t>(r.get<std::uint32_t>());
        e.k = static_cast<std::int32_t>(r.get<std::uint32_t>());
        e.offset = r.get<std::uint64_t>();
        e.bytes = r.get<std::uint64_t>();
        if (r.failed())
            return fail("has a table longer than its header");
        if (e.n <= 0 || e.k <= 0)
            return fail("has an entry of an empty or negative shape");
        // offset is checked against the file size first, so file.size() - e.offset cannot
        // underflow.
        if (e.offset < headerBytes || e.offset % alignment != 0 || e.offset > file.size()
            || e.bytes > file.size() - e.offset)
            return fail("has an entry outside its data");
        h.entries.push_back(std::move(e));
    }
    return h;
}

} // namespace korvel::speech::packed_file
