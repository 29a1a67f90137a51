#include "inference/text/tokenizer.h"

#include <cstddef>
#include <cstdint>

// Input: a tokenizer.json; a tokenizer it makes encodes and decodes a fixed text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace korvel::text;
    try {
        const auto tokenizer = Tokenizer::fromJson(std::string(reinterpret_cast<const char*>(data), size));
        const std::vector<int> ids = tokenizer->encode("Hello, wörld! 12 <|im_end|>");
        for (int id : ids)
            if (id < 0 || id >= tokenizer->vocabularySize())
                __builtin_trap();
        tokenizer->decode(ids, true);
    } catch (const TokenizerError&) {
    }
    return 0;
}
