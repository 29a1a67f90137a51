#pragma once

// A speech recognizer for tests: every transcription returns the words a script gives for the
// samples it was handed. Test builds only compile it (into the platform library, for the
// stand-ins of tests/stand_ins), so a release executable can never reach it.

#include "platform/speech_recognizer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvel::testing {

class ScriptedSpeechRecognizer : public SpeechRecognizer {
public:
    using Script = std::function<std::vector<RecognizedWord>(const std::vector<float>& samples)>;

    explicit ScriptedSpeechRecognizer(Script script);
    // Each transcription returns the next list; the last one repeats.
    static std::shared_ptr<ScriptedSpeechRecognizer> returning(std::vector<std::vector<RecognizedWord>> responses);

    // The next transcription throws std::runtime_error with this message.
    void failNext(std::string message);

    struct Call {
        std::size_t length = 0;
        float firstSample = 0; // with positionalAudio(), the absolute index of the first sample
    };
    std::vector<Call> calls() const;

    std::filesystem::path download(int version) override;
    std::shared_ptr<SpeechModels> load(const std::filesystem::path& folder, int version) override;
    std::shared_ptr<RecognizerManager> makeManager(std::shared_ptr<SpeechModels> models) override;
    std::vector<RecognizedWord> wordTimings(const std::vector<TokenTiming>& tokens) override;

    // Used by the manager.
    RecognitionResult run(const std::vector<float>& samples);

private:
    Script script_;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::string failure_;
};

// Audio whose every sample holds its own absolute index (exact in a float up to 2^24, about
// 17 minutes), so scripts can tell which part of a recording they were given.
std::vector<float> positionalAudio(std::int64_t from, std::int64_t to);

// A word of a scripted recording, in seconds from its first sample.
struct ScriptedWord {
    std::string word;
    double start = 0;
    double end = 0;
};

// A script over positional audio: the words of the recording whose midpoint lies in the given
// stretch and that end before it does, with times from the stretch's first sample.
ScriptedSpeechRecognizer::Script heardWords(std::vector<ScriptedWord> recording);

} // namespace korvel::testing
