/*
 * Connects the text inference runtime to the platform's text-generation interface.
 * NativeTextGenerator resolves a model folder, reporting progress, and loads the model into a
 * NativeContainer. That container opens NativeSession chats, applies chat templates, and saves or
 * loads key-value caches wrapped as NativeCaches. Caches cross the interface as copies, so a
 * running session never changes a cache that a caller holds. A TextKVCaches from any other
 * implementation is refused with std::invalid_argument.
 */
#include "platform/text_generator.h"

#include "inference/tensor/thread_pool.h"
#include "inference/text/runtime.h"

#include <malloc.h>

#ifdef KORVEL_TEST_STAND_INS
#include "tests/stand_ins/environment_stand_ins.h"
#endif

namespace korvel {

namespace {

class NativeCaches final : public TextKVCaches {
public:
    explicit NativeCaches(text::PromptCache cache) : cache_(std::move(cache)) {}
    std::size_t layers() const override { return cache_.size(); }
    // Only the first layer's offset is read; a cache with no layers counts as 0 tokens.
    int offset() const override { return cache_.empty() ? 0 : cache_.front()->offset(); }
    void trim(int tokens) override { text::trimPromptCache(cache_, tokens); }
    // Wraps the runtime's copy of the cache in a new NativeCaches; this object's own cache is left
    // as it is.
    std::shared_ptr<TextKVCaches> copy() const override
    {
        return std::make_shared<NativeCaches>(text::copyPromptCache(cache_));
    }
    const text::PromptCache& cache() const { return cache_; }

private:
    text::PromptCache cache_;
};

class NativeSession final : public TextChatSession {
public:
    NativeSession(std::shared_ptr<const text::ModelContainer> container, std::optional<std::string> instructions,
                  std::optional<text::PromptCache> cache, text::GenerateParameters parameters,
                  const nlohmann::ordered_json& context)
        : session_(std::move(container), std::move(instructions), std::move(cache), parameters, context)
    {
    }
    TextChatAnswer respond(const std::string& userMessage) override
    {
        const text::ChatAnswer answer = session_.respond(userMessage);
        // Only the text and the reached-end flag are passed on to the interface's answer.
        return {answer.text, answer.reachedEnd};
    }
    std::shared_ptr<TextKVCaches> caches() const override
    {
        // The session keeps appending to its own caches, so hand out a copy.
        return std::make_shared<NativeCaches>(text::copyPromptCache(session_.cache()));
    }

private:
    text::ChatSession session_;
};

// Maps the interface's parameters field by field onto the runtime's, narrowing doubles to float.
// The three penalties are set only when present, so an absent penalty keeps the runtime's default.
text::GenerateParameters convert(const TextGenerationParameters& p)
{
    text::GenerateParameters out;
    out.maxTokens = p.maxTokens;
    out.temperature = float(p.temperature);
    out.topP = float(p.topP);
    out.topK = p.topK;
    out.minP = float(p.minP);
    if (p.repetitionPenalty)
        out.repetitionPenalty = float(*p.repetitionPenalty);
    if (p.presencePenalty)
        out.presencePenalty = float(*p.presencePenalty);
    if (p.frequencyPenalty)
        out.frequencyPenalty = float(*p.frequencyPenalty);
    out.repetitionContextSize = p.repetitionContextSize;
    out.presenceContextSize = p.presenceContextSize;
    out.frequencyContextSize = p.frequencyContextSize;
    out.maxKVSize = p.maxKVSize;
    out.kvBits = p.kvBits;
    out.kvGroupSize = p.kvGroupSize;
    out.quantizedKVStart = p.quantizedKVStart;
    out.prefillStepSize = p.prefillStepSize;
    out.seed = p.seed;
    return out;
}

class NativeContainer final : public TextModelContainer {
public:
    explicit NativeContainer(std::shared_ptr<const text::ModelContainer> container) : container_(std::move(container)) {}

    std::unique_ptr<TextChatSession> openSession(std::optional<std::string> instructions,
                                                 std::shared_ptr<TextKVCaches> caches,
                                                 const TextGenerationParameters& parameters,
                                                 const nlohmann::ordered_json& context) override
    {
        std::optional<text::PromptCache> start;
        // Null caches start the session without a cache. Given caches are copied first, so the
        // caller can start another session from the same caches.
        if (caches)
            start = text::copyPromptCache(native(*caches));
        return std::make_unique<NativeSession>(container_, std::move(instructions), std::move(start), convert(parameters),
                                               context);
    }
    void saveCaches(const std::filesystem::path& file, const TextKVCaches& caches) override
    {
        text::savePromptCache(file, native(caches));
    }
    std::shared_ptr<TextKVCaches> loadCaches(const std::filesystem::path& file) override
    {
        return std::make_shared<NativeCaches>(text::loadPromptCache(file));
    }
    std::vector<int> applyChatTemplate(const std::vector<TextChatMessage>& messages,
                                       const nlohmann::ordered_json& context) override
    {
        std::vector<text::ChatMessage> list;
        for (const TextChatMessage& m : messages)
            list.push_back({m.role, m.content});
        return container_->applyChatTemplate(list, context);
    }

private:
    // Reaches the runtime cache inside a NativeCaches. Any other implementation throws
    // std::invalid_argument, which openSession and saveCaches pass on to their caller.
    static const text::PromptCache& native(const TextKVCaches& caches)
    {
        const auto* own = dynamic_cast<const NativeCaches*>(&caches);
        if (!own)
            throw std::invalid_argument("These key-value caches come from another runtime.");
        return own->cache();
    }

    std::shared_ptr<const text::ModelContainer> container_;
};

class NativeTextGenerator final : public TextGenerator {
public:
    std::shared_ptr<TextModelContainer> load(const TextModelDescription& description,
                                             std::function<void(double)> progress) override
    {
        // An empty revision is looked up as "main", but the description handed to the runtime
        // keeps the revision exactly as it was given.
        const auto folder = text::resolveModelFolder(description.id, description.revision.empty() ? "main" : description.revision,
                                                     std::move(progress));
        text::ModelDescription d;
        d.id = description.id;
        d.revision = description.revision;
        d.defaultPrompt = description.defaultPrompt;
        d.extraEOSTokens = description.extraEOSTokens;
        d.extraEOSTokenIds = description.extraEOSTokenIds;
        // Every model loaded here runs on the same tensor::ComputePool::shared() pool.
        return std::make_shared<NativeContainer>(text::ModelContainer::load(folder, d, tensor::ComputePool::shared()));
    }
    // malloc_trim(0) asks glibc to return freed heap memory to the system, keeping no extra
    // padding at the top of the heap.
    void releaseMemory() override { malloc_trim(0); }
};

} // namespace

std::shared_ptr<TextGenerator> TextGenerator::makeDefault()
{
#ifdef KORVEL_TEST_STAND_INS
    // Test builds only (see tests/stand_ins): answers the test's environment names.
    if (auto standIn = StandIns::textGenerator())
        return standIn;
#endif
    // NativeTextGenerator holds no state, so each call returns an independent generator that
    // behaves the same as any other.
    return std::make_shared<NativeTextGenerator>();
}

} // namespace korvel
