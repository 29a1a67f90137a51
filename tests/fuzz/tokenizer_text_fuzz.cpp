/*
 * Runs arbitrary bytes through a small byte-level BPE tokenizer with merges, two added tokens, NFC
 * normalisation and a regex split. Every produced id must be inside the vocabulary. Decoding runs
 * both with and without skipping special tokens.
 */
#include "inference/text/tokenizer.h"

#include <cstddef>
#include <cstdint>

// Input: text (any bytes) through a small valid byte-level tokenizer with merges, added tokens
// and NFC normalisation.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace korvel::text;
    // Built once and reused for every input, since the definition is fixed.
    static const auto tokenizer = Tokenizer::fromJson(R"({
      "model": {"type": "BPE",
                "vocab": {"h": 0, "e": 1, "l": 2, "o": 3, "Ġ": 4, "he": 5, "ll": 6, "hell": 7, "hello": 8,
                          "Ġh": 9, "w": 10, "r": 11, "d": 12, "Ã": 13, "¶": 14, "1": 15, "2": 16},
                "merges": ["h e", "l l", "he ll", ["hell", "o"], "Ġ h"]},
      "added_tokens": [{"id": 17, "content": "<|im_end|>", "special": true},
                       {"id": 18, "content": "<think>", "special": false}],
      "normalizer": {"type": "NFC"},
      "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
        {"type": "Split", "pattern": {"Regex": "(?i:'s|'t)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+|\\s+"},
         "behavior": "Isolated", "invert": false},
        {"type": "ByteLevel", "add_prefix_space": false, "use_regex": false}]}
    })");
    // The bytes go in unchanged, so invalid UTF-8 reaches the normaliser and splitter.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<int> ids = tokenizer->encode(text);
    for (int id : ids)
        if (id < 0 || id >= tokenizer->vocabularySize())
            __builtin_trap();
    tokenizer->decode(ids, false);
    tokenizer->decode(ids, true);
    // Raw ids from outside (a model's output) decode to text without a fault.
    std::vector<int> raw;
    // Packs up to 64 little-endian 4-byte groups into ints. Values may be negative or far past the
    // 19 defined ids, imitating unchecked model output.
    for (size_t i = 0; i + 4 <= size && raw.size() < 64; i += 4)
        raw.push_back(int(uint32_t(data[i]) | uint32_t(data[i + 1]) << 8 | uint32_t(data[i + 2]) << 16 |
                          uint32_t(data[i + 3]) << 24));
    tokenizer->decode(raw, false);
    return 0;
}
