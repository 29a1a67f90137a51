/*
 * Fakes the speech recognizer with a script. makeManager hands out managers that call back into
 * run on their owner. run logs each call, throws once if failNext armed a message, and otherwise
 * joins the script's words into text and token timings. download and load do no work.
 */
#include "tests/support/scripted_speech_recognizer.h"

#include <stdexcept>

namespace korvel::testing {

namespace {

class ScriptedModels final : public SpeechModels {};
class ScriptedState final : public DecoderState {};

// Holds a plain reference, so the recognizer must outlive every manager it made.
class ScriptedManager final : public RecognizerManager {
public:
    explicit ScriptedManager(ScriptedSpeechRecognizer& owner) : owner_(owner) {}
    std::unique_ptr<DecoderState> makeDecoderState() override { return std::make_unique<ScriptedState>(); }
    RecognitionResult transcribe(const std::vector<float>& samples, DecoderState&) override
    {
        return owner_.run(samples);
    }

private:
    ScriptedSpeechRecognizer& owner_;
};

} // namespace

ScriptedSpeechRecognizer::ScriptedSpeechRecognizer(Script script) : script_(std::move(script)) {}

std::shared_ptr<ScriptedSpeechRecognizer>
ScriptedSpeechRecognizer::returning(std::vector<std::vector<RecognizedWord>> responses)
{
    // A shared counter lets the copied closure count calls. With responses A and B, the calls get
    // A, B, B, B; with no responses, every call gets no words.
    auto next = std::make_shared<std::size_t>(0);
    return std::make_shared<ScriptedSpeechRecognizer>(
        [responses = std::move(responses), next](const std::vector<float>&) {
            if (responses.empty())
                return std::vector<RecognizedWord>{};
            const std::size_t index = std::min(*next, responses.size() - 1);
            ++*next;
            return responses[index];
        });
}

void ScriptedSpeechRecognizer::failNext(std::string message)
{
    std::lock_guard lock(mutex_);
    failure_ = std::move(message);
}

std::vector<ScriptedSpeechRecognizer::Call> ScriptedSpeechRecognizer::calls() const
{
    std::lock_guard lock(mutex_);
    return calls_;
}

std::filesystem::path ScriptedSpeechRecognizer::download(int) { return {}; }

std::shared_ptr<SpeechModels> ScriptedSpeechRecognizer::load(const std::filesystem::path&, int)
{
    return std::make_shared<ScriptedModels>();
}

std::shared_ptr<RecognizerManager> ScriptedSpeechRecognizer::makeManager(std::shared_ptr<SpeechModels>)
{
    return std::make_shared<ScriptedManager>(*this);
}

std::vector<RecognizedWord> ScriptedSpeechRecognizer::wordTimings(const std::vector<TokenTiming>& tokens)
{
    std::vector<RecognizedWord> words;
    for (const TokenTiming& token : tokens)
        words.push_back({token.token, token.startTime, token.endTime});
    return words;
}

RecognitionResult ScriptedSpeechRecognizer::run(const std::vector<float>& samples)
{
    {
        std::lock_guard lock(mutex_);
        // Logged before the failure check, so a call that throws is counted too.
        calls_.push_back({samples.size(), samples.empty() ? 0.0f : samples.front()});
        if (!failure_.empty()) {
            // Taken out under the lock so that exactly one call throws, and clear leaves the
            // moved-from string empty.
            const std::string message = std::move(failure_);
            failure_.clear();
            throw std::runtime_error(message);
        }
    }
    RecognitionResult result;
    result.tokenTimings.emplace();
    for (const RecognizedWord& word : script_(samples)) {
        // Words are joined with single spaces, and each word also becomes one token timing.
        result.text += (result.text.empty() ? "" : " ") + word.word;
        result.tokenTimings->push_back({word.word, 0, word.startTime, word.endTime, 1});
    }
    return result;
}

std::vector<float> positionalAudio(std::int64_t from, std::int64_t to)
{
    std::vector<float> samples;
    // An empty or reversed range gives no samples, and the reserve is clamped at zero.
    samples.reserve(std::size_t(std::max<std::int64_t>(to - from, 0)));
    for (std::int64_t i = from; i < to; ++i)
        samples.push_back(float(i));
    return samples;
}

ScriptedSpeechRecognizer::Script heardWords(std::vector<ScriptedWord> recording)
{
    return [recording = std::move(recording)](const std::vector<float>& samples) {
        std::vector<RecognizedWord> words;
        if (samples.empty())
            return words;
        // In positional audio the first sample is its own index, at 16000 samples per second. A
        // call with first sample 16000 and 32000 samples covers 1.0 to 3.0 s. A word from 0.8 to
        // 1.4 s has its midpoint 1.1 inside that stretch and ends before 3.0, so it comes back as
        // -0.2 to 0.4 s.
        const double begin = samples.front() / 16000.0;
        const double end = begin + double(samples.size()) / 16000.0;
        for (const ScriptedWord& word : recording) {
            const double mid = (word.start + word.end) / 2;
            if (mid >= begin && word.end <= end)
                words.push_back({word.word, word.start - begin, word.end - begin});
        }
        return words;
    };
}

} // namespace korvel::testing
