#pragma once

// Tokens to text and to word timings. A token lasts from its start frame to start + duration.
// A punctuation token (its whole text one of the vocabulary's punctuation marks) takes zero
// length at the previous token's end and joins the previous word; a token whose piece starts
// with the word marker begins a new word; every other token continues the current word.

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::speech {

// The text a vocabulary piece contributes: the word marker U+2581 becomes a space; control
// pieces such as "<unk>" or "<|pnc|>" contribute nothing.
std::string pieceText(const std::string& piece);

// The pieces' texts concatenated, without the leading space.
std::string joinPieces(const std::vector<std::string>& texts);

bool isPunctuation(char32_t c); // Unicode general category P*

// The characters that count as punctuation marks.
class PunctuationMarks {
public:
    // Every P* character of the pieces that are not word starts ("\u2581..."), control pieces
    // ("<...>", "[...]") or "##" continuations: a mark that only ever appears after the word
    // marker (a spoken dash) stays a word of its own.
    static PunctuationMarks fromVocabulary(const std::vector<std::string>& vocabulary);
    // Every P* character, for tokens of no known vocabulary.
    static PunctuationMarks unicode();

    bool contains(char32_t c) const { return all_ ? isPunctuation(c) : marks_.count(c) > 0; }
    // True when the text, without surrounding spaces, is exactly one mark.
    bool isPunctuationToken(std::string_view text) const;

private:
    bool all_ = false;
    std::set<char32_t> marks_;
};

struct TokenSpan {
    std::string text; // as pieceText() gives it
    double start = 0, end = 0;
};

struct WordSpan {
    std::string word;
    double start = 0, end = 0;
    bool operator==(const WordSpan&) const = default;
};

// Tokens with an empty text (control pieces) are left out. No tokens give no words.
std::vector<WordSpan> buildWords(const std::vector<TokenSpan>& tokens, const PunctuationMarks& marks);

} // namespace korvel::speech
