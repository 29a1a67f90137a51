/*
 * Tests how comparison engines are named and found, and how Comparison transcribes a recording
 * with a speech model it makes once and keeps. Each transcription is a task spawned on a
 * ManualMainExecutor; nothing runs until the test drives that executor through finish. Comparison
 * gets its recognizer from a factory lambda that counts how often it is asked. CountingRecognizer
 * always hears "hello there", and lets a test count downloads, hold them on a shared future and
 * make a set number of them throw. The tests cover an unavailable engine, reuse of a loaded model,
 * two concurrent starts sharing one load, a retry after a failed load, and an unreadable input
 * file.
 */
#include "engine/compare.h"

#include "engine/async/manual_main_executor.h"
#include "tests/support/scripted_speech_recognizer.h"
#include "tests/support/temp_home.h"
#include "tests/support/wav_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace korvel {
namespace {

TEST(CompareEngine, TitlesAndNames)
{
    EXPECT_EQ(compareEngineTitle(CompareEngine::parakeetV3), "Parakeet TDT v3");
    EXPECT_EQ(compareEngineTitle(CompareEngine::speechAnalyzer), "Apple SpeechAnalyzer");
    EXPECT_EQ(compareEngineFromTitle("Parakeet TDT v3"), CompareEngine::parakeetV3);
    // A title lookup is exact, while compareEngineMatching below accepts a case-insensitive part
    // of a title.
    EXPECT_EQ(compareEngineFromTitle("parakeet tdt v3"), std::nullopt); // a title is exact
    for (CompareEngine engine : allCompareEngines)
        EXPECT_FALSE(compareEngineHelp(engine).isEmpty());

    struct Case {
        QString name;
        std::optional<CompareEngine> engine;
    };
    const Case cases[] = {
        {"parakeet", CompareEngine::parakeetV3}, {"TDT V3", CompareEngine::parakeetV3},
        {"apple", CompareEngine::speechAnalyzer}, {"SPEECH", CompareEngine::speechAnalyzer},
        {"v2", std::nullopt},                     {"parakeet v3", std::nullopt}, // not a part of the title
    };
    for (const Case& c : cases)
        EXPECT_EQ(compareEngineMatching(c.name), c.engine) << c.name.toStdString();
}

// A recognizer whose downloads are counted, can be held until the test lets them go, and fail
// as long as `failures` is above zero.
class CountingRecognizer : public testing::ScriptedSpeechRecognizer {
public:
    CountingRecognizer()
        : ScriptedSpeechRecognizer([](const std::vector<float>&) {
              // Every sample buffer is heard as the same two timed words, so each successful
              // transcription reads "hello there".
              return std::vector<RecognizedWord>{{"hello", 0.1, 0.3}, {"there", 0.4, 0.6}};
          })
    {
    }
    // Counts the call before waiting, so a test can see a held download. Each failure is used up
    // as it is thrown: failures = 1 fails only the first attempt.
    std::filesystem::path download(int version) override
    {
        EXPECT_EQ(version, 3);
        ++downloads;
        hold.wait();
        if (failures > 0) {
            --failures;
            throw std::runtime_error("no network");
        }
        return ScriptedSpeechRecognizer::download(version);
    }

    std::atomic<int> downloads{0};
    std::atomic<int> failures{0};
    // Starts already satisfied, so a download never blocks unless a test swaps in its own future.
    std::shared_future<void> hold = ready();

private:
    static std::shared_future<void> ready()
    {
        std::promise<void> promise;
        promise.set_value();
        return promise.get_future().share();
    }
};

class ComparisonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        recording_ = testing::makeTempDir("cmp") + "/recording.wav";
        // A readable file of 16000 constant samples that every start transcribes unless it is
        // given another path.
        ASSERT_TRUE(testing::writeWav(recording_, std::vector<float>(16000, 0.1f)));
    }

    // Awaited from the main thread, as the History pane awaits it.
    JoinHandle<QString> start(CompareEngine engine, const QString& path = {})
    {
        // Spawned on main_, the task does not run until finish or drain pumps the executor.
        return spawn(comparison_.transcribe(path.isEmpty() ? recording_ : path, engine), main_);
    }
    QString finish(const JoinHandle<QString>& handle)
    {
        // Pumps the executor until the task is done; the tests expect result() to throw the task's
        // exception.
        EXPECT_TRUE(main_.runUntil([&] { return handle.isDone(); }));
        return handle.result();
    }

    ManualMainExecutor main_;
    std::shared_ptr<CountingRecognizer> recognizer_ = std::make_shared<CountingRecognizer>();
    int made_ = 0;
    // Counts how often Comparison asks for a model, and hands back the same recognizer each time.
    Comparison comparison_{[this] {
        ++made_;
        return recognizer_;
    }};
    QString recording_;
};

