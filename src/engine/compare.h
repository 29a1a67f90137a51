#pragma once

#include "engine/async/task.h"
#include "engine/transcriber.h"
#include "platform/speech_recognizer.h"

#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace korvel {

// The engines a saved recording can be recognised again with, in the order they are offered.
enum class CompareEngine { parakeetV3, speechAnalyzer };

inline constexpr std::array<CompareEngine, 2> allCompareEngines{CompareEngine::parakeetV3,
                                                                CompareEngine::speechAnalyzer};

// The engine's display title, which is also its identity ("Parakeet TDT v3").
QString compareEngineTitle(CompareEngine engine);
// The tooltip of the engine's button.
QString compareEngineHelp(CompareEngine engine);
// The engine whose title is exactly this text; none for any other text.
std::optional<CompareEngine> compareEngineFromTitle(const QString& title);
// The first engine whose lower-cased title contains the lower-cased name ("parakeet", "speech").
std::optional<CompareEngine> compareEngineMatching(const QString& name);

// What the comparison itself can refuse; the engines' own errors pass through unchanged.
class CompareError : public std::runtime_error {
public:
    enum class Kind { unavailable };

    explicit CompareError(Kind kind);
    static CompareError unavailable() { return CompareError(Kind::unavailable); }

    Kind kind() const { return kind_; }
    bool operator==(const CompareError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
};

// The state behind Compare: the version-3 speech wrapper, made on the first comparison that needs
// it and kept, loaded model included, for the life of the owner. Safe to use from several tasks
// at once: the wrapper is made once, and its loads run one at a time on its own executor, so two
// comparisons never load the model twice, and a load that failed is tried again by the next one.
class Comparison {
public:
    using RecognizerFactory = std::function<std::shared_ptr<SpeechRecognizer>()>;

    explicit Comparison(RecognizerFactory makeRecognizer = &SpeechRecognizer::makeDefault);
    Comparison(const Comparison&) = delete;
    Comparison& operator=(const Comparison&) = delete;

    // The text the engine hears in the audio file, trimmed of white space at both ends. Awaitable
    // from any executor, the main thread's included: reading the file runs on the shared
    // background executor and recognition on the wrapper's own. Throws CompareError, the audio
    // converter's AudioFileError or the speech wrapper's errors.
    Task<QString> transcribe(QString path, CompareEngine engine);

    // The version-3 wrapper; null until a comparison with Parakeet TDT v3 has begun.
    std::shared_ptr<Transcriber> v3() const;

private:
    std::shared_ptr<Transcriber> v3OrNew();

    RecognizerFactory makeRecognizer_;
    mutable std::mutex mutex_;
    std::shared_ptr<Transcriber> v3_;
};

// The process-wide comparison that the History pane and the developer comparison mode share.
namespace Compare {

Comparison& shared();
inline Task<QString> transcribe(QString path, CompareEngine engine)
{
    return shared().transcribe(std::move(path), engine);
}

} // namespace Compare

} // namespace korvel
