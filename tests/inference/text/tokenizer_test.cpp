#include "inference/text/tokenizer.h"
#include "tests/support/tiny_text_model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace korvel;
using namespace korvel::text;

namespace {

const std::vector<std::string> samples = {
    "",
    "hello world",
    "  two  spaces   ",
    "line\n\nbreak\r\n end",
    "12345 and 3.14",
    "I'm sure you'LL see, DON'T",
    "caf\xC3\xA9",               // NFC
    "cafe\xCC\x81",              // the same word in NFD
    "emoji \xF0\x9F\x98\x80!",   // four-byte UTF-8
    "a<|im_end|>b",
    "<think>x</think> done",
    "<|im_start|>user\nhello there<|im_end|>\n<|im_start|>assistant\n",
    "<dictation>um so the the cleanup</dictation>",
    "tabs\tand\u00A0no-break spaces",
};

std::vector<std::vector<int>> oracle(const std::filesystem::path& model)
{
    const std::string out = korvel::testing::runTool("ref_qwen3.py", {"encode", QString::fromStdString(model.string())},
                                             QByteArray::fromStdString(nlohmann::json(samples).dump()));
    return nlohmann::json::parse(out).get<std::vector<std::vector<int>>>();
}

} // namespace

// Both merge spellings ("a b" strings and [a, b] pairs) give the oracle's ids, and decoding
// gives the text back (NFD text comes back composed).
TEST(TokenizerTest, MatchesTheReferenceBpeAndRoundTrips)
{
    for (const QStringList& options : {QStringList{}, QStringList{"--merges", "pairs"}}) {
        const auto model = korvel::testing::tinyTextModel(options);
        auto tokenizer = Tokenizer::fromFile(model / "tokenizer.json");
        const auto expected = oracle(model);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            SCOPED_TRACE(samples[i]);
            const std::vector<int> ids = tokenizer->encode(samples[i]);
            EXPECT_EQ(ids, expected[i]);
            const std::string back = i == 7 ? std::string("caf\xC3\xA9") : samples[i];
            EXPECT_EQ(tokenizer->decode(ids), back);
        }
    }
}

TEST(TokenizerTest, SpecialTokensAndBrokenBytes)
{
    auto tokenizer = Tokenizer::fromFile(korvel::testing::tinyTextModel() / "tokenizer.json");
    const int imEnd = *tokenizer->tokenToId("<|im_end|>");
    const int thinkEnd = *tokenizer->tokenToId("</think>");
    EXPECT_TRUE(tokenizer->isSpecial(imEnd));
    EXPECT_FALSE(tokenizer->isSpecial(thinkEnd));
    EXPECT_EQ(tokenizer->idToToken(imEnd), "<|im_end|>");

    const auto ids = tokenizer->encode("a<|im_end|>b</think>c");
    EXPECT_EQ(tokenizer->decode(ids, true), "ab</think>c"); // non-special tokens survive skipping
    EXPECT_EQ(tokenizer->decode(ids, false), "a<|im_end|>b</think>c");

    // Ids past the vocabulary decode to nothing; half a character becomes U+FFFD.
    const auto u = tokenizer->encode("\xC3\xBC");
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(tokenizer->decode({u[1]}), "\xEF\xBF\xBD");
    EXPECT_EQ(tokenizer->decode({u[0], 999999, u[1]}), "\xC3\xBC");
    // Byte tokens follow the table order, not byte values: "!" (0x21) is id 0.
    EXPECT_EQ(tokenizer->tokenToId("!"), 0);
}

// Ids are JSON integers from 0 to a bound far above any vocabulary: at INT_MAX the vocabulary
// size (the largest id plus one) would overflow, and a float would be converted undefinedly.
TEST(TokenizerTest, TokenIdsMustBeIntegersInRange)
{
    for (const char* id : {"2147483647", "16777216", "1.5", "1e300", "-1", "\"7\"", "null"}) {
        SCOPED_TRACE(id);
        for (const std::string& json :
             {std::string(R"({"model":{"type":"BPE","vocab":{"a":)") + id + R"(},"merges":[]},"pre_tokenizer":{"type":"ByteLevel"}})",
              std::string(R"({"model":{"type":"BPE","vocab":{"a":0},"merges":[]},"pre_tokenizer":{"type":"ByteLevel"},
                 "added_tokens":[{"id":)") + id + R"(,"content":"<x>"}]})"}) {
            try {
                Tokenizer::fromJson(json);
                ADD_FAILURE() << "expected a tokenizer error";
            } catch (const TokenizerError& error) {
                EXPECT_NE(std::string(error.what()).find("is not an integer from 0 to 16777215"), std::string::npos)
                    << error.what();
            }
        }
    }
    const auto largest = Tokenizer::fromJson(R"({"model":{"type":"BPE","vocab":{"a":16777215},"merges":[]},
        "pre_tokenizer":{"type":"ByteLevel"}})");
    EXPECT_EQ(largest->vocabularySize(), 16777216);
    EXPECT_EQ(largest->encode("a"), std::vector<int>{16777215});
}

TEST(TokenizerTest, RejectsWhatItCannotRun)
{
    EXPECT_THROW(Tokenizer::fromJson("{not json"), TokenizerError);
    EXPECT_THROW(Tokenizer::fromJson(R"({"model":{"type":"Unigram","vocab":[]}})"), TokenizerError);
    EXPECT_THROW(Tokenizer::fromJson(R"({"model":{"type":"BPE","vocab":{},"merges":[]},
        "pre_tokenizer":{"type":"Whitespace"}})"), TokenizerError);
}
