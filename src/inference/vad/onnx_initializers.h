#pragma once

// Reads the weights (the graph's initializers) out of an ONNX model file. Only the protobuf wire
// format is needed for that, so there is no dependency on the ONNX or protobuf libraries; the
// graph itself is not interpreted, the code that uses the weights knows its shape.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::vad {

// A model file that is missing, unreadable or not what the detector expects; what() says which
// file and why.
class ModelFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct OnnxTensor {
    std::string name;
    std::vector<std::int64_t> dims;
    std::int32_t dataType = 0; // 1 is 32-bit float
    std::vector<float> values;  // filled for float tensors only
};

// Every initializer of the main graph. Throws ModelFileError on a malformed message, a tensor
// whose data does not match its shape, or data kept outside the file.
std::vector<OnnxTensor> readOnnxInitializers(std::string_view bytes);
std::vector<OnnxTensor> readOnnxInitializers(const std::filesystem::path& path);

} // namespace korvel::vad
