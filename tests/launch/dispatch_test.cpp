/*
 * Tests how Entry::dispatch picks a developer mode from the command line. It fills a
 * DeveloperModes table with fakes that append "name@index" to the shared `calls` list and return
 * 0, then reads back which option ran and at which argument index. An empty optional from dispatch
 * means no mode took the arguments, which the fixture reports as "launch". The last two tests run
 * the real executable to show what a user sees on a failed transcription and on a trailing option.
 */
#include "launch/developer_modes.h"
#include "launch/entry.h"

#include "tests/support/run_korvel.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

namespace korvel {
namespace {

// Fake modes that record which option ran with which index.
QStringList calls;

// The index is where the option sits in the full argument list, counting the program path as 0, so
// `--itn` given first records "itn@1"; every fake returns 0 so a test can tell mode choice from
// status.
int record(const char* name, int index)
{
    calls << QString("%1@%2").arg(name).arg(index);
    return 0;
}
int itn(int i) { return record("itn", i); }
int vocab(int i) { return record("vocab", i); }
int pill(int i) { return record("pill", i); }
int commandMode(int i) { return record("command-mode", i); }
int pillScreen(int i) { return record("pill-screen", i); }
int snapshot(int i) { return record("snapshot", i); }
// The coroutine modes yield a Task<int> that dispatch must finish before it returns, since their
// status becomes dispatch's result (see ModeStatusIsTheExitStatus).
Task<int> llm(int i) { co_return record("llm", i); }
Task<int> gate(int i) { co_return record("gate", i); }
// Dispatch passes the index that compareEngine returned; 0 records "compare-v3" and any other
// value records "compare-analyzer".
Task<int> compare(int i, int engine) { co_return record(engine == 0 ? "compare-v3" : "compare-analyzer", i); }
Task<int> simulateLive(int i) { co_return record("simulate-live", i); }
Task<int> transcribe(int i) { co_return record("transcribe", i); }
// A name matches when its lower-case form is a substring of the full engine name: "parakeet" gives
// 0, "SPEECH" gives 1 through "speech", and "whisper" gives -1. An empty name is contained in any
// string, so it would give 0.
int compareEngine(const QString& name)
{
    const QString lower = name.toLower();
    if (QString("parakeet tdt v3").contains(lower))
        return 0;
    if (QString("apple speechanalyzer").contains(lower))
        return 1;
    return -1;
}

class Dispatch : public ::testing::Test {
protected:
    // Every mode starts out built; tests that need an unbuilt mode set its pointer to null
    // afterwards.
    void SetUp() override
    {
        modes.itn = &korvel::itn;
        modes.llm = &korvel::llm;
        modes.gate = &korvel::gate;
        modes.vocab = &korvel::vocab;
        modes.pill = &korvel::pill;
        modes.commandMode = &korvel::commandMode;
        modes.pillScreen = &korvel::pillScreen;
        modes.snapshot = &korvel::snapshot;
        modes.compare = &korvel::compare;
        modes.compareEngine = &korvel::compareEngine;
        modes.simulateLive = &korvel::simulateLive;
        modes.transcribe = &korvel::transcribe;
        calls.clear();
    }
    // What ran, or "launch" when the application would start.
    QString run(QStringList list) const
    {
        // The path stands in as argv[0], so the first user argument is at index 1, as in a real
        // launch.
        list.prepend("/usr/bin/korvel");
        // `calls` is global and run is called many times within one test, so each call must start
        // from an empty list.
        calls.clear();
        const std::optional<int> status = Entry::dispatch(list, modes);
        // No status means dispatch handed control back for the application to start.
        if (!status)
            return "launch";
        return calls.join(",");
    }

