#pragma once

// The safetensors file format: an 8-byte little-endian header length N, N bytes of JSON naming
// every tensor ({"dtype", "shape", "data_offsets": [begin, end]} relative to byte 8 + N, and an
// optional "__metadata__" map of strings), then the data. Files are memory-mapped read-only, so
// loaded models share the page cache.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::tensor {

enum class DType { F32, F16, BF16, F64, I8, U8, I16, U16, I32, U32, I64, U64, BOOL };

std::size_t dtypeSize(DType dtype);
const char* dtypeName(DType dtype); // as the file spells it: "F32", "BF16", ...
std::optional<DType> dtypeFromName(std::string_view name); // nothing for a name not listed above

// A file that is missing, truncated or malformed, or a tensor that is absent or not what the
// caller expects. what() names the file (and the tensor).
class SafeTensorsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TensorInfo {
    std::string name;
    DType dtype = DType::F32;
    std::vector<std::int64_t> shape;
    std::size_t offset = 0; // from the start of the data section
    std::size_t size = 0;   // bytes
    std::int64_t elements() const;
};

class SafeTensorsFile {
public:
    // Maps the file and checks the header: every tensor's byte range lies inside the file and
    // matches its dtype and shape. Throws SafeTensorsError.
    static std::shared_ptr<SafeTensorsFile> open(const std::filesystem::path& path);
    ~SafeTensorsFile();
    SafeTensorsFile(const SafeTensorsFile&) = delete;
    SafeTensorsFile& operator=(const SafeTensorsFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const std::map<std::string, std::string>& metadata() const { return metadata_; }
    std::vector<std::string> names() const; // sorted
    bool contains(const std::string& name) const;
    const TensorInfo& info(const std::string& name) const; // throws when absent

    // The raw bytes, in place in the mapping.
    std::span<const std::byte> bytes(const std::string& name) const;
    // The tensor as 32-bit floats, converted from F32, F16 or BF16; throws for other dtypes.
    std::vector<float> floats(const std::string& name) const;
    // As floats(), after checking the shape exactly; the error names the tensor and both shapes.
    std::vector<float> floats(const std::string& name, const std::vector<std::int64_t>& expectedShape) const;
    // An F32 tensor in place in the mapping, without a copy, when its data is 4-byte aligned;
    // nothing for other dtypes or unaligned data (use floats() then). Valid while the file lives.
    std::optional<std::span<const float>> floatsInPlace(const std::string& name) const;

private:
    SafeTensorsFile() = default;
    std::filesystem::path path_;
    const std::byte* map_ = nullptr;
    std::size_t mapSize_ = 0;
    std::size_t dataStart_ = 0;
    std::map<std::string, TensorInfo> tensors_;
    std::map<std::string, std::string> metadata_;
};

// One tensor to write: its bytes must hold exactly shape's elements of dtype.
struct TensorData {
    DType dtype = DType::F32;
    std::vector<std::int64_t> shape;
    std::vector<std::byte> data;

    static TensorData fromFloats(const std::vector<float>& values, std::vector<std::int64_t> shape);
    // Stored as F32, F16 or BF16 (rounded to nearest even); throws SafeTensorsError for other dtypes.
    static TensorData fromFloats(const std::vector<float>& values, std::vector<std::int64_t> shape, DType dtype);
};

// Writes a safetensors file (tensors in name order, 8-byte aligned header). Throws
// SafeTensorsError when the file cannot be written.
void writeSafeTensors(const std::filesystem::path& path, const std::map<std::string, TensorData>& tensors,
                      const std::map<std::string, std::string>& metadata = {});

// Half-precision conversions, exact for every value.
float halfToFloat(std::uint16_t bits);
float bfloat16ToFloat(std::uint16_t bits);
std::uint16_t floatToHalf(float value);
std::uint16_t floatToBfloat16(float value); // round to nearest even

} // namespace korvel::tensor
