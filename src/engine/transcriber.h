#pragma once

#include "engine/async/serial_executor.h"
#include "engine/async/task.h"
#include "engine/timed_word.h"
#include "engine/transcriber_error.h"
#include "platform/speech_recognizer.h"

#include <QString>

#include <memory>
#include <vector>

namespace korvel {

// The one doorway to the speech recognizer: loads a model version once and turns 16 kHz mono
// samples into text or timed words. Operations run one at a time on the wrapper's own executor;
// the wrapper must outlive the tasks it returns.
class Transcriber {
public:
    explicit Transcriber(int version, std::shared_ptr<SpeechRecognizer> recognizer = SpeechRecognizer::makeDefault());

    int version() const { return version_; }

    // Downloads when needed, loads and keeps the model; a failed load can be retried.
    Task<void> load();
    // Text trimmed of white space at both ends. Throws TranscriberError::notLoaded before load().
    Task<QString> transcribe(std::vector<float> samples);
    // Words with their times; empty when the recognizer gives no token timings.
    Task<std::vector<TimedWord>> transcribeWords(std::vector<float> samples);

private:
    RecognitionResult recognize(const std::vector<float>& samples);

    const int version_;
    std::shared_ptr<SpeechRecognizer> recognizer_;
    std::shared_ptr<RecognizerManager> manager_; // touched only on executor_
    SerialExecutor executor_{"transcriber"};
};

} // namespace korvel
