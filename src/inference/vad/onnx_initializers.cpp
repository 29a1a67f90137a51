/*
 * Pulls an ONNX model's initializer tensors out by walking the protobuf wire format by hand.
 * readOnnxInitializers scans the top-level message for graph fields and each graph for initializer
 * fields. It hands each initializer to readTensor, which gathers dims, type, name and data and
 * checks the data size against the shape. WireReader keeps a view of one message and a cursor. A
 * nested message gets its own reader over a subview, so bytes are copied only when tensor values
 * or names are built. Every parse error is a ModelFileError, and the path overload adds the file
 * name to it.
 */
#include "inference/vad/onnx_initializers.h"

#include <bit>
#include <cstring>
#include <fstream>
#include <optional>

namespace korvel::vad {

namespace {

// Field numbers of onnx.proto that lead to the weights.
constexpr std::uint32_t modelGraph = 7;
constexpr std::uint32_t graphInitializer = 5;
constexpr std::uint32_t tensorDims = 1;
constexpr std::uint32_t tensorDataType = 2;
constexpr std::uint32_t tensorFloatData = 4;
constexpr std::uint32_t tensorName = 8;
constexpr std::uint32_t tensorRawData = 9;
constexpr std::uint32_t tensorExternalData = 13;
constexpr std::uint32_t tensorDataLocation = 14;
constexpr std::int32_t floatType = 1;

// The wire type is the low three bits of each key. Types 3 and 4 are not listed here, so next
// rejects them.
enum WireType : std::uint32_t { varintType = 0, fixed64Type = 1, lengthType = 2, fixed32Type = 5 };

// bytes is a view into the buffer the reader was given, and it is valid only as long as that
// buffer lives.
struct Field {
    std::uint32_t number = 0;
    WireType type = varintType;
    std::uint64_t integer = 0; // varint and fixed values
    std::string_view bytes;    // length-delimited payload
};

// Walks the fields of one message; every read is bounds-checked so a damaged file only throws.
class WireReader {
public:
    explicit WireReader(std::string_view bytes) : bytes_(bytes) {}

    // Returns nullopt only at the end of the message. The key splits into number and type. For
    // example, key 0x3A (58) gives field 58 >> 3 = 7, the graph, with wire type 58 & 7 = 2,
    // length-delimited.
    std::optional<Field> next()
    {
        if (pos_ >= bytes_.size())
            return std::nullopt;
        const std::uint64_t key = varint();
        Field field;
        field.number = static_cast<std::uint32_t>(key >> 3);
        switch (key & 7) {
        case varintType:
            field.type = varintType;
            field.integer = varint();
            break;
        case fixed64Type:
            field.type = fixed64Type;
            field.integer = fixed(8);
            break;
        case lengthType: {
            field.type = lengthType;
            const std::uint64_t length = varint();
            // The length is compared against the bytes that remain, not by adding it to pos_. This
            // way a huge varint length cannot wrap around.
            if (length > bytes_.size() - pos_)
                fail("a field runs past the end of its message");
            field.bytes = bytes_.substr(pos_, length);
            pos_ += length;
            break;
        }
        case fixed32Type:
            field.type = fixed32Type;
            field.integer = fixed(4);
            break;
        default:
            fail("unsupported wire type " + std::to_string(key & 7));
        }
        // Protobuf has no field 0, so a zero key means the data is damaged.
        if (field.number == 0)
            fail("field number 0");
        return field;
    }

    // Base-128 little-endian: each byte adds its low seven bits, and a set high bit means more
    // bytes follow. For example, 0xAC 0x02 gives 0x2C | (2 << 7) = 300. The loop allows shifts 0
    // through 63, which is ten bytes.
    std::uint64_t varint()
    {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos_ >= bytes_.size())
                fail("a number runs past the end of the data");
            const auto byte = static_cast<std::uint8_t>(bytes_[pos_++]);
            value |= std::uint64_t(byte & 0x7f) << shift;
            if (!(byte & 0x80))
                return value;
        }
        fail("a number is longer than 10 bytes");
    }

    bool atEnd() const { return pos_ >= bytes_.size(); }

    // Declared noreturn so that varint and next need no value after a call to fail.
    [[noreturn]] static void fail(const std::string& why) { throw ModelFileError("not a valid ONNX file: " + why); }

private:
    // Reads size bytes as a little-endian integer, whatever the host's byte order.
    std::uint64_t fixed(std::size_t size)
    {
        if (size > bytes_.size() - pos_)
            fail("a fixed-size value runs past the end of the data");
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < size; ++i)
            value |= std::uint64_t(static_cast<std::uint8_t>(bytes_[pos_ + i])) << (8 * i);
        pos_ += size;
        return value;
    }

    std::string_view bytes_;
    std::size_t pos_ = 0;
};

float floatFromBits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

