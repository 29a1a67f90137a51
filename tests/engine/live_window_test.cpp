/*
 * Tests for LiveWindow, which turns 16 kHz audio into a running word hypothesis over a window that
 * begins at start() and moves forward as words are frozen. WindowFixture pairs a scripted
 * recognizer with a Transcriber, and pass() sets what the recognizer will hear before asking the
 * window for a hypothesis up to a total sample count, optionally through a SpeechGate. A pass
 * fills lastWords() in window time. freeze() or advance() then move leading words into frozen()
 * and restart the window there. Words left behind keep their old times until the next pass
 * recomputes them.
 */
#include "engine/live_window.h"
#include "engine/async/manual_main_executor.h"
#include "tests/support/qt_printers.h"
#include "tests/support/run_blocking.h"
#include "tests/support/scripted_speech_recognizer.h"
#include "tests/support/scripted_voice_activity_detector.h"

#include <gtest/gtest.h>

#include <thread>

namespace korvel {
namespace {

using testing::positionalAudio;
using testing::runBlocking;
using testing::ScriptedSpeechRecognizer;
using testing::ScriptedVoiceActivityDetector;

// The recognizer returns whatever `heard` holds at the time, in seconds from the first sample it
// was given; the audio is positional, so each call's first sample tells where it started.
struct WindowFixture {
    // Shared with the recognizer's lambda, so each pass can change what the next recognition
    // returns without rebuilding the fixture.
    std::shared_ptr<std::vector<RecognizedWord>> heard = std::make_shared<std::vector<RecognizedWord>>();
    // The lambda ignores the audio it gets and returns a copy of whatever `heard` holds at call
    // time; calls() still records each call's first sample and length.
    std::shared_ptr<ScriptedSpeechRecognizer> recognizer =
        std::make_shared<ScriptedSpeechRecognizer>([heard = heard](const std::vector<float>&) { return *heard; });
    Transcriber transcriber{2, recognizer};
    LiveWindow window;

    // Loading is awaited here, so every test's first pass finds the transcriber ready.
    WindowFixture() { runBlocking(transcriber.load()); }

