/*
 * Reads and writes safetensors files. open() maps the file read-only, reads the 8-byte header
 * length, parses the JSON header and checks every tensor entry: its dtype, its shape, offsets
 * inside the data section, a byte size equal to elements times element size, and no overlap with
 * another tensor. Tensors are then served as spans into the mapping or as float vectors widened
 * from F16 or BF16. The mapping lasts as long as the SafeTensorsFile, so spans from bytes() and
 * floatsInPlace() are valid only while it lives. writeSafeTensors lays tensors out back to back in
 * map order, and the half and bfloat16 conversions at the end round to nearest even.
 */
#include "src/inference/tensor/safetensors.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel::tensor {

// The header length and tensor data are read in native byte order by memcpy and pointer casts, so
// a big-endian host would misread every file.
static_assert(std::endian::native == std::endian::little, "safetensors data is little-endian and read in place");

namespace {

struct DTypeEntry {
    DType dtype;
    const char* name;
    std::size_t size;
};

// Each entry holds a dtype, its header name and its element size in bytes; every lookup scans this
// table in order.
constexpr DTypeEntry kDTypes[] = {
    {DType::F32, "F32", 4},  {DType::F16, "F16", 2}, {DType::BF16, "BF16", 2}, {DType::F64, "F64", 8},
    {DType::I8, "I8", 1},    {DType::U8, "U8", 1},   {DType::I16, "I16", 2},   {DType::U16, "U16", 2},
    {DType::I32, "I32", 4},  {DType::U32, "U32", 4}, {DType::I64, "I64", 8},   {DType::U64, "U64", 8},
    {DType::BOOL, "BOOL", 1},
};

// Throws when a DType value has no row in kDTypes.
const DTypeEntry& entry(DType dtype)
{
    for (const auto& e : kDTypes) {
        if (e.dtype == dtype) {
            return e;
        }
    }
    throw SafeTensorsError("unknown dtype");
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

std::string shapeText(const std::vector<std::int64_t>& shape)
{
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        text += (i ? ", " : "") + std::to_string(shape[i]);
    }
    return text + "]";
}

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what)
{
    throw SafeTensorsError(path.string() + ": " + what);
}

[[noreturn]] void failTensor(const std::filesystem::path& path, const std::string& name, const std::string& what)
{
    throw SafeTensorsError(path.string() + ": tensor " + quoted(name) + ": " + what);
}

