// The text edits, casing rules, tab positions and command-mode actions that the renderer and its
// callers use. Positions count user-perceived characters.
#include "commands/voice_commands.h"
#include "tests/support/voice_commands_fixture.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

namespace VC = VoiceCommands;
using testing::renderSummary;
using testing::displayTokens;

// Splits at spaces and drops empty parts, so "" gives an empty list and doubled spaces give no
// empty words; the empty-words cases rely on this.
QStringList list(const char* words) { return QString::fromUtf8(words).split(' ', Qt::SkipEmptyParts); }
// Converts to std::string so EXPECT_EQ can compare against UTF-8 literals and print both sides
// when a case fails.
std::string str(const QString& s) { return s.toStdString(); }

// Each test gets a fresh VoiceCommandsFixture, so apps set and calls recorded in one test never
// carry into the next.
class TextEdits : public ::testing::Test {
protected:
    testing::VoiceCommandsFixture fixture;
};

TEST_F(TextEdits, NormalForm)
{
    // Normal forms are lowercase, lose surrounding punctuation and quote marks, turn the curly
    // apostrophe into the ASCII one and compose a decomposed accent into one letter; a word of
    // only punctuation becomes empty, while an inner hyphen and a leading dollar sign stay.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"Hello,", "hello"}, {"«Tab.»", "tab"},   {"It’s", "it's"},  {"'quoted'", "quoted"},
        {"E\u0301", "é"},   {"--", ""},          {"Wi-Fi!", "wi-fi"}, {"$5", "$5"},
    };
    for (const auto& [word, form] : cases)
        EXPECT_EQ(str(VC::normalForm(QString::fromUtf8(word))), form) << word;
}

TEST_F(TextEdits, FindLast)
{
    struct C {
        const char* words;
        const char* text;
        const char* expected;
    };
    const std::vector<C> cases = {
        {"new york", "I love New York. New York!", "17-25"},
        {"apples", "I like apples.", "7-13"},
        {"a b c", "a b", "none"},
        {"", "a b", "none"},
        {"pears", "I like apples.", "none"},
        {"it's", "Yes it’s fine", "4-8"},
        {"it’s", "Yes it's fine", "4-8"},
        {"dogs", "dogs' bowls", "0-5"},          // the apostrophe stays in the range
        {"dogs", "dogs’. bowls", "0-5"},
        {"like", "I like...", "2-6"},
        {"café", "un cafe\u0301, merci", "3-7"}, // decomposed accent: one character
        {"cafe\u0301", "un café merci", "3-7"},  // compared after composition
        {"ok", "👍🏽 ok", "2-4"},
        {"b", "a\tb", "none"},                    // a tab belongs to its token
        {"b", "a\nb", "2-3"},
    };
    for (const C& c : cases) {
        SCOPED_TRACE(c.words + std::string(" in ") + c.text);
        QStringList words;
        // findLast compares normal forms, so the spoken words are normalized here before the
        // search.
        for (const QString& w : list(c.words))
            words.push_back(VC::normalForm(w));
        const auto range = VC::findLast(words, QString::fromUtf8(c.text));
        // An empty optional from findLast prints as "none"; otherwise the range prints as
        // "first-second".
        EXPECT_EQ(range ? QString("%1-%2").arg(range->first).arg(range->second).toStdString() : "none", c.expected);
    }
}

TEST_F(TextEdits, ReplaceLast)
{
    struct C {
        const char* words;
        const char* replacement;
        const char* text;
        const char* expected; // "false" when nothing is replaced
    };
    // The replacement takes the casing its place needs: "The" becomes "the" mid-sentence, "word"
    // becomes "Word" after a new line or ". ", a name such as "Paris" keeps its capital, and "Red,
    // red." changes only the later "red".
    const std::vector<C> cases = {
        {"apples", "oranges", "Apples are red.", "Oranges are red."},
        {"a", "The", "Yes, a cat", "Yes, the cat"},
        {"cat", "Paris", "Yes, a cat", "Yes, a Paris"},
        {"cat", "Dogs", "Yes, a cat", "Yes, a dogs"}, // a common noun by its stem
        {"b", "word", "a\nb", "a\nWord"},
        {"b", "word", "a. b", "a. Word"},
        {"cat", "", "a cat", "false"},
        {"dog", "x", "a cat", "false"},
        {"red", "blue", "Red, red.", "Red, blue."},
    };
    for (const C& c : cases) {
        SCOPED_TRACE(c.text);
        QString text = QString::fromUtf8(c.text);
        // replaceLast takes the lookups because the casing of the replacement depends on whether
        // it counts as a common noun, which isCommonNoun decides through those lookups.
        const bool replaced = VC::replaceLast(fixture.lookups, list(c.words), QString::fromUtf8(c.replacement), text);
        EXPECT_EQ(replaced ? str(text) : "false", c.expected);
        // A failed replacement must leave the text exactly as it was given.
        if (!replaced) {
            EXPECT_EQ(str(text), c.text);
        }
    }
}