    DeveloperModes modes;
};

TEST_F(Dispatch, OrderFirstOccurrenceAndMissingArguments)
{
    struct Case {
        QStringList args;
        QString expected;
    };
    // The cases show the rules: only an option's first occurrence counts, its arguments may
    // themselves look like options, and options are tried in a fixed order rather than argument
    // order. For example "--gate f.wav --llm text" gives "llm@3", and "--transcribe --transcribe
    // f.wav" gives "transcribe@1" with the second "--transcribe" as its file.
    const Case cases[] = {
        {{}, "launch"},
        {{"--itn"}, "itn@1"},                                     // needs no phrase
        {{"a", "--itn", "b"}, "itn@2"},
        {{"--transcribe"}, "launch"},                             // trailing option: the application starts
        {{"f.wav", "--transcribe"}, "launch"},                    // an option after the path is still trailing
        {{"--transcribe", "--transcribe", "f.wav"}, "transcribe@1"}, // the second is the first's argument
        {{"--gate", "f.wav", "--llm", "text"}, "llm@3"},          // tested in the table's order
        {{"--llm"}, "launch"},
        {{"--llm", "--gate", "f.wav"}, "llm@1"},                  // an option can be an argument
        {{"--vocab", "terms"}, "launch"},                         // needs two elements
        {{"--vocab", "terms", "text"}, "vocab@1"},
        {{"--vocab", "t", "--pill", "words"}, "vocab@1"},
        {{"--pill", "x", "--pill"}, "pill@1"},                    // a later repetition is never looked at
        {{"x", "--pill"}, "launch"},
        {{"--command-mode", "a", "b"}, "command-mode@1"},
        {{"--pill-screen"}, "pill-screen@1"},                     // needs nothing
        {{"--snapshot"}, "launch"},
        {{"--snapshot", "--dark"}, "snapshot@1"},
        {{"--compare", "rec.wav", "parakeet"}, "compare-v3@1"},
        {{"--compare", "rec.wav", "SPEECH"}, "compare-analyzer@1"}, // case-insensitive
        {{"--compare", "rec.wav", "whisper"}, "launch"},           // no engine matches: passed over
        {{"--compare", "rec.wav", "whisper", "--transcribe", "f"}, "transcribe@4"},
        {{"--compare", "rec.wav"}, "launch"},
        {{"--simulate-live", "f.wav", "--transcribe", "g.wav"}, "simulate-live@1"},
        {{"--itn", "--llm", "x"}, "itn@1"},
        {{"--Transcribe", "f.wav"}, "launch"},                    // exact, case-sensitive match
    };
    for (const Case& c : cases)
        EXPECT_EQ(run(c.args), c.expected) << c.args.join(' ').toStdString();
}

// A null entry is passed over like an option without enough arguments: once llm is null, the later
// "--transcribe f.wav" at index 3 runs; once transcribe is also null, nothing is left and the
// application launches.
TEST_F(Dispatch, UnbuiltModesArePassedOverLikeMissingArguments)
{
    modes.llm = nullptr;
    EXPECT_EQ(run({"--llm", "text", "--transcribe", "f.wav"}), "transcribe@3");
    modes.transcribe = nullptr;
    EXPECT_EQ(run({"--llm", "text", "--transcribe", "f.wav"}), "launch");
}

TEST_F(Dispatch, ModeStatusIsTheExitStatus)
{
    // The status comes from the mode's coroutine, not from a fake, so a 1 here can only reach
    // dispatch's result through the awaited Task.
    modes.transcribe = [](int) -> Task<int> { co_return 1; };
    EXPECT_EQ(Entry::dispatch({"korvel", "--transcribe", "f.wav"}, modes), std::optional<int>(1));
}

// The real executable, as a user runs it.
TEST(KorvelExecutable, TranscribeFailuresPrintAnErrorAndExitOne)
{
    // In the second list, the first "--transcribe" takes the second as its argument, so that form
    // also fails on a file that does not exist, and both must exit 1 with an "error: " line.
    for (const QStringList& arguments :
         {QStringList{"--transcribe", "missing.wav"}, QStringList{"--transcribe", "--transcribe", "missing.wav"}}) {
        const testing::KorvelRun run = testing::runKorvel(arguments);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.err.startsWith("error: ")) << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty());
    }
}

TEST(KorvelExecutable, TrailingTranscribeStartsTheApplication)
{
    QProcessEnvironment env;
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // The offscreen platform lets the application start without a display, and the 1500 limit ends
    // the wait while the event loop is still running, so an unfinished run is the expected result.
    const testing::KorvelRun run = testing::runKorvel({"--transcribe"}, env, 1500);
    EXPECT_FALSE(run.finished) << "the application should still be running its event loop: " << run.err.toStdString();
}

} // namespace
} // namespace korvel
