// What the word pill says: placeholder, words with commands highlighted, faint pending words,
// the newest 160 characters, and status lines.
#include "app/pill/pill_composer.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using PillComposer::Content;
using TextRun = PillComposer::Run;
using PillComposer::Tone;
using VoiceCommands::DisplayToken;

// Checks PillComposer's pure functions: the text runs and tones built from display tokens, pending
// words and the mode; where the 160-character window cuts; and how a status line looks. Each check
// compares whole Content values or runs, so any change to tone, spacing or the dot flag shows up.
// repeated builds many equal plain tokens for the length cases.
QList<DisplayToken> repeated(const QString& text, int count)
{
    // The false field marks a plain word, unlike the true tokens that come out below as command
    // runs.
    return QList<DisplayToken>(count, DisplayToken{text, false});
}

TEST(PillComposer, placeholderUntilTheFirstWordAndPerMode)
{
    EXPECT_EQ(PillComposer::words({}, {}, false), (Content{{{"Listening…", Tone::secondary}}, true}));
    EXPECT_EQ(PillComposer::words({}, {}, true), (Content{{{"Say how to change the text…", Tone::secondary}}, true}));
}

TEST(PillComposer, commandsStandOutAndPendingWordsAreFaint)
{
    struct Case {
        const char* name;
        QList<DisplayToken> display;
        QStringList pending;
        QList<TextRun> runs;
    };
    // Every run after the first starts with the space that separates it. A command run carries a
    // third field set to true, and all pending words merge into one tertiary run.
    const Case cases[] = {
        {"tokens and pending",
         {{"Hello", false}, {"↵", true}, {"world.", false}},
         {"how", "are"},
         {{"Hello ", Tone::label}, {"↵", Tone::command, true}, {" world.", Tone::label}, {" how are", Tone::tertiary}}},
        {"only pending: no leading space", {}, {"how", "are"}, {{"how are", Tone::tertiary}}},
        {"command first", {{"select that", true}, {"ok", false}}, {}, {{"select that", Tone::command, true}, {" ok", Tone::label}}},
    };
    for (const Case& c : cases) {
        const Content content = PillComposer::words(c.display, c.pending, false);
        EXPECT_EQ(content.runs, c.runs) << c.name;
        EXPECT_TRUE(content.showDot) << c.name;
    }
}

TEST(PillComposer, plainWordsOfCommandModeAreNeverHighlighted)
{
    // plainTokens turns words into non-command tokens, so in command mode "delete that" stays one
    // label run rather than a highlighted command.
    const Content content = PillComposer::words(PillComposer::plainTokens({"delete", "that"}), {"now"}, true);
    EXPECT_EQ(content.runs, (QList<TextRun>{{"delete that", Tone::label}, {" now", Tone::tertiary}}));
}

TEST(PillComposer, keepsTheNewestTokensThatFit160Characters)
{
    struct Case {
        const char* name;
        QList<DisplayToken> display;
        QStringList pending;
        bool leftOut;
        int kept; // tokens shown
    };
    // "word" costs 5 (the word and its space): 32 of them fill 160 exactly.
    const QString combining = QStringLiteral("e\u0301"); // one character, two UTF-16 units
    // Budget traces: 33 words need 165 characters, so the oldest is dropped behind "… ". The
    // pending "abc" costs 4, leaving 156, room for 31 words (155). Each combining token costs 2,
    // so 80 fill 160 exactly.
    const Case cases[] = {
        {"exactly 160", repeated("word", 32), {}, false, 32},
        {"one more", repeated("word", 33), {}, true, 32},
        {"pending words count first", repeated("word", 32), {"abc"}, true, 31},
        {"characters, not UTF-16 units", repeated(combining, 80), {}, false, 80},
        {"a single long token is kept", repeated(QString(200, u'x'), 1), {}, false, 1},
        {"the newest long token is kept alone", {{"before", false}, {QString(200, u'x'), false}}, {}, true, 1},
    };
    for (const Case& c : cases) {
        const Content content = PillComposer::words(c.display, c.pending, false);
        const QString text = content.plainText();
        // A cut is marked by a leading "… " run in secondary tone.
        EXPECT_EQ(text.startsWith(QStringLiteral("… ")), c.leftOut) << c.name;
        if (c.leftOut) {
            EXPECT_EQ(content.runs.first(), (TextRun{"… ", Tone::secondary})) << c.name;
        }
        // Strips the two-character marker, then the pending words with their leading space,
        // leaving only the kept display tokens.
        QString words = c.leftOut ? text.mid(2) : text;
        if (!c.pending.isEmpty())
            words.chop(c.pending.join(u' ').size() + 1);
        // Counting by spaces works because none of these tokens contains a space.
        EXPECT_EQ(words.split(u' ').size(), c.kept) << c.name;
        // However the text is cut, the newest display token always survives.
        EXPECT_TRUE(words.endsWith(c.display.last().text)) << c.name;
    }
}

TEST(PillComposer, statusLineHidesTheDot)
{
    const Content content = PillComposer::status("Cleaning up…");
    EXPECT_EQ(content.runs, (QList<TextRun>{{"✦ Cleaning up…", Tone::secondary}}));
    EXPECT_FALSE(content.showDot);
}

} // namespace
} // namespace korvel
