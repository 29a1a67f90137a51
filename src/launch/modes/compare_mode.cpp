/*
 * Runs one comparison engine over one recording for the developer comparison mode, printing the
 * text and the time taken. engineIndex turns a name into the engine's position, which the
 * dispatcher passes back into run.
 */
#include "launch/modes/compare_mode.h"

#include "app/console.h"
#include "engine/compare.h"
#include "launch/modes/debug_form.h"
#include "launch/process_args.h"

#include <QDir>

#include <chrono>

namespace korvel::CompareMode {

int engineIndex(const QString& name)
{
    const std::optional<CompareEngine> engine = compareEngineMatching(name);
    // The enum's value is used as its index, and -1 means no title matched.
    return engine ? int(*engine) : -1;
}

Task<int> run(int index, int engine)
{
    // A relative path is resolved against the current directory.
    const QString path = QDir::current().absoluteFilePath(args().at(index + 1));
    const CompareEngine chosen = allCompareEngines.at(std::size_t(engine));
    try {
        // The time covers only the awaited transcription, not the path resolution before it.
        const auto t0 = std::chrono::steady_clock::now();
        const QString text = co_await Compare::transcribe(path, chosen);
        Console::printLine(text);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        Console::writeError(DebugForm::format("%s took %.1fs\n", compareEngineTitle(chosen).toUtf8().constData(), seconds));
        co_return 0;
    } catch (const std::exception& error) {
        Console::reportError(QString::fromUtf8(error.what()));
        co_return 1;
    }
}

} // namespace korvel::CompareMode
