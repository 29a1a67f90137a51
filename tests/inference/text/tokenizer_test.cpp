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

TEST(TokenizerTest, RejectsWhatItCannotRun)
{
    EXPECT_THROW(Tokenizer::fromJson("{not json"), TokenizerError);
    EXPECT_THROW(Tokenizer::fromJson(R"({"model":{"type":"Unigram","vocab":[]}})"), TokenizerError);
    EXPECT_THROW(Tokenizer::fromJson(R"({"model":{"type":"BPE","vocab":{},"merges":[]},
        "pre_tokenizer":{"type":"Whitespace"}})"), TokenizerError);
}
