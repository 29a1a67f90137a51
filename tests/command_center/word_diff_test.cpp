/*
 * Tests diffWords, which returns the words of `other`, each flagged as changed when it is left out
 * of the longest common sequence of words shared with `base`. The cases show that words split only
 * on spaces and that matching ignores case, leading and trailing punctuation, and Unicode
 * composition. Inner punctuation still counts, and words deleted from base leave no mark.
 */
#include "command_center/word_diff.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

// The words of `other` with the changed ones in brackets.
QString marked(const QList<DiffItem>& items)
{
    // Joining with single spaces drops the runs of spaces in `other`, so "a  b" renders as "a b"
    // even though the items hold each word as written.
    QStringList words;
    for (const DiffItem& item : items)
        words << (item.changed ? "[" + item.word + "]" : item.word);
    return words.join(' ');
}

TEST(DiffWords, MarksTheWordsOutsideTheLongestCommonSequence)
{
    struct Case {
        const char* name;
        QString base, other, expected;
    };
    // Worked tie: for base "x y x" and other "y x y", two words can match, and the alignment kept
    // is "y x", so the third word "y" is the one marked.
    const Case cases[] = {
        {"empty other", "a b c", "", ""},
        {"empty base", "", "one two", "[one] [two]"},
        {"both empty", "", "   ", ""},
        {"equal", "the cat sat", "the cat sat", "the cat sat"},
        {"case and end punctuation", "Hello, world. \"Quoted\" (aside)", "hello World quoted, aside.",
         "hello World quoted, aside."},
        {"inner punctuation counts", "don't re-use", "dont reuse", "[dont] [reuse]"},
        {"one word inserted", "send it now", "send it right now", "send it [right] now"},
        {"one word replaced", "I scream for ice", "I shout for ice", "I [shout] for ice"},
        {"a deleted word leaves no mark", "a big red ball", "a red ball", "a red ball"},
        {"runs of spaces", "  a   b  ", "a  b", "a b"},
        {"a line break stays in its word", "one two three", "one two\nthree", "one [two\nthree]"},
        {"only spaces separate", "a\tb", "a b", "[a] [b]"},
        {"punctuation-only words are equal", "well ... yes", "well — yes", "well — yes"},
        // Equally long alignments: the base word is passed over first, so the later word of
        // `other` is the one kept.
        {"tie skips the base word", "a b", "b a", "b [a]"},
        {"tie with a repeat", "x y x", "y x y", "y x [y]"},
        {"composed and decomposed", QString::fromUtf8("caf\u00e9 ol\u00e9"), QString::fromUtf8("cafe\u0301 OLE\u0301"),
         QString::fromUtf8("cafe\u0301 OLE\u0301")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(marked(diffWords(c.base, c.other)).toStdString(), c.expected.toStdString());
    }
}

TEST(DiffWords, KeepsEveryWordOfOtherAsWritten)
{
    // The items keep `other`'s case and punctuation ("QUICK," and "fox!"). Only "brown" is
    // flagged, having no counterpart in base.
    const QList<DiffItem> items = diffWords("the quick fox", "The QUICK, brown fox!");
    const QList<DiffItem> expected = {{"The", false}, {"QUICK,", false}, {"brown", true}, {"fox!", false}};
    EXPECT_EQ(items, expected);
}

} // namespace
} // namespace korvel
