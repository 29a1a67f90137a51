/*
 * Maps comparison engines to titles and help texts and back, and runs a saved recording through an
 * engine. Comparison keeps one Transcriber, made lazily under its mutex by v3OrNew and reused by
 * every later call. transcribe loads that wrapper, reads the file on the shared background pool,
 * then hands the samples to the wrapper. Requests for SpeechAnalyzer are refused with CompareError
 * before any wrapper is made.
 */
#include "engine/compare.h"

#include "engine/async/thread_pool_executor.h"
#include "platform/audio_converter.h"

#include <QFile>

namespace korvel {

QString compareEngineTitle(CompareEngine engine)
{
    switch (engine) {
    case CompareEngine::parakeetV3:
        return QStringLiteral("Parakeet TDT v3");
    case CompareEngine::speechAnalyzer:
        return QStringLiteral("Apple SpeechAnalyzer");
    }
    return {};
}

QString compareEngineHelp(CompareEngine engine)
{
    switch (engine) {
    case CompareEngine::parakeetV3:
        return QStringLiteral("Multilingual version. Downloads about 2.5 GB the first time.");
    case CompareEngine::speechAnalyzer:
        return QStringLiteral("Built into macOS 26 and later; not available on Linux.");
    }
    return {};
}

std::optional<CompareEngine> compareEngineFromTitle(const QString& title)
{
    // The match is exact and case-sensitive, so "parakeet tdt v3" gives none.
    for (CompareEngine engine : allCompareEngines) {
        if (compareEngineTitle(engine) == title)
            return engine;
    }
    return std::nullopt;
}

std::optional<CompareEngine> compareEngineMatching(const QString& name)
{
    // The match is a case-blind substring test in the order of allCompareEngines. "speech" gives
    // speechAnalyzer, and an empty name matches the first engine, parakeetV3.
    const QString wanted = name.toLower();
    for (CompareEngine engine : allCompareEngines) {
        if (compareEngineTitle(engine).toLower().contains(wanted))
            return engine;
    }
    return std::nullopt;
}

// Kind has a single value, so the message is the same for every error.
CompareError::CompareError(Kind kind)
    : std::runtime_error("Apple SpeechAnalyzer is part of macOS 26 and later; it is not available on Linux."),
      kind_(kind)
{
}

Comparison::Comparison(RecognizerFactory makeRecognizer) : makeRecognizer_(std::move(makeRecognizer)) {}

std::shared_ptr<Transcriber> Comparison::v3() const
{
    std::lock_guard lock(mutex_);
    return v3_;
}

std::shared_ptr<Transcriber> Comparison::v3OrNew()
{
    // Made before its first load and kept even when that load fails: the wrapper itself retries.
    std::lock_guard lock(mutex_);
    if (!v3_)
        v3_ = std::make_shared<Transcriber>(3, makeRecognizer_());
    return v3_;
}

Task<QString> Comparison::transcribe(QString path, CompareEngine engine)
{
    // This refusal happens before v3OrNew, so asking for SpeechAnalyzer never creates the wrapper.
    if (engine == CompareEngine::speechAnalyzer)
        throw CompareError::unavailable();

    const std::shared_ptr<Transcriber> transcriber = v3OrNew();
    // Loading comes before reading the file, so a model that fails to load stops the comparison
    // without any file work.
    co_await transcriber->load();
    // path is a parameter of the coroutine, so the reference stays valid across the await below.
    const auto read = [&path] { return AudioConverter::readFile(QFile::encodeName(path).toStdString()); };
    std::vector<float> samples = co_await runOn(ThreadPoolExecutor::shared(), read);
    co_return co_await transcriber->transcribe(std::move(samples));
}

namespace Compare {

Comparison& shared()
{
    // Built on first use with the default recognizer factory and shared by every caller.
    static Comparison comparison;
    return comparison;
}

} // namespace Compare

} // namespace korvel
