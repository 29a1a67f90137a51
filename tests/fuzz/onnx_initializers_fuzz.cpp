/*
 * Reads initializers from the input as an ONNX model. For tensors of data type 1, the product of
 * the dimensions must equal the number of decoded values. Other types are skipped, and
 * ModelFileError is the only accepted failure.
 */
#include "inference/vad/onnx_initializers.h"

#include <cstddef>
#include <cstdint>

// Input: a voice-activity model file (ONNX protobuf).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace korvel::vad;
    try {
        for (const OnnxTensor& tensor : readOnnxInitializers(std::string_view(reinterpret_cast<const char*>(data), size))) {
            if (tensor.dataType != 1)
                continue;
            std::uint64_t count = 1;
            for (const std::int64_t dim : tensor.dims)
                count *= std::uint64_t(dim);
            if (count != tensor.values.size())
                __builtin_trap();
        }
    } catch (const ModelFileError&) {
    }
    return 0;
}