TEST_F(TextEdits, RemoveLast)
{
    struct C {
        const char* word;
        const char* text;
        const char* expected;
    };
    // Punctuation that was attached to the removed word stays behind ("The end." gives "The."),
    // and the word that then begins a sentence is capitalized ("Are red.", "a\nC").
    const std::vector<C> cases = {
        {"it", "It works, it does.", "It works, does."},
        {"apples", "Apples are red.", "Are red."},
        {"apples", "I like apples, pears.", "I like, pears."},
        {"b", "a\nb c", "a\nC"},
        {"it's", "Yes it’s fine", "Yes fine"},
        {"end", "The end.", "The."},
        {"x", "a b", "false"},
        {"", "a b", "false"},
    };
    for (const C& c : cases) {
        SCOPED_TRACE(c.text);
        QString text = QString::fromUtf8(c.text);
        const bool removed = VC::removeLast(QString::fromUtf8(c.word), text);
        EXPECT_EQ(removed ? str(text) : "false", c.expected);
    }
}

TEST_F(TextEdits, DeleteLastSentenceAndWord)
{
    // A trailing run of spaces belongs to the last sentence, so "Hi!   " empties completely; a
    // sentence ending in an emoji still goes whole.
    const std::vector<std::pair<const char*, const char*>> sentences = {
        {"One. Two three.", "One."}, {"Just one", ""}, {"One.\nTwo", "One.\n"},
        {"Hi!   ", ""},              {"", ""},         {"Why? Because 👍🏽", "Why?"},
        // After a line break, the sentence before it goes, and the break with it.
        {"Hello there. How are you\n", "Hello there."}, {"One.\nTwo.\n", "One.\n"},
        {"One.\n\n", ""}, {"\n", ""},
    };
    for (const auto& [in, out] : sentences) {
        QString text = QString::fromUtf8(in);
        VC::deleteLastSentence(text);
        EXPECT_EQ(str(text), out) << in;
    }
    // A word directly after a line break goes without the break ("Hello\nworld" keeps "Hello\n"),
    // and a decomposed accent stays inside its word.
    const std::vector<std::pair<const char*, const char*>> words = {
        {"Hello\nworld", "Hello\n"}, {"Hello big world  ", "Hello big"}, {"one", ""},
        {"", ""},                    {"a cafe\u0301", "a"},
        // After a line break, the word before it goes, and the break with it.
        {"one two\n", "one"}, {"one\ntwo \n\n", "one\n"}, {"one \n", ""},
    };
    for (const auto& [in, out] : words) {
        QString text = QString::fromUtf8(in);
        VC::deleteLastWord(text);
        EXPECT_EQ(str(text), out) << in;
    }
}

TEST_F(TextEdits, SentenceStart)
{
    // The start lies past any whitespace that follows a finished sentence ("Hi.  " gives 5, the
    // text length), but a finished sentence with nothing after it is still the last one ("One?"
    // gives 0). The emoji counts as one character, so "Go." starts at 3.
    const std::vector<std::pair<const char*, int>> cases = {
        {"One. Two three.", 5}, {"", 0}, {"Hello", 0}, {"A.\nB", 3}, {"One?", 0},
        {"👍🏽. Go.", 3},        {"Hi.  ", 5},
    };
    for (const auto& [text, start] : cases)
        EXPECT_EQ(VC::sentenceStart(QString::fromUtf8(text)), start) << text;
}

TEST_F(TextEdits, PillTokens)
{
    // A token with its flag set is a command and prints with "*" after it.
    const QList<VC::DisplayToken> commandLast{{"Hi", false}, {"<new line>", true}};
    const QList<VC::DisplayToken> wordLast{{"Hi", false}, {"<new line>", true}, {"there", false}};
    // A line break at the end shows the command's own label; one followed by more words shows as
    // "↵", as the next line shows.
    EXPECT_EQ(displayTokens(VC::pillTokens("Hi\n", commandLast)), "Hi|<new line>*");
    EXPECT_EQ(displayTokens(VC::pillTokens("Hi\nthere", wordLast)), "Hi|↵*|there");
    // With no command tokens given, each line break still shows as a "↵" command token, and the
    // double space adds no empty token.
    EXPECT_EQ(displayTokens(VC::pillTokens("a  b\n\nc", {})), "a|b|↵*|↵*|c");
    EXPECT_EQ(displayTokens(VC::pillTokens("", {})), "");
}

TEST_F(TextEdits, LowercaseIsSafe)
{
    // Only words with a single leading capital, contractions included and with either apostrophe,
    // count as safe; all capitals, "I", names, mixed case, lowercase and empty input do not.
    for (const char* word : {"The", "It's", "It’s", "Okay,", "Let’s"})
        EXPECT_TRUE(VC::lowercaseIsSafe(QString::fromUtf8(word))) << word;
    for (const char* word : {"THE", "Paris", "I", "", "the", "ThE"})
        EXPECT_FALSE(VC::lowercaseIsSafe(QString::fromUtf8(word))) << word;
}

