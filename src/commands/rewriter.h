#pragma once

#include "engine/async/serial_executor.h"
#include "engine/async/task.h"
#include "platform/text_generator.h"

#include <QString>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

namespace korvel {

// Errors of the rewriter itself; the runtime's own errors pass through unchanged.
class RewriterError : public std::runtime_error {
public:
    enum class Kind {
        notLoaded,      // no model after the load
        answerCutOff,   // the answer hit the token cap before an end token
        prefixMismatch, // the prompt prefix's token arithmetic does not hold
    };

    explicit RewriterError(Kind kind) : std::runtime_error(description(kind)), kind_(kind) {}
    static RewriterError notLoaded() { return RewriterError(Kind::notLoaded); }
    static RewriterError answerCutOff() { return RewriterError(Kind::answerCutOff); }
    static RewriterError prefixMismatch() { return RewriterError(Kind::prefixMismatch); }

    Kind kind() const { return kind_; }
    static const char* description(Kind kind);

private:
    Kind kind_;
};

// Runs the local text model: cleans up dictated paragraphs and carries out spoken rewrite
// instructions. The model loads once (callers that arrive during a load share it; a failed
// load is retried by the next request); the model state after each fixed system prompt is
// kept, so a request processes only its own message. Operations run one at a time on the
// rewriter's own executor; the rewriter must outlive the tasks it returns.
class Rewriter {
public:
    // The vocabulary's prompt hint (empty when there is none); read on the rewriter's executor.
    // By default Vocabulary::promptHint().
    using PromptHint = std::function<QString()>;

    explicit Rewriter(QString modelID, std::shared_ptr<TextGenerator> generator = TextGenerator::makeDefault(),
                      PromptHint promptHint = {});
    ~Rewriter();
    Rewriter(const Rewriter&) = delete;
    Rewriter& operator=(const Rewriter&) = delete;

    const QString& modelID() const { return modelID_; }
    // The text after the last "/" of the id, naming the model in log lines.
    QString modelName() const;
    bool isLoaded() const { return loaded_.load(); }

    // Progress is the downloaded share, from 0 to 1. Returns once loaded; throws the load's error.
    Task<void> load(std::function<void(double)> progress);
    // Drops the model and every prompt prefix and returns their memory; a load in flight goes on.
    Task<void> unload();
    Task<QString> cleanUp(QString text);
    Task<QString> rewrite(QString text, QString instruction);
    // Loads, then builds the cleanup prompt's prefix.
    Task<void> warmUp();

    static bool isPlausibleCleanup(const QString& dictated, const QString& cleaned);

    static QString cleanupPrompt();
    static QString rewritePrompt();
    // The generation parameters for a user message (maxTokens from its length).
    static TextGenerationParameters parameters(const QString& userMessage);
    static nlohmann::ordered_json templateContext();

private:
    using Container = std::shared_ptr<TextModelContainer>;
    Task<QString> run(QString instructions, QString prompt);
    Task<std::shared_ptr<TextKVCaches>> prefix(QString system);
    std::shared_ptr<TextKVCaches> buildPrefix(const Container& container, const QString& system);
    QString readHint() const;

    const QString modelID_;
    std::shared_ptr<TextGenerator> generator_;
    PromptHint promptHint_;

    // Touched only on executor_.
    Container container_;
    std::optional<JoinHandle<Container>> loading_;
    std::map<QString, std::shared_ptr<TextKVCaches>> prefixes_;
    std::atomic<bool> loaded_{false};

    // Declared last, so they finish their work before the state above goes.
    SerialExecutor loader_{"rewriter-load"};
    SerialExecutor executor_{"rewriter"};
};

} // namespace korvel