    // `from` is the first sample the window asks for; positionalAudio makes each sample tell its
    // own index, so calls().back().firstSample shows where recognition began. With a null gate, no
    // speech filtering takes place.
    QStringList pass(std::int64_t total, std::vector<RecognizedWord> words, SpeechGate* gate = nullptr)
    {
        *heard = std::move(words);
        return runBlocking(window.hypothesis(
            total, [total](std::int64_t from) { return positionalAudio(from, total); }, transcriber, gate));
    }
};

// Converts seconds to samples at 16 kHz, for example samplesAt(13) = 208000.
std::int64_t samplesAt(double seconds) { return std::int64_t(seconds * 16000); }

TEST(LiveWindow, APassWithNoNewAudioReturnsTheFrozenWordsAndRecognisesNothing)
{
    WindowFixture f;
    auto detector = ScriptedVoiceActivityDetector::returning({});
    auto gate = runBlocking(SpeechGate::create([detector] { return detector; }));
    // With a total of 0 there is no audio at all, so the pass returns nothing and neither the
    // recognizer nor the detector is used.
    EXPECT_TRUE(f.pass(0, {{"ghost", 0, 1}}, gate.get()).isEmpty());

    f.pass(40000, {{"one", 0.1, 0.4}, {"two", 0.5, 0.9}, {"three", 1.0, 1.3}});
    f.window.freeze(2, 40000, {"two"});
    // The window starts at 40000 after the freeze, and the total is still 40000; only the frozen
    // words come back, and the ghost word is never recognised.
    EXPECT_EQ(f.pass(40000, {{"ghost", 0, 1}}, gate.get()), (QStringList{"one", "two"}));
    // The single call is the 40000 pass; both passes with no new audio skipped recognition.
    EXPECT_EQ(f.recognizer->calls().size(), 1u);
    EXPECT_TRUE(detector->calls().empty());
    EXPECT_TRUE(f.window.lastWords().empty());
}

TEST(LiveWindow, WithoutContextEveryWordStays)
{
    WindowFixture f;
    EXPECT_EQ(f.pass(20000, {{"early", -0.2, 0.1}, {"late", 0.8, 1.2}}), (QStringList{"early", "late"}));
    ASSERT_EQ(f.window.lastWords().size(), 2u);
    // Nothing is frozen, so every recognised word is window output, clamped to begin at 0.
    EXPECT_EQ(f.window.lastWords()[0], (TimedWord{"early", 0.0, 0.1})); // start raised to 0
    EXPECT_EQ(f.window.lastWords()[1], (TimedWord{"late", 0.8, 1.2}));
    EXPECT_EQ(f.recognizer->calls().back().firstSample, 0.0f);
    EXPECT_EQ(f.recognizer->calls().back().length, 20000u);
}

TEST(LiveWindow, ContextWordsAreDroppedByMidpointAndTheRestShiftedToWindowTime)
{
    WindowFixture f;
    // Window start 80000 = 5 s; context begins 3 s earlier at 32000, so recognised times are
    // shifted by 3.0 s into window time.
    f.window.freeze(0, 80000, {}); // window starts at 5 s; context from 2 s, offset 3 s
    const auto words = f.pass(120000, {{"before", 2.0, 2.6},  // midpoint 2.3: context
                                       {"edge", 2.9, 3.1},    // midpoint exactly 3.0: window
                                       {"across", 2.8, 3.4},  // began before the start: kept at 0
                                       {"after", 3.5, 3.9}});
    // A word belongs to the window when its midpoint is at or after 3.0 s; "across" has midpoint
    // 3.1, is kept, and its 2.8 start clamps to 0.
    EXPECT_EQ(words, (QStringList{"edge", "across", "after"}));
    const auto& last = f.window.lastWords();
    ASSERT_EQ(last.size(), 3u);
    EXPECT_EQ(last[0].startTime, 0.0);
    EXPECT_NEAR(last[0].endTime, 0.1, 1e-12);
    EXPECT_EQ(last[1].startTime, 0.0);
    EXPECT_NEAR(last[1].endTime, 0.4, 1e-12);
    EXPECT_NEAR(last[2].startTime, 0.5, 1e-12);
    EXPECT_EQ(f.recognizer->calls().back().firstSample, 32000.0f); // 3 s before the window start
    // Length 88000: from the context start to the total of 120000.
    EXPECT_EQ(f.recognizer->calls().back().length, 120000u - 32000u);
}

TEST(LiveWindow, EchoOfTheLastCommittedWordsIsSuppressedForOneSecond)
{
    struct Case {
        const char* name;
        std::vector<RecognizedWord> heard; // seconds from the context start, 3 s before the freeze point
        QStringList expected;
    };
    const Case cases[] = {
        {"both echo words", {{"Thank", 3.1, 3.3}, {"you.", 3.3, 3.6}, {"again", 3.8, 4.2}}, {"Again"}},
        {"one second after the freeze point", {{"Thank", 4.0, 4.2}, {"you.", 4.2, 4.5}}, {"Thank", "you."}},
        {"just under one second", {{"thank", 3.99, 4.2}, {"you", 4.2, 4.5}}, {"You"}},
        {"a new word first ends it", {{"so", 3.1, 3.3}, {"thank", 3.3, 3.5}}, {"So", "thank"}},
        {"an echo word after a new one stays", {{"you", 3.1, 3.3}, {"see", 3.3, 3.5}, {"thank", 3.6, 3.8}},
         {"See", "thank"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WindowFixture f;
        f.pass(96000, {{"well", 1.0, 1.4}, {"thank", 5.0, 5.3}, {"you.", 5.3, 5.7}});
        // The freeze point is 96000 = 6 s, and this pass's context starts 3 s earlier at 48000, so
        // heard time 3.0 is the freeze point.
        f.window.freeze(3, 96000, {"well", "thank", "you."});
        // Echo suppression lasts one second, 16000 samples, past the freeze point.
        EXPECT_EQ(f.window.echoUntil(), 96000 + 16000);
        // The echo set holds normalised forms: "you." is stored as "you".
        EXPECT_EQ(f.window.echoWords(), (QSet<QString>{"well", "thank", "you"}));
        QStringList expected{"well", "thank", "you."};
        expected += c.expected;
        // The last frozen word heard again in the context keeps its own punctuation while the echo
        // time lasts.
        auto heard = c.heard;
        // Midpoint 2.5 lies before 3.0, so this word is context, not window output.
        heard.insert(heard.begin(), {"you,", 2.3, 2.7});
        EXPECT_EQ(f.pass(96000 + 48000, heard), expected);
    }
}

TEST(LiveWindow, WordsTheGateFindsNoSpeechForAreDropped)
{
    WindowFixture f;
    // Speech in chunks 0..3 (0 to 1.024 s) and from chunk 12 (3.072 s) on.
    std::vector<float> probabilities(16, 0.1f);
    // Each probability covers 4096 samples (0.256 s); chunk 12 starts at 3.072 s.
    for (int k : {0, 1, 2, 3, 12, 13, 14, 15})
        probabilities[k] = 0.9f;
    auto detector = ScriptedVoiceActivityDetector::returning(probabilities);
    auto gate = runBlocking(SpeechGate::create([detector] { return detector; }));

    f.pass(16000, {{"hello", 0.2, 0.6}});
    // A context of 3 s before 2.048 s would begin below 0, so the next pass's audio starts at
    // sample 0 and its times equal recording times.
    f.window.freeze(1, 32768, {}); // window from 2.048 s, no context before sample 0
    // Times from sample 0; in window time the phantom would lie at 0.05 s, where there is speech.
    const auto words = f.pass(65536, {{"phantom", 2.1, 2.4}, {"there", 3.3, 3.6}}, gate.get());
    // Phantom at 2.1 s lies in chunk 8, which is below the threshold, so it is dropped; "there" at
    // 3.3 s is in chunk 12, which holds speech.
    EXPECT_EQ(words, (QStringList{"hello", "there"}));
    // 65536 / 4096 = 16 chunks were analysed.
    EXPECT_EQ(runBlocking(gate->probabilities()).size(), 16u);
    ASSERT_EQ(f.window.lastWords().size(), 1u);
    // The kept word is shifted to window time: 3.3 − 2.048 = 1.252 s.
    EXPECT_NEAR(f.window.lastWords()[0].startTime, 3.3 - 2.048, 1e-12);
}

// Frozen words 'Hello' 'world' from a cut at a pause; the next pass hears 'world' again in its
// context, with the punctuation the recognizer now gives it.
TEST(LiveWindow, ContextPunctuationCarriesOverAndASentenceEndCapitalises)
{
    struct Case {
        const char* name;
        std::vector<const char*> contextWords; // one per pass, at the place of 'world'
        QString frozenLast;
        QString firstWindowWord;
    };
    const Case cases[] = {
        {"period carried over", {"world."}, "world.", "Later"},
        {"other case, exclamation", {"World!"}, "world!", "Later"},
        {"a different word changes nothing", {"word."}, "world", "later"},
        {"comma replaces a period", {"world.", "world,"}, "world,", "later"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WindowFixture f;
        f.pass(samplesAt(13), {{"Hello", 8.0, 8.4}, {"world", 8.5, 8.9}, {"later", 9.3, 9.7}});
        // Two committed words at 13 s; the cut falls midway in the 0.4 s gap between "world" (ends
        // 8.9) and "later" (starts 9.3), at 9.1 s.
        f.window.advance(samplesAt(13), 2);
        ASSERT_EQ(f.window.frozen(), (QStringList{"Hello", "world"}));
        ASSERT_EQ(f.window.start(), samplesAt(9.1));
        for (const char* contextWord : c.contextWords) {
            // The pass starts its audio at 6.1 s.
            const auto words = f.pass(samplesAt(13.25), {{"Hello", 1.9, 2.3}, {contextWord, 2.4, 2.8}, {"later", 3.2, 3.6}});
            EXPECT_EQ(words.size(), 3);
        }
        // A matching context word hands its trailing punctuation to the last frozen word, while
        // the frozen word keeps its own letter case.
        EXPECT_EQ(f.window.frozen().back(), c.frozenLast);
        ASSERT_EQ(f.window.lastWords().size(), 1u);
        EXPECT_EQ(f.window.lastWords()[0].word, c.firstWindowWord);
    }
}

TEST(LiveWindow, CapitalisesOnlyALowerCaseLetterAfterASentenceEnd)
{
    const struct {
        const char* frozen;
        const char* first;
        const char* expected;
    } cases[] = {
        {"Okay.", "so", "So"}, {"Really?", "éclair", "Éclair"}, {"Okay.", "'so'", "'so'"},
        {"Okay,", "so", "so"}, {"Okay.", "42", "42"},
    };
    for (const auto& c : cases) {
        WindowFixture f;
        // The recognizer's output becomes the frozen word, so its final punctuation decides
        // capitalisation.
        f.pass(samplesAt(2), {{c.frozen, 0.2, 0.6}});
        f.window.freeze(1, samplesAt(2), {});
        // The window starts at 2 s and context would start below 0, so the audio begins at 0 and
        // 3.5 s falls inside the window.
        const auto words = f.pass(samplesAt(6), {{c.first, 3.5, 3.9}}); // context audio from 0
        // Only "." or "?" at the end, followed by a word whose first character is a lowercase
        // letter, leads to a capital; a comma, a quote or a digit changes nothing.
        EXPECT_EQ(words, (QStringList{c.frozen, c.expected})) << c.frozen << " " << c.first;
    }
}

TEST(LiveWindow, ARecognizerErrorReachesTheCallerAndLeavesTheWindowAsItWas)
{
    WindowFixture f;
    f.pass(20000, {{"kept", 0.1, 0.5}});
    f.recognizer->failNext("recognizer broke");
    auto detector = ScriptedVoiceActivityDetector::returning({0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f});
    auto gate = runBlocking(SpeechGate::create([detector] { return detector; }));
    try {
        // The gate analyses the audio before the recognizer fails.
        f.pass(28000, {{"lost", 0.1, 0.5}}, gate.get());
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "recognizer broke");
    }
    ASSERT_EQ(f.window.lastWords().size(), 1u);
    EXPECT_EQ(f.window.lastWords()[0].word, "kept");
    // 28000 samples make 6 whole chunks of 4096; the scripted seventh probability is not used.
    EXPECT_EQ(runBlocking(gate->probabilities()).size(), 6u); // the gate keeps its analysis
}

TEST(LiveWindow, APassAwaitedByAMainThreadTaskResumesItThere)
{
    // Nothing runs until runUntil drives the executor on this test's thread.
    ManualMainExecutor main;
    WindowFixture f;
    *f.heard = {{"main", 0.1, 0.4}};
    const auto mainThread = std::this_thread::get_id();
    std::thread::id resumedOn;
    const auto liveLoopPass = [&]() -> Task<QStringList> {
        const QStringList words = co_await f.window.hypothesis(
            16000, [](std::int64_t from) { return positionalAudio(from, 16000); }, f.transcriber, nullptr);
        resumedOn = std::this_thread::get_id();
        co_return words;
    };
    const auto handle = spawn(liveLoopPass(), main);
    ASSERT_TRUE(main.runUntil([&] { return handle.isDone(); }));
    EXPECT_EQ(handle.result(), QStringList{"main"});
    // The code after co_await runs on the thread that drives the main executor.
    EXPECT_EQ(resumedOn, mainThread);
}

TEST(LiveWindow, TheArrayFormRecognisesTheWholeArray)
{
    WindowFixture f;
    *f.heard = {{"all", 0.0, 0.5}};
    // This overload takes the samples directly and recognises all of them, with no window offset.
    const auto words = runBlocking(f.window.hypothesis(positionalAudio(0, 50000), f.transcriber, nullptr));
    EXPECT_EQ(words, QStringList{"all"});
    EXPECT_EQ(f.recognizer->calls().back().length, 50000u);
}

struct W {
    std::string word;
    double start, end;
};

std::vector<RecognizedWord> recognized(const std::vector<W>& words)
{
    std::vector<RecognizedWord> out;
    for (const W& w : words)
        out.push_back({w.word, w.start, w.end});
    return out;
}

// Dense words every 0.5 s without punctuation.
std::vector<W> runOn(int count)
{
    std::vector<W> words;
    for (int i = 0; i < count; ++i)
        words.push_back({"w" + std::to_string(i), i * 0.5, i * 0.5 + 0.4});
    return words;
}

TEST(LiveWindowAdvance, MovesOnlyAsTheRulesAllow)
{
    struct Case {
        const char* name;
        std::vector<W> words; // window time = recording time (the window starts at 0)
        std::int64_t samples;
        int committed;
        int frozenAfter;         // words moved out of the window
        std::int64_t startAfter; // the new window start
    };
    const std::vector<W> sentence = {{"One.", 0.5, 0.9}, {"two", 1.0, 1.4}, {"three", 6.0, 6.4}};
    const std::vector<W> twoEnds = {{"A.", 1.0, 1.2}, {"b", 1.3, 1.5}, {"C.", 6.5, 6.8}, {"d", 6.9, 7.2}, {"e", 9.0, 9.3}};
    const std::vector<W> pause = {{"a", 0.5, 1.0}, {"b", 1.3, 1.6}, {"c", 1.7, 1.9}, {"z", 2.0, 2.2}};
    const std::vector<W> shortGap = {{"a", 0.5, 1.0}, {"b", 1.29, 1.6}, {"c", 1.7, 1.9}, {"z", 2.0, 2.2}};
    // The cut point is the middle of the gap after the last frozen word: 0.95 s = 15200 after
    // "One." ends at 0.9 s and "two" starts at 1.0 s; in twoEnds, "C." ends within the last 4 s,
    // so the cut comes after "A." at 1.25 s = 20000; a forced cut after word 19 gives 9.95 s =
    // 159200, and one after word 23 gives 11.95 s = 191200.
    const Case cases[] = {
        {"d = 8 s exactly", sentence, 128000, 3, 0, 0},
        {"d just over 8 s", sentence, 128001, 3, 1, 15200},
        {"fewer than two words", {{"One.", 0.5, 0.9}}, 200000, 1, 0, 0},
        {"sentence end in the last 4 s is passed over", twoEnds, 160000, 5, 1, 20000},
        {"only committed words count", sentence, 200000, 0, 0, 0},
        {"the last word is never cut after", {{"One.", 0.5, 0.9}, {"Two.", 1.0, 1.4}}, 200000, 2, 1, 15200},
        {"pause of exactly 0.3 s at d = 12 s", pause, 192000, 3, 0, 0},
        {"pause of exactly 0.3 s past 12 s", pause, 192001, 3, 1, 18400},
        {"a 0.29 s gap is no pause", shortGap, 208000, 3, 0, 0},
        {"d = 16 s exactly without an end or a pause", runOn(31), 256000, 20, 0, 0},
        {"forced cut past 16 s at the latest committed word", runOn(31), 256001, 20, 20, 159200},
        {"forced cut keeps the last 4 s", runOn(31), 256001, 31, 24, 191200},
        {"forced cut needs committed words", runOn(31), 320000, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WindowFixture f;
        f.pass(c.samples, recognized(c.words));
        const auto before = f.window.lastWords();
        // The second argument is the number of committed words, counted from the first frozen
        // word.
        f.window.advance(c.samples, c.committed);
        EXPECT_EQ(f.window.frozen().size(), c.frozenAfter);
        EXPECT_EQ(f.window.start(), c.startAfter);
        // The words left keep their times relative to the old start until the next pass.
        ASSERT_EQ(f.window.lastWords().size(), before.size() - std::size_t(c.frozenAfter));
        if (!f.window.lastWords().empty()) {
            // The first remaining word keeps its old times exactly, even though the start has
            // moved.
            EXPECT_EQ(f.window.lastWords().front(), before[std::size_t(c.frozenAfter)]);
        }
        for (int i = 0; i < c.frozenAfter; ++i)
            EXPECT_EQ(f.window.frozen()[i], before[std::size_t(i)].word);
    }
}

TEST(LiveWindowAdvance, CommittedWordsAlreadyFrozenDoNotCount)
{
    WindowFixture f;
    f.pass(samplesAt(2), {{"Done.", 0.2, 0.6}});
    f.window.freeze(1, samplesAt(2), {});
    f.pass(samplesAt(30), recognized({{"One.", 3.5, 3.9}, {"two", 4.0, 4.4}, {"three", 5.0, 5.4}}));
    // "Done." is the single committed word and is already frozen, so no new committed word exists.
    f.window.advance(samplesAt(30), 1); // one committed word, and it is frozen already
    EXPECT_EQ(f.window.frozen(), QStringList{"Done."});
    EXPECT_EQ(f.window.start(), samplesAt(2));
    // Two committed words now take in "One.", a sentence end 28 s into the window, so the window
    // is cut after it.
    f.window.advance(samplesAt(30), 2);
    EXPECT_EQ(f.window.frozen(), (QStringList{"Done.", "One."}));
}

TEST(LiveWindowFreeze, FreezesTheGivenNumberOfWordsAndRestartsTheWindow)
{
    WindowFixture f;
    f.pass(40000, {{"one", 0.1, 0.4}, {"two", 0.5, 0.9}, {"three", 1.0, 1.3}});
    // The count is the total number of frozen words, including earlier ones: 2 with none frozen
    // moves "one" and "two". The echo window runs from 40000 to 56000.
    f.window.freeze(2, 40000, {"Two,"});
    EXPECT_EQ(f.window.frozen(), (QStringList{"one", "two"}));
    EXPECT_EQ(f.window.start(), 40000);
    EXPECT_EQ(f.window.echoUntil(), 56000);
    EXPECT_EQ(f.window.echoWords(), QSet<QString>{"two"});
    EXPECT_TRUE(f.window.lastWords().empty());

    // Below the frozen count: nothing at all changes.
    f.pass(60000, {{"four", 3.1, 3.4}});
    f.window.freeze(1, 60000, {"x"});
    EXPECT_EQ(f.window.frozen(), (QStringList{"one", "two"}));
    EXPECT_EQ(f.window.start(), 40000);
    EXPECT_EQ(f.window.echoWords(), QSet<QString>{"two"});
    EXPECT_EQ(f.window.lastWords().size(), 1u);

    // Equal to it: no word frozen, but the window and the echo time start again.
    f.window.freeze(2, 60000, {"four"});
    EXPECT_EQ(f.window.frozen(), (QStringList{"one", "two"}));
    EXPECT_EQ(f.window.start(), 60000);
    EXPECT_EQ(f.window.echoUntil(), 76000);
    EXPECT_TRUE(f.window.lastWords().empty());

    // More than there are: every window word.
    f.pass(80000, {{"five", 3.1, 3.4}, {"six", 3.5, 3.8}});
    // Only two window words exist, so both are frozen; an empty echo list leaves the echo set
    // empty.
    f.window.freeze(10, 80000, {});
    EXPECT_EQ(f.window.frozen(), (QStringList{"one", "two", "five", "six"}));
    EXPECT_TRUE(f.window.echoWords().isEmpty());
}

TEST(LiveWindow, NormalisedFormIgnoresCaseAndOuterPunctuation)
{
    // Letters are lowercased and punctuation is stripped from both ends only; the inner apostrophe
    // in "don't" stays, and a word made only of punctuation becomes empty.
    EXPECT_EQ(LiveWindow::normalized("Hello,"), "hello");
    EXPECT_EQ(LiveWindow::normalized("\u00BFQu\u00E9?"), QString("qu\u00E9"));
    EXPECT_EQ(LiveWindow::normalized("don't"), "don't");
    EXPECT_EQ(LiveWindow::normalized("..."), "");
}

} // namespace
} // namespace korvel
