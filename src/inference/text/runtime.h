#pragma once

// The local text-generation runtime: a loaded model container (weights, tokenizer, chat
// template, stop tokens), chat sessions that answer one user message each over a key-value
// cache, sampling, and chat-template tokenisation of message lists.

#include "inference/text/chat_template.h"
#include "inference/text/kv_cache.h"
#include "inference/text/qwen3_model.h"
#include "inference/text/tokenizer.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvel::text {

// The model folder has no chat template (tokenizer_config.json, chat_template.jinja or
// chat_template.json).
class MissingChatTemplateError : public std::runtime_error {
public:
    MissingChatTemplateError() : std::runtime_error("The text model has no chat template.") {}
};

// A parameter the runtime does not implement (a bounded or quantised cache).
class UnsupportedParameterError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct GenerateParameters {
    int maxTokens = 256;
    float temperature = 0.6f;
    float topP = 1.0f;
    int topK = 0;
    float minP = 0.0f;
    std::optional<float> repetitionPenalty, presencePenalty, frequencyPenalty;
    int repetitionContextSize = 20, presenceContextSize = 20, frequencyContextSize = 20;
    std::optional<int> maxKVSize;
    std::optional<int> kvBits;
    int kvGroupSize = 64;
    int quantizedKVStart = 0;
    int prefillStepSize = 512;
    std::optional<std::uint64_t> seed; // none: a fresh random seed per session
    // Tokens looked up in the text so far and verified in one batch with the next token (an
    // answer that repeats its prompt then takes several tokens per pass); 0 feeds one token
    // at a time. Either way the answer is drawn from the same distribution. Below 0: the kernel
    // path's figure (defaultDraftTokens: six on the 512-bit and AVX-VNNI paths, since a fed
    // draft token costs a share of a pass and a cleanup's longer drafts mostly miss at an edit;
    // none where a verify pass costs several steps).
    int draftTokens = -1;
};

struct ModelDescription {
    std::string id;
    std::string revision = "main";
    std::string defaultPrompt;
    std::set<std::string> extraEOSTokens{"<|im_end|>"};
    std::set<int> extraEOSTokenIds;
};

struct ChatMessage {
    std::string role;
    std::string content;
};

class ModelContainer {
public:
    // Loads a model folder: config.json, the weights, tokenizer.json and the chat template.
    static std::shared_ptr<ModelContainer> load(const std::filesystem::path& folder, const ModelDescription& description,
                                                tensor::ComputePool& pool);

    const Qwen3Model& model() const { return *model_; }
    const Tokenizer& tokenizer() const { return *tokenizer_; }
    const std::set<int>& stopTokens() const { return stopTokens_; }
    const ModelDescription& description() const { return description_; }

    std::string renderChat(const std::vector<ChatMessage>& messages, const nlohmann::ordered_json& context,
                           bool addGenerationPrompt = true) const;
    std::vector<int> applyChatTemplate(const std::vector<ChatMessage>& messages, const nlohmann::ordered_json& context,
                                       bool addGenerationPrompt = true) const;

private:
    ModelContainer() = default;
    std::shared_ptr<Qwen3Model> model_;
    std::shared_ptr<Tokenizer> tokenizer_;
    std::optional<ChatTemplate> template_;
    nlohmann::ordered_json specialTokens_ = nlohmann::ordered_json::object(); // bos_token, eos_token, ...
    std::set<int> stopTokens_;
    ModelDescription description_;
};

// Picks the next token from logits as the parameters say.
class Sampler {
public:
    explicit Sampler(const GenerateParameters& parameters);
    int next(std::vector<float> logits, const std::vector<int>& history);

private:
    GenerateParameters parameters_;
    std::mt19937_64 random_;
};

struct ChatAnswer {
    std::string text;
    std::vector<int> tokens;  // the answer's tokens, the stop token excluded
    bool reachedEnd = false;  // ended with an end token (at the latest right after maxTokens tokens)
    int promptTokens = 0;
    int draftedTokens = 0;  // draft tokens fed for verification
    int acceptedDrafts = 0; // of those, the ones the answer kept
};

class ChatSession {
public:
    // With a starting cache only the new user turn is rendered, since the cache already holds
    // what came before (the system part included); without one, instructions become the
    // system message.
    ChatSession(std::shared_ptr<const ModelContainer> container, std::optional<std::string> instructions,
                std::optional<PromptCache> cache, GenerateParameters parameters,
                nlohmann::ordered_json templateContext = nlohmann::ordered_json::object());

    ChatAnswer respond(const std::string& userMessage);
    const PromptCache& cache() const { return cache_; }

private:
    std::shared_ptr<const ModelContainer> container_;
    std::optional<std::string> instructions_;
    PromptCache cache_;
    bool startedWithCache_;
    GenerateParameters parameters_;
    nlohmann::ordered_json context_;
    Sampler sampler_;
    std::vector<int> history_;
};

// The model folder of repo at revision from the hub cache, downloading what is missing with
// progress as a fraction of the bytes; a complete cached snapshot is used without any network.
std::filesystem::path resolveModelFolder(const std::string& repo, const std::string& revision,
                                         std::function<void(double)> progress);
// Throws std::invalid_argument unless the id is "owner/name" of hub-safe characters.
void checkRepositoryId(const std::string& repo);

} // namespace korvel::text
