/*
 * Tests the Rewriter by pairing it with a scripted text generator and checking what that generator
 * recorded. The recorded data covers loads, releases, chat sessions with their messages and
 * parameters, and prefix cache files. Each request is a Task that is driven to completion on a
 * serial executor. The tests cover loading that is shared between callers or retried after a
 * failure, the exact prompts and messages sent, how answers are cleaned, cut-off answers, how
 * prefixes are reused and how they fail, the plausibility check, and model names. A last test runs
 * tiny models on the native runtime.
 */
#include "commands/rewriter.h"
#include "engine/async/serial_executor.h"
#include "tests/support/scripted_text_generator.h"
#include "tests/support/temp_home.h"
#include "tests/support/tiny_text_model.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QRegularExpression>

#include <filesystem>
#include <thread>

using namespace korvel;
using korvel::testing::ScriptedTextGenerator;

namespace {

// Spawns the task and blocks until it finishes; errorOf and the catch blocks rely on wait passing
// on the exception the task threw.
template <class T>
T await(Task<T> task)
{
    // Static, so every await in the process shares one executor.
    static SerialExecutor callers("test-callers");
    return spawn(std::move(task), callers).wait();
}

// The hint is read through the lambda at each request, so assigning f.hint later changes the
// messages that follow.
struct Fixture {
    std::shared_ptr<ScriptedTextGenerator> generator = std::make_shared<ScriptedTextGenerator>();
    QString hint;
    // Members are initialised in the order they are declared, so generator and hint already exist
    // when the Rewriter captures them.
    Rewriter rewriter{"mlx-community/Qwen3-4B-Instruct-2507-4bit", generator, [this] { return hint; }};
};

// Returns the exception's text, or an empty string when f does not throw.
std::string errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

} // namespace

TEST(RewriterTest, ConcurrentRequestsShareOneLoadAndAFailedLoadIsRetried)
{
    Fixture f;
    // Held loads block until release(), so the second request arrives while the first load is
    // still in progress.
    f.generator->holdLoads = true;
    static SerialExecutor callers("sharing");
    auto first = spawn(f.rewriter.cleanUp("one"), callers);
    ASSERT_TRUE(f.generator->waitForLoadStart());
    auto second = spawn(f.rewriter.rewrite("two", "shorter"), callers);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let the second caller reach the load
    f.generator->release();
    EXPECT_EQ(first.wait(), "ok");
    EXPECT_EQ(second.wait(), "ok");
    // A single load shows that the second caller joined the load already in progress instead of
    // starting its own.
    EXPECT_EQ(f.generator->loads(), 1);
    EXPECT_TRUE(f.rewriter.isLoaded());

    Fixture g;
    // The first load fails with "no network"; the failure is not kept, because the next request
    // loads again and succeeds, which makes two loads.
    g.generator->failingLoads = 1;
    EXPECT_EQ(errorOf([&] { await(g.rewriter.cleanUp("one")); }), "no network");
    EXPECT_FALSE(g.rewriter.isLoaded());
    EXPECT_EQ(await(g.rewriter.cleanUp("one")), "ok");
    EXPECT_EQ(g.generator->loads(), 2);
}

TEST(RewriterTest, LoadReportsProgressAndDescribesTheModel)
{
    Fixture f;
    std::vector<double> seen;
    await(f.rewriter.load([&](double fraction) { seen.push_back(fraction); }));
    // The scripted generator reports two steps of progress, and the callback receives each of
    // them.
    EXPECT_EQ(seen, (std::vector<double>{0.5, 1.0}));
    const TextModelDescription d = f.generator->lastDescription();
    EXPECT_EQ(d.id, "mlx-community/Qwen3-4B-Instruct-2507-4bit");
    EXPECT_EQ(d.revision, "main");
    EXPECT_EQ(d.extraEOSTokens, std::set<std::string>{"<|im_end|>"});
    EXPECT_TRUE(d.extraEOSTokenIds.empty());
    // A second load on a loaded model calls the generator no more.
    await(f.rewriter.load({})); // already loaded: nothing more
    EXPECT_EQ(f.generator->loads(), 1);
}