// Element count of a shape, or nothing when a dimension is negative or a partial product leaves
// the signed 64-bit range (TensorInfo::elements() multiplies in that type; a zero further on
// does not make [2^62, 2, 0] a sane shape).
std::optional<std::uint64_t> elementCount(const std::vector<std::int64_t>& shape)
{
    std::int64_t count = 1;
    for (const auto d : shape) {
        // The sign test runs first, so a negative dimension never reaches the multiply; the
        // builtin stores the wrapped product and returns true on overflow.
        if (d < 0 || __builtin_mul_overflow(count, d, &count)) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint64_t>(count);
}

// Closes a descriptor on every path out of open().
struct FileDescriptor {
    // -1 marks a descriptor that was never opened, so the destructor skips close().
    int fd = -1;
    ~FileDescriptor()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

} // namespace

std::size_t dtypeSize(DType dtype) { return entry(dtype).size; }

const char* dtypeName(DType dtype) { return entry(dtype).name; }

std::optional<DType> dtypeFromName(std::string_view name)
{
    for (const auto& e : kDTypes) {
        if (name == e.name) {
            return e.dtype;
        }
    }
    return std::nullopt;
}

std::int64_t TensorInfo::elements() const
{
    std::int64_t count = 1;
    for (const auto d : shape) {
        count *= d;
    }
    return count;
}

std::shared_ptr<SafeTensorsFile> SafeTensorsFile::open(const std::filesystem::path& path)
{
    // The file object exists before mmap, so if a later check throws, releasing this pointer runs
    // ~SafeTensorsFile, which unmaps whatever was mapped.
    std::shared_ptr<SafeTensorsFile> file(new SafeTensorsFile());
    file->path_ = path;

    // The descriptor closes when open() returns; the mapping stays valid after the descriptor is
    // closed.
    FileDescriptor fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.fd < 0) {
        fail(path, std::string("cannot open: ") + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) {
        fail(path, std::string("cannot read: ") + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        fail(path, "not a regular file");
    }
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    // Fewer than 8 bytes cannot hold the header length, and this also keeps a zero-length mmap
    // from being attempted.
    if (fileSize < 8) {
        fail(path, "truncated: " + std::to_string(fileSize) + " bytes, shorter than the 8-byte header length");
    }
    void* mapped = ::mmap(nullptr, fileSize, PROT_READ, MAP_PRIVATE, fd.fd, 0);
    if (mapped == MAP_FAILED) {
        fail(path, std::string("cannot map: ") + std::strerror(errno));
    }
    file->map_ = static_cast<const std::byte*>(mapped);
    file->mapSize_ = fileSize;

    std::uint64_t headerLength = 0;
    // memcpy reads the 8-byte length without relying on the alignment of the mapped pointer.
    std::memcpy(&headerLength, file->map_, 8);
    // Comparing against fileSize - 8, which cannot underflow here, avoids computing 8 +
    // headerLength, which would wrap for a length near 2^64.
    if (headerLength > fileSize - 8) {
        fail(path, "header length " + std::to_string(headerLength) + " is larger than the file (" +
                       std::to_string(fileSize) + " bytes)");
    }
    // Every data_offsets pair in the header counts from this byte.
    file->dataStart_ = 8 + headerLength;
    const std::uint64_t dataSize = fileSize - file->dataStart_;

    const char* headerBegin = reinterpret_cast<const char*>(file->map_ + 8);
    // With headerLength 0 the short-circuit keeps headerBegin[0] from being read, which might lie
    // past the end of an 8-byte file.
    if (headerLength == 0 || headerBegin[0] != '{') {
        fail(path, "the header is not a JSON object");
    }
    nlohmann::json header;
    try {
        // Parses exactly headerLength bytes; trailing spaces, like the padding writeSafeTensors
        // adds, are JSON whitespace and parse cleanly.
        header = nlohmann::json::parse(headerBegin, headerBegin + headerLength);
    } catch (const nlohmann::json::exception& e) {
        fail(path, std::string("the header is not valid JSON: ") + e.what());
    }
    if (!header.is_object()) {
        fail(path, "the header is not a JSON object");
    }

    for (const auto& [name, value] : header.items()) {
        if (name == "__metadata__") {
            // A null __metadata__ is treated the same as having none.
            if (value.is_null()) {
                continue;
            }
            if (!value.is_object()) {
                fail(path, "__metadata__ is not a map of strings");
            }
            for (const auto& [key, text] : value.items()) {
                if (!text.is_string()) {
                    fail(path, "__metadata__ entry " + quoted(key) + " is not a string");
                }
                file->metadata_[key] = text.get<std::string>();
            }
            continue;
        }
        if (!value.is_object()) {
            failTensor(path, name, "the entry is not an object");
        }
        TensorInfo info;
        info.name = name;

        const auto dtype = value.find("dtype");
        if (dtype == value.end() || !dtype->is_string()) {
            failTensor(path, name, "no dtype");
        }
        const auto parsed = dtypeFromName(dtype->get<std::string>());
        if (!parsed) {
            failTensor(path, name, "unknown dtype " + quoted(dtype->get<std::string>()));
        }
        info.dtype = *parsed;

        const auto shape = value.find("shape");
        if (shape == value.end() || !shape->is_array()) {
            failTensor(path, name, "no shape");
        }
        for (const auto& d : *shape) {
            // is_number_unsigned rejects negatives and fractions, and the INT64_MAX bound makes
            // the signed get below exact.
            if (!d.is_number_unsigned() || d.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
                failTensor(path, name, "the shape " + shape->dump() + " is not a list of sizes");
            }
            info.shape.push_back(d.get<std::int64_t>());
        }

        const auto offsets = value.find("data_offsets");
        if (offsets == value.end() || !offsets->is_array() || offsets->size() != 2 ||
            !(*offsets)[0].is_number_unsigned() || !(*offsets)[1].is_number_unsigned()) {
            failTensor(path, name, "data_offsets is not a pair of offsets");
        }
        const auto begin = (*offsets)[0].get<std::uint64_t>();
        const auto end = (*offsets)[1].get<std::uint64_t>();
        // Offsets count from dataStart_; begin may equal end for a tensor with no bytes.
        if (begin > end || end > dataSize) {
            failTensor(path, name, "data_offsets [" + std::to_string(begin) + ", " + std::to_string(end) +
                                       "] lie outside the data section of " + std::to_string(dataSize) + " bytes");
        }
        const auto count = elementCount(info.shape);
        std::uint64_t expected = 0;
        // For example, F16 of shape [3, 4] gives 12 elements times 2 bytes, so 24 bytes are
        // expected.
        if (!count || __builtin_mul_overflow(*count, static_cast<std::uint64_t>(dtypeSize(info.dtype)), &expected)) {
            failTensor(path, name, "the shape " + shapeText(info.shape) + " is too large");
        }
        // The byte range must match exactly, with no slack on either side.
        if (end - begin != expected) {
            failTensor(path, name, std::to_string(end - begin) + " bytes of data, but shape " + shapeText(info.shape) +
                                       " of " + dtypeName(info.dtype) + " needs " + std::to_string(expected));
        }
        info.offset = begin;
        info.size = end - begin;
        file->tensors_.emplace(name, std::move(info));
    }

    // Two tensors sharing bytes means a corrupt or hostile header.
    std::vector<const TensorInfo*> byOffset;
    for (const auto& [name, info] : file->tensors_) {
        // Tensors of no bytes occupy nothing, so they may sit at any offset, even inside another
        // tensor.
        if (info.size > 0) {
            byOffset.push_back(&info);
        }
    }
    // After sorting by offset, checking each tensor against only its predecessor is enough. If no
    // neighbour overlaps, each tensor starts at or after the end of the previous one, so all are
    // disjoint. Two tensors with the same offset and nonzero size are caught as overlapping.
    std::sort(byOffset.begin(), byOffset.end(), [](auto a, auto b) { return a->offset < b->offset; });
    for (std::size_t i = 1; i < byOffset.size(); ++i) {
        if (byOffset[i]->offset < byOffset[i - 1]->offset + byOffset[i - 1]->size) {
            failTensor(path, byOffset[i]->name, "its data overlaps tensor " + quoted(byOffset[i - 1]->name));
        }
    }
    return file;
}

SafeTensorsFile::~SafeTensorsFile()
{
    // map_ stays null when open() failed before mmap, and then there is nothing to unmap.
    if (map_) {
        ::munmap(const_cast<std::byte*>(map_), mapSize_);
    }
}

std::vector<std::string> SafeTensorsFile::names() const
{
    std::vector<std::string> result;
    result.reserve(tensors_.size());
    for (const auto& [name, info] : tensors_) {
        result.push_back(name);
    }
    return result;
}

bool SafeTensorsFile::contains(const std::string& name) const { return tensors_.count(name) != 0; }

const TensorInfo& SafeTensorsFile::info(const std::string& name) const
{
    const auto it = tensors_.find(name);
    if (it == tensors_.end()) {
        failTensor(path_, name, "not in the file");
    }
    return it->second;
}

std::span<const std::byte> SafeTensorsFile::bytes(const std::string& name) const
{
    const auto& i = info(name);
    // The span points into the mapping and must not outlive this SafeTensorsFile.
    return {map_ + dataStart_ + i.offset, i.size};
}

std::vector<float> SafeTensorsFile::floats(const std::string& name) const
{
    const auto& i = info(name);
    const std::byte* data = map_ + dataStart_ + i.offset;
    // open() already checked that the element count fits in int64, so elements() cannot overflow
    // here.
    const auto count = static_cast<std::size_t>(i.elements());
    std::vector<float> out(count);
    switch (i.dtype) {
    case DType::F32:
        // memcpy: the data need not be 4-byte aligned (writers that do not pad the header).
        if (count) {
            std::memcpy(out.data(), data, count * sizeof(float));
        }
        break;
    case DType::F16:
    case DType::BF16: {
        const bool half = i.dtype == DType::F16;
        for (std::size_t k = 0; k < count; ++k) {
            std::uint16_t bits;
            // Each 2-byte value is copied out, because F16 and BF16 data may be unaligned in the
            // mapping.
            std::memcpy(&bits, data + 2 * k, 2);
            out[k] = half ? halfToFloat(bits) : bfloat16ToFloat(bits);
        }
        break;
    }
    // Integer, boolean and F64 tensors are refused rather than converted.
    default:
        failTensor(path_, name, std::string("dtype ") + dtypeName(i.dtype) + " cannot be read as floats");
    }
    return out;
}

std::vector<float> SafeTensorsFile::floats(const std::string& name, const std::vector<std::int64_t>& expectedShape) const
{
    const auto& i = info(name);
    if (i.shape != expectedShape) {
        failTensor(path_, name, "shape " + shapeText(i.shape) + ", expected " + shapeText(expectedShape));
    }
    return floats(name);
}

std::optional<std::span<const float>> SafeTensorsFile::floatsInPlace(const std::string& name) const
{
    const auto& i = info(name);
    const std::byte* data = map_ + dataStart_ + i.offset;
    // Only F32 data at a float-aligned address can be viewed in place; otherwise the caller gets
    // nullopt and can fall back to floats(), which copies.
    if (i.dtype != DType::F32 || reinterpret_cast<std::uintptr_t>(data) % alignof(float) != 0) {
        return std::nullopt;
    }
    // i.size was checked in open() to equal elements times 4, so this division gives the element
    // count exactly.
    return std::span<const float>(reinterpret_cast<const float*>(data), i.size / sizeof(float));
}

TensorData TensorData::fromFloats(const std::vector<float>& values, std::vector<std::int64_t> shape)
{
    TensorData t;
    t.dtype = DType::F32;
    t.shape = std::move(shape);
    // The shape is not compared with values.size() here; writeSafeTensors checks that the bytes
    // fit the shape.
    t.data.resize(values.size() * sizeof(float));
    if (!values.empty()) {
        std::memcpy(t.data.data(), values.data(), t.data.size());
    }
    return t;
}

TensorData TensorData::fromFloats(const std::vector<float>& values, std::vector<std::int64_t> shape, DType dtype)
{
    if (dtype == DType::F32) {
        return fromFloats(values, std::move(shape));
    }
    if (dtype != DType::F16 && dtype != DType::BF16) {
        throw SafeTensorsError(std::string("floats cannot be stored as ") + dtypeName(dtype));
    }
    TensorData t;
    t.dtype = dtype;
    t.shape = std::move(shape);
    // Two bytes per element, each value rounded to nearest even by the conversion functions.
    t.data.resize(values.size() * 2);
    for (std::size_t k = 0; k < values.size(); ++k) {
        const std::uint16_t bits = dtype == DType::F16 ? floatToHalf(values[k]) : floatToBfloat16(values[k]);
        std::memcpy(t.data.data() + 2 * k, &bits, 2);
    }
    return t;
}

void writeSafeTensors(const std::filesystem::path& path, const std::map<std::string, TensorData>& tensors,
                      const std::map<std::string, std::string>& metadata)
{
    nlohmann::json header = nlohmann::json::object();
    if (!metadata.empty()) {
        header["__metadata__"] = metadata;
    }
    // Offsets run back to back in the std::map's key order, and the data loop further down walks
    // the same map in the same order, so each tensor's bytes land at its recorded offset.
    std::uint64_t offset = 0;
    for (const auto& [name, t] : tensors) {
        if (name == "__metadata__") {
            fail(path, "a tensor cannot be named __metadata__");
        }
        const auto count = elementCount(t.shape);
        // The data must fill the shape exactly; a shape with a negative dimension, or one whose
        // element count overflows int64, is refused too.
        if (!count || *count * dtypeSize(t.dtype) != t.data.size()) {
            failTensor(path, name, std::to_string(t.data.size()) + " bytes of data do not fit shape " + shapeText(t.shape) +
                                       " of " + dtypeName(t.dtype));
        }
        header[name] = {{"dtype", dtypeName(t.dtype)},
                        {"shape", t.shape},
                        {"data_offsets", {offset, offset + t.data.size()}}};
        offset += t.data.size();
    }
    std::string text;
    try {
        // dump() throws, for example, on a tensor name or metadata string that is not valid UTF-8.
        text = header.dump();
    } catch (const nlohmann::json::exception& e) {
        fail(path, std::string("cannot write the header: ") + e.what());
    }
    // Spaces pad the header so the data section starts 8-byte aligned.
    text.append((8 - text.size() % 8) % 8, ' ');
    // For example, a 37-byte header gets 3 spaces to reach 40, so data starts at 8 + 40 = 48.
    const std::uint64_t length = text.size();

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        fail(path, std::string("cannot create: ") + std::strerror(errno));
    }
    // The length is written in native order, which the static_assert above fixes as little-endian.
    out.write(reinterpret_cast<const char*>(&length), 8);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    for (const auto& [name, t] : tensors) {
        out.write(reinterpret_cast<const char*>(t.data.data()), static_cast<std::streamsize>(t.data.size()));
    }
    // close() flushes the buffered output, so checking the stream afterwards also catches failures
    // of the final write.
    out.close();
    if (!out) {
        fail(path, "cannot write");
    }
}

float halfToFloat(std::uint16_t bits)
{
    // Moves the half's sign bit from bit 15 to bit 31.
    const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000) << 16;
    const std::uint32_t exponent = (bits >> 10) & 0x1F;
    const std::uint32_t mantissa = bits & 0x3FF;
    std::uint32_t out;
    if (exponent == 0x1F) {
        out = sign | 0x7F800000u | (mantissa << 13); // inf, or NaN with its payload
    } else if (exponent != 0) {
        // The half bias is 15 and the float bias is 127, hence the 112; the 10 mantissa bits move
        // to the top of float's 23. For example, 0x3C00 has exponent 15, which becomes 127, giving
        // 0x3F800000, which is 1.0.
        out = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else {
        // Zero or subnormal: mantissa × 2^-24 is exact in float.
        const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
        // The magnitude is non-negative, so its sign bit is clear and OR-ing in the sign gives ±0
        // or ±subnormal correctly.
        out = sign | std::bit_cast<std::uint32_t>(magnitude);
    }
    return std::bit_cast<float>(out);
}

// bfloat16 is the upper half of a float, so widening is a shift with no rounding.
float bfloat16ToFloat(std::uint16_t bits) { return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16); }

