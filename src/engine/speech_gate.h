#pragma once

#include "engine/async/serial_executor.h"
#include "engine/async/task.h"
#include "platform/voice_activity_detector.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace korvel {

// The samples from an absolute sample index to the end of what an audio source holds at the
// moment of the call (16 kHz mono). It takes the source's own lock when it needs one.
using AudioFrom = std::function<std::vector<float>(std::int64_t from)>;

// The voice-activity probability of every whole chunk of 4096 samples of the recording in
// progress, and the questions the live window and the live loop ask of it: does a stretch hold
// speech, how strong is its strongest speech, how long has the end been silent. Operations run one
// at a time on the gate's own executor; the gate must outlive the tasks it returns.
class SpeechGate {
public:
    static constexpr int chunkSize = 4096;
    static constexpr double sampleRate = 16000;
    static constexpr float threshold = 0.5f; // exactly 0.5 counts as speech
    static constexpr double margin = 0.25;   // seconds added before and after every queried stretch

    using DetectorFactory = std::function<std::shared_ptr<VoiceActivityDetector>()>;

    // Creates the detector (on the gate's executor) and takes a fresh stream state from it.
    // The detector's error is passed on and no gate exists.
    static Task<std::shared_ptr<SpeechGate>> create(DetectorFactory makeDetector = &VoiceActivityDetector::makeDefault);

    SpeechGate(const SpeechGate&) = delete;
    SpeechGate& operator=(const SpeechGate&) = delete;
    ~SpeechGate();

    // Forgets every probability and starts a fresh stream.
    Task<void> reset();
    // Analyses every new whole chunk; a detector failure ends the update quietly and the next
    // update retries the same chunk.
    Task<void> update(std::int64_t total, AudioFrom audioFrom);
    Task<void> update(std::vector<float> audio);

    // `from` and `to` are seconds from the first sample of the recording.
    Task<bool> hasSpeech(double from, double to);
    Task<float> peak(double from, double to);
    Task<double> silenceAtEnd();
    // One probability per analysed chunk, for the developer gate mode.
    Task<std::vector<float>> probabilities();

private:
    SpeechGate() = default;

    struct Stretch {
        std::int64_t low = 0;
        std::int64_t high = 0;
    };
    Stretch widened(double from, double to) const;
    void analyse(std::int64_t total, const AudioFrom& audioFrom);

    std::shared_ptr<VoiceActivityDetector> vad_; // touched only on executor_
    VoiceActivityState state_;
    std::vector<float> probabilities_;
    SerialExecutor executor_{"speech-gate"};
};

} // namespace korvel
