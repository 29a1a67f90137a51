/*
 * Wraps the speech recognizer: load() runs on the serial executor, downloading and loading the
 * model and setting manager_ last, so a throw leaves it unloaded and a later load can retry.
 * transcribe and transcribeWords queue recognize() on the same executor, which needs manager_ and
 * decodes each call with a fresh state.
 */
#include "engine/transcriber.h"

namespace korvel {

Transcriber::Transcriber(int version, std::shared_ptr<SpeechRecognizer> recognizer)
    : version_(version), recognizer_(std::move(recognizer))
{
}

Task<void> Transcriber::load()
{
    co_await runOn(executor_, [this] {
        // A second load after a successful one does nothing.
        if (manager_)
            return;
        const auto folder = recognizer_->download(version_);
        auto models = recognizer_->load(folder, version_);
        auto manager = recognizer_->makeManager(std::move(models));
        manager_ = std::move(manager); // only now does the wrapper count as loaded
    });
}

RecognitionResult Transcriber::recognize(const std::vector<float>& samples)
{
    if (!manager_)
        throw TranscriberError::notLoaded();
    // A fresh decoder state per call: no call depends on the ones before it.
    auto state = manager_->makeDecoderState();
    return manager_->transcribe(samples, *state);
}

Task<QString> Transcriber::transcribe(std::vector<float> samples)
{
    // samples is captured by reference; it lives in the coroutine frame, which stays alive while
    // the co_await waits.
    co_return co_await runOn(executor_, [this, &samples] {
        return QString::fromStdString(recognize(samples).text).trimmed();
    });
}

Task<std::vector<TimedWord>> Transcriber::transcribeWords(std::vector<float> samples)
{
    co_return co_await runOn(executor_, [this, &samples] {
        const RecognitionResult result = recognize(samples);
        std::vector<TimedWord> words;
        // Without token timings the result is an empty list, not an error.
        if (!result.tokenTimings)
            return words;
        for (const RecognizedWord& word : recognizer_->wordTimings(*result.tokenTimings))
            words.push_back({QString::fromStdString(word.word), word.startTime, word.endTime});
        return words;
    });
}

} // namespace korvel
