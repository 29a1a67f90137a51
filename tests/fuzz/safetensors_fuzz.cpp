/*
 * Opens the input as a safetensors file and checks each listed tensor: its element count times its
 * dtype size must equal its recorded byte size. A float read that fails is caught per tensor, so
 * later tensors are still read.
 */
#include "inference/tensor/safetensors.h"
#include "fuzz_file.h"

#include <cstddef>
#include <cstdint>

// Input: a safetensors file; every tensor it lists is read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace korvel::tensor;
    try {
        const auto file = SafeTensorsFile::open(korvel::fuzz::writeInput(data, size, ".safetensors"));
        for (const std::string& name : file->names()) {
            const TensorInfo& info = file->info(name);
            if (std::uint64_t(info.elements()) * dtypeSize(info.dtype) != info.size)
                __builtin_trap();
            try {
                file->floats(name);
            } catch (const SafeTensorsError&) {
            }
        }
    } catch (const SafeTensorsError&) {
    }
    return 0;
}
