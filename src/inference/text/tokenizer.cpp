/*
 * Reads a byte-level BPE tokenizer from its JSON description and converts text to ids and back.
 * fromJson fills the Impl's vocabulary, merge ranks and added tokens. It accepts only an NFC
 * normalizer and Split or ByteLevel pre-tokenizer steps, and compiles one split regex. encode cuts
 * the text at added-token strings and passes each stretch between them through normalize, split
 * and bpe, with bpe results memoised in a mutex-guarded cache. decode maps token characters back
 * to bytes through the same byte map.
 */
#include "inference/text/tokenizer.h"

#include "inference/text/utf8.h"

// Selects PCRE2's 8-bit code-unit API; it must be defined before pcre2.h is included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>

namespace korvel::text {

namespace {

// The split that byte-level pre-tokenizers use when they bring their own regex.
constexpr const char* gpt2Pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// A token from added_tokens, matched verbatim by encode before any splitting. decode can skip the
// special ones.
struct AddedToken {
    int id = 0;
    std::string content;
    bool special = false;
};

// GPT-2's reversible map from bytes to printable characters.
struct ByteMap {
    std::string byteToChar[256];                 // UTF-8 of the character for each byte
    std::unordered_map<std::uint32_t, int> charToByte;
    // Bytes in the printable ranges map to the code point with the same value. Each other byte, in
    // byte order, takes the next code point from 256 up, so byte 0 becomes 256 and byte 1 becomes
    // 257. The map is one-to-one, which lets decode reverse it exactly.
    ByteMap()
    {
        int extra = 0;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            const std::uint32_t cp = printable ? std::uint32_t(b) : std::uint32_t(256 + extra++);
            byteToChar[b] = utf8::encode(cp);
            charToByte[cp] = b;
        }
    }
};

// Token ids above this are no vocabulary's: the largest have a few hundred thousand entries.
// The bound keeps the vocabulary size (the largest id plus one) far from int's end.
constexpr std::int64_t maxTokenId = (std::int64_t(1) << 24) - 1;

// A token id: a JSON integer from 0 to maxTokenId. A float or a huge number is an error of the
// tokenizer file, not a conversion that wraps.
int tokenId(const nlohmann::json& value)
{
    // Unsigned and signed integers are checked separately because the JSON library stores them as
    // different kinds. Values such as -1, 2.5 and 16777216 all throw.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::uint64_t(maxTokenId))
        return int(value.get<std::uint64_t>());
    if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() >= 0 &&
        value.get<std::int64_t>() <= maxTokenId)
        return int(value.get<std::int64_t>());
    throw TokenizerError("The tokenizer file is malformed: the token id " + value.dump() +
                         " is not an integer from 0 to " + std::to_string(maxTokenId));
}

const ByteMap& byteMap()
{
    // Built once, on the first call, and shared by every tokenizer.
    static const ByteMap map;
    return map;
}

} // namespace

struct Tokenizer::Impl {
    std::unordered_map<std::string, int> vocab;
    // The reverse of vocab, used by decode. If two strings claim one id, the later one in the file
    // wins.
    std::unordered_map<int, std::string> idToVocab;
    std::unordered_map<std::string, int> mergeRanks; // "left right" -> rank
    // Kept in file order; addedById maps an id to its index here.
    std::vector<AddedToken> added;
    std::unordered_map<int, std::size_t> addedById;
    bool nfc = false;
    // Owned by Impl and freed in the destructor.
    pcre2_code* regex = nullptr;
    // The largest id plus one across vocab and added tokens, not a count of entries.
    int size = 0;

    mutable std::mutex cacheMutex;
    // Maps piece text to its BPE ids. It is guarded by cacheMutex because const methods write to
    // it.
    mutable std::unordered_map<std::string, std::vector<int>> pieceCache;

    ~Impl()
    {
        if (regex)
            pcre2_code_free(regex);
    }

