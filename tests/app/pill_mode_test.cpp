// "--pill" through the real executable, in a home folder of the test's own.
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

namespace korvel {
namespace {

// Runs the built executable with --pill and a sentence, then compares its exit code, standard
// output and standard error with fixed text. runPill gives each run a fresh home folder and sets
// or clears PILL_PROFILES, so a test sees only the profiles it passes in. The cases show the
// printed forms: the text, action tokens in brackets, named actions, and the text and selection
// after a select.
struct PillRun {
    int status = -1;
    std::string out;
    std::string err;
};

PillRun runPill(const QString& words, const std::optional<QString>& profiles)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A fresh temporary home keeps settings from earlier runs, or the user's own, out of the
    // result.
    env.insert("HOME", testing::makeTempDir("pill-home"));
    // Removed first, so a value in the runner's environment never leaks in when profiles is
    // nullopt.
    env.remove("PILL_PROFILES");
    if (profiles)
        env.insert("PILL_PROFILES", *profiles);
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(KORVEL_BINARY_DIR "/korvel"), {"--pill", words});
    PillRun run;
    // On timeout the result keeps status -1 and empty output.
    if (!process.waitForFinished(60000))
        return run;
    // A crash also yields -1, so it cannot pass as exit code 0.
    run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput().toStdString();
    run.err = process.readAllStandardError().toStdString();
    return run;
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
    // Leading, trailing and doubled commas leave empty entries that must not count, yet Personal
    // Stuff is still found. An unset variable and an empty one both give no profiles, so the
    // sentence comes back as plain text.
    const std::vector<C> cases = {
        {"Work,Personal Stuff", "Switch to work profile.", "action: profile(\"Work\")\n[<switch to work profile>]\n"},
        {",,Personal Stuff,,Work,", "Use my stuff profile",
         "action: profile(\"Personal Stuff\")\n[<use my stuff profile>]\n"},
        {std::nullopt, "Switch to work profile.", "Switch to work profile.\n"},
        {"", "Switch to work profile.", "Switch to work profile.\n"},
    };
    for (const C& c : cases) {
        SCOPED_TRACE(c.words);
        const PillRun run = runPill(QString::fromUtf8(c.words), c.profiles);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, c.out);
    }
}

} // namespace
} // namespace korvel
