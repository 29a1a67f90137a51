#include "platform/speech_recognizer.h"

#include "inference/speech/parakeet_recognizer.h"
#include "inference/speech/speech_error.h"
#include "inference/speech/windowed_recognition.h"

#include <mutex>

#ifdef KORVEL_TEST_STAND_INS
#include "tests/stand_ins/environment_stand_ins.h"
#endif

namespace korvel {

namespace {

class ParakeetModels final : public SpeechModels {
public:
    explicit ParakeetModels(std::shared_ptr<const speech::ParakeetModel> model) : model(std::move(model)) {}
    std::shared_ptr<const speech::ParakeetModel> model;
};

// The transducer keeps no state between calls (each recognition decodes from scratch), so
// the decoder state only marks a call as independent of the ones before it.
class ParakeetDecoderState final : public DecoderState {};

class ParakeetManager final : public RecognizerManager {
public:
    explicit ParakeetManager(std::shared_ptr<const speech::ParakeetModel> model) : model_(std::move(model)) {}

    std::unique_ptr<DecoderState> makeDecoderState() override { return std::make_unique<ParakeetDecoderState>(); }

    RecognitionResult transcribe(const std::vector<float>& samples, DecoderState&) override
    {
        // Long audio in windows, so that an hour costs what a minute does, only sixty times.
        const speech::Transcript transcript = speech::recognizeInWindows(*model_, samples);
        RecognitionResult result;
        result.text = transcript.text;
        std::vector<TokenTiming> timings;
        for (const auto& token : transcript.tokens)
            timings.push_back({token.text, token.id, token.start, token.end, 1.0f});
        result.tokenTimings = std::move(timings);
        return result;
    }

private:
    std::shared_ptr<const speech::ParakeetModel> model_;
};

class ParakeetSpeechRecognizer final : public SpeechRecognizer {
public:
    std::filesystem::path download(int version) override { return speech::downloadModel(version); }

    std::shared_ptr<SpeechModels> load(const std::filesystem::path& folder, int version) override
    {
        speech::repositoryForVersion(version); // rejects unknown versions
        auto model = speech::ParakeetModel::shared(folder);
        {
            std::lock_guard lock(mutex_);
            punctuation_ = model->punctuation();
        }
        return std::make_shared<ParakeetModels>(std::move(model));
    }

    std::shared_ptr<RecognizerManager> makeManager(std::shared_ptr<SpeechModels> models) override
    {
        auto* parakeet = dynamic_cast<ParakeetModels*>(models.get());
        if (!parakeet)
            throw speech::SpeechError("These speech models were not loaded by this recognizer");
        return std::make_shared<ParakeetManager>(parakeet->model);
    }

    std::vector<RecognizedWord> wordTimings(const std::vector<TokenTiming>& tokens) override
    {
        std::vector<speech::TokenSpan> spans;
        spans.reserve(tokens.size());
        for (const auto& t : tokens)
            spans.push_back({t.token, t.startTime, t.endTime});
        std::vector<RecognizedWord> words;
        std::lock_guard lock(mutex_);
        for (const auto& w : speech::buildWords(spans, punctuation_))
            words.push_back({w.word, w.start, w.end});
        return words;
    }

private:
    // The marks of the vocabulary loaded last; before any load, every Unicode mark.
    std::mutex mutex_;
    speech::PunctuationMarks punctuation_ = speech::PunctuationMarks::unicode();
};

} // namespace

std::shared_ptr<SpeechRecognizer> SpeechRecognizer::makeDefault()
{
#ifdef KORVEL_TEST_STAND_INS
    // Test builds only (see tests/stand_ins): a script the test's environment names.
    if (auto standIn = StandIns::speechRecognizer())
        return standIn;
#endif
    return std::make_shared<ParakeetSpeechRecognizer>();
}

} // namespace korvel
