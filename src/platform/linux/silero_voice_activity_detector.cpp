/*
 * Wraps a shared, read-only SileroVad model as a voice-activity detector whose per-stream
 * recurrent state lives outside the model as a flat float vector, so one loaded model can serve
 * several streams at once. Callers start from freshState and feed each result's state into the
 * next process call. process unpacks the vector into the model's StreamState, runs one chunk and
 * packs the updated state back. makeDefault looks for the weights file in the support folder and
 * then, when a Qt application exists, in a data folder beside the build folder, and loads the
 * first regular file found.
 */
#include "inference/vad/silero_vad.h"
#include "platform/paths.h"
#include "platform/voice_activity_detector.h"

#include <QCoreApplication>
#include <QDir>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace korvel {

namespace {

constexpr const char* weightsName = "silero_vad_16k_op15.onnx";

using Silero = vad::SileroVad;
// The flat state holds h, then c, then the context, in that order; process packs and unpacks with
// the same offsets.
constexpr std::size_t stateSize = 2 * Silero::hiddenSize + Silero::contextSize;

class SileroVoiceActivityDetector final : public VoiceActivityDetector {
public:
    explicit SileroVoiceActivityDetector(std::shared_ptr<const Silero> model) : model_(std::move(model)) {}

    // All zeros is the state of a stream that has not yet seen any audio.
    VoiceActivityState freshState() override { return {std::vector<float>(stateSize, 0.0f)}; }

    VoiceActivityResult process(std::span<const float> chunk, const VoiceActivityState& state) override
    {
        // The size is the only check; any vector of this length is taken as a state.
        if (state.values.size() != stateSize)
            throw std::invalid_argument("not a stream state of this voice-activity detector");
        Silero::StreamState stream;
        const float* in = state.values.data();
        std::copy_n(in, Silero::hiddenSize, stream.h.begin());
        std::copy_n(in + Silero::hiddenSize, Silero::hiddenSize, stream.c.begin());
        std::copy_n(in + 2 * Silero::hiddenSize, Silero::contextSize, stream.context.begin());

        VoiceActivityResult result;
        result.probability = model_->processChunk(chunk, stream);
        result.state.values.resize(stateSize);
        float* out = result.state.values.data();
        std::copy(stream.h.begin(), stream.h.end(), out);
        std::copy(stream.c.begin(), stream.c.end(), out + Silero::hiddenSize);
        std::copy(stream.context.begin(), stream.context.end(), out + 2 * Silero::hiddenSize);
        return result;
    }

private:
    std::shared_ptr<const Silero> model_;
};

} // namespace

std::shared_ptr<VoiceActivityDetector> VoiceActivityDetector::fromFile(const std::filesystem::path& weights)
{
    try {
        // Only model-file errors are turned into runtime_error with a message; any other exception
        // passes through.
        return std::make_shared<SileroVoiceActivityDetector>(Silero::load(weights));
    } catch (const vad::ModelFileError& error) {
        throw std::runtime_error(std::string("The voice-activity model cannot be loaded: ") + error.what());
    }
}

std::vector<std::filesystem::path> VoiceActivityDetector::defaultWeightLocations()
{
    std::vector<std::filesystem::path> locations;
    // Order matters: makeDefault loads the first location that exists.
    locations.emplace_back(Paths::supportFolder().toStdString() + "/" + weightsName);
    // A developer build at <repository>/<build folder>/korvel finds the set-up's copy in
    // <repository>/data.
    if (QCoreApplication::instance()) {
        // The executable's parent folder, e.g. a binary in repo/build gives repo/data/<weights>.
        const QString repository = QDir(QCoreApplication::applicationDirPath() + "/..").absolutePath();
        locations.emplace_back(repository.toStdString() + "/data/" + weightsName);
    }
    return locations;
}

std::shared_ptr<VoiceActivityDetector> VoiceActivityDetector::makeDefault()
{
    const auto locations = defaultWeightLocations();
    for (const auto& path : locations) {
        std::error_code error;
        // The error_code overload makes a path that cannot be checked count as absent instead of
        // throwing.
        if (std::filesystem::is_regular_file(path, error))
            return fromFile(path);
    }
    // The message names the support-folder location, which is always first.
    throw std::runtime_error("The voice-activity model " + locations.front().string() +
                             " is missing; run scripts/install-data.sh to install it.");
}

} // namespace korvel
