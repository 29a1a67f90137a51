#pragma once

// A scripted text-generation runtime for the rewriter's tests: it records every load, session
// and cache file, answers from a script, and can hold a load until the test lets it finish.

#include "platform/text_generator.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvel::testing {

class ScriptedTextGenerator : public TextGenerator, public std::enable_shared_from_this<ScriptedTextGenerator> {
public:
    struct Session {
        std::optional<std::string> instructions;
        bool startedWithCaches = false;
        int startOffset = 0;
        TextGenerationParameters parameters;
        nlohmann::ordered_json context;
        std::string message;
    };

    // What a session answers for its user message: the text and whether an end token came.
    std::function<TextChatAnswer(const Session&)> answer = [](const Session&) { return TextChatAnswer{"ok", true}; };
    int failingLoads = 0;           // the first loads throw "no network"
    bool holdLoads = false;         // loads wait for release()
    bool brokenTemplate = false;    // the bare user turn is not a suffix of the full list
    bool failSave = false;          // saving caches throws
    std::size_t cacheLayers = 3;    // layers in a session's caches (0: none)
    std::vector<double> progressSteps{0.5, 1.0};

    void release();
    // Waits (really) until a load has started.
    bool waitForLoadStart(int count = 1);

    int loads() const;
    int releases() const;
    std::vector<Session> sessions() const;
    std::vector<std::string> cacheFiles() const; // paths saved to
    bool anyCacheFileLeft() const;

    std::shared_ptr<TextModelContainer> load(const TextModelDescription& description,
                                             std::function<void(double)> progress) override;
    void releaseMemory() override;

    TextModelDescription lastDescription() const;

    // Token lists of the scripted chat template, for tests of the prefix arithmetic.
    std::vector<int> tokens(const std::vector<TextChatMessage>& messages) const;
    void recordSession(Session session);
    void recordFile(const std::string& path);

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    int loadsStarted_ = 0;
    int loads_ = 0;
    int releases_ = 0;
    std::vector<Session> sessions_;
    std::vector<std::string> files_;
    TextModelDescription description_;
};

} // namespace korvel::testing
