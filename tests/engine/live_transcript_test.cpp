/*
 * Tests how LiveTranscript turns successive recognizer hypotheses into committed words, pending
 * words and keystroke edits. Table-driven cases feed each hypothesis to update and check the
 * returned edit, the committed and pending lists, and the typed text. Further tests check that
 * edit counts user-perceived characters and compares canonically equivalent text as equal, that
 * starting the comparison from any known shared prefix gives the same edit, and that the word-list
 * and text forms of update behave identically.
 */
#include "engine/live_transcript.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace korvel {

// Lets gtest print an Edit in failure messages instead of raw bytes; it sits in namespace korvel
// so argument-dependent lookup finds it next to LiveTranscript::Edit.
void PrintTo(const LiveTranscript::Edit& edit, std::ostream* out)
{
    *out << "{erase " << edit.erase << ", insert \"" << edit.insert.toStdString() << "\"}";
}

namespace {

// One pass: the hypothesis given to update, followed by the committed and pending lists and the
// edit expected after it.
struct Step {
    QString hypothesis;
    QStringList committed;
    QStringList pending;
    LiveTranscript::Edit edit;
};

// leadingSpace goes to the constructor; when set, the typed text is a space followed by the
// committed words.
struct Case {
    const char* name;
    bool leadingSpace;
    std::vector<Step> steps;
};

TEST(LiveTranscript, CommitsWhatTwoPassesAgreeOn)
{
    const Case cases[] = {
        {"first pass commits nothing, second the agreed prefix but not the last word",
         false,
         {{"Hello world", {}, {"Hello", "world"}, {0, ""}},
          {"Hello world how", {"Hello", "world"}, {"how"}, {0, "Hello world"}}}},
        {"a repeated hypothesis commits its last word too",
         false,
         {{"Hello world how", {}, {"Hello", "world", "how"}, {0, ""}},
          {"Hello world how", {"Hello", "world", "how"}, {}, {0, "Hello world how"}}}},
        {"the final period of a whole stable hypothesis is left off",
         false,
         {{"Send it now.", {}, {"Send", "it", "now."}, {0, ""}},
          {"Send it now.", {"Send", "it", "now"}, {}, {0, "Send it now"}},
          {"Send it now. Then", {"Send", "it", "now."}, {"Then"}, {0, "."}}}},
        {"an ellipsis keeps its dots",
         false,
         {{"Wait...", {}, {"Wait..."}, {0, ""}}, {"Wait...", {"Wait..."}, {}, {0, "Wait..."}}}},
        {"a divergence withdraws committed words and replaces them",
         false,
         {{"I scream", {}, {"I", "scream"}, {0, ""}},
          {"I scream", {"I", "scream"}, {}, {0, "I scream"}},
          {"Ice cream is", {"I", "scream"}, {"is"}, {0, ""}},
          {"Ice cream is", {"Ice", "cream", "is"}, {}, {7, "ce cream is"}}}},
        {"leading space",
         true,
         {{"Hello", {}, {"Hello"}, {0, ""}}, {"Hello", {"Hello"}, {}, {0, " Hello"}}}},
        {"a shorter hypothesis that agrees withdraws nothing",
         false,
         {{"a b c", {}, {"a", "b", "c"}, {0, ""}},
          {"a b c", {"a", "b", "c"}, {}, {0, "a b c"}},
          {"a b", {"a", "b", "c"}, {}, {0, ""}},
          {"a b", {"a", "b", "c"}, {}, {0, ""}}}},
        {"an empty hypothesis empties pending only",
         false,
         {{"one two three", {}, {"one", "two", "three"}, {0, ""}},
          {"one two four", {"one", "two"}, {"four"}, {0, "one two"}},
          {"", {"one", "two"}, {}, {0, ""}},
          {"", {"one", "two"}, {}, {0, ""}}}},
        {"any white space separates words",
         false,
         {{" one\ttwo\n three ", {}, {"one", "two", "three"}, {0, ""}},
          {"one two\u2003three", {"one", "two", "three"}, {}, {0, "one two three"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh transcript for each case, so no committed words carry over from one case to the
        // next.
        LiveTranscript transcript(c.leadingSpace);
        int n = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(::testing::Message() << "pass " << ++n << ": " << step.hypothesis.toStdString());
            // Captured before update, so the static edit of old to new typed text can be compared
            // with the edit update returned.
            const QString typedBefore = transcript.typed();
            const auto edit = transcript.update(step.hypothesis);
            EXPECT_EQ(edit, step.edit);
            EXPECT_EQ(transcript.committed(), step.committed);
            EXPECT_EQ(transcript.pending(), step.pending);
            // The edit turns the old typed text into the new one.
            EXPECT_EQ(LiveTranscript::edit(typedBefore, transcript.typed()), edit);
            // An empty committed list types nothing, not even the leading space.
            const QString expectedTyped =
                step.committed.isEmpty() ? QString() : (c.leadingSpace ? " " : "") + step.committed.join(' ');
            EXPECT_EQ(transcript.typed(), expectedTyped);
        }
    }
}

TEST(LiveTranscript, EditCountsUserPerceivedCharactersAndComparesThemCanonically)
{
    // Several code points joined by zero-width joiners, shown as one character, so erasing it must
    // count as 1.
    const QString family = QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467"); // one character
    const QString flag = QString::fromUtf8("\U0001F1EB\U0001F1F7");                         // one character
    const QString decomposed = QString::fromUtf8("cafe\u0301");
    const QString precomposed = QString::fromUtf8("caf\u00E9");
    const struct {
        QString from, to;
        int erase;
        QString insert;
    } cases[] = {
        {"cafe", precomposed, 1, QString::fromUtf8("\u00E9")},
        {decomposed, precomposed, 0, ""}, // canonically equivalent
        {precomposed + " ok", decomposed + " no", 2, "no"},
        {"cafe", decomposed, 1, QString::fromUtf8("e\u0301")}, // e and e-acute differ as characters
        {"hi " + family, "hi ", 1, ""},
        {"hi " + family, "hi " + flag, 1, flag},
        {flag + family, flag, 1, ""},
        {"", "abc", 0, "abc"},
        {"abc", "", 3, ""},
        {"same", "same", 0, ""},
        {"I scream", "Ice cream is", 7, "ce cream is"},
    };
    for (const auto& c : cases) {
        const auto edit = LiveTranscript::edit(c.from, c.to);
        EXPECT_EQ(edit.erase, c.erase) << c.from.toStdString() << " -> " << c.to.toStdString();
        EXPECT_EQ(edit.insert, c.insert) << c.from.toStdString() << " -> " << c.to.toStdString();
    }
}

// Comparing only after a place both texts are known to share gives the whole comparison's edit,
// also where a word opens with something that joins the space before it into one character (a
// combining mark, a skin-tone modifier, a joiner, a spacing vowel sign) or the shared part ends
// inside a character.
TEST(LiveTranscript, AnEditFromAKnownSharedStartIsTheWholeEdit)
{
    const QString pairs[][2] = {
        {"one two three", "one two thr"},
        {"ok \u0301x", "ok \u0301y"},
        {"ok \u0301x", "ok y"},
        {QString::fromUtf8("ok \U0001F3FDa"), "ok b"},
        {QString::fromUtf8("hi \U0001F44D\U0001F3FD yes"), QString::fromUtf8("hi \U0001F44D no")},
        {"go \u200dx", "go y"},
        {"a \u0e33b", "a \u0e33c"},
        {QString::fromUtf8("a \U0001F1EB\U0001F1F7 b"), QString::fromUtf8("a \U0001F1EB\U0001F1F8 b")},
        {"line\r\nnext", "line\r\nnew"},
        {QString::fromUtf8("caf\u00E9 au lait"), QString::fromUtf8("cafe\u0301 au lait")},
        {"same text", "same text"},
        {"", "abc"},
    };
    for (const auto& pair : pairs) {
        const QString& from = pair[0];
        const QString& to = pair[1];
        const LiveTranscript::Edit whole = LiveTranscript::edit(from, to);
        // Counts equal UTF-16 units, not characters. The loop below therefore also tries starts
        // that fall inside a character, such as between a space and the combining mark that joins
        // it.
        const qsizetype shared =
            std::mismatch(from.begin(), from.end(), to.begin(), to.end()).first - from.begin();
        for (qsizetype same = 0; same <= shared; ++same)
            EXPECT_EQ(LiveTranscript::edit(from, to, same), whole)
                << from.toStdString() << " -> " << to.toStdString() << ", sharing " << same;
    }
}

// The recogniser's words go in as they are: the same as their text joined, also for a word
// with white space in it or an empty one, which the text form splits or drops.
TEST(LiveTranscript, TheHypothesisAsWordsIsTheHypothesisAsText)
{
    // Repeated passes are what let words commit. "new york" holds a space and "" is empty, which
    // the text form would split or drop. The final empty pass must empty pending only.
    const std::vector<QStringList> passes = {
        {"Hello", "world"},
        {"Hello", "world", "how"},
        {"Hello", "world", "how", "are."},
        {"Hello", "world", "how", "are."},
        {"Hello", "new york", "", "how"},
        {"Hello", "new york", "", "how", "now\u2003then"},
        {"Ice", "cream"},
        {"Ice", "cream"},
        {},
    };
    // Both settings, since the leading space shifts every typed position by one.
    for (bool leadingSpace : {false, true}) {
        LiveTranscript asText(leadingSpace), asWords(leadingSpace);
        for (const QStringList& words : passes) {
            SCOPED_TRACE(words.join(u'|').toStdString());
            EXPECT_EQ(asWords.update(words), asText.update(words.join(u' ')));
            EXPECT_EQ(asWords.committed(), asText.committed());
            EXPECT_EQ(asWords.pending(), asText.pending());
            EXPECT_EQ(asWords.typed(), asText.typed());
        }
    }
}

TEST(LiveTranscript, WithdrawingAWordWithAMultiScalarEmojiErasesItAsOneCharacter)
{
    // Two code points making up one character.
    const QString thumbs = QString::fromUtf8("\U0001F44D\U0001F3FD"); // thumbs up, medium skin tone
    LiveTranscript transcript;
    transcript.update("great " + thumbs + " yes");
    transcript.update("great " + thumbs + " yes");
    EXPECT_EQ(transcript.typed(), "great " + thumbs + " yes");
    // The first "great job yes" only diverges; the matching second pass withdraws and replaces.
    transcript.update("great job yes");
    const auto edit = transcript.update("great job yes");
    // From the shared "great ", the emoji counts 1, the space 1 and "yes" 3, giving 5.
    EXPECT_EQ(edit.erase, 5); // the emoji, the space and 'yes'
    EXPECT_EQ(edit.insert, "job yes");
    EXPECT_EQ(transcript.typed(), "great job yes");
}

} // namespace
} // namespace korvel