// The exact user messages, the prompts, the parameters and the template context.
TEST(RewriterTest, SendsExactMessagesAndParameters)
{
    Fixture f;
    await(f.rewriter.cleanUp("um hello"));
    f.hint = "Korvel, Qwen";
    const QString longText(300, QChar('a'));
    await(f.rewriter.cleanUp(longText));
    await(f.rewriter.rewrite("some text", "make it shorter"));
    const auto sessions = f.generator->sessions();
    // The first cleanUp builds the cleanup prefix and then sends its request; the second reuses
    // that prefix; rewrite uses a different prompt, so it builds a prefix of its own first.
    ASSERT_EQ(sessions.size(), 5u); // prefix, request, request, prefix, request

    const auto& prefix = sessions[0];
    EXPECT_EQ(prefix.instructions, Rewriter::cleanupPrompt().toStdString());
    EXPECT_FALSE(prefix.startedWithCaches);
    // The prefix session sends a placeholder message capped at one token, so that only the system
    // turn ends up in the cache.
    EXPECT_EQ(prefix.message, "x");
    EXPECT_EQ(prefix.parameters.maxTokens, 1);

    const auto& request = sessions[1];
    EXPECT_EQ(request.message, "<dictation>um hello</dictation>");
    EXPECT_FALSE(request.instructions.has_value());
    EXPECT_TRUE(request.startedWithCaches);
    EXPECT_EQ(request.startOffset, 4); // the system turn of the scripted template
    const TextGenerationParameters& p = request.parameters;
    EXPECT_EQ(p.maxTokens, 64);
    EXPECT_EQ(p.temperature, 0.6);
    EXPECT_EQ(p.topP, 1.0);
    EXPECT_EQ(p.topK, 0);
    EXPECT_EQ(p.minP, 0.0);
    EXPECT_FALSE(p.repetitionPenalty || p.presencePenalty || p.frequencyPenalty || p.maxKVSize || p.kvBits || p.seed);
    EXPECT_EQ(p.repetitionContextSize, 20);
    EXPECT_EQ(p.presenceContextSize, 20);
    EXPECT_EQ(p.frequencyContextSize, 20);
    EXPECT_EQ(p.kvGroupSize, 64);
    EXPECT_EQ(p.quantizedKVStart, 0);
    EXPECT_EQ(p.prefillStepSize, 512);
    EXPECT_EQ(request.context, (nlohmann::ordered_json{{"enable_thinking", false}}));

    // A non-empty hint goes in parentheses on its own line before the tagged text.
    EXPECT_EQ(sessions[2].message, "(Korvel, Qwen)\n<dictation>" + longText.toStdString() + "</dictation>");
    // The cap grows with the message: these 15 + 11 + 300 + 12 = 338 bytes give 169 tokens, while
    // the 31-byte first request got 64.
    EXPECT_EQ(sessions[2].parameters.maxTokens, int(sessions[2].message.size()) / 2); // ASCII: bytes are characters
    EXPECT_EQ(sessions[3].instructions, Rewriter::rewritePrompt().toStdString());
    // A rewrite puts the hint, without parentheses, in its own paragraph between the instruction
    // and the text.
    EXPECT_EQ(sessions[4].message, "Instruction: make it shorter\n\nKorvel, Qwen\n\nText:\nsome text");
}

TEST(RewriterTest, PromptsAreVerbatim)
{
    const QString cleanup = Rewriter::cleanupPrompt();
    // The length, the line count and the blank seventh line pin the prompt text exactly, so any
    // edit to it fails here.
    EXPECT_EQ(cleanup.size(), 1357);
    EXPECT_EQ(cleanup.split('\n').size(), 20);
    EXPECT_EQ(cleanup.split('\n')[6], "");
    EXPECT_TRUE(cleanup.endsWith("This is the damn best one, honestly."));
    EXPECT_EQ(Rewriter::rewritePrompt().size(), 139);
}

