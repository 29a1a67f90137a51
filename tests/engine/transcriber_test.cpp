/*
 * Tests Transcriber against a fake recognizer that counts its calls, can fail its first downloads,
 * and builds its answers from the sample count and how many calls its decoder state has seen. Each
 * test makes a shared CountingRecognizer and a Transcriber over it, then runs the transcriber's
 * tasks through await, which blocks until a task ends and rethrows its error. The tests cover
 * requests made before a load, a load that fails and is retried, whether each call starts from a
 * fresh decoder state with trimmed text, and results that come without token timings.
 */
#include "engine/async/thread_pool_executor.h"
#include "engine/transcriber.h"

#include <gtest/gtest.h>

#include <atomic>

namespace korvel {
namespace {

// A recognizer that counts its calls, fails its first loads on request, and answers with the
// samples' length and the number of calls its decoder state has seen.
class CountingRecognizer : public SpeechRecognizer {
public:
    // The counters are atomic because the recognizer is called from tasks that run on the shared
    // thread pool.
    std::atomic<int> downloads{0}, loads{0}, managers{0};
    // While this is positive, each download throws and takes one off it: with 1, the first load
    // fails with "no network" and the next one succeeds.
    std::atomic<int> failuresLeft{0};
    bool withTimings = true;

    struct State : DecoderState {
        // Counts the transcribe calls made on this one state, so a result reading "use 1" shows
        // that the call had a new state.
        int uses = 0;
    };
    struct Manager : RecognizerManager {
        CountingRecognizer* owner;
        explicit Manager(CountingRecognizer* o) : owner(o) {}
        std::unique_ptr<DecoderState> makeDecoderState() override { return std::make_unique<State>(); }
        RecognitionResult transcribe(const std::vector<float>& samples, DecoderState& state) override
        {
            auto& s = static_cast<State&>(state);
            ++s.uses;
            RecognitionResult result;
            // The spaces and line feeds on both ends let the expected "heard 3 use 1" show that
            // the transcriber trims the text.
            result.text = "  \n heard " + std::to_string(samples.size()) + " use " + std::to_string(s.uses) + " \n";
            if (owner->withTimings)
                result.tokenTimings = std::vector<TokenTiming>{{" heard", 1, 0.0, 0.4, 1}, {",", 2, 0.4, 0.4, 1}};
            return result;
        }
    };

    std::filesystem::path download(int) override
    {
        ++downloads;
        if (failuresLeft > 0) {
            --failuresLeft;
            throw std::runtime_error("no network");
        }
        return "/models/v2";
    }
    std::shared_ptr<SpeechModels> load(const std::filesystem::path&, int) override
    {
        ++loads;
        return std::make_shared<SpeechModels>();
    }
    std::shared_ptr<RecognizerManager> makeManager(std::shared_ptr<SpeechModels>) override
    {
        ++managers;
        return std::make_shared<Manager>(this);
    }
    std::vector<RecognizedWord> wordTimings(const std::vector<TokenTiming>& tokens) override
    {
        // Gives one word that starts at the first token's start and ends at the last token's end,
        // which is 0.0 to 0.4 for the tokens above.
        return {{"heard,", tokens.front().startTime, tokens.back().endTime}};
    }
};

template <class T>
T await(Task<T> task)
{
    // Blocks on the shared pool until the task ends; an exception thrown inside the task comes out
    // of wait, and the tests catch it there.
    return spawn(std::move(task), ThreadPoolExecutor::shared()).wait();
}

TEST(Transcriber, RequestsBeforeLoadThrowNotLoaded)
{
    auto recognizer = std::make_shared<CountingRecognizer>();
    Transcriber transcriber(2, recognizer);
    try {
        await(transcriber.transcribe({0.f}));
        FAIL() << "expected notLoaded";
    } catch (const TranscriberError& error) {
        EXPECT_EQ(error, TranscriberError::notLoaded());
        EXPECT_STREQ(error.what(), "The speech model is not loaded yet.");
    }
    EXPECT_THROW(await(transcriber.transcribeWords({0.f})), TranscriberError);
    // Asking for text before a load never starts a download.
    EXPECT_EQ(recognizer->downloads, 0);
}

TEST(Transcriber, LoadsOnceAndRetriesAfterAFailure)
{
    auto recognizer = std::make_shared<CountingRecognizer>();
    recognizer->failuresLeft = 1;
    Transcriber transcriber(2, recognizer);
    try {
        await(transcriber.load());
        FAIL() << "expected the recognizer's error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "no network"); // passed on unchanged
    }
    EXPECT_THROW(await(transcriber.transcribe({0.f})), TranscriberError);

    await(transcriber.load());
    await(transcriber.load());
    // The failed try and the retry make two downloads, while the third load does no new work, so
    // there is one model load and one manager.
    EXPECT_EQ(recognizer->downloads, 2);
    EXPECT_EQ(recognizer->loads, 1);
    EXPECT_EQ(recognizer->managers, 1);
}

TEST(Transcriber, EveryCallStartsFromAFreshDecoderStateAndTrims)
{
    auto recognizer = std::make_shared<CountingRecognizer>();
    Transcriber transcriber(2, recognizer);
    await(transcriber.load());
    EXPECT_EQ(await(transcriber.transcribe(std::vector<float>(3))), "heard 3 use 1");
    // The same answer twice shows that no decoder state carries over from one call to the next.
    EXPECT_EQ(await(transcriber.transcribe(std::vector<float>(3))), "heard 3 use 1");
    const auto words = await(transcriber.transcribeWords(std::vector<float>(5)));
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0], (TimedWord{"heard,", 0.0, 0.4}));
}

TEST(Transcriber, NoTokenTimingsGiveNoWordsButStillText)
{
    auto recognizer = std::make_shared<CountingRecognizer>();
    recognizer->withTimings = false;
    Transcriber transcriber(2, recognizer);
    await(transcriber.load());
    // With no token timings there are no words, yet the plain text still comes through.
    EXPECT_TRUE(await(transcriber.transcribeWords(std::vector<float>(4))).empty());
    EXPECT_EQ(await(transcriber.transcribe(std::vector<float>(4))), "heard 4 use 1");
}

} // namespace
} // namespace korvel