    void compile(const std::string& pattern)
    {
        int code = 0;
        PCRE2_SIZE offset = 0;
        // PCRE2_UTF reads the subject as UTF-8, and PCRE2_UCP makes classes such as \p and \s
        // Unicode-aware, which the split patterns depend on.
        regex = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_UCP, &code, &offset, nullptr);
        if (!regex) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(code, message, sizeof message);
            throw TokenizerError("The tokenizer's split pattern does not compile: " +
                                 std::string(reinterpret_cast<char*>(message)));
        }
    }

    std::string normalize(const std::string& text) const
    {
        if (!nfc)
            return text;
        // NFC leaves pure ASCII unchanged, so such text skips ICU entirely.
        bool ascii = true;
        for (unsigned char c : text)
            if (c >= 0x80) {
                ascii = false;
                break;
            }
        if (ascii)
            return text;
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
        // If ICU cannot provide or apply NFC, the text is passed on unnormalised instead of
        // failing the encode.
        if (U_FAILURE(status))
            return text;
        icu::UnicodeString normalized = normalizer->normalize(icu::UnicodeString::fromUTF8(text), status);
        if (U_FAILURE(status))
            return text;
        std::string out;
        normalized.toUTF8String(out);
        return out;
    }

    // Matches and the gaps between them, each a piece of its own ("Isolated").
    std::vector<std::string> split(const std::string& text) const
    {
        std::vector<std::string> pieces;
        pcre2_match_data* match = pcre2_match_data_create_from_pattern(regex, nullptr);
        PCRE2_SIZE start = 0, gapStart = 0;
        while (start < text.size()) {
            const int rc = pcre2_match(regex, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, match, nullptr);
            // A negative result means no further match; the rest of the text then becomes one
            // trailing gap.
            if (rc < 0)
                break;
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match);
            // Text between the previous match and this one is kept as a piece of its own, so the
            // pieces join back into the input.
            if (ov[0] > gapStart)
                pieces.push_back(text.substr(gapStart, ov[0] - gapStart));
            if (ov[1] > ov[0]) {
                pieces.push_back(text.substr(ov[0], ov[1] - ov[0]));
                start = gapStart = ov[1];
            } else {
                // An empty match: step over one character and let it join the next gap.
                start = ov[0] + utf8::sequenceLength(static_cast<unsigned char>(text[ov[0]]));
                gapStart = ov[0];
            }
        }
        if (gapStart < text.size())
            pieces.push_back(text.substr(gapStart));
        pcre2_match_data_free(match);
        return pieces;
    }

    std::vector<int> bpe(const std::string& piece) const
    {
        {
            // The lookup holds the lock, but the merging below runs without it. Two threads may
            // compute the same piece, and emplace then keeps the first result.
            std::lock_guard lock(cacheMutex);
            if (auto it = pieceCache.find(piece); it != pieceCache.end())
                return it->second;
        }
        std::vector<std::string> symbols;
        for (unsigned char byte : piece)
            symbols.push_back(byteMap().byteToChar[byte]);
        // Join byte characters that form one symbol only through merges.
        while (symbols.size() > 1) {
            // Each round merges the adjacent pair with the lowest rank, taking the leftmost on a
            // tie. With symbols a, b, c and ranks 'a b' = 5 and 'b c' = 2, the first round gives
            // a, bc.
            int bestRank = std::numeric_limits<int>::max();
            std::size_t bestAt = 0;
            for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
                // Merge keys are the two symbols joined by one space, the same form fromJson
                // stores.
                auto it = mergeRanks.find(symbols[i] + " " + symbols[i + 1]);
                if (it != mergeRanks.end() && it->second < bestRank) {
                    bestRank = it->second;
                    bestAt = i;
                }
            }
            if (bestRank == std::numeric_limits<int>::max())
                break;
            symbols[bestAt] += symbols[bestAt + 1];
            symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(bestAt) + 1);
        }
        std::vector<int> ids;
        // A final symbol missing from the vocabulary is dropped and yields no id.
        for (const std::string& symbol : symbols)
            if (auto it = vocab.find(symbol); it != vocab.end())
                ids.push_back(it->second);
        std::lock_guard lock(cacheMutex);
        // Once 100000 pieces are cached, new pieces are computed each time without being stored;
        // nothing is evicted.
        if (pieceCache.size() < 100000)
            pieceCache.emplace(piece, ids);
        return ids;
    }
};

Tokenizer::Tokenizer() : impl_(std::make_unique<Impl>()) {}
Tokenizer::~Tokenizer() = default;

std::shared_ptr<Tokenizer> Tokenizer::fromFile(const std::filesystem::path& path)
{
    // Read in binary so that the JSON text reaches fromJson byte for byte.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw TokenizerError("Cannot read the tokenizer file " + path.string());
    std::stringstream buffer;
    buffer << in.rdbuf();
    return fromJson(buffer.str());
}