// A later field with the same number overwrites name, type and raw data. Dims and float data are
// added to, and both the packed and the one-per-field repeated encodings are accepted.
OnnxTensor readTensor(std::string_view message)
{
    OnnxTensor tensor;
    std::optional<std::string_view> raw;
    std::vector<float> floatData;
    bool external = false;
    WireReader reader(message);
    while (auto field = reader.next()) {
        switch (field->number) {
        case tensorDims:
            if (field->type == lengthType) {
                WireReader packed(field->bytes);
                while (!packed.atEnd())
                    tensor.dims.push_back(static_cast<std::int64_t>(packed.varint()));
            } else if (field->type == varintType) {
                tensor.dims.push_back(static_cast<std::int64_t>(field->integer));
            }
            break;
        case tensorDataType:
            tensor.dataType = static_cast<std::int32_t>(field->integer);
            break;
        case tensorFloatData:
            if (field->type == lengthType) {
                // Packed float data must hold whole 4-byte floats. The bytes are put together
                // little-endian, so the result does not depend on the host.
                if (field->bytes.size() % 4)
                    WireReader::fail("packed float data of odd length");
                for (std::size_t i = 0; i < field->bytes.size(); i += 4) {
                    std::uint32_t bits = 0;
                    for (int b = 0; b < 4; ++b)
                        bits |= std::uint32_t(static_cast<std::uint8_t>(field->bytes[i + b])) << (8 * b);
                    floatData.push_back(floatFromBits(bits));
                }
            } else if (field->type == fixed32Type) {
                floatData.push_back(floatFromBits(static_cast<std::uint32_t>(field->integer)));
            }
            break;
        case tensorName:
            if (field->type == lengthType)
                tensor.name.assign(field->bytes);
            break;
        case tensorRawData:
            if (field->type == lengthType)
                raw = field->bytes;
            break;
        case tensorExternalData:
            external = true;
            break;
        case tensorDataLocation:
            // A data_location value of 1 marks external storage. Once external data is seen, it is
            // never cleared.
            external = external || field->integer == 1;
            break;
        default:
            break;
        }
    }
    if (external)
        throw ModelFileError("the weights of tensor " + tensor.name + " are kept outside the model file");
    // A tensor that is not float comes back with its shape and name but no values. Its data is not
    // checked.
    if (tensor.dataType != floatType)
        return tensor;

    std::uint64_t count = 1;
    for (const std::int64_t dim : tensor.dims) {
        // Dividing the limit before multiplying keeps the count from overflowing, and the element
        // count is capped at 2^40. For example, dims [2^20, 2^21]: after the first dim the count
        // is 2^20, which is more than 2^40 / 2^21 = 2^19, so it throws. A zero dim makes the count
        // 0 and skips the check.
        if (dim < 0 || (dim > 0 && count > (std::uint64_t(1) << 40) / std::uint64_t(dim)))
            throw ModelFileError("tensor " + tensor.name + " has an invalid shape");
        count *= std::uint64_t(dim);
    }
    // When both are present, raw_data wins over float_data.
    if (raw) {
        if (raw->size() != count * 4)
            throw ModelFileError("tensor " + tensor.name + " holds " + std::to_string(raw->size()) +
                                 " bytes where its shape needs " + std::to_string(count * 4));
        tensor.values.resize(count);
        // On a little-endian host, the stored bytes already have the layout of float, so a single
        // copy is enough.
        if constexpr (std::endian::native == std::endian::little) {
            // A tensor with a zero dimension has no storage, and memcpy must not see its null pointer.
            if (count > 0)
                std::memcpy(tensor.values.data(), raw->data(), raw->size());
        } else {
            for (std::size_t i = 0; i < count; ++i) {
                std::uint32_t bits = 0;
                for (int b = 0; b < 4; ++b)
                    bits |= std::uint32_t(static_cast<std::uint8_t>((*raw)[4 * i + b])) << (8 * b);
                tensor.values[i] = floatFromBits(bits);
            }
        }
    } else {
        if (floatData.size() != count)
            throw ModelFileError("tensor " + tensor.name + " holds " + std::to_string(floatData.size()) +
                                 " values where its shape needs " + std::to_string(count));
        tensor.values = std::move(floatData);
    }
    return tensor;
}

} // namespace

// If the model holds more than one graph field, the initializers of all of them are joined in file
// order.
std::vector<OnnxTensor> readOnnxInitializers(std::string_view bytes)
{
    std::vector<OnnxTensor> tensors;
    bool sawGraph = false;
    WireReader model(bytes);
    while (auto field = model.next()) {
        if (field->number != modelGraph || field->type != lengthType)
            continue;
        sawGraph = true;
        WireReader graph(field->bytes);
        while (auto member = graph.next()) {
            if (member->number == graphInitializer && member->type == lengthType)
                tensors.push_back(readTensor(member->bytes));
        }
    }
    if (!sawGraph)
        throw ModelFileError("not a valid ONNX file: it has no graph");
    return tensors;
}

std::vector<OnnxTensor> readOnnxInitializers(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw ModelFileError("cannot open the model file " + path.string());
    // The whole file is read into memory. Parsing only takes views into bytes, and every tensor
    // copies its values out, so the results do not depend on bytes after it goes away.
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad())
        throw ModelFileError("cannot read the model file " + path.string());
    try {
        return readOnnxInitializers(std::string_view(bytes));
    } catch (const ModelFileError& error) {
        throw ModelFileError(path.string() + ": " + error.what());
    }
}

} // namespace korvel::vad
