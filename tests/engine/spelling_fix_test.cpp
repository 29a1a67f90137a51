/*
 * Tests the spelling-fix helpers. `parse` turns a spoken request into a target, a replacement and
 * whether the replacement was spelled out, and `letters` builds a word from spoken letter names.
 * `apply` replaces the word in a text closest to the target, `removal` and `remove` handle delete
 * requests, and `normalize` folds a word for comparison. The small `show` and `applied` helpers
 * print results as one string, so each table row compares a single line.
 */
#include "engine/spelling_fix.h"

#include <gtest/gtest.h>

#include <optional>

namespace korvel {
namespace {

using SpellingFix::Request;

// Flattens an optional request into "target -> replacement", with " (spelled)" when the letters
// were spoken.
std::string show(const std::optional<Request>& r) {
    if (!r)
        return "none";
    return r->target.toStdString() + " -> " + r->replacement.toStdString() +
           (r->spelledOut ? " (spelled)" : "");
}

TEST(SpellingFix, Parse) {
    struct Row {
        const char* request;
        const char* expected;
    };
    // The request forms accepted, with the target limited to one or two words and a single-word
    // replacement. Letter names, spaced or hyphenated spellings with an optional "capital", are
    // turned into a word with `letters`. Quotes, commas and final stops are stripped. A missing
    // part gives no request.
    for (const Row& row : {
             Row{"change the word colour to c o l o r", "colour -> color (spelled)"},
             Row{"Jon should be John", "Jon -> John"},
             Row{"replace foo with new bar", "none"},
             Row{"fix the spelling of colour to color", "colour -> color"},
             Row{"change the big dog to cat", "none"},
             Row{"change New York to NYC", "New York -> NYC"},
             Row{"spell Jon like capital j o h n", "Jon -> John (spelled)"},
             Row{"Tamsa is spelled t-a-m-s-a.", "Tamsa -> tamsa (spelled)"},
             Row{"Tamsa should be spelled tee a em es a", "Tamsa -> tamsa (spelled)"},
             Row{"Change, colour to color.", "colour -> color"},
             Row{"replace the word \u201Ccolour\u201D with color", "colour -> color"},
             Row{"correct teh to the", "teh -> the"},
             // 'this', 'that', 'it', 'everything' and 'all' name the text, not a word: such a
             // phrase is an edit instruction, unless the request says "the word".
             Row{"spell it as see oh el oh are", "none"},
             Row{"This should be shorter", "none"},
             Row{"It should be formal.", "none"},
             Row{"This is spelled wrong", "none"},
             Row{"change everything to French", "none"},
             Row{"replace all with none", "none"},
             Row{"change the word it to is", "it -> is"},
             Row{"fix the spelling of this to thus", "this -> thus"},
             Row{"This word should be shorter", "This word -> shorter"},
             Row{"replace with foo", "none"},
             Row{"change colour to", "none"},
             Row{"change colour to a", "colour -> a"},
             Row{"hello there", "none"},
             Row{"", "none"},
         }) {
        EXPECT_EQ(show(SpellingFix::parse(QString::fromUtf8(row.request))), row.expected)
            << row.request;
    }
}

// Spoken names such as "see" or "el" and single letters are joined. "capital", "cap" or "upper"
// capitalise the next letter, and "double" repeats it. A trailing "capital" is ignored, but a
// trailing "double" fails. A result under two letters, or any unknown word, gives none.
TEST(SpellingFix, Letters) {
    struct Row {
        QStringList words;
        const char* expected;
    };
    for (const Row& row : {
             Row{{"see", "oh", "el", "oh", "are"}, "color"},
             Row{{"capital", "j", "o", "n"}, "Jon"},
             Row{{"a"}, "none"},
             Row{{"capital", "double", "a"}, "Aa"},
             Row{{"b", "double"}, "none"},
             Row{{"c-o-l-o-r"}, "color"},
             Row{{"c", "o", "l", "o", "r", "capital"}, "color"},
             Row{{"cap", "upper", "j", "o"}, "Jo"},
             Row{{"x", "yz"}, "none"},
             Row{{"1", "2"}, "none"},
             Row{{"-", "--"}, "none"},
         }) {
        EXPECT_EQ(SpellingFix::letters(row.words).value_or("none").toStdString(), row.expected)
            << row.words.join(' ').toStdString();
    }
}

// Prints the new text, then the word that was replaced and what replaced it, or "none" when
// nothing was close enough.
std::string applied(const Request& request, const char* text) {
    const auto result = SpellingFix::apply(request, QString::fromUtf8(text));
    if (!result)
        return "none";
    return result->text.toStdString() + " | " + result->old.toStdString() + " -> " +
           result->replacement.toStdString();
}

TEST(SpellingFix, Apply) {
    // A spelled lowercase replacement takes the capital of the word it replaces ("Colour" becomes
    // "Color"). A replacement spelled with its own capitals, or one that wasn't spelled, is
    // written as given.
    EXPECT_EQ(applied({"colour", "color", true}, "The Colour red"), "The Color red | Colour -> Color");
    EXPECT_EQ(applied({"jon", "john", false}, "Jon is here"), "john is here | Jon -> john");
    EXPECT_EQ(applied({"jon", "JOhn", true}, "Jon is here"), "JOhn is here | Jon -> JOhn");
    // Of equally close words the later one is replaced.
    EXPECT_EQ(applied({"rat", "dog", false}, "cat, bat"), "cat, dog | bat -> dog");
    // Four characters allow two edits but not three.
    EXPECT_EQ(applied({"abcd", "x", false}, "abxy"), "x | abxy -> x");
    EXPECT_EQ(applied({"abcd", "x", false}, "axyz"), "none");
    // "colour" to "cxlxxr" is three substitutions, which the six-letter target still allows. A
    // one-letter target allows one edit, so "a" matches "b".
    EXPECT_EQ(applied({"colour", "x", false}, "cxlxxr"), "x | cxlxxr -> x");
    EXPECT_EQ(applied({"a", "x", false}, "b"), "x | b -> x");
    EXPECT_EQ(applied({"colour", "x", false}, ""), "none");
    // A target with no letters matches nothing.
    EXPECT_EQ(applied({"...", "x", false}, "colour"), "none");
    // Digits separate words.
    EXPECT_EQ(applied({"def", "x", false}, "abc123def"), "abc123x | def -> x");
}

TEST(SpellingFix, TwoWordTargetMatchesTwoConsecutiveWords) {
    // The pair "New York" is matched as two consecutive words, and the lone "York" after it is
    // left alone.
    EXPECT_EQ(applied({"New York", "NYC", false}, "I love New York and York"),
              "I love NYC and York | New York -> NYC");
    // The pair may span extra spaces and be misspelled; the trailing full stop stays.
    EXPECT_EQ(applied({"new york", "NYC", false}, "See New  Yorke."), "See NYC. | New  Yorke -> NYC");
    // The joined word is found; a pair never spans a line break (only the closer single word
    // is left to match there).
    EXPECT_EQ(applied({"New York", "NYC", false}, "Newyork"), "NYC | Newyork -> NYC");
    EXPECT_EQ(applied({"New York", "NYC", false}, "New\nYork"), "New\nNYC | York -> NYC");
    // A split compound is compared with single words as well: the joined word is found, and
    // its neighbour is left alone.
    EXPECT_EQ(applied({"web site", "website", false}, "Visit our website today"),
              "Visit our website today | website -> website");
    EXPECT_EQ(applied({"web site", "website", false}, "Visit our web site today"),
              "Visit our website today | web site -> website");
    EXPECT_EQ(applied({"note book", "notebook", false}, "My notebok is here"),
              "My notebook is here | notebok -> notebook");
    const auto parsed = SpellingFix::parse("change New York to NYC");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(applied(*parsed, "Moving to New York soon"), "Moving to NYC soon | New York -> NYC");
}

TEST(SpellingFix, Removal) {
    struct Row {
        const char* request;
        const char* expected;
    };
    // Only "delete" or "remove" with a single word, with or without "the word", is a removal. The
    // word is lowercased and its punctuation and quotes are dropped. "that", "it" or a missing
    // word give none, and so does an unknown verb such as "scratch".
    for (const Row& row : {Row{"delete foo.", "foo"}, Row{"remove the word foo", "foo"},
                           Row{"Delete Foo!", "foo"}, Row{"delete that", "none"},
                           Row{"erase it all", "none"}, Row{"delete foo bar", "none"},
                           Row{"remove the word", "none"}, Row{"scratch foo", "none"},
                           Row{"delete \u201Cfoo,\u201D", "foo"}, Row{"", "none"}}) {
        EXPECT_EQ(SpellingFix::removal(QString::fromUtf8(row.request)).value_or("none").toStdString(),
                  row.expected)
            << row.request;
    }
}

TEST(SpellingFix, Remove) {
    auto removed = [](const char* word, const char* text) {
        const auto r = SpellingFix::remove(word, text);
        return r ? r->text.toStdString() + " | " + r->removed.toStdString() : std::string("none");
    };
    // The closest word is removed with one neighbouring space, matched without case. A fuzzy match
    // removes "hat" for "bat", and a comma before the word stays.
    EXPECT_EQ(removed("foo", "Foo bar baz"), "bar baz | Foo");
    EXPECT_EQ(removed("bar", "foo bar baz"), "foo baz | bar");
    EXPECT_EQ(removed("foo", "foo"), " | foo");
    EXPECT_EQ(removed("bar", "foo,bar"), "foo, | bar");
    EXPECT_EQ(removed("bat", "cat hat"), "cat | hat");
    EXPECT_EQ(removed("zebra", "foo bar"), "none");
    // Either apostrophe belongs to its word.
    EXPECT_EQ(removed("don't", "I don\u2019t know"), "I know | don\u2019t");
    EXPECT_EQ(removed("don\u2019t", "I don't know"), "I know | don't");
}

TEST(SpellingFix, Normalize) {
    // Lowercases and drops everything but letters and digits, keeping accented letters.
    EXPECT_EQ(SpellingFix::normalize("Don't-Stop 42!"), "dontstop42");
    EXPECT_EQ(SpellingFix::normalize(QString::fromUtf8("Caf\xC3\xA9")), QString::fromUtf8("caf\xC3\xA9"));
}

} // namespace
} // namespace korvel
