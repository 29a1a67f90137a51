#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

// The speech recognizer behind the speech-model wrapper: downloads and loads a Parakeet TDT
// model of a given version, and turns 16 kHz mono float samples into text, per-token timings
// and word timings. Text is UTF-8. Every operation may throw; errors carry a user-facing what().

struct TokenTiming {
    std::string token; // the token's text, with the word-start marker already turned into a space
    int tokenId = 0;
    double startTime = 0; // seconds from the first sample
    double endTime = 0;
    float confidence = 1;
};

struct RecognizedWord {
    std::string word; // possibly with attached punctuation
    double startTime = 0;
    double endTime = 0;
};

struct RecognitionResult {
    std::string text;
    std::optional<std::vector<TokenTiming>> tokenTimings; // absent when the recognizer gives none
};

// The loaded model files of one version.
class SpeechModels {
public:
    virtual ~SpeechModels() = default;
};

// Per-call decoding state; a fresh one makes a transcription independent of earlier calls.
class DecoderState {
public:
    virtual ~DecoderState() = default;
};

class RecognizerManager {
public:
    virtual ~RecognizerManager() = default;
    virtual std::unique_ptr<DecoderState> makeDecoderState() = 0;
    // Transcribes the samples with the given state and no language hint.
    virtual RecognitionResult transcribe(const std::vector<float>& samples, DecoderState& state) = 0;
};

class SpeechRecognizer {
public:
    virtual ~SpeechRecognizer() = default;

    // The folder that holds the model files of a version, downloading only what is not cached.
    virtual std::filesystem::path download(int version) = 0;
    virtual std::shared_ptr<SpeechModels> load(const std::filesystem::path& folder, int version) = 0;
    // A manager with the default configuration, initialised with the models.
    virtual std::shared_ptr<RecognizerManager> makeManager(std::shared_ptr<SpeechModels> models) = 0;
    virtual std::vector<RecognizedWord> wordTimings(const std::vector<TokenTiming>& tokens) = 0;

    // The recognizer this build ships.
    static std::shared_ptr<SpeechRecognizer> makeDefault();
};

} // namespace korvel
