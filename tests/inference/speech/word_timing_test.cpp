/*
 * Checks how timed token text becomes words. A piece starting with a space opens a word, and a
 * continuation is appended and extends the word's end. A punctuation mark is appended without
 * moving the end, and empty control pieces are dropped. It also checks which strings count as
 * marks when they are taken from a vocabulary or from all of Unicode, and how pieces turn into
 * text and are joined.
 */
#include "inference/speech/word_timing.h"

#include <gtest/gtest.h>

namespace korvel::speech {
namespace {

// Tokens written as "text@start-end" in frames; one frame is 0.08 s.
std::vector<TokenSpan> tokens(std::initializer_list<std::tuple<const char*, int, int>> list)
{
    // Frame numbers become seconds at 0.08 s per frame, so {" cat", 0, 3} spans 0.0 to 0.24 s;
    // words below uses the same product, so the expected times are computed the same way as the
    // inputs.
    std::vector<TokenSpan> out;
    for (const auto& [text, start, end] : list)
        out.push_back({text, start * 0.08, end * 0.08});
    return out;
}

std::vector<WordSpan> words(std::initializer_list<std::tuple<const char*, int, int>> list)
{
    std::vector<WordSpan> out;
    for (const auto& [text, start, end] : list)
        out.push_back({text, start * 0.08, end * 0.08});
    return out;
}

// The marks taken from this vocabulary: "." and "," stand alone, "'s" gives "'" but not "'s", "▁–"
// only ever starts a word, and "!" is absent. The PunctuationMarks test below checks each of
// these.
const std::vector<std::string> vocabulary = {"<unk>", "▁the", "▁cat", "s", ".", ",", "'s", "▁–", "¿", "?", "▁mat"};

TEST(WordTimings, FromTokens)
{
    const auto marks = PunctuationMarks::fromVocabulary(vocabulary);
    struct Case {
        const char* name;
        std::vector<TokenSpan> in;
        std::vector<WordSpan> out;
    };
    // In "punctuation joins the previous word", "," at frames 7 to 9 gives "cat," still ending at
    // frame 3: the mark's own times are dropped unless it opens a word, as "¿" does.
    const Case cases[] = {
        {"no tokens", {}, {}},
        {"continuations join the word and extend it", tokens({{" cat", 0, 3}, {"s", 3, 5}, {" the", 6, 7}}),
         words({{"cats", 0, 5}, {"the", 6, 7}})},
        {"punctuation joins the previous word at zero length",
         tokens({{" cat", 0, 3}, {",", 7, 9}, {" mat", 9, 10}, {".", 12, 13}}),
         words({{"cat,", 0, 3}, {"mat.", 9, 10}})},
        {"punctuation after punctuation stays at the first one's end",
         tokens({{" cat", 2, 4}, {".", 6, 7}, {".", 8, 9}}), words({{"cat..", 2, 4}})},
        {"punctuation first starts a word with its own times", tokens({{"¿", 1, 2}, {" the", 2, 3}}),
         words({{"¿", 1, 2}, {"the", 2, 3}})},
        {"a contraction is a continuation, not punctuation", tokens({{" cat", 0, 2}, {"'s", 2, 4}}),
         words({{"cat's", 0, 4}})},
        {"duration zero tokens share a frame", tokens({{" the", 5, 5}, {" cat", 5, 5}, {"s", 5, 6}}),
         words({{"the", 5, 5}, {"cats", 5, 6}})},
        {"a mark seen only as a word start is a word", tokens({{" cat", 0, 2}, {" –", 3, 4}, {" mat", 4, 5}}),
         words({{"cat", 0, 2}, {"–", 3, 4}, {"mat", 4, 5}})},
        {"control pieces are left out", tokens({{"", 0, 1}, {" cat", 1, 2}, {"", 2, 3}, {".", 3, 4}}),
         words({{"cat.", 1, 2}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = buildWords(c.in, marks);
        ASSERT_EQ(got.size(), c.out.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].word, c.out[i].word);
            // Times are compared within a few units in the last place, since both sides are
            // products of the same frame numbers and 0.08.
            EXPECT_DOUBLE_EQ(got[i].start, c.out[i].start);
            EXPECT_DOUBLE_EQ(got[i].end, c.out[i].end);
        }
    }
}

TEST(WordTimings, PunctuationMarks)
{
    const auto marks = PunctuationMarks::fromVocabulary(vocabulary);
    EXPECT_TRUE(marks.isPunctuationToken("."));
    EXPECT_TRUE(marks.isPunctuationToken(" ?"));
    EXPECT_TRUE(marks.isPunctuationToken("¿"));
    EXPECT_TRUE(marks.isPunctuationToken("'")); // from "'s"
    EXPECT_FALSE(marks.isPunctuationToken("'s"));
    EXPECT_FALSE(marks.isPunctuationToken("–")); // only in "▁–"
    EXPECT_FALSE(marks.isPunctuationToken("!"));  // not in this vocabulary
    EXPECT_FALSE(marks.isPunctuationToken(""));
    // The full Unicode set also covers marks the vocabulary lacks. It excludes symbols such as
    // "$", and a byte sequence that is not valid UTF-8 matches nothing.
    const auto all = PunctuationMarks::unicode();
    EXPECT_TRUE(all.isPunctuationToken("–"));
    EXPECT_TRUE(all.isPunctuationToken("!"));
    EXPECT_TRUE(all.isPunctuationToken("。"));
    EXPECT_FALSE(all.isPunctuationToken("$")); // a symbol, not punctuation
    EXPECT_FALSE(all.isPunctuationToken("a"));
    EXPECT_FALSE(all.isPunctuationToken("\xff")); // broken UTF-8 is no mark
}

TEST(WordTimings, PieceText)
{
    // The "▁" word-start marker becomes a leading space, and angle-bracketed control pieces become
    // empty text.
    EXPECT_EQ(pieceText("▁the"), " the");
    EXPECT_EQ(pieceText("s"), "s");
    EXPECT_EQ(pieceText("<unk>"), "");
    EXPECT_EQ(pieceText("<|pnc|>"), "");
    EXPECT_EQ(pieceText("▁über"), " über");
    // The first word's leading space is dropped, so a list of only empty or space pieces joins to
    // an empty string.
    EXPECT_EQ(joinPieces({" the", " cat", "s", "."}), "the cats.");
    EXPECT_EQ(joinPieces({}), "");
    EXPECT_EQ(joinPieces({"", " "}), "");
}

} // namespace
} // namespace korvel::speech
