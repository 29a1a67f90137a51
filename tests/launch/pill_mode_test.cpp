// "--pill" through the real executable, in a home folder of the test's own.
#include "tests/support/run_korvel.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

// The status is -1 when the run did not finish, otherwise the exit code; the outputs are kept as
// UTF-8 strings to compare with the literals.
struct PillRun {
    int status = -1;
    std::string out;
    std::string err;
};

// The test's own environment (its temporary HOME) without PILL_PROFILES, unless one is given.
PillRun runPill(const QString& words, const std::optional<QString>& profiles)
{
    // The variable is removed from this process's environment so the child cannot inherit it; it
    // reaches the child only through `extra`, and only when a value is given.
    qunsetenv("PILL_PROFILES");
    QProcessEnvironment extra;
    if (profiles)
        extra.insert("PILL_PROFILES", *profiles);
    const testing::KorvelRun run = testing::runKorvel({"--pill", words}, extra);
    return {run.finished ? run.exitCode : -1, run.out.toStdString(), run.err.toStdString()};
}

TEST(PillMode, PrintsActionTokensAndSelection)
{
    struct C {
        const char* words;
        const char* out;
    };
    const std::vector<C> cases = {
        {"Hello comma world period", "Hello, world. [<period>]\n"},
        {"I like 👍🏽 apples. Select 👍🏽.",
         "I like 👍🏽 apples. [<select 👍🏽>]\ntext: I like 👍🏽 apples.\nselected: \"👍🏽\"\n"},
        {"Hi new line there", "Hi ↵ There\n"},
        {"Switch to tab 3.", "action: tabNumber(3)\n[<switch to tab 3>]\n"},
        {"Switch to tab \"Q3\" report.", "action: tab(\"\\\"Q3\\\" report\")\n[<switch to tab q3 report>]\n"},
        {"Open Safari.", "Open Safari.\n"}, // the mode installs no application look-up
    };
    for (const C& c : cases) {
        SCOPED_TRACE(c.words);
        // Each case must exit 0, print exactly the expected lines, and write nothing to stderr.
        // The emoji cases check that multi-unit characters come through whole.
        const PillRun run = runPill(QString::fromUtf8(c.words), std::nullopt);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
    }
}

TEST(PillMode, ProfilesComeFromTheEnvironment)
{
    struct C {
        std::optional<QString> profiles;
        const char* words;
        const char* out;
    };
    // The second case's stray commas give no profile of their own. When the variable is unset or
    // empty, no profile action is found and the words come out as plain text.
    const std::vector<C> cases = {
        {"Work,Personal Stuff", "Switch to work profile.", "action: profile(\"Work\")\n[<switch to work profile>]\n"},
        {",,Personal Stuff,,Work,", "Use my stuff profile",
         "action: profile(\"Personal Stuff\")\n[<use my stuff profile>]\n"},
        {std::nullopt, "Switch to work profile.", "Switch to work profile.\n"},
        {"", "Switch to work profile.", "Switch to work profile.\n"},
    };
    // Only status and stdout are checked for these cases.
    for (const C& c : cases) {
        SCOPED_TRACE(c.words);
        const PillRun run = runPill(QString::fromUtf8(c.words), c.profiles);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, c.out);
    }
}

} // namespace
} // namespace korvel
