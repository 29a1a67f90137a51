#pragma once

// The file format of the packed-weight cache. Little-endian, as the kernels that use it are
// x86 only:
//   magic "KORVPACK", u32 version, u32 header bytes H (the data starts there), u64 file bytes,
//   u64 checksum of the H header bytes (taken with this field zeroed),
//   u32 key length + key, u32 layout length + layout, u32 entry count,
//   per entry: u32 name length + name, u32 layout length + layout, i32 n, i32 k, u64 offset,
//   u64 bytes,
//   zero padding up to H; then each entry's block at its offset, 64-byte aligned.
// The file lives in the user's home where any program may change it, so the reader trusts
// nothing: every length and range is checked against the bytes actually there.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvel::speech::packed_file {

inline constexpr std::uint32_t version = 1;
inline constexpr std::size_t alignment = 64;
// Far above a real model's table (a few hundred entries, tens of kilobytes), and low enough
// that a hostile header cannot make the reader allocate much.
inline constexpr std::size_t maxHeaderBytes = 1u << 22;
inline constexpr std::size_t maxNameBytes = 1u << 12;
inline constexpr std::size_t maxKeyBytes = 1u << 14;

struct Entry {
    std::string name, layout; // the weight's own layout (PackedWeight::layoutName())
    int n = 0, k = 0;
    std::uint64_t offset = 0, bytes = 0;
};

struct Header {
    std::string key;
    std::string layout; // every layout the file holds, as the file's name says
    std::vector<Entry> entries;
};

// The checksum of a header's bytes, taken with the checksum field (8 bytes at checksumOffset)
// as zeros.
inline constexpr std::size_t checksumOffset = 24;
std::uint64_t checksum(std::span<const std::byte> header);

// Gives every entry its offset (in order, aligned, after the header) and returns the header's
// bytes, padded to where the first block starts. The entries' bytes must be set.
std::vector<std::byte> encode(Header& header);

// The header of a whole file's bytes, or nothing with why saying what is wrong: a wrong magic,
// version, size or checksum, a length past the header, an entry outside the data or not aligned.
std::optional<Header> decode(std::span<const std::byte> file, std::string* why);

} // namespace korvel::speech::packed_file