std::shared_ptr<Tokenizer> Tokenizer::fromJson(const std::string& text)
{
    using nlohmann::json;
    json root;
    try {
        root = json::parse(text);
    } catch (const std::exception& error) {
        throw TokenizerError(std::string("The tokenizer file is not valid JSON: ") + error.what());
    }
    std::shared_ptr<Tokenizer> tokenizer(new Tokenizer());
    Impl& d = *tokenizer->impl_;
    try {
        const json& model = root.at("model");
        // A missing type counts as BPE; any other model type is refused.
        if (model.value("type", "BPE") != "BPE")
            throw TokenizerError("Unsupported tokenizer model: " + model.value("type", std::string()));
        for (auto& [token, id] : model.at("vocab").items()) {
            // Every vocabulary id passes through tokenId, so size stays within 2^24.
            const int tokenNumber = tokenId(id);
            d.vocab[token] = tokenNumber;
            d.idToVocab[tokenNumber] = token;
            d.size = std::max(d.size, tokenNumber + 1);
        }
        int rank = 0;
        // A merge's rank is its position in the list, and lower ranks merge first. Entries may be
        // 'left right' strings or two-element arrays. A repeated pair keeps its first rank because
        // emplace does not overwrite.
        for (const json& merge : model.at("merges")) {
            std::string key;
            if (merge.is_string())
                key = merge.get<std::string>();
            else
                key = merge.at(0).get<std::string>() + " " + merge.at(1).get<std::string>();
            d.mergeRanks.emplace(key, rank++);
        }
        if (root.contains("added_tokens"))
            for (const json& token : root["added_tokens"]) {
                // Added-token ids may lie beyond the vocabulary and still raise size.
                AddedToken added{tokenId(token.at("id")), token.at("content").get<std::string>(),
                                 token.value("special", false)};
                d.addedById[added.id] = d.added.size();
                d.size = std::max(d.size, added.id + 1);
                d.added.push_back(std::move(added));
            }

        // Only NFC is accepted, either alone or as every member of a Sequence; any other
        // normalizer makes the file unsupported.
        const json& normalizer = root.contains("normalizer") ? root["normalizer"] : json();
        if (!normalizer.is_null()) {
            auto check = [&](const json& n) {
                const std::string type = n.value("type", "");
                if (type == "NFC")
                    d.nfc = true;
                else
                    throw TokenizerError("Unsupported tokenizer normalizer: " + type);
            };
            if (normalizer.value("type", "") == "Sequence")
                for (const json& n : normalizer.at("normalizers"))
                    check(n);
            else
                check(normalizer);
        }

        std::string pattern;
        const json& pre = root.contains("pre_tokenizer") ? root["pre_tokenizer"] : json();
        std::vector<json> steps;
        if (pre.is_object() && pre.value("type", "") == "Sequence")
            for (const json& step : pre.at("pretokenizers"))
                steps.push_back(step);
        else if (pre.is_object())
            steps.push_back(pre);
        bool byteLevel = false;
        // At most one split pattern is allowed. It is either an Isolated, non-inverted Split
        // regex, or the GPT-2 pattern that a ByteLevel step brings when use_regex is on, which is
        // the default. A ByteLevel step is required in any case.
        for (const json& step : steps) {
            const std::string type = step.value("type", "");
            if (type == "Split") {
                if (!pattern.empty() || step.value("behavior", "") != "Isolated" || step.value("invert", false) ||
                    !step.at("pattern").contains("Regex"))
                    throw TokenizerError("Unsupported tokenizer split step");
                pattern = step["pattern"]["Regex"].get<std::string>();
            } else if (type == "ByteLevel") {
                if (step.value("add_prefix_space", false))
                    throw TokenizerError("Unsupported tokenizer option: add_prefix_space");
                if (step.value("use_regex", true)) {
                    if (!pattern.empty())
                        throw TokenizerError("Unsupported tokenizer: two split patterns");
                    pattern = gpt2Pattern;
                }
                byteLevel = true;
            } else {
                throw TokenizerError("Unsupported tokenizer pre-tokenizer: " + type);
            }
        }
        if (!byteLevel)
            throw TokenizerError("Unsupported tokenizer: not byte-level BPE");
        // With no pattern at all, '.+' is compiled, so the text is split only where that regex
        // fails to match.
        d.compile(pattern.empty() ? std::string(".+") : pattern);
    } catch (const TokenizerError&) {
        // A TokenizerError raised above passes through unchanged. Anything else, such as a missing
        // key from at() or a wrong JSON type, is rewrapped as a malformed-file error.
        throw;
    } catch (const std::exception& error) {
        throw TokenizerError(std::string("The tokenizer file is malformed: ") + error.what());
    }
    return tokenizer;
}

