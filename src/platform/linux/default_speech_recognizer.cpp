#include "platform/speech_recognizer.h"

#include <stdexcept>

namespace korvel {

namespace {
// Until the native recognizer is part of the build, every load says so plainly.
class UnavailableSpeechRecognizer final : public SpeechRecognizer {
public:
    std::filesystem::path download(int) override { throw unavailable(); }
    std::shared_ptr<SpeechModels> load(const std::filesystem::path&, int) override { throw unavailable(); }
    std::shared_ptr<RecognizerManager> makeManager(std::shared_ptr<SpeechModels>) override { throw unavailable(); }
    std::vector<RecognizedWord> wordTimings(const std::vector<TokenTiming>&) override { return {}; }

private:
    static std::runtime_error unavailable()
    {
        return std::runtime_error("The speech model is not available: this build has no speech recognizer.");
    }
};
} // namespace

std::shared_ptr<SpeechRecognizer> SpeechRecognizer::makeDefault()
{
    return std::make_shared<UnavailableSpeechRecognizer>();
}

} // namespace korvel
