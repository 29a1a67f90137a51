#include "engine/number_formatting.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

struct Case {
    const char* input;
    const char* expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class NumberFormattingTable : public ::testing::TestWithParam<Case> {};

TEST_P(NumberFormattingTable, Formats) {
    const Case& c = GetParam();
    EXPECT_EQ(NumberFormatting::apply(QString::fromUtf8(c.input)).toStdString(), c.expected);
}

// Texts without numbers, and the words that never form a run on their own.
INSTANTIATE_TEST_SUITE_P(Unchanged, NumberFormattingTable, ::testing::Values(
    Case{"", ""}, Case{"  \n ", "  \n "}, Case{"hello  world\n", "hello  world\n"},
    Case{"one", "one"}, Case{"oh", "oh"}, Case{"and", "and"}, Case{"point", "point"},
    Case{"the one I want", "the one I want"}, Case{"forty-two-year-old", "forty-two-year-old"},
    Case{"'twenty", "'twenty"}));

INSTANTIATE_TEST_SUITE_P(Cardinals, NumberFormattingTable, ::testing::Values(
    Case{"twenty five", "25"}, Case{"twenty-five", "25"}, Case{"Twenty Five", "25"},
    Case{"I have two cats", "I have 2 cats"}, Case{"a million", "a 1000000"},
    Case{"one hundred and five", "105"}, Case{"two thousand and one", "2001"},
    Case{"two thousand twenty four", "2024"}, Case{"twenty five hundred", "2500"},
    Case{"hundred", "100"}, Case{"and five", "and 5"},
    // "and" joins only after a scale word and before a unit or tens word.
    Case{"five and six", "5 and 6"}, Case{"hundred and", "100 and"},
    // A trailing hyphen does not end a run; other punctuation does.
    Case{"twenty- five", "25"}, Case{"five, six, seven", "5, 6, 7"}));

// Two-word runs sum; three or more single digits are a digit string; times come first.
INSTANTIATE_TEST_SUITE_P(RenderRules, NumberFormattingTable, ::testing::Values(
    Case{"three five", "8"}, Case{"one two", "3"}, Case{"five six seven", "567"},
    Case{"nine one one", "911"}, Case{"three oh five", "3:05"}, Case{"four oh four", "4:04"},
    Case{"seven eleven", "7:11"}, Case{"ten fifteen", "10:15"}, Case{"twelve twenty", "12:20"},
    Case{"three thirty five", "3:35"}, Case{"three sixty", "63"}, Case{"thirteen fifteen", "1315"},
    Case{"nineteen eighty four", "1984"}, Case{"twenty twenty", "2020"},
    Case{"nineteen oh five", "1905"}, Case{"twenty twenty one", "2021"},
    Case{"fifteen fifteen fifteen", "45"}, Case{"three point one four", "3.14"},
    Case{"zero point five", "0.5"}, Case{"one point five", "1.5"},
    Case{"three point", "3 point"}, Case{"point five", "point 5"}));

// A decimal keeps the value said: a scale word after it multiplies it, and a tens word in its
// fraction gives both digits. What follows the scale word is a number of its own.
INSTANTIATE_TEST_SUITE_P(DecimalsWithScales, NumberFormattingTable, ::testing::Values(
    Case{"two point five million people", "2500000 people"},
    Case{"one point twenty five million dollars", "$1250000"},
    Case{"two point twenty", "2.20"}, Case{"one point twenty five", "1.25"},
    Case{"zero point five thousand", "500"}, Case{"two point five hundred", "250"},
    Case{"one point two three four five million", "1234500"},
    Case{"three point one four one five nine two six hundred", "314.15926"},
    Case{"one point five billion.", "1500000000."},
    Case{"two point five million three", "2500000 3"},
    Case{"one point five thousand and two", "1500 and 2"},
    Case{"zero point five percent", "0.5%"}));

// "oh" joins only after a value and before a digit from 1 to 9.
INSTANTIATE_TEST_SUITE_P(Oh, NumberFormattingTable, ::testing::Values(
    Case{"oh five", "oh 5"}, Case{"five five oh one", "10 oh one"},
    Case{"three oh oh", "3 oh oh"}, Case{"twenty oh five", "2005"}));

INSTANTIATE_TEST_SUITE_P(LoneOne, NumberFormattingTable, ::testing::Values(
    Case{"page one", "page 1"}, Case{"Chapter one.", "Chapter 1."},
    Case{"one percent", "1%"}, Case{"one hour", "1 hour"}, Case{"one 5", "1 5"},
    Case{"one seconds", "one seconds"}, Case{"one, please", "one, please"}));

INSTANTIATE_TEST_SUITE_P(AffixesAndPunctuation, NumberFormattingTable, ::testing::Values(
    Case{"fifty percent,", "50%,"}, Case{"twenty percent", "20%"}, Case{"five bucks", "$5"},
    Case{"one dollar", "$1"}, Case{"twenty dollars.", "$20."},
    Case{"twenty, dollars", "20, dollars"}, Case{"(twenty five).", "(25)."},
    Case{"(twenty", "(20"}, Case{"\"twelve\"", "\"12\""}));

// Separators around runs stay; a line or paragraph break ends a run, and so the text after a
// break never starts with a space.
INSTANTIATE_TEST_SUITE_P(Spacing, NumberFormattingTable, ::testing::Values(
    Case{"  two  cats ", "  2  cats "}, Case{"twenty\nfive cats", "20\n5 cats"},
    Case{"cats\ntwo\n", "cats\n2\n"}, Case{"One\nTwo\nThree", "One\n2\n3"},
    Case{"Chapter one\n\nTwo people came", "Chapter 1\n\n2 people came"},
    Case{"twenty\ndollars", "20\ndollars"}, Case{"three point\nfive", "3 point\n5"},
    Case{"one hundred and\nfive", "100 and\n5"}, Case{"three oh\nfive", "3 oh\n5"}));

// Sums beyond 64 bits leave the whole run as it was said.
INSTANTIATE_TEST_SUITE_P(Overflow, NumberFormattingTable, ::testing::Values(
    Case{"hundred hundred hundred hundred hundred hundred hundred hundred hundred",
         "1000000000000000000"},
    Case{"hundred hundred hundred hundred hundred hundred hundred hundred hundred hundred",
         "hundred hundred hundred hundred hundred hundred hundred hundred hundred hundred"},
    Case{"about hundred hundred hundred hundred hundred billion cats",
         "about hundred hundred hundred hundred hundred billion cats"}));

} // namespace
} // namespace korvel
