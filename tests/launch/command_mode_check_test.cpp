// --command-mode through the built executable: how each phrase would be understood.
#include "tests/support/run_korvel.h"

#include <gtest/gtest.h>

#include <QProcessEnvironment>

namespace korvel {
namespace {

// FIELD supplies the text being edited; the outputs below apply each edit to "The colour of big
// things".
TEST(CommandModeCheck, EachPhraseIsReadByTheFirstRuleThatApplies)
{
    QProcessEnvironment env;
    env.insert("FIELD", "The colour of big things");
    // Each phrase is a separate argument, and the executable prints one line per phrase in the
    // same order.
    const testing::KorvelRun run = testing::runKorvel(
        {"--command-mode", "delete that", "remove the word big", "change colour to color", "press enter",
         "make it shorter", "delete the word missing"},
        env);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0);
    const QStringList lines = run.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 6) << run.out.toStdString();
    // "delete that" is read as deleting the selection or sentence, even though "that" could
    // otherwise be taken as a word to remove.
    EXPECT_EQ(lines[0], "delete that  ->  deletes (selectionOrSentence)"); // never a word removal
    EXPECT_EQ(lines[1], "remove the word big  ->  removes the word \"big\": The colour of things");
    EXPECT_EQ(lines[2], "change colour to color  ->  respell \"colour\" as \"color\": colour → color | The color of big things");
    // The key command must resolve to a concrete action; "?" would mean it was not resolved.
    EXPECT_TRUE(lines[3].startsWith("press enter  ->  runs ")) << lines[3].toStdString();
    EXPECT_NE(lines[3], "press enter  ->  runs ?");
    EXPECT_EQ(lines[4], "make it shorter  ->  edits the text");
    // Only the prefix is checked, since what follows for a word absent from the field is not fixed
    // here.
    EXPECT_TRUE(lines[5].startsWith("delete the word missing  ->  removes the word \"missing\": ")) << lines[5].toStdString();
}

TEST(CommandModeCheck, WithoutAFieldEveryRemovalAndRespellingIsNotFound)
{
    // With no FIELD in the environment there is no text to search, so both edits report not found.
    const testing::KorvelRun run = testing::runKorvel({"--command-mode", "remove the word big", "change colour to color"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.out.toStdString(), "remove the word big  ->  removes the word \"big\": not found\n"
                                     "change colour to color  ->  respell \"colour\" as \"color\": not found\n");
}

} // namespace
} // namespace korvel
