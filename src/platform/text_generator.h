#pragma once

// The local text-generation runtime behind the rewriter: loads a model container by repository
// id and revision (downloading what the hub cache lacks), runs chat sessions that answer one
// user message over key-value caches, saves caches to a file and loads them back, copies and
// trims caches, and tokenises message lists with the model's chat template. Text is UTF-8.
// Every operation may throw; errors carry a user-facing what().

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvel {

struct TextGenerationParameters {
    int maxTokens = 256;
    double temperature = 0.6;
    double topP = 1.0;
    int topK = 0; // 0: off
    double minP = 0.0;
    std::optional<double> repetitionPenalty, presencePenalty, frequencyPenalty;
    int repetitionContextSize = 20, presenceContextSize = 20, frequencyContextSize = 20;
    std::optional<int> maxKVSize; // none: no limit
    std::optional<int> kvBits;    // none: not quantised
    int kvGroupSize = 64;
    int quantizedKVStart = 0;
    int prefillStepSize = 512;
    std::optional<std::uint64_t> seed; // none: random
};

struct TextModelDescription {
    std::string id;
    std::string revision = "main";
    std::string defaultPrompt;
    std::set<std::string> extraEOSTokens;
    std::set<int> extraEOSTokenIds;
};

struct TextChatMessage {
    std::string role;
    std::string content;
};

// The key-value caches of a session, one per model layer.
class TextKVCaches {
public:
    virtual ~TextKVCaches() = default;
    virtual std::size_t layers() const = 0;
    virtual int offset() const = 0; // tokens in the first layer; 0 when there is none
    virtual void trim(int tokens) = 0;
    virtual std::shared_ptr<TextKVCaches> copy() const = 0;
};

struct TextChatAnswer {
    std::string text;
    bool reachedEnd = false; // an end token stopped it, not the token cap
};

class TextChatSession {
public:
    virtual ~TextChatSession() = default;
    virtual TextChatAnswer respond(const std::string& userMessage) = 0;
    virtual std::shared_ptr<TextKVCaches> caches() const = 0;
};

class TextModelContainer {
public:
    virtual ~TextModelContainer() = default;
    // Without caches, instructions become the system message; with caches only the user turn
    // is rendered after what they hold.
    virtual std::unique_ptr<TextChatSession> openSession(std::optional<std::string> instructions,
                                                         std::shared_ptr<TextKVCaches> caches,
                                                         const TextGenerationParameters& parameters,
                                                         const nlohmann::ordered_json& templateContext) = 0;
    virtual void saveCaches(const std::filesystem::path& file, const TextKVCaches& caches) = 0;
    virtual std::shared_ptr<TextKVCaches> loadCaches(const std::filesystem::path& file) = 0;
    // Tokens of the message list through the chat template, with the generation prompt.
    virtual std::vector<int> applyChatTemplate(const std::vector<TextChatMessage>& messages,
                                               const nlohmann::ordered_json& templateContext) = 0;
};

class TextGenerator {
public:
    virtual ~TextGenerator() = default;
    // Progress is the downloaded share of the bytes, from 0 to 1.
    virtual std::shared_ptr<TextModelContainer> load(const TextModelDescription& description,
                                                     std::function<void(double)> progress) = 0;
    // Returns memory freed by released containers and caches to the system.
    virtual void releaseMemory() = 0;

    // The runtime this build ships.
    static std::shared_ptr<TextGenerator> makeDefault();
};

} // namespace korvel