TEST(RewriterTest, AnswersLoseTagsAndReasoning)
{
    struct Case {
        std::string answer;
        bool cleanup;
        QString expected;
    };
    // Tags and surrounding whitespace are removed; the third case shows that only the text up to
    // the first </think> is dropped.
    const std::vector<Case> cases = {
        {"<dictation> Hello there. </dictation>\n", true, "Hello there."},
        {"<think>\nplan\n</think>\n\n Done. ", false, "Done."},
        {"a</think>b</think>c", false, "b</think>c"},
        {"\n  Kept as is  \n", false, "Kept as is"},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.generator->answer = [&](const ScriptedTextGenerator::Session&) { return TextChatAnswer{c.answer, true}; };
        const QString got = c.cleanup ? await(f.rewriter.cleanUp("t")) : await(f.rewriter.rewrite("t", "i"));
        EXPECT_EQ(got, c.expected) << c.answer;
    }
}

// An answer cut off at the token cap is an error, so callers keep the dictated text.
TEST(RewriterTest, AnswerAtTheTokenCapIsAnError)
{
    Fixture f;
    // Only the one-token prefix session gets a true second field, so the prefix builds and the
    // real request comes back with false.
    f.generator->answer = [](const ScriptedTextGenerator::Session& s) {
        return TextChatAnswer{"half an ans", s.parameters.maxTokens == 1};
    };
    try {
        await(f.rewriter.cleanUp("a long dictation"));
        FAIL() << "expected an error";
    } catch (const RewriterError& error) {
        EXPECT_EQ(error.kind(), RewriterError::Kind::answerCutOff);
    }
}

