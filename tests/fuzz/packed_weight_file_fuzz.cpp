#include "inference/speech/packed_weight_file.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// Input: a packed-weight cache file. Whatever it holds, every entry the reader accepts lies
// inside the file, aligned, after the header.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace korvel::speech;
    const std::span<const std::byte> file(reinterpret_cast<const std::byte*>(data), size);
    std::string why;
    const auto header = packed_file::decode(file, &why);
    if (!header) {
        if (why.empty())
            __builtin_trap();
        return 0;
    }
    for (const auto& e : header->entries) {
        if (e.n <= 0 || e.k <= 0 || e.offset % packed_file::alignment != 0 || e.offset > size
            || e.bytes > size - e.offset || e.offset < 32)
            __builtin_trap();
    }
    return 0;
}