TEST_F(ComparisonTest, TheSystemAnalyzerIsNotAvailableOnLinux)
{
    const auto handle = start(CompareEngine::speechAnalyzer);
    try {
        finish(handle);
        ADD_FAILURE() << "no error";
    } catch (const CompareError& error) {
        EXPECT_EQ(error.kind(), CompareError::Kind::unavailable);
        EXPECT_STREQ(error.what(),
                     "Apple SpeechAnalyzer is part of macOS 26 and later; it is not available on Linux.");
    }
    EXPECT_EQ(comparison_.v3(), nullptr); // no speech model was made for it
}

TEST_F(ComparisonTest, TheSecondVersionIsMadeAndLoadedOnce)
{
    EXPECT_EQ(comparison_.v3(), nullptr);
    EXPECT_EQ(finish(start(CompareEngine::parakeetV3)), "hello there");
    const std::shared_ptr<Transcriber> first = comparison_.v3();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->version(), 3);
    EXPECT_EQ(finish(start(CompareEngine::parakeetV3)), "hello there");
    EXPECT_EQ(comparison_.v3(), first);
    EXPECT_EQ(made_, 1);
    EXPECT_EQ(recognizer_->downloads, 1);
}

TEST_F(ComparisonTest, TwoComparisonsBegunTogetherLoadTheModelOnce)
{
    std::promise<void> release;
    recognizer_->hold = release.get_future().share();
    const auto a = start(CompareEngine::parakeetV3);
    const auto b = start(CompareEngine::parakeetV3);
    // Runs queued work until both tasks wait on the one load, whose download is held on the
    // promise.
    main_.drain(); // both have asked for the load; the first is still downloading
    release.set_value();
    EXPECT_EQ(finish(a), "hello there");
    EXPECT_EQ(finish(b), "hello there");
    EXPECT_EQ(made_, 1);
    EXPECT_EQ(recognizer_->downloads, 1);
}

TEST_F(ComparisonTest, AFailedLoadIsTriedAgainByTheNextComparison)
{
    recognizer_->failures = 1;
    EXPECT_THROW(finish(start(CompareEngine::parakeetV3)), std::runtime_error);
    const std::shared_ptr<Transcriber> kept = comparison_.v3();
    // After a failed load the model object is kept, and the next comparison loads it again, so
    // downloads reaches 2 while made_ stays 1.
    ASSERT_NE(kept, nullptr); // kept although its load failed
    EXPECT_EQ(finish(start(CompareEngine::parakeetV3)), "hello there");
    EXPECT_EQ(comparison_.v3(), kept);
    EXPECT_EQ(made_, 1);
    EXPECT_EQ(recognizer_->downloads, 2);
}

TEST_F(ComparisonTest, AnUnreadableFileIsTheConvertersError)
{
    const QString missing = testing::makeTempDir("none") + "/gone.wav";
    try {
        finish(start(CompareEngine::parakeetV3, missing));
        ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find("gone.wav"), std::string::npos) << error.what();
    }
    // The failed file read leaves the loaded model in place, so no second download happens.
    EXPECT_EQ(finish(start(CompareEngine::parakeetV3)), "hello there"); // the model stays loaded
    EXPECT_EQ(recognizer_->downloads, 1);
}

} // namespace
} // namespace korvel
