#include "inference/tensor/thread_pool.h"
#include "inference/text/runtime.h"
#include "tests/support/temp_home.h"
#include "tests/support/tiny_text_model.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace korvel;
using namespace korvel::text;

namespace {

tensor::ComputePool& pool()
{
    static tensor::ComputePool p(2);
    return p;
}

std::shared_ptr<ModelContainer> container(const QStringList& options = {}, tensor::ComputePool& on = pool())
{
    return ModelContainer::load(korvel::testing::tinyTextModel(options), {}, on);
}

const nlohmann::ordered_json noThinking = {{"enable_thinking", false}};

GenerateParameters greedy(int maxTokens)
{
    GenerateParameters p;
    p.maxTokens = maxTokens;
    p.temperature = 0;
    return p;
}

} // namespace

// The echo model repeats the last prompt token, so only the cap ends it; the stopper model
// answers the end token at once, so the answer is empty and complete.
TEST(ChatSessionTest, TokenCapAndEndTokens)
{
    ChatSession echo(container({"--variant", "echo"}), std::nullopt, std::nullopt, greedy(5), noThinking);
    const ChatAnswer capped = echo.respond("hello");
    EXPECT_EQ(capped.tokens.size(), 5u);
    EXPECT_FALSE(capped.reachedEnd);
    EXPECT_EQ(std::set<int>(capped.tokens.begin(), capped.tokens.end()).size(), 1u);

    GenerateParameters sampled = greedy(8);
    sampled.temperature = 0.6f;
    ChatSession stopper(container({"--variant", "stopper"}), "system", std::nullopt, sampled, noThinking);
    const ChatAnswer stopped = stopper.respond("hello");
    EXPECT_TRUE(stopped.reachedEnd);
    EXPECT_TRUE(stopped.text.empty());
}

// The single model answers "a" and then the end token: with a cap of exactly one token the
// answer is complete, since the token after the cap is the end; with no room it is cut off.
TEST(ChatSessionTest, AnAnswerAsLongAsTheCapIsComplete)
{
    auto model = container({"--variant", "single"});
    struct Case {
        int cap;
        std::string text;
        bool complete;
    };
    for (const Case& c : {Case{0, "", false}, Case{1, "a", true}, Case{2, "a", true}}) {
        ChatSession session(model, "system", std::nullopt, greedy(c.cap), noThinking);
        const ChatAnswer answer = session.respond("hello");
        EXPECT_EQ(answer.text, c.text) << c.cap;
        EXPECT_EQ(answer.reachedEnd, c.complete) << c.cap;
        // The session goes on with the answer in its cache: the next turn answers alike.
        EXPECT_EQ(session.respond("again").text, c.text) << c.cap;
    }
}

// A fixed seed reproduces a sampled answer; the stop set holds the config's, the generation
// config's and the description's end tokens.
TEST(ChatSessionTest, SeededSamplingAndStopSet)
{
    auto model = container();
    GenerateParameters p = greedy(12);
    p.temperature = 0.9f;
    p.seed = 42;
    auto answer = [&] { return ChatSession(model, "s", std::nullopt, p, noThinking).respond("the user").tokens; };
    EXPECT_EQ(answer(), answer());
    const Tokenizer& t = model->tokenizer();
    EXPECT_EQ(model->stopTokens(), (std::set<int>{*t.tokenToId("<|im_end|>"), *t.tokenToId("<|endoftext|>")}));
}

// The rewriter's prompt prefix: after a session with the system prompt and the user message
// "x", saved and loaded back and trimmed to P = A - B tokens, a copy plus a user turn gives
// the same logits as the whole conversation processed from scratch.
TEST(ChatSessionTest, TrimmedPrefixContinuesLikeTheFullPrompt)
{
    auto model = container();
    const std::string system = "You are a dictation cleanup tool.\nReturn the same text.";
    GenerateParameters p = greedy(1);
    ChatSession prefixSession(model, system, std::nullopt, p, noThinking);
    prefixSession.respond("x");
    const auto file = std::filesystem::path(korvel::testing::makeTempDir("prefix").toStdString()) / "p.safetensors";
    savePromptCache(file, prefixSession.cache());
    PromptCache prefix = loadPromptCache(file);
    const int a = int(model->applyChatTemplate({{"system", system}, {"user", "x"}}, noThinking).size());
    const int b = int(model->applyChatTemplate({{"user", "x"}}, noThinking).size());
    ASSERT_GT(prefix[0]->offset(), a - b);
    trimPromptCache(prefix, prefix[0]->offset() - (a - b));

    const std::string user = "<dictation>um the cleanup</dictation>";
    const auto userTokens = model->applyChatTemplate({{"user", user}}, noThinking);
    const auto fullTokens = model->applyChatTemplate({{"system", system}, {"user", user}}, noThinking);
    auto copy = copyPromptCache(prefix);
    const auto continued = model->model().forward(userTokens, copy);
    auto fresh = model->model().makeCache();
    const auto whole = model->model().forward(fullTokens, fresh);
    ASSERT_EQ(continued.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i)
        ASSERT_NEAR(continued[i], whole[i], 1e-4) << i;
    EXPECT_EQ(prefix[0]->offset(), a - b); // the stored prefix is untouched by the copy's use

    // Two sessions from one stored prefix do not interfere.
    ChatSession one(model, std::nullopt, copyPromptCache(prefix), greedy(6), noThinking);
    ChatSession two(model, std::nullopt, copyPromptCache(prefix), greedy(6), noThinking);
    EXPECT_EQ(one.respond(user).tokens, two.respond(user).tokens);
}

TEST(ChatSessionTest, ChunkedPrefillAndUnsupportedParameters)
{
    auto model = container();
    GenerateParameters chunked = greedy(6);
    chunked.prefillStepSize = 3;
    const auto a = ChatSession(model, "s", std::nullopt, chunked, noThinking).respond("the user said hello").tokens;
    const auto b = ChatSession(model, "s", std::nullopt, greedy(6), noThinking).respond("the user said hello").tokens;
    EXPECT_EQ(a, b);

    GenerateParameters bounded = greedy(4);
    bounded.maxKVSize = 128;
    EXPECT_THROW(ChatSession(model, std::nullopt, std::nullopt, bounded, noThinking), UnsupportedParameterError);
    auto noTemplate = container({"--template", "none"});
    EXPECT_THROW(noTemplate->applyChatTemplate({{"user", "x"}}, noThinking), MissingChatTemplateError);
    auto jinjaFile = container({"--template", "jinja"});
    EXPECT_EQ(jinjaFile->renderChat({{"user", "x"}}, noThinking), model->renderChat({{"user", "x"}}, noThinking));
}