namespace {
// value >> shift rounded to nearest, ties to even (shift 1..31).
std::uint32_t shiftRoundEven(std::uint32_t value, unsigned shift)
{
    // For example, value 0b1011 with shift 2 gives q 2, rem 3, half 2, which rounds up to 3. Value
    // 0b1010 is a tie with even q, so it stays 2.
    const std::uint32_t q = value >> shift;
    const std::uint32_t rem = value & ((1u << shift) - 1);
    const std::uint32_t half = 1u << (shift - 1);
    return (rem > half || (rem == half && (q & 1))) ? q + 1 : q;
}
} // namespace

std::uint16_t floatToHalf(float value)
{
    const std::uint32_t x = std::bit_cast<std::uint32_t>(value);
    const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000);
    const std::uint32_t magnitude = x & 0x7FFFFFFF;
    // Any magnitude above infinity's bit pattern is a NaN; 0x7E00 keeps the result a quiet NaN.
    if (magnitude > 0x7F800000) {
        // NaN: keep the top payload bits, and stay a NaN (quiet) when they are all zero.
        return static_cast<std::uint16_t>(sign | 0x7E00 | (magnitude >> 13));
    }
    if (magnitude >= 0x477FF000) {
        return sign | 0x7C00; // ≥ 65520 rounds to infinity
    }
    // 0x38800000 is 2^-14, the smallest normal half. For example, 1.0 is 0x3F800000; minus
    // 0x38000000 gives 0x07800000, and shifting right by 13 gives 0x3C00.
    if (magnitude >= 0x38800000) {
        // Normal half: rebias the exponent; a carry out of the mantissa correctly bumps it.
        return static_cast<std::uint16_t>(sign | shiftRoundEven(magnitude - 0x38000000u, 13));
    }
    // An exponent field of 102 is 2^-25, half the smallest half subnormal; anything smaller rounds
    // to a signed zero.
    const std::uint32_t exponent = magnitude >> 23;
    if (exponent < 102) {
        return sign; // below half the smallest subnormal (2^-25): zero
    }
    // Subnormal half: value = m × 2^(e-150); in units of 2^-24 that is m >> (126 - e).
    const std::uint32_t m = (magnitude & 0x7FFFFF) | 0x800000;
    return static_cast<std::uint16_t>(sign | shiftRoundEven(m, 126 - exponent));
}

std::uint16_t floatToBfloat16(float value)
{
    const std::uint32_t x = std::bit_cast<std::uint32_t>(value);
    if ((x & 0x7FFFFFFF) > 0x7F800000) {
        // Setting bit 6 keeps a NaN whose payload sits only in the dropped low bits from turning
        // into infinity.
        return static_cast<std::uint16_t>((x >> 16) | 0x0040); // NaN stays NaN
    }
    // Adding 0x7FFF plus the lowest kept bit rounds to nearest even. For example, 0x3F808000 is a
    // tie with an even kept bit, so it stays 0x3F80, while 0x3F818000 carries to 0x3F82.
    return static_cast<std::uint16_t>((x + 0x7FFF + ((x >> 16) & 1)) >> 16);
}

} // namespace korvel::tensor