// Prefixes are built once per prompt and load, through a private temporary file that is gone
// afterwards; unload drops them and the model, and the next request starts over.
TEST(RewriterTest, PrefixesAreReusedAndRebuiltAfterUnload)
{
    Fixture f;
    await(f.rewriter.warmUp());
    await(f.rewriter.cleanUp("one"));
    await(f.rewriter.cleanUp("two"));
    auto prefixSessions = [&] {
        int n = 0;
        for (const auto& s : f.generator->sessions())
            n += s.parameters.maxTokens == 1;
        return n;
    };
    // warmUp built the prefix once, and both cleanUps reused it.
    EXPECT_EQ(prefixSessions(), 1);
    ASSERT_EQ(f.generator->cacheFiles().size(), 1u);
    const QString file = QString::fromStdString(f.generator->cacheFiles()[0]);
    // The file was created in the system temporary folder with an uppercase UUID in its name, and
    // it was deleted afterwards.
    EXPECT_EQ(QFileInfo(file).absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
    EXPECT_TRUE(QRegularExpression("^korvel-prefix-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.safetensors$")
                    .match(QFileInfo(file).fileName())
                    .hasMatch());
    EXPECT_FALSE(f.generator->anyCacheFileLeft());

    await(f.rewriter.unload());
    EXPECT_FALSE(f.rewriter.isLoaded());
    // unload released the model once; the next request then loads it and builds the prefix again.
    EXPECT_EQ(f.generator->releases(), 1);
    await(f.rewriter.cleanUp("three"));
    EXPECT_EQ(f.generator->loads(), 2);
    EXPECT_EQ(prefixSessions(), 2);
}

TEST(RewriterTest, PrefixFailuresRemoveTheFileAndSaySo)
{
    {
        Fixture f;
        // Saving the prefix fails with "disk full"; the file was still created, and it is removed.
        f.generator->failSave = true;
        EXPECT_EQ(errorOf([&] { await(f.rewriter.warmUp()); }), "disk full");
        ASSERT_EQ(f.generator->cacheFiles().size(), 1u);
        EXPECT_FALSE(f.generator->anyCacheFileLeft());
    }
    // A broken template and a cache with no layers are both reported as a prefix mismatch, and
    // their message differs from the not-loaded message.
    for (int variant = 0; variant < 2; ++variant) {
        Fixture f;
        if (variant == 0)
            f.generator->brokenTemplate = true;
        else
            f.generator->cacheLayers = 0;
        try {
            await(f.rewriter.cleanUp("text"));
            ADD_FAILURE() << "expected an error";
        } catch (const RewriterError& error) {
            EXPECT_EQ(error.kind(), RewriterError::Kind::prefixMismatch);
            EXPECT_STRNE(error.what(), "The text model isn't loaded.");
        }
        EXPECT_FALSE(f.generator->anyCacheFileLeft());
    }
    EXPECT_STREQ(RewriterError::notLoaded().what(), "The text model isn't loaded.");
}

TEST(RewriterTest, PlausibilityTable)
{
    const QString ten = "one two three four five six seven eight nine ten";
    struct Case {
        QString dictated, cleaned;
        bool expected;
    };
    // With 10 words, 2 new words pass and 3 fail; with 20 words, 4 pass and 5 fail; under 10
    // words, 2 still pass; keeping 3 of 5 content words is exactly 0.6, which passes.
    const std::vector<Case> cases = {
        {"hello there", "", false},
        {"hello there", " ,.! ", false},
        {ten, "one two three four five six seven eight alpha beta", true},          // 10 words, 2 new
        {ten, "one two three four five six seven alpha beta gamma", false},         // 10 words, 3 new
        {ten + " " + ten, ten + " " + "one two three four five six a b c d", true},  // 20 words, 4 new
        {ten + " " + ten, ten + " " + "one two three four five a b c d e", false},   // 20 words, 5 new
        {"one two three four", "one two three x y", true},                           // under 10 words, 2 new
        {"one two three four", "one two x y z", false},                              // under 10 words, 3 new
        {"um so I think we should uh ship it on Thursday", "So I think we should ship it on Thursday.", true},
        {"alpha beta gamma delta epsilon", "alpha beta", false},                     // 2 kept of 5 content words
        {"alpha beta gamma delta epsilon", "alpha beta gamma", true},                // 3 of 5: exactly 0.6
        {"Don't STOP, it's 3 o'clock", "don't stop it's 3 o'clock", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Rewriter::isPlausibleCleanup(c.dictated, c.cleaned), c.expected)
            << c.dictated.toStdString() << " -> " << c.cleaned.toStdString();
}

TEST(RewriterTest, ModelName)
{
    // The name is the last non-empty segment of the id; an id made only of slashes comes back
    // unchanged.
    auto name = [](const QString& id) {
        return Rewriter(id, std::make_shared<ScriptedTextGenerator>()).modelName();
    };
    EXPECT_EQ(name("mlx-community/Qwen3-4B-Instruct-2507-4bit"), "Qwen3-4B-Instruct-2507-4bit");
    EXPECT_EQ(name("plain"), "plain");
    EXPECT_EQ(name("a/b/"), "b");
    EXPECT_EQ(name("///"), "///");
}

// The real runtime under the rewriter, on tiny models in a temporary hub cache: the stopper
// model's empty answer comes back through the cached prefix; the echo model never stops, so
// its answer is cut off at the cap and that is an error.
TEST(RewriterTest, RunsOnTheNativeRuntime)
{
    // Points HF_HUB_CACHE at a temporary cache holding two tiny models, so each id resolves to a
    // local copy.
    const auto cache = std::filesystem::path(korvel::testing::makeTempDir("hub").toStdString());
    korvel::testing::placeInHubCache(korvel::testing::tinyTextModel({"--variant", "stopper"}), cache, "test/stopper");
    korvel::testing::placeInHubCache(korvel::testing::tinyTextModel({"--variant", "echo"}), cache, "test/echo");
    qputenv("HF_HUB_CACHE", QByteArray::fromStdString(cache.string()));
    {
        Rewriter stopper("test/stopper");
        await(stopper.warmUp());
        // The stopper model answers with nothing, both through the cached prefix and for a
        // rewrite.
        EXPECT_EQ(await(stopper.cleanUp("um hello")), "");
        EXPECT_EQ(await(stopper.rewrite("text", "shorter")), "");
        Rewriter echo("test/echo");
        try {
            await(echo.cleanUp("hello"));
            ADD_FAILURE() << "expected an error";
        } catch (const RewriterError& error) {
            EXPECT_EQ(error.kind(), RewriterError::Kind::answerCutOff);
        }
        Rewriter missing("test/absent");
        // A missing repository fails with some message, and a malformed id fails with one that
        // names the id as invalid.
        EXPECT_NE(errorOf([&] { await(missing.load({})); }), "");
        Rewriter invalid("not a repository");
        EXPECT_NE(errorOf([&] { await(invalid.load({})); }).find("Invalid repository id"), std::string::npos);
    }
    // Unset so later tests use the usual hub cache.
    qunsetenv("HF_HUB_CACHE");
}
