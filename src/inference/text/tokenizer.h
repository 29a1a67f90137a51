#pragma once

// Byte-level BPE as a model's tokenizer.json defines it: added tokens split out first
// (leftmost-longest), NFC, the pre-tokenizer's regex split, the GPT-2 byte-to-character map and
// rank-ordered merges. Decoding maps characters back to bytes and repairs broken UTF-8 with U+FFFD.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvel::text {

class TokenizerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Tokenizer {
public:
    // Parses tokenizer.json; throws TokenizerError for a file it cannot read or a
    // normalizer, pre-tokenizer or model it does not support.
    static std::shared_ptr<Tokenizer> fromFile(const std::filesystem::path& tokenizerJson);
    static std::shared_ptr<Tokenizer> fromJson(const std::string& json);
    ~Tokenizer();

    // Byte-level BPE adds no beginning or end tokens, so addSpecialTokens changes nothing.
    std::vector<int> encode(const std::string& text, bool addSpecialTokens = false) const;
    std::string decode(const std::vector<int>& ids, bool skipSpecialTokens = false) const;

    std::optional<int> tokenToId(const std::string& token) const;
    std::optional<std::string> idToToken(int id) const;
    bool isSpecial(int id) const;
    int vocabularySize() const; // one past the largest id

private:
    Tokenizer();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace korvel::text
