// The speech model's load at launch, then the voice-activity gate.
#include "app/controller/app_delegate.h"

#include "app/controller/controller_support.h"
#include "engine/settings.h"
#include "platform/clock.h"

namespace korvel {

using ControllerSupport::setting;

// Awaits the transcriber's load, then the voice-activity gate; a transcriber failure marks the
// controller failed and stops, while a gate failure only logs and leaves speechGate_ empty, so the
// controller still becomes idle.
Task<void> AppDelegate::loadModel()
{
    const Clock::TimePoint started = now();
    std::optional<QString> failure;
    try {
        ControllerSupport::Awaiting wait(state_.awaiting);
        co_await transcriber_->load();
    } catch (const TaskCancelled&) {
        // Cancellation passes through instead of being reported as a model failure.
        throw;
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (failure) {
        state_.state = State::failed;
        refresh();
        platform_.model->setModelState(ModelState::failed(*failure));
        report("Model failed to load: " + *failure);
        co_return;
    }
    // Spawned rather than awaited, so the rewriter's preparation does not delay the speech model's
    // ready state.
    if (setting(Settings::aiCleanupKey))
        spawnMain(prepareRewriter());
    try {
        // The platform's detector factory is used when given; otherwise the default one.
        SpeechGate::DetectorFactory factory = platform_.makeDetector ? platform_.makeDetector : &VoiceActivityDetector::makeDefault;
        ControllerSupport::Awaiting wait(state_.awaiting);
        speechGate_ = co_await SpeechGate::create(factory);
    } catch (const TaskCancelled&) {
        throw;
    } catch (const std::exception& error) {
        log("Voice detector failed to load, phantom-word filter off: " + QString::fromUtf8(error.what()));
    }
    // Setting idle here is what lets startRecording begin a recording.
    state_.state = State::idle;
    refresh();
    platform_.model->setModelState(ModelState::ready());
    report(QString::asprintf("Model loaded in %.1fs (Parakeet TDT 0.6B v2, CPU).", secondsSince(started)));
}

} // namespace korvel