// The second parameter is unnamed and has no effect.
std::vector<int> Tokenizer::encode(const std::string& text, bool) const
{
    const Impl& d = *impl_;
    std::vector<int> ids;
    auto encodeSegment = [&](std::size_t from, std::size_t to) {
        if (from >= to)
            return;
        for (const std::string& piece : d.split(d.normalize(text.substr(from, to - from)))) {
            auto pieceIds = d.bpe(piece);
            ids.insert(ids.end(), pieceIds.begin(), pieceIds.end());
        }
    };
    std::size_t segmentStart = 0;
    // At each byte position the longest added token starting there wins: with '<a>' and '<a>b'
    // both added, '<a>b' is taken. Without a match the scan moves on by one byte.
    for (std::size_t i = 0; i < text.size();) {
        const AddedToken* best = nullptr;
        for (const AddedToken& token : d.added)
            if (!token.content.empty() && text.compare(i, token.content.size(), token.content) == 0 &&
                (!best || token.content.size() > best->content.size()))
                best = &token;
        if (!best) {
            ++i;
            continue;
        }
        // The text before the token is encoded on its own, so normalisation and splitting never
        // cross an added token.
        encodeSegment(segmentStart, i);
        ids.push_back(best->id);
        i += best->content.size();
        segmentStart = i;
    }
    encodeSegment(segmentStart, text.size());
    return ids;
}

std::string Tokenizer::decode(const std::vector<int>& ids, bool skipSpecialTokens) const
{
    const Impl& d = *impl_;
    std::string bytes;
    for (int id : ids) {
        std::string token;
        // Added tokens are looked up before the vocabulary, and ids known to neither are skipped.
        if (auto it = d.addedById.find(id); it != d.addedById.end()) {
            const AddedToken& added = d.added[it->second];
            if (added.special && skipSpecialTokens)
                continue;
            token = added.content;
        } else if (auto v = d.idToVocab.find(id); v != d.idToVocab.end()) {
            token = v->second;
        } else {
            continue; // rows past the tokenizer's ids decode to nothing
        }
        std::string mapped;
        bool allMapped = true;
        // Each character of the token maps back to one byte. If any character is outside the byte
        // map, the token's text is used as it stands.
        for (std::uint32_t cp : utf8::codePoints(token)) {
            auto b = byteMap().charToByte.find(cp);
            if (b == byteMap().charToByte.end()) {
                allMapped = false;
                break;
            }
            mapped.push_back(static_cast<char>(b->second));
        }
        bytes += allMapped ? mapped : token;
    }
    // A token can end inside a multi-byte character, so the joined bytes go through utf8::repair
    // before they are returned.
    return utf8::repair(bytes);
}

std::optional<int> Tokenizer::tokenToId(const std::string& token) const
{
    // Added tokens take precedence over a vocabulary entry with the same text, and the first match
    // in file order is returned.
    for (const AddedToken& added : impl_->added)
        if (added.content == token)
            return added.id;
    if (auto it = impl_->vocab.find(token); it != impl_->vocab.end())
        return it->second;
    return std::nullopt;
}

std::optional<std::string> Tokenizer::idToToken(int id) const
{
    if (auto it = impl_->addedById.find(id); it != impl_->addedById.end())
        return impl_->added[it->second].content;
    if (auto it = impl_->idToVocab.find(id); it != impl_->idToVocab.end())
        return it->second;
    return std::nullopt;
}

bool Tokenizer::isSpecial(int id) const
{
    auto it = impl_->addedById.find(id);
    // Only added tokens can be special, so vocabulary ids always give false.
    return it != impl_->addedById.end() && impl_->added[it->second].special;
}

// For example, vocabulary ids 0 to 9 plus an added token with id 20 give 21.
int Tokenizer::vocabularySize() const { return impl_->size; }

} // namespace korvel::text
