/*
 * Times the text model on one text: load with a download progress line, prompt warm-up, then two
 * runs of cleanup or rewrite. Results go through printLine, while progress and each timing go
 * through writeError, so the two stay apart.
 */
#include "launch/modes/llm_mode.h"

#include "app/console.h"
#include "commands/rewriter.h"
#include "engine/settings.h"
#include "launch/process_args.h"
#include "platform/user_defaults.h"

#include <chrono>
#include <optional>

namespace korvel::LlmMode {

namespace {
double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
} // namespace

Task<int> run(int index)
{
    // A text must follow the option; at() supplies no default.
    const QString text = args().at(index + 1);
    std::optional<QString> instruction;
    if (index + 2 < args().size())
        instruction = args().at(index + 2);
    const QString modelID = UserDefaults::standard().stringValue(Settings::llmModelKey).value_or(Settings::defaultLlmModel);
    try {
        Rewriter rewriter(modelID);
        const auto t0 = std::chrono::steady_clock::now();
        // The leading \r rewrites the same line as the fraction grows, e.g. 0.5 shows "download
        // 50%".
        co_await rewriter.load([](double fraction) {
            Console::writeError(QString::asprintf("\rdownload %3.0f%%", fraction * 100));
        });
        Console::writeError(QString::asprintf("\nloaded in %.1fs\n", secondsSince(t0)));

        const auto t1 = std::chrono::steady_clock::now();
        co_await rewriter.warmUp(); // the model is loaded: this builds the cleanup prompt's prefix
        Console::writeError(QString::asprintf("prompt cached in %.2fs\n", secondsSince(t1)));

        // Two identical rounds, so the time of a repeat shows beside that of the first.
        for (int round = 0; round < 2; ++round) {
            const auto t = std::chrono::steady_clock::now();
            QString result;
            if (instruction)
                result = co_await rewriter.rewrite(text, *instruction);
            else
                result = co_await rewriter.cleanUp(text);
            Console::printLine(result);
            Console::writeError(QString::asprintf("took %.2fs\n", secondsSince(t)));
        }
        co_return 0;
    } catch (const std::exception& error) {
        Console::reportError(QString::fromUtf8(error.what()));
        co_return 1;
    }
}

} // namespace korvel::LlmMode