TEST_F(TextEdits, IsCommonNoun)
{
    // An app named in the lookups is never a common noun, which the "Safari" case below relies on.
    fixture.apps = {{"safari", QUrl("file:///apps/safari")}};
    for (const char* word : {"Apples", "Red", "Walking", "Boxes", "Cat's", "Cat’s", "Dogs", "Jumps,", "Sat"})
        EXPECT_TRUE(VC::isCommonNoun(fixture.lookups, QString::fromUtf8(word))) << word;
    // Names listed capitalised, stems that are also names, shouting, "I", application names.
    for (const char* word : {"Paris", "Marks", "I", "ReD", "apples", "Safari", "Zebra", ""})
        EXPECT_FALSE(VC::isCommonNoun(fixture.lookups, QString::fromUtf8(word))) << word;
    // The app lookup receives the word as written, capital included.
    EXPECT_TRUE(fixture.calls.contains("app:Safari"));
}

TEST_F(TextEdits, LowercasingSentenceStarts)
{
    // Only the first word of each sentence is lowercased, and only where it is a common word;
    // "Paris" keeps its capital after a line break.
    EXPECT_EQ(str(VC::lowercasingSentenceStarts(fixture.lookups, "The cat. It sat.\nAnd Paris.")),
              "the cat. it sat.\nand Paris.");
    // Leading spaces, doubled spaces and blank lines pass through unchanged.
    EXPECT_EQ(str(VC::lowercasingSentenceStarts(fixture.lookups, "  The  cat\n\nApples?")), "  the  cat\n\napples?");
    EXPECT_EQ(str(VC::lowercasingSentenceStarts(fixture.lookups, "Hello The cat")), "Hello The cat");
    EXPECT_EQ(str(VC::lowercasingSentenceStarts(fixture.lookups, "")), "");
}

TEST_F(TextEdits, TabPosition)
{
    // 0 stands for the last tab, so "last tab" and "tab 0" agree. Digits are read after "tab", a
    // sign "+" is accepted only with a number after it, and a number too large for the type gives
    // nothing, as do "tab" alone, "tab twenty", words after the phrase and two verbs in a row.
    const std::vector<std::pair<const char*, std::optional<int>>> cases = {
        {"open the third tab", 3}, {"tab three", 3},     {"third tab please", std::nullopt},
        {"go to the second tab", 2}, {"switch to tab five", 5}, {"tab 12", 12},
        {"last tab", 0},           {"tab 0", 0},         {"jump to 4th tab", 4},
        {"tab", std::nullopt},     {"tab twenty", std::nullopt}, {"tab 99999999999", std::nullopt},
        {"tab +7", 7}, {"tab +", std::nullopt}, {"the the last tab", 0},   {"open go to tab 2", std::nullopt},
    };
    for (const auto& [words, expected] : cases)
        EXPECT_EQ(VC::tabPosition(list(words)), expected) << words;
}

TEST_F(TextEdits, CommandModeAction)
{
    fixture.apps = {{"safari", QUrl("file:///apps/safari")}};
    // Prints the render summary and the display tokens together, or "none" when no action was
    // recognised.
    auto action = [this](const char* text) {
        const std::optional<VC::Rendered> r = VC::commandModeAction(fixture.lookups, QString::fromUtf8(text));
        return r ? renderSummary(*r) + " " + displayTokens(r->display) : std::string("none");
    };
    // Polite filler around the command is dropped. resume is the number of words in the command
    // phrase itself: 2 for "open safari", 5 for "go to the third tab".
    EXPECT_EQ(action("Open Safari for me, please."), R"("" open=app:file:///apps/safari resume=2 <open safari>*)");
    // Command mode asks about the lowercase name once, unlike rendering, which passes the word as
    // spoken.
    EXPECT_EQ(fixture.calls.join(", ").toStdString(), "app:safari");
    EXPECT_EQ(action("please could you just open safari"), R"("" open=app:file:///apps/safari resume=2 <open safari>*)");
    EXPECT_EQ(action("Hey, press enter"), R"("" return <press enter>*)");
    EXPECT_EQ(action("press enter"), R"("" return <press enter>*)");
    EXPECT_EQ(action("Next tab please."), R"("" tab=nextTab resume=2 <next tab>*)");
    EXPECT_EQ(action("Let’s go to the third tab"), R"("" tab=tabNumber(3) resume=5 <go to the third tab>*)");
    EXPECT_EQ(action("make it shorter"), "none");
    EXPECT_EQ(action("please"), "none");
    // An app missing from the lookups makes "open" no action at all.
    EXPECT_EQ(action("open notes"), "none");
    EXPECT_EQ(action("..."), "none");
}

} // namespace
} // namespace korvel
